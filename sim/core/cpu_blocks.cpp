// Whole blocks without the per-instruction hook (sim/README.md, "Blocks without the
// per-instruction hook"). A second engine, the block engine, shares the flash and SRAM with
// the hooked one but has no peripheral windows and no code hook: a block hook prices each
// translated block from its instructions and its entry before the block runs, and hands the
// block back to the hooked engine wherever that pricing would not be exact:
// - the block is not in flash, or holds an instruction whose cost or effect depends on data
//   or on the exception model (divides, FP, system and mask writes, IT, exclusives, WFI/WFE,
//   SVC, BKPT, hints, coprocessor, LDM/STM/LDRD/STRD alignment, TBB/TBH), or a B<c> to the
//   next instruction (whose refill needs the flags);
// - a check (event, time limit, predicate, stop request, pending exception) falls at or
//   before the block's last instruction, the run's stop address is inside it, or the loop
//   detector wants to watch the pass it begins (default mode);
// - a debugger, single steps, a profiler, CCR.UNALIGN_TRP, Handler mode or an open look-ahead
//   keep the whole run on the hooked engine.
// A load or store of the block engine whose address is not flash or SRAM (a peripheral, or
// nothing) faults there before it changes anything, and the general registers then hold
// what they held before that instruction. The engine does not say which instruction it
// was, so a block may run whole only if its loads and stores that are not PC-relative
// literals differ pairwise in direction and access size: the fault's direction and size
// name the instruction. Time is wound back to the cycle that instruction begins at, and the
// hooked engine runs it, so a peripheral is touched at its exact cycle, as it would be
// with the hook on every instruction.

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

// What the two engines hand each other: the registers block code can change or read.
constexpr std::array<int, 16> kBlockRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

void copyRegisters(uc_engine* from, uc_engine* to) {
  std::array<std::uint64_t, kBlockRegs.size()> v{};
  std::array<void*, kBlockRegs.size()> p{};
  for (std::size_t i = 0; i < v.size(); ++i) p[i] = &v[i];
  std::array<int, kBlockRegs.size()> ids = kBlockRegs;
  check(uc_reg_read_batch(from, ids.data(), p.data(), static_cast<int>(ids.size())),
        "reading registers for the other engine");
  ids.back() = UC_ARM_REG_XPSR_NZCVQG;  // the flags only: the mode stays the target's
  check(uc_reg_write_batch(to, ids.data(), p.data(), static_cast<int>(ids.size())),
        "writing registers from the other engine");
}

// The block engine maps these; anything else faults there.
bool mappedForBlocks(std::uint32_t a, std::uint32_t n) {
  return memory::inFlash(a, n) || memory::inBootAlias(a, n) || memory::inSram(a, n) ||
         (a >= memory::kReturnPage && a - memory::kReturnPage <= memory::kPageSize - n);
}

// Instructions the decoder prices but a whole block may not hold.
bool keepsTheHook(std::uint16_t h1, std::uint16_t h2, unsigned size) {
  if (size == 2)
    return (h1 & 0xFF00) == 0xBE00 || (h1 & 0xFF00) == 0xBF00 ||        // BKPT; IT and hints
           (h1 & 0xFE00) == 0xDE00;                                     // UDF, SVC
  if ((h1 & 0xEC00) == 0xEC00) return true;                             // coprocessor
  if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) return true;  // TBB, TBH
  // Branches and miscellaneous control: MSR, MRS, hints, barriers, UDF.W.
  return (h1 & 0xF800) == 0xF000 && (h2 & 0x8000) && (h2 & 0x5000) == 0 && (h1 & 0x0380) == 0x0380;
}

constexpr std::uint16_t kKeepsTheHook = InstructionCost::kFp | InstructionCost::kWfi |
                                        InstructionCost::kMaskWrite | InstructionCost::kIt |
                                        InstructionCost::kDivide | InstructionCost::kSystem |
                                        InstructionCost::kExclusive | InstructionCost::kAligned;
constexpr std::uint16_t kAccesses = InstructionCost::kMemory | InstructionCost::kLoad |
                                    InstructionCost::kStore | InstructionCost::kWrite;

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

}  // namespace

