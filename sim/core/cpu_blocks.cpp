// Whole blocks without the per-instruction hook (sim/README.md, "Blocks without the
// per-instruction hook"). A second engine, the block engine, shares the flash and SRAM with
// the hooked one but has no peripheral windows and no code hook: a block hook prices each
// translated block from its instructions and its entry before the block runs, and hands the
// block back to the hooked engine wherever that pricing would not be exact:
// - the block is not in flash, or holds an instruction whose cost or effect depends on data
//   or on the exception model (divides, FP, system and mask writes, exclusives, WFI/WFE,
//   SVC, BKPT, hints, coprocessor, LDM/STM/LDRD/STRD alignment, TBB/TBH), or a B<c> to the
//   next instruction (whose refill needs the flags);
// - an IT block in it is not wholly inside it, ends it, or costs or leaves the next
//   instruction something that depends on its conditions, or the flags that decide them are
//   neither those the block begins with nor those it ends with (the hook counts no
//   instruction that fails its condition: neither does the block);
// - a check (event, time limit, predicate, stop request, pending exception) falls at or
//   before the block's last instruction, the run's stop address is inside it, or the loop
//   detector wants to watch the pass it begins (default mode);
// - a debugger, single steps, a profiler, CCR.UNALIGN_TRP, Handler mode or an open look-ahead
//   keep the whole run on the hooked engine.
// A load or store of the block engine whose address is not flash or SRAM (a peripheral, or
// nothing) faults there before it changes anything, and the general registers then hold
// what they held before that instruction. The engine does not say which instruction it
// was, only the access's direction, size and address, so a block may run whole only if
// those always name one of its loads and stores that are not PC-relative literals: any two
// of one direction and size both address through the same register with fixed offsets
// whose bytes do not overlap, [base + low, base + high). Worked out from the registers at
// the fault, whatever they hold, such ranges are apart, and the faulting instruction's
// holds the fault's address. Time is
// wound back to the cycle that instruction begins at, and the hooked engine runs it, so a
// peripheral is touched at its exact cycle, as it would be with the hook on every
// instruction.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"
#include "sim/core/thumb_access.h"

#include <algorithm>
#include <array>