__attribute__((noinline)) Cpu::BlockCost Cpu::classify(std::uint32_t address, std::uint32_t size) {
  BlockCost b;
  b.address = address;
  b.size = size;
  b.fast = memory::inFlash(address, size) || memory::inBootAlias(address, size);
  if (!b.fast) return b;
  unsigned reads = 0, writes = 0;  // access sizes seen, as bits
  const InstructionCost* previous = nullptr;
  for (std::uint32_t a = address; a - address < size;) {
    const std::uint16_t h1 = fetch16(a);
    const unsigned n = thumbSize(h1);
    const std::uint16_t h2 = n == 4 ? fetch16(a + 2) : 0;
    const InstructionCost c = costAt(a);
    if ((c.flags & kKeepsTheHook) || (c.refill & InstructionCost::kToNextIf) ||
        keepsTheHook(h1, h2, n))
      b.fast = false;
    bool placed = true;
    const auto signature = faultSignature(h1, h2, a, c.flags, placed);
    if (!placed) b.fast = false;
    if (signature) {
      const unsigned bit = signature->size;
      unsigned& seen = signature->write ? writes : reads;
      if (seen & bit) b.fast = false;  // two accesses a fault could not tell apart
      seen |= bit;
      b.stores = b.stores || signature->write;
    }
    if (previous)
      b.rest += pipelinedAfter(previous->flags, previous->results, c);
    else
      b.first = c, b.first_size = static_cast<std::uint8_t>(n);
    b.last = c;
    b.last_address = a;
    b.last_size = static_cast<std::uint8_t>(n);
    ++b.count;
    previous = &b.last;
    a += n;
  }
  return b;
}

const Cpu::BlockCost& Cpu::blockAt(std::uint32_t address, std::uint32_t size) {
  BlockCost& slot = block_costs_[(address >> 1) % kBlockSlots];
  if (slot.address != address || slot.size != size) [[unlikely]]
    slot = classify(address, size);
  return slot;
}

// Before each block of the block engine: what the hook would have done before its first
// instruction, then either the whole block's cost or a hand-back to the hooked engine.
inline void Cpu::enterBlock(std::uint32_t address, std::uint32_t size) {
  const BlockCost& b = blockAt(address, size);
  bool branched = false;
  if (address != expected_next_) {
    clock_.advance(refillBefore(address, b.first_size));
    branched = true;
    if (address == current_pc_ && (current_flags_ & InstructionCost::kBranch)) {
      selfLoop(address);
      leaveBlocks(address);
      return;
    }
  }
  const unsigned cycles = pipelined(b.first) + b.rest;
  if (!b.fast || (b.stores && sram_code_run_) || watch_ - address < size ||
      clock_.now() + cycles > check_at_.load(std::memory_order_relaxed)) {
    leaveBlocks(address);
    return;
  }
  if (!exact_) {  // the loop detector, as the hook runs it at a loop's head
    if (branched && (current_flags_ & InstructionCost::kLocalBranch) && address < current_pc_ &&
        address != loop_.head)
      enterLoop(address);
    if (address == loop_.head) {
      if (loop_.backoff_left == 0) {  // it watches this pass
        leaveBlocks(address);
        block_run_watched_ = true;
        return;
      }
      --loop_.backoff_left;
      loop_.have_previous = false;
      loop_.recording = false;
    }
  }
  block_ = &b;
  block_start_ = clock_.now();
  block_entry_pc_ = current_pc_;
  block_entry_flags_ = current_flags_;
  block_entry_results_ = current_results_;
  block_entry_refill_ = current_refill_;
  clock_.advance(cycles);
  instructions_ += b.count;
  block_instructions_ += b.count;
  ignore_watch_at_ = 1;
  retire(b.last, b.last_address, b.last_size);
}

void Cpu::blockHook(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->enterBlock(static_cast<std::uint32_t>(address), size);
}

// The hooked engine runs the block at `address`; any refill before it is counted.
void Cpu::leaveBlocks(std::uint32_t address) {
  stop_ = Stop::Hooked;
  resume_pc_ = address;
  expected_next_ = address;
  uc_emu_stop(blocks_uc_);
}

// Time and the pipeline's state back to the start of the instruction at `to` in the block
// under way, as if the hook had run each instruction before it.
void Cpu::rewindBlock(std::uint32_t to) {
  const BlockCost& b = *block_;
  clock_.setNowForProbe(block_start_);
  instructions_ -= b.count;
  block_instructions_ -= b.count;
  current_pc_ = block_entry_pc_;
  current_flags_ = block_entry_flags_;
  current_results_ = block_entry_results_;
  current_refill_ = block_entry_refill_;
  expected_next_ = b.address;
  for (std::uint32_t a = b.address; a != to;) {
    const InstructionCost& c = costAt(a);
    const unsigned n = thumbSize(fetch16(a));
    clock_.advance(pipelined(c));
    ++instructions_;
    ++block_instructions_;
    retire(c, a, n);
    a += n;
  }
}

// A trap of the block engine. `at`: the instruction the engine names (its PC is exact for an
// instruction's own exception), or nothing for a data access, named by its direction and
// size. A fetch that failed is at the start of a block not begun.
void Cpu::blockFault(std::optional<std::uint32_t> at, bool write, unsigned size) {
  const BlockCost* b = block_;
  std::optional<std::uint32_t> in_block;
  if (b && at && *at - b->address < b->size) in_block = *at;
  if (b && !at) {
    for (std::uint32_t a = b->address; a - b->address < b->size;) {
      const std::uint16_t h1 = fetch16(a);
      const unsigned n = thumbSize(h1);
      const std::uint16_t h2 = n == 4 ? fetch16(a + 2) : 0;
      bool placed = true;
      if (faultSignature(h1, h2, a, costAt(a).flags, placed) == Signature{write, size}) {
        in_block = a;
        break;
      }
      a += n;
    }
    if (!in_block)
      block_error_ = "a fault the block engine cannot place, in the block at " + hex32(b->address);
  }
  if (in_block) {
    rewindBlock(*in_block);
    resume_pc_ = *in_block;
  } else {
    resume_pc_ = at.value_or(resume_pc_) & ~kThumbBit;  // a block not begun
  }
  stop_ = Stop::Hooked;
  uc_emu_stop(blocks_uc_);
}

bool Cpu::blocksWanted() {
  if (!block_runs_ || debugging_ || stepping_ || listener_ || unalign_trap_ ||
      halt_pending_ || !flash_undo_.empty() || (!exact_ && loop_.recording) || !mayRenewEngine())
    return false;
  if (check_at_.load(std::memory_order_relaxed) < clock_.now() + kBlocksAhead) return false;
  if (blocks_pass_ > 0) {
    --blocks_pass_;
    return false;
  }
  return (ucRead(UC_ARM_REG_IPSR) & 0x1FF) == 0;  // Thread mode: no exception return inside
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
          cpu->blockFault(static_cast<std::uint32_t>(address), false, 0);
        else
          cpu->blockFault(std::nullopt, type != UC_MEM_READ_UNMAPPED && type != UC_MEM_READ_PROT,
                          static_cast<unsigned>(size));
        return false;
      };
  check(uc_hook_add(blocks_uc_, &h,
                    UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                    reinterpret_cast<void*>(memory), this, 1, 0),
        "memory hook");
  const auto trap = +[](uc_engine* uc, std::uint32_t, void* self) {
    std::uint64_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    static_cast<Cpu*>(self)->blockFault(static_cast<std::uint32_t>(pc) & ~kThumbBit, false, 0);
  };
  check(uc_hook_add(blocks_uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(trap), this, 1, 0),
        "interrupt hook");
  const auto invalid = +[](uc_engine* uc, void* self) {
    std::uint64_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    static_cast<Cpu*>(self)->blockFault(static_cast<std::uint32_t>(pc) & ~kThumbBit, false, 0);
    return false;
  };
  check(uc_hook_add(blocks_uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(invalid), this, 1,
                    0),
        "invalid-instruction hook");
}

// From resume_pc_ on the block engine until a block goes back to the hook; the hooked
// engine then holds the registers again and resume_pc_ says where it goes on.
void Cpu::runBlocks() {
  if (!blocks_uc_) openBlockEngine();
  copyRegisters(uc_, blocks_uc_);
  const std::uint64_t start = instructions_;
  block_ = nullptr;
  stop_ = Stop::None;
  uc_emu_start(blocks_uc_, resume_pc_ | kThumbBit, kNoUntil, 0, 0);
  if (stop_ != Stop::Hooked && block_error_.empty())
    block_error_ = "the block engine stopped by itself after " + hex32(current_pc_);
  if (!block_error_.empty()) throw std::logic_error(block_error_);
  block_ = nullptr;
  copyRegisters(blocks_uc_, uc_);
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