namespace quenza::sim {
namespace {

// A move to the block engine costs two engine starts and two register copies: worth it only
// with this many cycles to the next check.
constexpr std::uint64_t kBlocksAhead = 2048;
// A block run shorter than this makes the next chances to move pass, more of them each time.
constexpr std::uint64_t kShortBlockRun = 256;
constexpr unsigned kMostPassed = 4095;
constexpr std::size_t kBlockSlots = 8192;  // direct-mapped by address
constexpr std::uint32_t kNowhere = 1;      // no instruction's address
constexpr std::uint8_t kKeepAlways = 1;
constexpr std::uint8_t kKeepIfSramCode = 2;

// What the two engines hand each other: the registers block code can change or read.
constexpr std::array<int, 16> kBlockRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

// The block engine maps these; anything else faults there.
bool mappedForBlocks(std::uint32_t a, std::uint32_t n) {
  return memory::inFlash(a, n) || memory::inBootAlias(a, n) || memory::inSram(a, n) ||
         (a >= memory::kReturnPage && a - memory::kReturnPage <= memory::kPageSize - n);
}

// Instructions the decoder prices but a whole block may not hold.
bool keepsTheHook(std::uint16_t h1, std::uint16_t h2, unsigned size) {
  if (size == 2)
    return (h1 & 0xFF00) == 0xBE00 || (h1 & 0xFF0F) == 0xBF00 ||        // BKPT, hints
           (h1 & 0xFE00) == 0xDE00;                                     // UDF, SVC
  if ((h1 & 0xEC00) == 0xEC00) return true;                             // coprocessor
  if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) return true;  // TBB, TBH
  // Branches and miscellaneous control: MSR, MRS, hints, barriers, UDF.W.
  return (h1 & 0xF800) == 0xF000 && (h2 & 0x8000) && (h2 & 0x5000) == 0 && (h1 & 0x0380) == 0x0380;
}

constexpr std::uint16_t kKeepsTheHook = InstructionCost::kFp | InstructionCost::kWfi |
                                        InstructionCost::kMaskWrite | InstructionCost::kDivide |
                                        InstructionCost::kSystem | InstructionCost::kExclusive |
                                        InstructionCost::kAligned;
constexpr std::uint16_t kAccesses = InstructionCost::kMemory | InstructionCost::kLoad |
                                    InstructionCost::kStore | InstructionCost::kWrite;

// Whether the instruction may write NZCV; `in_it`: it is in an IT block, where the 16-bit
// data-processing forms other than CMP, CMN and TST set no flags. Coprocessor and system
// instructions count as writing them (VMRS APSR_nzcv, MSR).
bool setsFlags(std::uint16_t h1, std::uint16_t h2, unsigned size, bool in_it) {
  if (size == 2) {
    if (h1 < 0x4400)
      return !in_it || (h1 & 0xF800) == 0x2800 || (h1 & 0xFFC0) == 0x4200 ||  // CMP, TST
             (h1 & 0xFF80) == 0x4280;                                         // CMP, CMN
    return (h1 & 0xFF00) == 0x4500;  // CMP with a high register
  }
  const bool s_bit = h1 & 0x0010;
  if ((h1 & 0xFE00) == 0xEA00) return s_bit;  // shifted register
  if ((h1 & 0xEC00) == 0xEC00) return true;   // coprocessor
  if ((h1 & 0xF800) == 0xF000) {
    if (h2 & 0x8000) return (h1 & 0xFFE0) == 0xF380;  // MSR; branches and hints write none
    return !(h1 & 0x0200) && s_bit;                   // modified immediate; plain: none
  }
  if ((h1 & 0xFF80) == 0xFA00) return s_bit;  // register shifts (and extends, to be safe)
  return false;
}

// An instruction of an IT block that costs one cycle and leaves nothing for the next to wait
// for whether it passes or fails, by the decoder's cost (a failed one is a one-cycle NOP):
// data processing, shifts, moves, extends, CLZ, REV and multiplies the decoder prices at one
// cycle, with no PC or SP operand where the architecture has other rules for them. The
// encodings are listed one by one so that nothing undefined is taken for one of them.
bool conditionInsensitive(std::uint16_t h1, std::uint16_t h2, unsigned size,
                          const InstructionCost& c) {
  if (c.cycles != 1 || c.address_regs != 0 || c.refill != 0 ||
      (c.flags & ~InstructionCost::kWide) != 0)
    return false;
  const auto plain = [](unsigned r) { return r != 13 && r != 15; };
  if (size == 2) {
    // Shifts, add/sub, mov/cmp/add/sub imm8, ALU operations; not MOVS Rd, Rm (LSL #0),
    // which an IT block may not hold.
    if (h1 < 0x4400) return h1 >= 0x0040;
    if ((h1 & 0xFD00) == 0x4400)  // ADD, MOV with a high register
      return (((h1 >> 4) & 8) | (h1 & 7)) != 15 && ((h1 >> 3) & 0xF) != 15;
    return (h1 & 0xF000) == 0xA000 || (h1 & 0xFF00) == 0xB000 ||  // ADR, ADD/SUB SP
           (h1 & 0xFF00) == 0xB200 ||                             // extends
           (h1 & 0xFF80) == 0xBA00 || (h1 & 0xFFC0) == 0xBAC0;    // REV, REV16, REVSH
  }
  const unsigned rn = h1 & 0xF, rd = (h2 >> 8) & 0xF, rm = h2 & 0xF;
  const unsigned op = (h1 >> 5) & 0xF;
  // AND BIC ORR ORN EOR ADD ADC SBC SUB RSB; Rn 15 only for MOV and MVN.
  const auto logical = [&](unsigned extra) {
    const bool known =
        op <= 4 || op == 8 || op == 10 || op == 11 || op == 13 || op == 14 || op == extra;
    return known && plain(rd) && rn != 13 && (rn != 15 || op == 2 || op == 3);
  };
  if ((h1 & 0xFE00) == 0xEA00) return !(h2 & 0x8000) && plain(rm) && logical(6);  // PKH too
  if ((h1 & 0xF800) == 0xF000 && !(h2 & 0x8000)) {
    if (!(h1 & 0x0200)) return logical(99);  // modified immediate
    switch ((h1 >> 4) & 0x1F) {              // plain binary immediate
      case 0x00:                             // ADDW
      case 0x0A:                             // SUBW
      case 0x14:                             // SBFX
      case 0x1C:                             // UBFX
        return plain(rd) && plain(rn);
      case 0x04:  // MOVW
      case 0x0C:  // MOVT
        return plain(rd);
      case 0x16:  // BFI, BFC
        return plain(rd) && rn != 13;
      default:
        return false;
    }
  }
  if ((h1 & 0xFF80) == 0xFA00 && (h2 & 0xF0F0) == 0xF000)  // LSL, LSR, ASR, ROR (register)
    return plain(rd) && plain(rn) && plain(rm);
  if (((h1 & 0xFFF0) == 0xFAB0 && (h2 & 0xF0F0) == 0xF080) ||  // CLZ
      ((h1 & 0xFFF0) == 0xFA90 && (h2 & 0xF0C0) == 0xF080))    // REV, REV16, RBIT, REVSH
    return plain(rd) && plain(rm);
  if ((h1 & 0xFFF0) == 0xFB00 && (h2 & 0x00E0) == 0)  // MUL, MLA, MLS
    return plain(rd) && plain(rn) && plain(rm) && (h2 >> 12) != 13;
  const unsigned long_op = h1 & 0xFFF0;  // SMULL, UMULL, SMLAL, UMLAL
  if ((long_op == 0xFB80 || long_op == 0xFBA0 || long_op == 0xFBC0 || long_op == 0xFBE0) &&
      (h2 & 0x00F0) == 0)
    return plain(rd) && plain(rn) && plain(rm) && plain(h2 >> 12) && rd != (h2 >> 12);
  return false;
}

// Of the IT block that ITSTATE `state` begins, the instructions that fail with each NZCV
// (a nibble each), added to `table`; false where a nibble would overflow.
bool addFailures(std::uint64_t& table, std::uint8_t state) {
  for (std::uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    std::uint64_t failed = 0;
    for (std::uint8_t s = state; itstate::inBlock(s); s = itstate::advance(s))
      failed += itstate::passes(s, nzcv << 28) ? 0 : 1;
    const std::uint64_t now = (table >> (4 * nzcv)) & 0xF;
    if (now + failed > 0xF) return false;
    table += failed << (4 * nzcv);
  }
  return true;
}

unsigned failedWith(std::uint64_t table, std::uint32_t flags) {
  return static_cast<unsigned>((table >> (4 * (flags >> 28))) & 0xF);
}

// A write to the PC from a register or from memory (BX, BLX, POP or LDR to PC, ...): bit 0 of
// the address may have cleared EPSR.T.
bool interworks(std::uint16_t flags, std::uint8_t refill) {
  return (flags & InstructionCost::kBranch) && (refill & InstructionCost::kAlways) &&
         (refill & InstructionCost::kRefillP) >= timing::kRefillRegister;
}

// The access by which a fault of the block engine names the instruction at `a`: its
// direction and access size (LDM, STM, PUSH, POP and LDRD/STRD go word by word). Nothing for
// an instruction without one and for a PC-relative literal in mapped memory, which cannot
// fault; `placed` false for an access the decoder cannot place.
struct Signature {
  bool write;
  unsigned size;
  bool operator==(const Signature&) const = default;
};
std::optional<Signature> faultSignature(std::uint16_t h1, std::uint16_t h2, std::uint32_t a,
                                        std::uint16_t flags, bool& placed) {
  const auto low = dataSpan(h1, h2, a, [](unsigned) { return 0U; });
  placed = low.has_value() || !(flags & kAccesses);
  if (!low) return std::nullopt;
  const auto high = dataSpan(h1, h2, a, [](unsigned) { return 0x0100'0000U; });
  if (high && high->address == low->address && mappedForBlocks(low->address, low->size))
    return std::nullopt;
  return Signature{low->write, std::min(low->size, 4U)};
}

// The bytes an access touches as one register plus fixed offsets, [base + low, base + low +
// size), when its address depends on that register alone: an immediate offset (taken before
// any writeback), PUSH and POP. Worked out from the decoder by moving one register at a
// time; nothing for an index register, a literal, and an LDRD whose first load writes its
// base before its second word is read.
struct FixedRange {
  // cppcheck-suppress unusedStructMember ; read through the optional that holds it
  unsigned base;
  std::int64_t low;
  std::uint32_t size;
};
std::optional<FixedRange> fixedRange(std::uint16_t h1, std::uint16_t h2, std::uint32_t a) {
  constexpr unsigned kNoRegister = 16;
  constexpr std::uint32_t kMoved = 0x0001'0000;
  const auto spanWith = [&](unsigned moved) {
    return dataSpan(h1, h2, a, [moved](unsigned n) { return n == moved ? kMoved : 0U; });
  };
  const auto still = spanWith(kNoRegister);
  if (!still) return std::nullopt;
  std::optional<unsigned> base;
  for (unsigned n = 0; n < 15; ++n) {
    const auto span = spanWith(n);
    if (!span || span->size != still->size) return std::nullopt;
    const std::uint32_t by = span->address - still->address;
    if (by == 0) continue;
    if (by != kMoved || base) return std::nullopt;  // scaled, or a second register
    base = n;
  }
  const bool ldrd = (h1 & 0xFE50) == 0xE850 && (h1 & 0x0120) != 0;
  if (!base || (ldrd && ((h2 >> 12) == *base || ((h2 >> 8) & 0xF) == *base))) return std::nullopt;
  return FixedRange{*base, static_cast<std::int32_t>(still->address), still->size};
}

// The loads and stores of a block a fault may come from, as classify() meets them: whether
// a fault would always name one.
class FaultCandidates {
 public:
  // False once the access at hand could not be told apart from one before it.
  bool add(Signature signature, std::optional<FixedRange> range) {
    bool apart = size_ < seen_.size();
    for (std::size_t i = 0; i < size_ && apart; ++i)
      apart = !(seen_[i].signature == signature) || disjoint(seen_[i].range, range);
    if (size_ < seen_.size()) seen_[size_++] = {signature, range};
    return apart;
  }

 private:
  static bool disjoint(const std::optional<FixedRange>& a, const std::optional<FixedRange>& b) {
    return a && b && a->base == b->base &&
           (a->low + a->size <= b->low || b->low + b->size <= a->low);
  }
  struct Seen {
    Signature signature;
    std::optional<FixedRange> range;
  };
  std::array<Seen, 32> seen_{};
  std::size_t size_ = 0;
};

}  // namespace

__attribute__((noinline)) Cpu::BlockCost Cpu::classify(std::uint32_t address, std::uint32_t size) {
  BlockCost b;
  b.address = address;
  b.size = size;
  if (!memory::inFlash(address, size) && !memory::inBootAlias(address, size)) {
    b.keep = kKeepAlways;
    return b;
  }
  bool fast = true, stores = false;
  FaultCandidates candidates;
  InstructionCost last;
  const InstructionCost* previous = nullptr;
  // IT blocks: the state of the next instruction, whether the one before was conditional,
  // whether flags were written since the start, and whether an IT block counts its
  // failures by the end's flags (then nothing after it may write them).
  std::uint8_t it = 0;
  bool after_conditional = false, flags_written = false, by_end = false;
  for (std::uint32_t a = address; a - address < size;) {
    const std::uint16_t h1 = fetch16(a);
    const unsigned n = thumbSize(h1);
    const std::uint16_t h2 = n == 4 ? fetch16(a + 2) : 0;
    const InstructionCost c = costAt(a);
    if ((c.flags & kKeepsTheHook) || (c.refill & InstructionCost::kToNextIf) ||
        keepsTheHook(h1, h2, n))
      fast = false;
    // A conditional instruction leaves a failed one's state (nothing) for this one's cost.
    if (after_conditional && pipelinedAfter(last.flags, last.results, c) != pipelinedAfter(0, 0, c))
      fast = false;
    const bool conditional = itstate::inBlock(it);
    if (conditional && !conditionInsensitive(h1, h2, n, c)) fast = false;
    if (setsFlags(h1, h2, n, conditional)) {
      if (conditional || by_end) fast = false;
      flags_written = true;
    }
    if (c.flags & InstructionCost::kIt) {
      const unsigned first = c.a >> 4;
      // IT within IT, and the UNPREDICTABLE conditions, stay on the hook.
      if (conditional || first == 0xF || (first == 0xE && std::popcount(c.a & 0xFU) != 1))
        fast = false;
      if (!addFailures(flags_written ? b.failed_by_end_flags : b.failed_by_start_flags, c.a))
        fast = false;
      by_end = by_end || flags_written;
      it = c.a;
    } else if (conditional) {
      it = itstate::advance(it);
    }
    after_conditional = conditional;
    bool placed = true;
    const auto signature = faultSignature(h1, h2, a, c.flags, placed);
    if (!placed) fast = false;
    if (signature) {
      if (!candidates.add(*signature, fixedRange(h1, h2, a))) fast = false;
      stores = stores || signature->write;
    }
    if (previous)
      b.rest += pipelinedAfter(previous->flags, previous->results, c);
    else
      b.first = c, b.first_size = static_cast<std::uint8_t>(n);
    last = c;
    b.exit = {a, a + n, c.flags, c.results, c.refill, interworks(c.flags, c.refill)};
    ++b.count;
    previous = &last;
    a += n;
  }
  // An IT block the block does not hold whole, or its last instruction conditional: what
  // follows depends on the flags.
  if (itstate::inBlock(it) || after_conditional) fast = false;
  if (b.exit.refill & InstructionCost::kAlways) b.exit.next = kNowhere;
  // Right after itself: the entry is its own last instruction (not on that path when it
  // counts failed conditional instructions).
  if (address != b.exit.pc && !b.exit.interworks && !b.failed_by_start_flags &&
      !b.failed_by_end_flags) {
    b.again_refill = static_cast<std::uint8_t>(
        address == b.exit.next ? 0 : refillAfter(b.exit.refill, address, b.first_size));
    b.again = b.again_refill + pipelinedAfter(b.exit.flags, b.exit.results, b.first) + b.rest;
  }
  if (!fast) b.keep |= kKeepAlways;
  if (stores) b.keep |= kKeepIfSramCode;
  return b;
}

const Cpu::BlockCost& Cpu::blockAt(std::uint32_t address, std::uint32_t size) {
  BlockCost& slot = block_costs_[(address >> 1) % kBlockSlots];
  if (slot.address != address || slot.size != size) [[unlikely]]
    slot = classify(address, size);
  return slot;
}

Cpu::BlockExit Cpu::currentExit() const {
  return {current_pc_,      expected_next_,  current_flags_,
          current_results_, current_refill_, interworks(current_flags_, current_refill_)};
}

void Cpu::setCurrent(const BlockExit& e) {
  current_pc_ = e.pc;
  expected_next_ = e.next;
  current_flags_ = e.flags;
  current_results_ = e.results;
  current_refill_ = e.refill;
}

// Before each block of the block engine: what the hook would have done before its first
// instruction, then either the whole block's cost or a hand-back to the hooked engine. What
// the hook keeps per instruction (current_*) is kept per block in block_exit_ and put back
// only when the hooked engine takes over. The common case stays small; the rest is in
// blockAside().
void Cpu::blockHook(uc_struct*, std::uint64_t address64, std::uint32_t size, void* self) {
  Cpu& cpu = *static_cast<Cpu*>(self);
  const auto address = static_cast<std::uint32_t>(address64);
  if (cpu.block_failed_at_end_) [[unlikely]]
    cpu.settleConditionals();
  if (const BlockCost* last = cpu.block_again_;
      last && last->address == address && last->size == size) {
    // The block again right after itself (a loop of one block): its cost is known, and the
    // loop detector lets its passes go by (else the path below asks it).
    const std::uint64_t start = cpu.clock_.now() + last->again_refill;
    if (cpu.watch_ - address >= size && !(last->keep & cpu.block_keep_) &&
        start + last->again - last->again_refill <= cpu.check_at_.load(std::memory_order_relaxed)) {
      cpu.block_start_ = start;
      cpu.block_entry_ = last->exit;
      cpu.clock_.advance(last->again);
      cpu.instructions_ += last->count;
      return;
    }
  }
  const BlockCost& b = cpu.blockAt(address, size);
  const BlockExit& p = cpu.block_exit_;
  const unsigned refill = address == p.next ? 0 : refillAfter(p.refill, address, b.first_size);
  const unsigned cycles = pipelinedAfter(p.flags, p.results, b.first) + b.rest;
  const std::uint64_t start = cpu.clock_.now() + refill;
  bool plain = !(b.keep & cpu.block_keep_) && cpu.watch_ - address >= size &&
               start + cycles <= cpu.check_at_.load(std::memory_order_relaxed) && address != p.pc &&
               !p.interworks;
  bool backs_off = false;      // a loop's head whose passes the loop detector lets go by
  if (plain && !cpu.exact_) {  // the loop detector at a loop's head, as the hook runs it
    // A pass of a loop it backs off from goes by (its passes are counted down on the hooked
    // engine only, which enters the loop again at its next backward jump there); a loop it
    // watches, or a new one, goes back to the hook.
    const LoopPass& loop = cpu.loop_;
    if (address == loop.head) {
      plain = backs_off = loop.backoff_left > 0;
    } else if (address < p.pc && (p.flags & InstructionCost::kLocalBranch) && refill) {
      plain = backs_off = cpu.loopBacksOff(address);
    }
  }
  if (!plain) [[unlikely]] {
    if (!cpu.blockAside(b, refill)) return;
  }
  cpu.block_ = &b;
  // Whether it may run again right after itself without asking the loop detector, which
  // changes nothing while blocks run on that path: decided once, here.
  cpu.block_again_ = b.again && (cpu.exact_ || backs_off ||
                                 (address == cpu.loop_.head && cpu.loop_.backoff_left > 0))
                         ? &b
                         : nullptr;
  cpu.block_start_ = start;
  cpu.block_entry_ = p;
  cpu.block_exit_ = b.exit;
  cpu.clock_.advance(refill + cycles);
  cpu.instructions_ += b.count;
  if (b.failed_by_start_flags | b.failed_by_end_flags) [[unlikely]]
    cpu.countConditionals(b);
}

std::uint32_t Cpu::blockFlags() const {
  std::uint64_t nzcv = 0;
  uc_reg_read(blocks_uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
  return static_cast<std::uint32_t>(nzcv);
}

// The hook counts no instruction that fails its condition: those of an IT block governed by
// the flags the block begins with go off its count now, those governed by its end's flags
// when it has run (settleConditionals).
void Cpu::countConditionals(const BlockCost& b) {
  if (b.failed_by_start_flags) {
    block_start_flags_ = blockFlags();
    instructions_ -= failedWith(b.failed_by_start_flags, block_start_flags_);
  }
  block_failed_at_end_ = b.failed_by_end_flags;
}

void Cpu::settleConditionals() {
  instructions_ -= failedWith(block_failed_at_end_, blockFlags());
  block_failed_at_end_ = 0;
}

// What the block under way added to the instruction count, those its end settles aside.
std::uint64_t Cpu::blockCounted(const BlockCost& b) {
  block_failed_at_end_ = 0;
  return b.count -
         (b.failed_by_start_flags ? failedWith(b.failed_by_start_flags, block_start_flags_) : 0);
}

// The block at hand is not a plain one: returns whether it runs whole all the same (the
// loop detector lets a loop's pass go by), after handing it back to the hooked engine if not.
bool Cpu::blockAside(const BlockCost& b, unsigned refill) {
  const BlockExit& p = block_exit_;
  const std::uint32_t address = b.address;
  const bool branched = address != p.next;
  if (p.interworks) {
    std::uint64_t xpsr = 0;
    uc_reg_read(blocks_uc_, UC_ARM_REG_XPSR, &xpsr);
    if (!(xpsr & kXpsrThumb)) {  // the UsageFault at the target, before any refill
      setCurrent(p);
      armStateTrap(address);
      return false;
    }
  }
  const auto leave = [&] {
    setCurrent(p);
    clock_.advance(refill);
    leaveBlocks(address);
    return false;
  };
  if (branched && address == p.pc && (p.flags & InstructionCost::kBranch)) {
    setCurrent(p);
    clock_.advance(refill);
    selfLoop(address);
    leaveBlocks(address);
    return false;
  }
  const unsigned cycles = pipelinedAfter(p.flags, p.results, b.first) + b.rest;
  if ((b.keep & block_keep_) || watch_ - address < b.size ||
      clock_.now() + refill + cycles > check_at_.load(std::memory_order_relaxed))
    return leave();
  if (!exact_) {  // the loop detector, as the hook runs it at a loop's head
    if (branched && (p.flags & InstructionCost::kLocalBranch) && address < p.pc &&
        address != loop_.head)
      enterLoop(address);
    if (address == loop_.head && loop_.backoff_left == 0) {  // it watches this pass
      block_run_watched_ = true;
      return leave();
    }
  }
  return true;
}

// The hooked engine runs the block at `address`; any refill before it is counted.
void Cpu::leaveBlocks(std::uint32_t address) {
  stop_ = Stop::Hooked;
  resume_pc_ = address;
  expected_next_ = address;
  uc_emu_stop(blocks_uc_);
}

// Time and the pipeline's state back to the start of the instruction at `to` in the block
// under way, as if the hook had run each instruction before it: one of an IT block that
// fails its condition costs a cycle and leaves nothing, as in skipFailedInBlock(). No IT
// block of a whole block holds a load or store, so `to` is never inside one.
void Cpu::rewindBlock(std::uint32_t to) {
  const BlockCost& b = *block_;
  const std::uint32_t end_flags = blockFlags();  // no instruction before `to` changed them
  clock_.setNowForProbe(block_start_);
  instructions_ -= blockCounted(b);
  setCurrent(block_entry_);
  expected_next_ = b.address;
  std::uint8_t it = 0;
  std::uint32_t it_flags = 0;
  bool flags_written = false;
  for (std::uint32_t a = b.address; a != to;) {
    const InstructionCost& c = costAt(a);
    const std::uint16_t h1 = fetch16(a);
    const unsigned n = thumbSize(h1);
    const bool conditional = itstate::inBlock(it);
    if (conditional && !itstate::passes(it, it_flags)) {
      clock_.advance(1);
      current_flags_ = current_results_ = 0;
      expected_next_ = a + n;
    } else {
      clock_.advance(pipelined(c));
      ++instructions_;
      retire(c, a, n);
    }
    flags_written = flags_written || setsFlags(h1, n == 4 ? fetch16(a + 2) : 0, n, conditional);
    if (c.flags & InstructionCost::kIt) {
      it = c.a;
      it_flags = flags_written ? end_flags : block_start_flags_;
    } else if (conditional) {
      it = itstate::advance(it);
    }
    a += n;
  }
  if (itstate::inBlock(it))
    block_error_ = "a block engine fault inside an IT block, at " + hex32(to);
}

// The instruction of block `b` whose data access of that direction and size faulted at
// `address`: the only one of that signature, or else the only one whose bytes, worked out
// from the registers the engine holds now (those before it), hold the address.
std::optional<std::uint32_t> Cpu::faultingAccess(const BlockCost& b, bool write, unsigned size,
                                                 std::uint32_t address) {
  std::array<std::uint32_t, 16> regs{};
  bool regs_read = false;
  std::optional<std::uint32_t> only, holder;
  unsigned candidates = 0, holders = 0;
  for (std::uint32_t a = b.address; a - b.address < b.size;) {
    const std::uint16_t h1 = fetch16(a);
    const unsigned n = thumbSize(h1);
    const std::uint16_t h2 = n == 4 ? fetch16(a + 2) : 0;
    bool placed = true;
    if (faultSignature(h1, h2, a, costAt(a).flags, placed) == Signature{write, size}) {
      ++candidates;
      only = a;
      if (!regs_read) {
        for (unsigned r = 0; r < 15; ++r) {
          std::uint64_t v = 0;
          uc_reg_read(blocks_uc_, kBlockRegs[r], &v);
          regs[r] = static_cast<std::uint32_t>(v);
        }
        regs_read = true;
      }
      const auto span = dataSpan(h1, h2, a, [&regs](unsigned r) { return regs[r & 15]; });
      if (span && address - span->address < span->size) ++holders, holder = a;
    }
    a += n;
  }
  if (candidates == 1) return only;
  return holders == 1 ? holder : std::nullopt;
}

// A trap of the block engine. `at`: the instruction the engine names (its PC is exact for an
// instruction's own exception), or nothing for a data access, named by its direction, size
// and address. A fetch that failed is at the start of a block not begun.
void Cpu::blockFault(std::optional<std::uint32_t> at, bool write, unsigned size,
                     std::uint32_t address) {
  const BlockCost* b = block_;
  std::optional<std::uint32_t> in_block;
  if (b && at && *at - b->address < b->size) in_block = *at;
  if (b && !at) {
    in_block = faultingAccess(*b, write, size, address);
    if (!in_block)
      block_error_ = "a fault the block engine cannot place, in the block at " + hex32(b->address);
  }
  if (in_block) {
    rewindBlock(*in_block);
    resume_pc_ = *in_block;
  } else {
    if (block_failed_at_end_) settleConditionals();
    setCurrent(block_exit_);
    resume_pc_ = at.value_or(resume_pc_) & ~kThumbBit;  // a block not begun
  }
  stop_ = Stop::Hooked;
  uc_emu_stop(blocks_uc_);
}

// An interworking branch of the block engine cleared EPSR.T: as on the hooked engine, the
// UsageFault is taken at the target, before any of it runs.
void Cpu::armStateTrap(std::uint32_t target) {
  stack_arm_state_ = true;  // the frame records EPSR.T = 0, as the hooked engine's xPSR would
  trapped(Trap::usage(target, Scb::kInvalidState,
                      "branch to " + hex32(target) + " (ARM state) from " + hex32(current_pc_)));
  uc_emu_stop(blocks_uc_);
}

// The same, reported by the engine itself: the block at the target may have been priced
// first, and its cost and its refill go back.
void Cpu::blockArmState(std::uint32_t target) {
  if (block_ && block_->address == target) {
    const bool branched = target != block_entry_.next;
    clock_.setNowForProbe(
        block_start_ -
        (branched ? refillAfter(block_entry_.refill, target, block_->first_size) : 0));
    instructions_ -= blockCounted(*block_);
    setCurrent(block_entry_);
  } else {
    if (block_failed_at_end_) settleConditionals();
    setCurrent(block_exit_);
  }
  armStateTrap(target);
}

bool Cpu::blocksWanted() {
  if (!block_runs_ || debugging_ || stepping_ || listener_ || unalign_trap_ || halt_pending_ ||
      !flash_undo_.empty() || (!exact_ && loop_.recording) || !mayRenewEngine())
    return false;
  if (check_at_.load(std::memory_order_relaxed) < clock_.now() + kBlocksAhead) return false;
  if (blocks_pass_ > 0) {
    --blocks_pass_;
    return false;
  }
  // Thread mode (no exception return inside), and never from inside an IT block: a block
  // the block engine begins there would be priced as unconditional code.
  return (ucRead(UC_ARM_REG_IPSR) & 0x1FF) == 0 && !itstate::inBlock(itstate_);
}

void Cpu::openBlockEngine() {
  block_costs_.resize(kBlockSlots);
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &blocks_uc_), "uc_open");
  check(uc_ctl_set_cpu_model(blocks_uc_, UC_CPU_ARM_CORTEX_M4), "selecting the Cortex-M4");
  auto& flash = bus_.flash();
  constexpr std::uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
  check(uc_mem_map_ptr(blocks_uc_, memory::kFlashBase, flash.size(), rx, flash.data()),
        "mapping flash");
  check(uc_mem_map_ptr(blocks_uc_, memory::kBootAlias, flash.size(), rx, flash.data()),
        "mapping the boot alias");
  check(uc_mem_map_ptr(blocks_uc_, memory::kSramBase, bus_.sram().size(), UC_PROT_ALL,
                       bus_.sram().data()),
        "mapping SRAM");
  check(
      uc_mem_map_ptr(blocks_uc_, memory::kReturnPage, return_page_.size(), rx, return_page_.data()),
      "mapping the return page");
  uc_hook h;
  check(uc_hook_add(blocks_uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Cpu::blockHook), this, 1,
                    0),
        "block hook");
  const auto memory =
      +[](uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
        auto* cpu = static_cast<Cpu*>(self);
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT)
          cpu->blockFault(static_cast<std::uint32_t>(address), false, 0, 0);
        else
          cpu->blockFault(std::nullopt, type != UC_MEM_READ_UNMAPPED && type != UC_MEM_READ_PROT,
                          static_cast<unsigned>(size), static_cast<std::uint32_t>(address));
        return false;
      };
  check(uc_hook_add(blocks_uc_, &h,
                    UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                    reinterpret_cast<void*>(memory), this, 1, 0),
        "memory hook");
  const auto trap = +[](uc_engine* uc, std::uint32_t, void* self) {
    std::uint64_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    static_cast<Cpu*>(self)->blockFault(static_cast<std::uint32_t>(pc) & ~kThumbBit, false, 0, 0);
  };
  check(uc_hook_add(blocks_uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(trap), this, 1, 0),
        "interrupt hook");
  const auto invalid = +[](uc_engine* uc, void* self) {
    std::uint64_t pc = 0, xpsr = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
    auto* cpu = static_cast<Cpu*>(self);
    if (!(xpsr & kXpsrThumb))
      cpu->blockArmState(static_cast<std::uint32_t>(pc));
    else
      cpu->blockFault(static_cast<std::uint32_t>(pc) & ~kThumbBit, false, 0, 0);
    return false;
  };
  check(uc_hook_add(blocks_uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(invalid), this, 1,
                    0),
        "invalid-instruction hook");
}

// The engine's callbacks change the Cpu while it runs.
void Cpu::startBlockEngine() {
  uc_emu_start(blocks_uc_, resume_pc_ | kThumbBit, kNoUntil, 0, 0);
}

// From resume_pc_ on the block engine until a block goes back to the hook; the hooked
// engine then holds the registers again and resume_pc_ says where it goes on.
void Cpu::runBlocks() {
  if (!blocks_uc_) openBlockEngine();
  copyRegisters(uc_, blocks_uc_, kBlockRegs, false);
  const std::uint64_t start = instructions_;
  block_exit_ = currentExit();
  block_keep_ = kKeepAlways | (sram_code_run_ ? kKeepIfSramCode : 0);
  block_ = block_again_ = nullptr;
  stop_ = Stop::None;
  startBlockEngine();
  if (block_failed_at_end_) settleConditionals();
  if (stop_ != Stop::Hooked && stop_ != Stop::Trap && block_error_.empty())
    block_error_ = "the block engine stopped by itself after " + hex32(current_pc_);
  if (!block_error_.empty()) throw std::logic_error(block_error_);
  block_ = block_again_ = nullptr;
  copyRegisters(blocks_uc_, uc_, kBlockRegs, false);
  if (instructions_ != start) {
    ignore_watch_at_ = 1;
    current_itstate_ = 0;  // no block ends inside an IT block
  }
  block_instructions_ += instructions_ - start;
  if (block_run_watched_) {  // the loop detector's: it asks again only ever more rarely
    block_run_watched_ = false;
  } else if (instructions_ - start < kShortBlockRun) {
    blocks_pass_next_ = std::min(2 * blocks_pass_next_ + 1, kMostPassed);
    blocks_pass_ = blocks_pass_next_;
  } else {
    blocks_pass_next_ = 0;
  }
}

void Cpu::dropBlocks() {
  std::fill(block_costs_.begin(), block_costs_.end(), BlockCost{});
}

}  // namespace quenza::sim
