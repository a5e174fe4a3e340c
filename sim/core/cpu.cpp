#include "sim/core/cpu.h"

#include "sim/core/thumb_access.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <stdexcept>

namespace quenza::sim {
namespace {

constexpr std::uint32_t kThumbBit = 1;
constexpr std::uint32_t kXpsrAlign = 1U << 9;  // stacked xPSR: an aligner word was inserted
constexpr std::uint32_t kXpsrThumb = 1U << 24;
constexpr std::uint32_t kXpsrIt = (3U << 25) | (0x3FU << 10);
constexpr std::uint32_t kControlNpriv = 1U << 0;
constexpr std::uint32_t kControlSpsel = 1U << 1;
constexpr std::uint32_t kControlFpca = 1U << 2;
constexpr std::uint32_t kExcReturnBase = 0xFFFF'FFE0;
constexpr std::uint32_t kBasicFrame = 8 * 4;
constexpr std::uint32_t kFpFrame = 26 * 4;
constexpr std::uint32_t kDemcr = 0xE000'EDFC;
constexpr std::uint32_t kDemcrMonEn = 1U << 16;
constexpr std::uint32_t kPpbBase = 0xE000'0000;  // Private Peripheral Bus: privileged only
constexpr std::uint32_t kPpbSize = 0x0010'0000;
// Special-register numbers (SYSm) of MRS and MSR.
constexpr unsigned kSysMsp = 8;
constexpr unsigned kSysPsp = 9;
constexpr unsigned kSysPrimask = 16;
constexpr unsigned kSysFaultmask = 19;
constexpr unsigned kSysControl = 20;
// The CLREX stub at the end of the return page (clrex; b .).
constexpr std::uint32_t kClrexStub = memory::kReturnPage + memory::kPageSize - 8;
constexpr std::uint64_t kPredicatePeriod = 256;
constexpr std::uint64_t kNoUntil = 1;  // odd: the engine never stops there by itself

// ITSTATE (ARMv7-M A7.3.3): firstcond and mask of the next instruction of an IT block.
namespace itstate {
constexpr bool inBlock(std::uint8_t s) {
  return (s & 0xF) != 0;
}
// ITAdvance(): the mask shifts up and the block ends when its last instruction has run.
constexpr std::uint8_t advance(std::uint8_t s) {
  return (s & 0x7) == 0 ? 0 : static_cast<std::uint8_t>((s & 0xE0) | ((s << 1) & 0x1F));
}
// xPSR holds ITSTATE[1:0] in bits 26:25 and ITSTATE[7:2] in bits 15:10.
constexpr std::uint32_t toXpsr(std::uint8_t s) {
  return ((s & 3U) << 25) | (static_cast<std::uint32_t>(s >> 2) << 10);
}
// Instructions left in the block, this one included.
constexpr unsigned left(std::uint8_t s) {
  return (s & 0xF) == 0 ? 0 : 4 - static_cast<unsigned>(std::countr_zero(s & 0xFU));
}
// ConditionPassed() (A7.3.1) for the instruction ITSTATE governs, on APSR's flags.
constexpr bool passes(std::uint8_t s, std::uint32_t apsr) {
  const unsigned cond = s >> 4;
  const bool n = apsr >> 31 & 1, z = apsr >> 30 & 1, c = apsr >> 29 & 1, v = apsr >> 28 & 1;
  bool r = true;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = !z && n == v;
      break;
    default:
      return true;
  }
  return (cond & 1) && cond != 0xF ? !r : r;
}
constexpr std::uint8_t fromXpsr(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 3U) | (((xpsr >> 10) & 0x3FU) << 2));
}
}  // namespace itstate

std::string hex32(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

int ucId(CoreReg r) {
  const auto i = static_cast<int>(r);
  if (i <= static_cast<int>(CoreReg::R12)) return UC_ARM_REG_R0 + i;
  switch (r) {
    case CoreReg::SP:
      return UC_ARM_REG_SP;
    case CoreReg::LR:
      return UC_ARM_REG_LR;
    case CoreReg::PC:
      return UC_ARM_REG_PC;
    case CoreReg::XPSR:
      return UC_ARM_REG_XPSR;
    case CoreReg::MSP:
      return UC_ARM_REG_MSP;
    case CoreReg::PSP:
      return UC_ARM_REG_PSP;
    case CoreReg::PRIMASK:
      return UC_ARM_REG_PRIMASK;
    case CoreReg::BASEPRI:
      return UC_ARM_REG_BASEPRI;
    case CoreReg::FAULTMASK:
      return UC_ARM_REG_FAULTMASK;
    case CoreReg::CONTROL:
      return UC_ARM_REG_CONTROL;
    case CoreReg::FPSCR:
      return UC_ARM_REG_FPSCR;
    default:
      return UC_ARM_REG_INVALID;
  }
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

// Instructions a skippable loop pass may not hold: stores, FP (its registers are not
// compared), and what touches the exception model or the IT state.
constexpr std::uint16_t kUncleanInLoop = InstructionCost::kStore | InstructionCost::kWrite |
                                         InstructionCost::kFp | InstructionCost::kSystem |
                                         InstructionCost::kMaskWrite | InstructionCost::kExclusive |
                                         InstructionCost::kIt | InstructionCost::kWfi;

// Unicorn's C callbacks, forwarding to the Cpu.
struct CpuHooks {
  static void code(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    static_cast<Cpu*>(self)->step(static_cast<std::uint32_t>(address), size);
  }

  static bool unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                       void* self) {
    auto* cpu = static_cast<Cpu*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
      cpu->fetchFailed(a);
      return false;
    }
    if (type == UC_MEM_WRITE_PROT && (memory::inFlash(a) || memory::inBootAlias(a))) {
      cpu->dropFlashStore(a, static_cast<unsigned>(size));
      return true;
    }
    const char* kind = type == UC_MEM_WRITE_PROT       ? "write to read-only memory at"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write to unmapped"
                                                       : "read of unmapped";
    cpu->fault_address_ = a;
    cpu->fault_text_ = std::string(kind) + " " + hex32(a);
    cpu->resume_pc_ = cpu->current_pc_;
    cpu->exit_ = Cpu::Exit::BusFault;
    return false;
  }

  static void interrupt(uc_engine* uc, std::uint32_t intno, void* self) {
    auto* cpu = static_cast<Cpu*>(self);
    switch (intno) {
      case 8: {  // EXCP_EXCEPTION_EXIT: a branch to EXC_RETURN in handler mode
        cpu->fault_address_ = cpu->ucRead(UC_ARM_REG_PC) | kThumbBit;
        cpu->exit_ = Cpu::Exit::ExceptionReturn;
        break;
      }
      case 2:  // EXCP_SWI: the return address is the next instruction
        cpu->resume_pc_ = cpu->ucRead(UC_ARM_REG_PC) & ~kThumbBit;
        cpu->exit_ = Cpu::Exit::SvCall;
        break;
      case 7:  // EXCP_BKPT: the return address is the BKPT itself
        cpu->resume_pc_ = cpu->current_pc_;
        cpu->exit_ = Cpu::Exit::Breakpoint;
        break;
      case 3:  // EXCP_PREFETCH_ABORT: the engine's default memory map refused the fetch
        cpu->fetchFailed(cpu->ucRead(UC_ARM_REG_PC));
        break;
      case 4:  // EXCP_DATA_ABORT: the engine's own alignment check (exclusives)
        cpu->fault_bits_ = Scb::kUnaligned;
        cpu->fault_text_ = "unaligned access at " + hex32(cpu->current_pc_);
        cpu->resume_pc_ = cpu->current_pc_;
        cpu->exit_ = Cpu::Exit::UsageFault;
        break;
      default: {
        cpu->fault_bits_ = intno == 18   ? Scb::kInvalidState
                           : intno == 17 ? Scb::kNoCoprocessor
                           : intno == 22 ? Scb::kUnaligned
                                         : Scb::kUndefinedInstruction;
        cpu->fault_text_ = "trap " + std::to_string(intno) + " at " + hex32(cpu->current_pc_);
        cpu->resume_pc_ = cpu->current_pc_;
        cpu->exit_ = Cpu::Exit::UsageFault;
        break;
      }
    }
    uc_emu_stop(uc);
  }

  // Only while the debugger watches data (setDataWatches).
  static void watched(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                      void* self) {
    auto* cpu = static_cast<Cpu*>(self);
    if (cpu->decoded_pc_ == cpu->current_pc_) return;  // foreseen before the instruction
    cpu->dataAccessed(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                      type == UC_MEM_WRITE);
  }

  static bool invalid(uc_engine* uc, void* self) {
    auto* cpu = static_cast<Cpu*>(self);
    if (!(cpu->ucRead(UC_ARM_REG_XPSR) & kXpsrThumb)) {
      // An interworking branch cleared EPSR.T: the fault is taken at its target, with the
      // target as the return address.
      const std::uint32_t target = cpu->ucRead(UC_ARM_REG_PC);
      cpu->fault_bits_ = Scb::kInvalidState;
      cpu->fault_text_ =
          "branch to " + hex32(target) + " (ARM state) from " + hex32(cpu->current_pc_);
      cpu->resume_pc_ = target;
      cpu->exit_ = Cpu::Exit::UsageFault;
      return false;
    }
    const std::uint32_t pc = cpu->current_pc_;
    const std::uint16_t h = cpu->fetch16(pc);
    if (h == 0xBF20) {  // WFE: without an event register it sleeps like WFI
      cpu->resume_pc_ = pc + 2;
      cpu->exit_ = Cpu::Exit::Sleep;
      uc_emu_stop(uc);
      return true;
    }
    if (h == 0xBF10 || h == 0xBF40) {  // YIELD, SEV: nothing to do on one core
      cpu->ucWrite(UC_ARM_REG_PC, (pc + 2) | kThumbBit);
      return true;
    }
    cpu->fault_bits_ = Scb::kUndefinedInstruction;
    cpu->fault_text_ = "undefined instruction at " + hex32(pc);
    cpu->resume_pc_ = pc;
    cpu->exit_ = Cpu::Exit::UsageFault;
    return false;
  }

  static std::uint64_t ioRead(uc_engine*, std::uint64_t offset, unsigned size, void* window) {
    auto* w = static_cast<Cpu::IoWindow*>(window);
    const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
    if (w->cpu->deniedToThread(address)) return 0;
    if (w->cpu->loop_.recording) w->cpu->noteLoopRead(address);
    if (w->cpu->probe_.active) return w->cpu->bus_.lookAheadRead(address, size);
    return w->cpu->bus_.ioRead(address, size);
  }

  static void ioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                      void* window) {
    auto* w = static_cast<Cpu::IoWindow*>(window);
    const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
    w->cpu->loop_.clean = false;
    if (w->cpu->deniedToThread(address)) return;
    w->cpu->bus_.ioWrite(address, size, static_cast<std::uint32_t>(value));
  }
};

Cpu::Cpu(Clock& clock, Bus& bus, ExceptionController& exceptions, Scb& scb, FpuControl& fpu,
         EventLog& log)
    : clock_(clock),
      bus_(bus),
      exc_(exceptions),
      scb_(scb),
      fpu_(fpu),
      log_(log),
      return_page_(memory::kPageSize),
      flash_costs_(memory::kFlashSize / 2),
      sram_costs_(memory::kSramSize / 2) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
  // Before anything else: later the engine refuses, and UC_MODE_MCLASS would force an M33.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "selecting the Cortex-M4");
  for (std::size_t i = 0; i + 1 < return_page_.size(); i += 2) {  // b .
    return_page_[i] = 0xFE;
    return_page_[i + 1] = 0xE7;
  }
  constexpr std::array<std::uint8_t, 4> kClrex = {0xBF, 0xF3, 0x2F, 0x8F};
  std::copy(kClrex.begin(), kClrex.end(),
            return_page_.begin() + (kClrexStub - memory::kReturnPage));
  bus_.setPcSource([this] { return current_pc_; });
  bus_.onPeripheralAccess([this] {
    // The access may have pended an exception or scheduled an earlier event.
    check_at_ = 0;
    if (bus_.violationPending()) uc_emu_stop(uc_);
  });
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

void Cpu::mapMemory() {
  auto& flash = bus_.flash();
  constexpr std::uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
  check(uc_mem_map_ptr(uc_, memory::kFlashBase, flash.size(), rx, flash.data()), "mapping flash");
  check(uc_mem_map_ptr(uc_, memory::kBootAlias, flash.size(), rx, flash.data()),
        "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, memory::kSramBase, bus_.sram().size(), UC_PROT_ALL, bus_.sram().data()),
        "mapping SRAM");
  check(uc_mem_map_ptr(uc_, memory::kReturnPage, return_page_.size(), rx, return_page_.data()),
        "mapping the return page");
  const auto windows = bus_.windows();
  windows_.reserve(windows.size());  // the engine keeps pointers to the elements
  for (const auto& w : windows) {
    windows_.push_back({this, w.base});
    check(uc_mmio_map(uc_, w.base, w.size, CpuHooks::ioRead, &windows_.back(), CpuHooks::ioWrite,
                      &windows_.back()),
          "mapping a peripheral window");
  }
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(CpuHooks::code), this, 1, 0),
        "code hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                    reinterpret_cast<void*>(CpuHooks::unmapped), this, 1, 0),
        "memory hook");
  check(
      uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(CpuHooks::interrupt), this, 1, 0),
      "interrupt hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(CpuHooks::invalid), this,
                    1, 0),
        "invalid-instruction hook");
}

std::uint32_t Cpu::ucRead(int id) const {
  std::uint64_t v = 0;  // some registers are written as 64 bits
  uc_reg_read(uc_, id, &v);
  return static_cast<std::uint32_t>(v);
}

void Cpu::ucWrite(int id, std::uint32_t value) {
  std::uint64_t v = value;
  uc_reg_write(uc_, id, &v);
}

void Cpu::setIpsr(std::uint32_t ipsr) {
  ucWrite(UC_ARM_REG_IPSR, ipsr);
  // The engine caches "handler mode" and only rebuilds it on a flags write; without this
  // an exception return is not recognised.
  ucWrite(UC_ARM_REG_APSR_NZCV, ucRead(UC_ARM_REG_APSR_NZCV));
  scb_.setActiveVector(ipsr & 0x1FF);
}

// The branch target, or the next instruction, could not be fetched: the fault is taken
// there, with that address as the return address.
void Cpu::fetchFailed(std::uint32_t address) {
  address &= ~kThumbBit;
  if (address >= kExcReturnBase && (ucRead(UC_ARM_REG_IPSR) & 0x1FF) != 0) {
    fault_address_ = address | kThumbBit;  // a return that the engine did not report
    exit_ = Exit::ExceptionReturn;
    return;
  }
  fault_address_ = address;
  resume_pc_ = address;
  const std::string after = " after " + hex32(current_pc_);
  if (memory::executeNever(address)) {
    fault_text_ = "instruction fetch from execute-never " + hex32(address) + after;
    exit_ = Exit::MemManage;
  } else {
    fault_text_ = "instruction fetch from unmapped " + hex32(address) + after;
    exit_ = Exit::InstructionBusFault;
  }
}

// Called before the store writes: the bytes are saved once, however often the engine
// replays the access.
void Cpu::dropFlashStore(std::uint32_t address, unsigned size) {
  for (std::uint32_t a = address; a - address < size; ++a) {
    const std::uint32_t offset = memory::inFlash(a) ? a - memory::kFlashBase : a;
    if (offset >= memory::kFlashSize) continue;
    if (std::none_of(flash_undo_.begin(), flash_undo_.end(),
                     [offset](const SavedByte& b) { return b.offset == offset; }))
      flash_undo_.push_back({offset, bus_.flash()[offset]});
  }
  bus_.ignoreFlashWrite(address, size);
  check_at_ = 0;  // the slow path undoes it before the next instruction
}

void Cpu::undoFlashStores() {
  for (const SavedByte& b : flash_undo_) bus_.flash()[b.offset] = b.value;
  flash_undo_.clear();
}

void Cpu::reset() {
  std::fill(flash_costs_.begin(), flash_costs_.end(), InstructionCost{});
  std::fill(sram_costs_.begin(), sram_costs_.end(), InstructionCost{});
  // Only where code can be: a range over the whole address space walks every page.
  for (auto [base, size] : {std::pair{memory::kBootAlias, memory::kFlashSize},
                            std::pair{memory::kFlashBase, memory::kFlashSize},
                            std::pair{memory::kSramBase, memory::kSramSize}})
    uc_ctl_remove_cache(uc_, base, static_cast<std::uint64_t>(base) + size);
  // Leave any handler and unprivileged state first: CONTROL is only writable privileged,
  // and SPSEL only in thread mode.
  setIpsr(exc::kHardFault);
  ucWrite(UC_ARM_REG_CONTROL, kControlFpca);
  setIpsr(0);
  ucWrite(UC_ARM_REG_CONTROL, kControlFpca);
  npriv_ = false;
  fpca_ = false;
  monitor_open_ = false;
  after_ = {};
  attention_ = false;
  stack_arm_state_ = false;
  precise_target_ = 0;
  unalign_trap_ = scb_.unalignedTrap();
  loop_ = {};
  for (int i = 0; i <= 12; ++i) ucWrite(UC_ARM_REG_R0 + i, 0);
  for (int i = 0; i < 32; ++i) ucWrite(UC_ARM_REG_S0 + i, 0);
  ucWrite(UC_ARM_REG_FPSCR, 0);
  ucWrite(UC_ARM_REG_PRIMASK, 0);
  ucWrite(UC_ARM_REG_FAULTMASK, 0);
  ucWrite(UC_ARM_REG_BASEPRI, 0);
  ucWrite(UC_ARM_REG_XPSR_NZCVQG, 0);
  ucWrite(UC_ARM_REG_LR, 0xFFFF'FFFF);
  ucWrite(UC_ARM_REG_PSP, 0);
  const std::uint32_t msp = bus_.read(memory::kBootAlias, 4).value_or(0);
  const std::uint32_t pc = bus_.read(memory::kBootAlias + 4, 4).value_or(0);
  ucWrite(UC_ARM_REG_MSP, msp & ~3U);
  resume_pc_ = pc & ~kThumbBit;
  ucWrite(UC_ARM_REG_PC, resume_pc_ | kThumbBit);
  expected_next_ = resume_pc_;
  setItState(0);
  sleeping_ = false;
  halt_.reset();
  halt_pending_ = false;
  locked_up_ = false;
  stop_requested_ = false;
  exit_ = Exit::None;
  flash_undo_.clear();
  watch_hit_pending_ = false;
  watch_hit_.reset();
}

void Cpu::setItState(std::uint8_t state) {
  itstate_ = state;
  current_itstate_ = 0;
  ucWrite(UC_ARM_REG_EPSR, kXpsrThumb | itstate::toXpsr(state));
}

void Cpu::invalidateCode(std::uint32_t address, std::uint32_t size) {
  for (std::uint32_t a = address & ~1U; a - address < size || a == (address & ~1U); a += 2) {
    if (memory::inFlash(a))
      flash_costs_[(a - memory::kFlashBase) / 2] = {};
    else if (a < memory::kFlashSize)
      flash_costs_[a / 2] = {};
    else if (memory::inSram(a))
      sram_costs_[(a - memory::kSramBase) / 2] = {};
    if (size == 0) break;
  }
  uc_ctl_remove_cache(uc_, address, static_cast<std::uint64_t>(address) + size + 4);
}

std::uint16_t Cpu::fetch16(std::uint32_t address) const {
  if (address - memory::kReturnPage < memory::kPageSize) {
    const std::uint32_t o = address - memory::kReturnPage;
    return static_cast<std::uint16_t>(return_page_[o] | (return_page_[o + 1] << 8));
  }
  return static_cast<std::uint16_t>(bus_.read(address, 2).value_or(0));
}

InstructionCost& Cpu::costAt(std::uint32_t address) {
  InstructionCost* slot = &scratch_cost_;
  if (std::uint32_t o = address - memory::kFlashBase; o < memory::kFlashSize)
    slot = &flash_costs_[o / 2];
  else if (address < memory::kFlashSize)
    slot = &flash_costs_[address / 2];
  else if (std::uint32_t s = address - memory::kSramBase; s < memory::kSramSize)
    slot = &sram_costs_[s / 2];
  else
    *slot = {};
  if (slot->cycles == 0) {
    const std::uint16_t first = fetch16(address);
    *slot = decodeThumb(first, thumbSize(first) == 4 ? fetch16(address + 2) : 0);
  }
  return *slot;
}

// Called by the engine before each instruction.
void Cpu::step(std::uint32_t address, std::uint32_t size) {
  if (attention_) [[unlikely]] {
    if (in_stub_) return;
    if (probe_.active) {
      probeStep(address, size);
      return;
    }
    finishSystemInstruction();
  }
  bool branched = false;
  if (address != expected_next_) {
    if (itstate::inBlock(itstate_)) skipFailedInBlock(address);
    if (address != expected_next_) {
      clock_.advance(timing::kRefill);  // the previous instruction branched
      if (address == current_pc_ && (current_flags_ & InstructionCost::kBranch)) selfLoop(address);
      branched = true;
    }
  }
  if (clock_.now() >= check_at_ || (address == watch_ && address != ignore_watch_at_) ||
      (debugging_ && debugPointAt(address))) {
    if (slowPath(address)) return;
  }
  if (branched && (current_flags_ & InstructionCost::kLocalBranch) && address < current_pc_ &&
      address != loop_.head) [[unlikely]] {
    loop_ = {};
    loop_.head = address;  // a backward jump: the head of a loop, perhaps
  }
  if (address == loop_.head) [[unlikely]] {
    if (atLoopHead()) return;
  } else if (loop_.recording) {
    // A pass through a watch or a breakpoint is never skipped: the stop must come.
    if (loop_.path.size() < kMaxLoopPass && address != watch_ &&
        !(debugging_ && breakpointAt(address)))
      loop_.path.push_back(address);
    else
      loop_.clean = false;
  }
  const InstructionCost& c = costAt(address);
  if (loop_.recording && (c.flags & kUncleanInLoop)) loop_.clean = false;
  unsigned cycles = c.cycles;
  if ((c.flags & InstructionCost::kMemory) && (current_flags_ & InstructionCost::kLoad))
    --cycles;  // overlaps the load before it
  constexpr std::uint16_t kSpecial = InstructionCost::kFp | InstructionCost::kDivide |
                                     InstructionCost::kMaskWrite | InstructionCost::kIt |
                                     InstructionCost::kSystem | InstructionCost::kExclusive |
                                     InstructionCost::kAligned;
  constexpr std::uint16_t kSingle = InstructionCost::kMemory | InstructionCost::kStore;
  if ((c.flags & kSpecial) || (unalign_trap_ && (c.flags & kSingle))) [[unlikely]] {
    if ((c.flags & (InstructionCost::kAligned | kSingle)) && misaligned(address, c.flags)) {
      fault_bits_ = Scb::kUnaligned;
      fault_text_ = "unaligned access at " + hex32(address);
      stopBefore(address, Exit::UsageFault);
      return;
    }
    if (c.flags & InstructionCost::kFp) {
      if (!scb_.fpAccessEnabled()) {
        fault_bits_ = Scb::kNoCoprocessor;
        fault_text_ = "FP instruction at " + hex32(address) + " with CP10/CP11 access denied";
        stopBefore(address, Exit::UsageFault);
        return;
      }
      cycles += checkFpContext();
    }
    if (c.flags & InstructionCost::kSystem) startSystemInstruction(address, c.a);
    if (c.flags & InstructionCost::kExclusive) monitor_open_ = c.a == InstructionCost::kOpens;
    if (c.flags & InstructionCost::kDivide) {
      const std::uint32_t divisor = ucRead(UC_ARM_REG_R0 + (c.a >> 4));
      if (divisor == 0 && scb_.divideByZeroTrap()) {  // the engine just returns 0
        fault_bits_ = Scb::kDivideByZero;
        fault_text_ = "division by zero at " + hex32(address);
        stopBefore(address, Exit::UsageFault);
        return;
      }
      cycles = timing::divideCycles(ucRead(UC_ARM_REG_R0 + (c.a & 0xF)), divisor,
                                    c.flags & InstructionCost::kSigned);
    }
    if (c.flags & InstructionCost::kMaskWrite) check_at_ = 0;  // look again after it
    // The engine runs an IT block as one instruction and ignores stops inside it. Where
    // something may happen inside the block (a trap the board raises, an event, a stop),
    // the block is run again one instruction at a time, each run ending at an exit address.
    if ((c.flags & InstructionCost::kIt) && precise_target_ == 0 &&
        blockNeedsSteps(address + size, c.a, cycles)) {
      precise_target_ = address + size;
      stopBefore(address, Exit::Reissue);
      return;
    }
  }
  ignore_watch_at_ = 1;
  ++instructions_;
  clock_.advance(cycles);
  current_pc_ = address;
  current_flags_ = c.flags;
  expected_next_ = address + size;
  current_itstate_ = itstate_;
  if (itstate_ || (c.flags & InstructionCost::kIt)) [[unlikely]]
    itstate_ = (c.flags & InstructionCost::kIt) ? c.a : itstate::advance(itstate_);
}

// The engine reports no instruction of an IT block that fails its condition: each one
// between the last reported and `address` went through the pipeline as a one-cycle NOP.
void Cpu::skipFailedInBlock(std::uint32_t address) {
  std::uint32_t at = expected_next_;
  std::uint8_t state = itstate_;
  unsigned skipped = 0;
  while (itstate::inBlock(state) && at != address && skipped < 4) {
    at += thumbSize(fetch16(at));
    state = itstate::advance(state);
    ++skipped;
  }
  if (at != address) return;  // a branch out of the block, not a skip
  clock_.advance(skipped);
  itstate_ = state;
  current_flags_ = 0;
  expected_next_ = address;
}

bool Cpu::stopBefore(std::uint32_t address, Exit why) {
  exit_ = why;
  resume_pc_ = address;
  expected_next_ = address;  // the refill, if any, is already counted
  // Only a stop request: a PC write here would make the engine drop the request. The next
  // run starts at resume_pc_ anyway.
  uc_emu_stop(uc_);
  return true;
}

std::uint64_t Cpu::nextCheck() {
  std::uint64_t at = std::min(clock_.nextEvent(), until_);
  if (predicate_) at = std::min(at, clock_.now() + kPredicatePeriod);
  if (stepping_) at = 0;  // every instruction: the second one ends the step
  return at;
}

bool Cpu::slowPath(std::uint32_t address) {
  if (!flash_undo_.empty()) undoFlashStores();
  clock_.runDue();
  unalign_trap_ = scb_.unalignedTrap();  // CCR changes only by an access, which ends here
  // The engine runs an IT block as one instruction and ignores a stop inside it, so every
  // stop, like every exception, waits for the block's end: look again at each instruction.
  if (itstate::inBlock(itstate_)) {
    check_at_ = 0;
    return false;
  }
  if (halt_pending_) return stopBefore(address, Exit::Halt);
  if (stop_requested_.load(std::memory_order_relaxed)) return stopBefore(address, Exit::Stop);
  if (bus_.violationPending()) return stopBefore(address, Exit::Violation);
  if (debugging_) debugPointAt(address);  // step() may have come here for another reason
  if (auto why = debugStopAt(address)) return stopBefore(address, *why);
  if (address == watch_ && address != ignore_watch_at_) return stopBefore(address, Exit::Watch);
  if (predicate_ && (*predicate_)()) return stopBefore(address, Exit::Predicate);
  if (takeable()) return stopBefore(address, Exit::Exception);
  if (clock_.now() >= until_) return stopBefore(address, Exit::Limit);
  check_at_ = nextCheck();
  return false;
}

bool Cpu::preempts(int priority, int execution_priority) const {
  if (execution_priority >= ExceptionController::kThreadPriority) return true;
  if (priority < 0 || execution_priority < 0) return priority < execution_priority;
  return exc_.groupPriority(priority) < exc_.groupPriority(execution_priority);
}

// Could anything that runs on its own (SysTick, a device interrupt) pre-empt the code now?
bool Cpu::canBePreempted() const {
  const int exec = executionPriority();
  for (unsigned n = exc::kSysTick; n < exc::kCount; ++n)
    if (exc_.enabled(n) && preempts(exc_.priority(n), exec)) return true;
  return false;
}

void Cpu::selfLoop(std::uint32_t address) {
  if (!halt_) {
    const bool handler = (ucRead(UC_ARM_REG_IPSR) & 0x1FF) != 0;
    const bool masked = (ucRead(UC_ARM_REG_PRIMASK) & 1) || (ucRead(UC_ARM_REG_FAULTMASK) & 1) ||
                        (ucRead(UC_ARM_REG_BASEPRI) & 0xFF);
    if (!canBePreempted())
      recordHalt(address, masked    ? "endless loop with interrupts masked"
                          : handler ? "endless loop in handler mode"
                                    : "endless loop in thread mode");
    else if (!handler)
      recordHalt(address, "endless loop in thread mode");
  }
  // The loop changes nothing: only an event can, so time jumps to the next one.
  const std::uint64_t target = std::min(clock_.nextEvent(), until_);
  if (target != Clock::kNever) clock_.advanceTo(target);
  check_at_ = 0;
}

void Cpu::recordHalt(std::uint32_t pc, const std::string& reason) {
  if (halt_) return;
  HaltInfo h{pc, symbol_at_ ? symbol_at_(pc) : "", clock_.now(), clock_.seconds(), reason};
  std::string text = reason + " at " + hex32(pc);
  if (!h.symbol.empty()) text += " (" + h.symbol + ")";
  log_.add({EventKind::Halt, h.cycle, h.seconds, pc, pc, text});
  halt_ = std::move(h);
  halt_pending_ = true;
  check_at_ = 0;
}

int Cpu::executionPriority() const {
  return exc_.executionPriority(ucRead(UC_ARM_REG_PRIMASK) & 1, ucRead(UC_ARM_REG_FAULTMASK) & 1,
                                static_cast<std::uint8_t>(ucRead(UC_ARM_REG_BASEPRI)));
}

std::optional<unsigned> Cpu::takeable() const {
  if (!exc_.anyPending()) return std::nullopt;
  return exc_.pendingToTake(executionPriority());
}

std::uint32_t Cpu::readWord(std::uint32_t address, bool& ok) const {
  const auto v = bus_.read(address, 4);
  ok = ok && v.has_value();
  return v.value_or(0);
}

bool Cpu::writeWord(std::uint32_t address, std::uint32_t value) {
  if (!memory::inSram(address, 4)) return false;
  return bus_.write(address, 4, value);
}

void Cpu::enterException(unsigned number, std::uint32_t return_address) {
  const std::uint32_t ipsr = ucRead(UC_ARM_REG_IPSR) & 0x1FF;
  const std::uint32_t control = ucRead(UC_ARM_REG_CONTROL);
  const bool thread = ipsr == 0;
  const bool on_psp = thread && (control & kControlSpsel);
  const bool fp = fpca_;
  const bool lazy = fp && fpu_.lspen();
  const int sp_reg = on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
  const std::uint32_t sp = ucRead(sp_reg);
  const bool realign = scb_.stackAlign8() && (sp & 4);
  const std::uint32_t frame_ptr = sp - (fp ? kFpFrame : kBasicFrame) - (realign ? 4 : 0);

  // The engine's copy of ITSTATE is only exact while it runs: the board's is stacked. A
  // fault returns to its own instruction, with that instruction's ITSTATE.
  const std::uint8_t it = return_address == current_pc_ ? current_itstate_ : itstate_;
  std::uint32_t xpsr = (ucRead(UC_ARM_REG_XPSR) & ~(kXpsrAlign | kXpsrIt)) | itstate::toXpsr(it);
  if (realign) xpsr |= kXpsrAlign;
  if (stack_arm_state_) xpsr &= ~kXpsrThumb;
  stack_arm_state_ = false;
  const std::uint32_t words[8] = {
      ucRead(UC_ARM_REG_R0),  ucRead(UC_ARM_REG_R1), ucRead(UC_ARM_REG_R2), ucRead(UC_ARM_REG_R3),
      ucRead(UC_ARM_REG_R12), ucRead(UC_ARM_REG_LR), return_address,        xpsr};
  bool stacked = true;
  for (unsigned i = 0; i < 8; ++i) stacked &= writeWord(frame_ptr + 4 * i, words[i]);
  if (lazy) {
    // B1.5.7: the FP area is only reserved; the first FP instruction of the handler fills it.
    fpu_.reserveLazyFrame(frame_ptr + 0x20, lazyFrameFlags(thread));
  } else if (fp) {
    for (unsigned i = 0; i < 16; ++i)
      stacked &= writeWord(frame_ptr + 0x20 + 4 * i, ucRead(UC_ARM_REG_S0 + static_cast<int>(i)));
    stacked &= writeWord(frame_ptr + 0x60, ucRead(UC_ARM_REG_FPSCR));  // 0x64 is left as it is
  }
  if (!stacked)
    log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), return_address, frame_ptr,
              "exception stacking outside SRAM at " + hex32(frame_ptr)});

  // Order matters: SPSEL is only writable in thread mode.
  ucWrite(UC_ARM_REG_CONTROL, kControlFpca);
  ucWrite(sp_reg, frame_ptr);
  setIpsr(number);
  ucWrite(UC_ARM_REG_LR,
          kExcReturnBase | 0x1 | (fp ? 0 : 0x10) | (thread ? 0x8 : 0) | (on_psp ? 0x4 : 0));
  exc_.activate(number);
  startHandler(number);
  clock_.advance(timing::kExceptionEntry + (fp && !lazy ? timing::kFpContext : 0));
  log_.add({EventKind::ExceptionEntry, clock_.now(), clock_.seconds(), return_address, number,
            "exception " + std::to_string(number)});
}

// What every way into a handler does after the frame (B1.5.6 ExceptionTaken): the vector,
// no FP context, no IT block, the local monitor cleared.
void Cpu::startHandler(unsigned number) {
  bool ok = true;
  const std::uint32_t vector = readWord(scb_.vtor() + 4 * number, ok);
  if (!ok) scb_.recordVectorTableHardFault();
  clearLocalMonitor();
  resume_pc_ = vector & ~kThumbBit;
  ucWrite(UC_ARM_REG_PC, vector | kThumbBit);
  expected_next_ = resume_pc_;
  current_flags_ = 0;
  fpca_ = false;
  setItState(0);
  precise_target_ = 0;
  loop_.recording = false;
  sleeping_ = false;
}

// FPCCR's record of who may take a fault while the lazy FP area is still empty.
std::uint32_t Cpu::lazyFrameFlags(bool thread) const {
  const int exec = executionPriority();
  const auto ready = [&](unsigned n) {
    return exc_.enabled(n) && preempts(exc_.priority(n), exec);
  };
  const bool monitor = (bus_.read(kDemcr, 4).value_or(0) & kDemcrMonEn) &&
                       preempts(exc_.priority(exc::kDebugMonitor), exec);
  return FpuControl::lazyFlags(thread && npriv_, thread, preempts(-1, exec), ready(exc::kMemManage),
                               ready(exc::kBusFault), monitor);
}

// Before an FP instruction (B1.5.7 ExecuteFPCheck): a lazily reserved frame is filled,
// and a first FP instruction without FP context starts one from FPDSCR. Returns cycles.
unsigned Cpu::checkFpContext() {
  unsigned cycles = 0;
  if (fpu_.lspact()) {
    const std::uint32_t area = fpu_.fpcar();
    bool ok = true;
    for (unsigned i = 0; i < 16; ++i)
      ok &= writeWord(area + 4 * i, ucRead(UC_ARM_REG_S0 + static_cast<int>(i)));
    ok &= writeWord(area + 0x40, ucRead(UC_ARM_REG_FPSCR));
    if (!ok)
      log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, area,
                "lazy FP stacking outside SRAM at " + hex32(area)});
    fpu_.setLspact(false);
    cycles += timing::kFpContext;
  }
  if (!fpca_ && fpu_.aspen()) {
    fpca_ = true;
    ucWrite(UC_ARM_REG_FPSCR, fpu_.fpdscr());
  }
  return cycles;
}

void Cpu::exceptionReturn(std::uint32_t exc_return) {
  const std::uint32_t number = ucRead(UC_ARM_REG_IPSR) & 0x1FF;
  const std::uint32_t kind = exc_return & 0xF;
  // B1.5.8: a return that names no valid destination is a UsageFault (INVPC) taken at once.
  const unsigned nested = exc_.activeCount();
  bool legal =
      (exc_return & kExcReturnBase) == kExcReturnBase && number != 0 && exc_.active(number);
  if (kind == 0x1)
    legal = legal && nested > 1;  // back to a handler: one must have been pre-empted
  else if (kind == 0x9 || kind == 0xD)
    legal = legal && (nested == 1 || scb_.nonBaseThreadEnable());
  else
    legal = false;
  if (!legal) {
    invalidReturn(number, exc_return);
    return;
  }
  exc_.deactivate(number);
  if (number != exc::kNmi) ucWrite(UC_ARM_REG_FAULTMASK, 0);
  if (on_return_) on_return_(number);

  if (auto next = takeable()) {  // tail-chain: the frame stays, the next handler runs
    exc_.activate(*next);
    setIpsr(*next);
    ucWrite(UC_ARM_REG_LR, exc_return);  // the frame and EXC_RETURN stay the first handler's
    startHandler(*next);
    clock_.advance(timing::kTailChain);
    log_.add({EventKind::ExceptionEntry, clock_.now(), clock_.seconds(), current_pc_, *next,
              "exception " + std::to_string(*next) + " (tail-chained)"});
    return;
  }

  const bool to_thread = exc_return & 0x8;
  const bool on_psp = exc_return & 0x4;
  const bool fp = !(exc_return & 0x10);
  const int sp_reg = on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
  std::uint32_t sp = ucRead(sp_reg);
  bool ok = true;
  std::uint32_t frame[8];
  for (unsigned i = 0; i < 8; ++i) frame[i] = readWord(sp + 4 * i, ok);
  // A lazily reserved area the handler never filled: the registers still hold the state.
  const bool restore_fp = fp && !fpu_.lspact();
  if (fp) fpu_.setLspact(false);
  std::uint32_t fp_words[17] = {};
  if (restore_fp)
    for (unsigned i = 0; i < 17; ++i) fp_words[i] = readWord(sp + 0x20 + 4 * i, ok);
  if (!ok)
    log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, sp,
              "exception unstacking outside memory at " + hex32(sp)});
  const std::uint32_t xpsr = frame[7];
  sp += (fp ? kFpFrame : kBasicFrame) + ((xpsr & kXpsrAlign) ? 4 : 0);

  for (int i = 0; i < 4; ++i) ucWrite(UC_ARM_REG_R0 + i, frame[i]);
  ucWrite(UC_ARM_REG_R12, frame[4]);
  ucWrite(UC_ARM_REG_LR, frame[5]);
  setIpsr(to_thread ? 0 : xpsr & 0x1FF);
  ucWrite(UC_ARM_REG_CONTROL, (to_thread && on_psp ? kControlSpsel : 0) | kControlFpca);
  fpca_ = fp;
  ucWrite(sp_reg, sp);
  ucWrite(UC_ARM_REG_XPSR_NZCVQG, xpsr);  // with EPSR's IT bits
  itstate_ = itstate::fromXpsr(xpsr);
  current_itstate_ = 0;
  if (restore_fp) {
    for (unsigned i = 0; i < 16; ++i) ucWrite(UC_ARM_REG_S0 + static_cast<int>(i), fp_words[i]);
    ucWrite(UC_ARM_REG_FPSCR, fp_words[16]);
  }
  clearLocalMonitor();
  loop_.recording = false;
  resume_pc_ = frame[6] & ~kThumbBit;
  ucWrite(UC_ARM_REG_PC, resume_pc_ | kThumbBit);
  clock_.advance(timing::kExceptionReturn + (restore_fp ? timing::kFpContext : 0));
  expected_next_ = resume_pc_;
  current_flags_ = 0;
  if (!(xpsr & kXpsrThumb)) {
    // The return itself completes; the first instruction in ARM state is the fault.
    stack_arm_state_ = true;
    scb_.recordUsageFault(Scb::kInvalidState);
    raiseFault(exc::kUsageFault, resume_pc_,
               "usage fault: return to " + hex32(resume_pc_) + " with EPSR.T clear");
    return;
  }
  if (to_thread && scb_.sleepOnExit()) sleeping_ = true;
}

// The handler is left without unstacking anything and the UsageFault (or HardFault, if it
// cannot run) starts on the same frame, with LR = 0xF:EXC_RETURN.
void Cpu::invalidReturn(std::uint32_t number, std::uint32_t exc_return) {
  if (number != 0) exc_.deactivate(number);
  scb_.recordUsageFault(Scb::kInvalidPc);
  const std::string what = "usage fault: invalid EXC_RETURN " + hex32(exc_return);
  const int exec = executionPriority();
  if (exec < 0) {
    log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, exc_return,
              what + ": lockup"});
    recordHalt(current_pc_, "lockup: " + what + " in a fault handler");
    locked_up_ = true;
    return;
  }
  const unsigned target = exc_.escalate(exc::kUsageFault, exec);
  const bool forced = target == exc::kHardFault;
  if (forced) scb_.recordForcedHardFault();
  log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, exc_return,
            what + (forced ? ", escalated to HardFault" : "")});
  exc_.activate(target);
  setIpsr(target);
  ucWrite(UC_ARM_REG_LR, 0xF000'0000U | (exc_return & 0x0FFF'FFFFU));
  startHandler(target);
  clock_.advance(timing::kTailChain);
  log_.add({EventKind::ExceptionEntry, clock_.now(), clock_.seconds(), current_pc_, target,
            "exception " + std::to_string(target) + " (invalid return)"});
}

// The engine offers no call to clear its exclusive monitor, so it runs a CLREX of the
// board's own, only when an LDREX may still be open.
void Cpu::clearLocalMonitor() {
  if (!monitor_open_) return;
  in_stub_ = attention_ = true;
  uc_emu_start(uc_, kClrexStub | kThumbBit, kClrexStub + 4, 0, 0);
  in_stub_ = attention_ = false;
  monitor_open_ = false;
}

bool Cpu::trapsHere(const InstructionCost& c) const {
  return ((c.flags & InstructionCost::kDivide) && scb_.divideByZeroTrap()) ||
         ((c.flags & InstructionCost::kFp) && !scb_.fpAccessEnabled()) ||
         (c.flags & InstructionCost::kAligned) ||
         ((c.flags & (InstructionCost::kMemory | InstructionCost::kStore)) && unalign_trap_);
}

// Could anything but the instructions themselves act inside the block that starts at
// `address` (ITSTATE `state`), `it_cycles` from now?
bool Cpu::blockNeedsSteps(std::uint32_t address, std::uint8_t state, unsigned it_cycles) {
  std::uint64_t bound = it_cycles + timing::kRefill + 12;  // a late divide, a refill
  for (unsigned n = itstate::left(state); n > 0; --n) {
    const InstructionCost& c = costAt(address);
    if (trapsHere(c) || (c.flags & (InstructionCost::kMaskWrite | InstructionCost::kSystem)) ||
        address == watch_ || breakpointAt(address) || !data_watches_.empty())
      return true;
    bound += c.cycles;
    address += thumbSize(fetch16(address));
  }
  return clock_.now() + bound >= check_at_ || stop_requested_.load(std::memory_order_relaxed);
}

// A run ended exactly at `address`, inside an IT block: the engine's ITSTATE is exact and
// the core may stop, take an exception or trap here as between any two instructions.
// Returns true if the run's watch is met.
bool Cpu::stepInBlock(std::uint32_t address) {
  precise_target_ = 0;
  if (itstate::inBlock(itstate_) && address != expected_next_) skipFailedInBlock(address);
  expected_next_ = address;
  if (!itstate::inBlock(itstate_)) return false;
  const InstructionCost& c = costAt(address);
  if (itstate::passes(itstate_, ucRead(UC_ARM_REG_APSR_NZCV))) {
    std::uint32_t bits = 0;
    if ((c.flags & InstructionCost::kFp) && !scb_.fpAccessEnabled())
      bits = Scb::kNoCoprocessor;
    else if ((c.flags & InstructionCost::kDivide) && scb_.divideByZeroTrap() &&
             ucRead(UC_ARM_REG_R0 + (c.a >> 4)) == 0)
      bits = Scb::kDivideByZero;
    else if (misaligned(address, c.flags))
      bits = Scb::kUnaligned;
    if (bits) {
      scb_.recordUsageFault(bits);
      raiseFault(exc::kUsageFault, address,
                 "usage fault: trap in an IT block at " + hex32(address));
      return false;
    }
  }
  if (itstate::left(itstate_) > 1) precise_target_ = address + thumbSize(fetch16(address));
  return address == watch_ && address != ignore_watch_at_;
}

// At the head of a loop. A pass that wrote nothing, read only what stays put until the next
// board event (RAM, flash, stable registers), ran no event and ended in the state it began
// in will be repeated exactly, pass after pass, until something acts: so whole passes are
// skipped, up to the last one that ends before the next event, stop or time limit. Time
// advances by their cycles; nothing else changes. A pass that also read the cycle counter
// changes its registers by the same amount each time; how many such passes stay the same
// is found by looking ahead (countedLoop()). Returns true to stop before the head for that.
bool Cpu::atLoopHead() {
  // A skipped pass makes no access a watched range could see, and a step is one instruction.
  if (exact_ || stepping_ || !data_watches_.empty()) return false;
  const bool whole = loop_.recording && loop_.clean && clock_.eventsRun() == loop_.events;
  bool stop = false;
  if (whole && loop_.backoff_left == 0) {
    std::array<std::uint32_t, kLoopState> state;
    readLoopState(state);
    const std::uint64_t pass = clock_.now() - loop_.start;
    bool repeats = false;
    if (!loop_.timed && state == loop_.state) {
      repeats = true;
      const std::uint64_t limit = nextCheck();
      if (freeToSkip() && pass > 0 && limit > clock_.now() + pass) {
        const std::uint64_t passes = (limit - clock_.now() - 1) / pass;
        clock_.advance(passes * pass);
        skipped_passes_ += passes;
        instructions_ += passes * (loop_.path.size() + 1);
      }
    } else if (loop_.timed && loop_.have_previous && pass == loop_.previous_cycles &&
               loop_.path == loop_.previous_path &&
               difference(state, loop_.state) == difference(loop_.state, loop_.previous_state)) {
      repeats = true;
      counted_ = {difference(state, loop_.state), state, pass};
      stop = stopBefore(loop_.head, Exit::CountedLoop);
    }
    if (repeats) {
      loop_.misses = 0;
    } else if (++loop_.misses >= 4) {
      // Passes that differ: look again only now and then.
      loop_.backoff_left = 1U << std::min(loop_.misses - 4, 10U);
    }
    loop_.previous_state = loop_.state;
    loop_.previous_cycles = pass;
    loop_.previous_path.swap(loop_.path);
    loop_.have_previous = true;
    loop_.state = state;
  } else {
    if (loop_.backoff_left) --loop_.backoff_left;
    loop_.have_previous = false;
    readLoopState(loop_.state);
  }
  loop_.recording = !stop;
  loop_.clean = true;
  loop_.timed = false;
  loop_.start = clock_.now();
  loop_.events = clock_.eventsRun();
  loop_.path.clear();
  return stop;
}

void Cpu::noteLoopRead(std::uint32_t address) {
  if (bus_.stableRead(address)) return;
  if (bus_.countsCycles(address))
    loop_.timed = true;
  else
    loop_.clean = false;
}

bool Cpu::freeToSkip() const {
  return !stop_requested_.load(std::memory_order_relaxed) && !halt_pending_ &&
         !bus_.violationPending() && precise_target_ == 0 && !itstate::inBlock(itstate_);
}

std::array<std::uint32_t, Cpu::kLoopState> Cpu::difference(
    const std::array<std::uint32_t, kLoopState>& a,
    const std::array<std::uint32_t, kLoopState>& b) {
  std::array<std::uint32_t, kLoopState> d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

// The passes of a loop that reads the cycle counter differ only by what the count adds to
// its registers, until the count meets what the loop compares it with. Pass j ahead is
// tried on the engine (registers and time set as they would be then, nothing kept), and
// the last pass that still runs the same way is found by bisection: the count only grows,
// so once a pass runs differently every later one does. Those passes are skipped.
void Cpu::countedLoop() {
  loop_.recording = false;
  const std::uint64_t pass = counted_.pass;
  const std::uint64_t limit = nextCheck();
  const std::uint64_t now = clock_.now();
  if (!freeToSkip() || pass == 0 || limit <= now + 2 * pass) return;
  const std::uint64_t most = (limit - now - 1) / pass - 1;  // the last pass that may be skipped
  std::uint64_t skip = most + 1;
  if (!probePass(most)) {
    std::int64_t same = -1;  // the last pass known to run the same way
    std::int64_t differs = static_cast<std::int64_t>(most);
    while (differs - same > 1) {
      const std::int64_t mid = same + (differs - same) / 2;
      (probePass(static_cast<std::uint64_t>(mid)) ? same : differs) = mid;
    }
    skip = static_cast<std::uint64_t>(same + 1);
  }
  if (skip == 0) return;
  writeLoopState(advanced(counted_.state, skip));
  clock_.advance(skip * pass);
  skipped_passes_ += skip;
  instructions_ += skip * (loop_.previous_path.size() + 1);
}

std::array<std::uint32_t, Cpu::kLoopState> Cpu::advanced(
    const std::array<std::uint32_t, kLoopState>& state, std::uint64_t passes) const {
  std::array<std::uint32_t, kLoopState> s = state;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)  // the last word is the flags of the branch
    s[i] += static_cast<std::uint32_t>(passes) * counted_.delta[i];
  return s;
}

bool Cpu::probePass(std::uint64_t j) {
  const std::uint64_t now = clock_.now();
  const std::uint32_t saved_pc = current_pc_;
  const std::uint16_t saved_flags = current_flags_;
  probe_.active = attention_ = true;
  probe_.index = 0;
  probe_.same = false;
  probe_.expected = advanced(counted_.state, j + 1);
  probe_.end = now + (j + 1) * counted_.pass;
  writeLoopState(advanced(counted_.state, j));
  clock_.setNowForProbe(now + j * counted_.pass);
  current_flags_ = static_cast<std::uint16_t>(counted_.state[kLoopState - 1]);
  expected_next_ = loop_.head;
  uc_emu_start(uc_, loop_.head | kThumbBit, kNoUntil, 0, 0);
  probe_.active = attention_ = false;
  clock_.setNowForProbe(now);
  writeLoopState(counted_.state);
  current_pc_ = saved_pc;
  current_flags_ = saved_flags;
  expected_next_ = loop_.head;
  resume_pc_ = loop_.head;
  ucWrite(UC_ARM_REG_PC, loop_.head | kThumbBit);
  exit_ = Exit::None;
  check_at_ = 0;
  return probe_.same;
}

// One instruction of a look-ahead pass: timed as step() does, checked against the path.
void Cpu::probeStep(std::uint32_t address, std::uint32_t size) {
  if (address != expected_next_) clock_.advance(timing::kRefill);
  if (probe_.index > 0 && address == loop_.head) {
    std::array<std::uint32_t, kLoopState> state;
    readLoopState(state);
    probe_.same = state == probe_.expected && clock_.now() == probe_.end;
    uc_emu_stop(uc_);
    return;
  }
  const std::vector<std::uint32_t>& path = loop_.previous_path;
  if (probe_.index > path.size() || (probe_.index > 0 && path[probe_.index - 1] != address)) {
    uc_emu_stop(uc_);  // another way through: not the same pass
    return;
  }
  ++probe_.index;
  const InstructionCost& c = costAt(address);
  clock_.advance(cyclesOf(c));
  current_pc_ = address;
  current_flags_ = c.flags;
  expected_next_ = address + size;
}

unsigned Cpu::cyclesOf(const InstructionCost& c) const {
  unsigned cycles = c.cycles;
  if ((c.flags & InstructionCost::kMemory) && (current_flags_ & InstructionCost::kLoad)) --cycles;
  if (c.flags & InstructionCost::kDivide)
    cycles = timing::divideCycles(ucRead(UC_ARM_REG_R0 + (c.a & 0xF)),
                                  ucRead(UC_ARM_REG_R0 + (c.a >> 4)),
                                  c.flags & InstructionCost::kSigned);
  return cycles;
}

void Cpu::writeLoopState(const std::array<std::uint32_t, kLoopState>& state) {
  for (int i = 0; i <= 12; ++i) ucWrite(UC_ARM_REG_R0 + i, state[static_cast<std::size_t>(i)]);
  ucWrite(UC_ARM_REG_SP, state[13]);
  ucWrite(UC_ARM_REG_LR, state[14]);
  ucWrite(UC_ARM_REG_APSR_NZCV, state[15]);
}

void Cpu::readLoopState(std::array<std::uint32_t, kLoopState>& state) const {
  static constexpr std::array<int, kLoopState - 1> kIds = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_APSR_NZCV};
  std::array<std::uint64_t, kLoopState - 1> values{};
  std::array<void*, kLoopState - 1> pointers{};
  for (std::size_t i = 0; i < values.size(); ++i) pointers[i] = &values[i];
  std::array<int, kLoopState - 1> ids = kIds;
  uc_reg_read_batch(uc_, ids.data(), pointers.data(), static_cast<int>(ids.size()));
  for (std::size_t i = 0; i < values.size(); ++i) state[i] = static_cast<std::uint32_t>(values[i]);
  state[kLoopState - 1] = current_flags_;
}

bool Cpu::unprivileged() const {
  return npriv_ && (ucRead(UC_ARM_REG_IPSR) & 0x1FF) == 0;
}

// B3.2.1: unprivileged code that touches the PPB gets a precise BusFault, and the access
// never reaches the model.
bool Cpu::deniedToThread(std::uint32_t address) {
  if (!npriv_ || address - kPpbBase >= kPpbSize || !unprivileged()) return false;
  fault_address_ = address;
  fault_text_ = "unprivileged access to " + hex32(address);
  resume_pc_ = current_pc_;
  exit_ = Exit::BusFault;
  uc_emu_stop(uc_);
  return true;
}

bool Cpu::misaligned(std::uint32_t address, std::uint16_t flags) {
  const bool trap = unalign_trap_;
  if (!(flags & InstructionCost::kAligned) && !trap) return false;
  const std::uint16_t h1 = fetch16(address);
  const std::uint16_t h2 = thumbSize(h1) == 4 ? fetch16(address + 2) : 0;
  const auto access = dataAccess(h1, h2, address, trap, [this](unsigned n) {
    return ucRead(n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + static_cast<int>(n));
  });
  return access && (access->address % access->alignment) != 0;
}

// The engine runs with CONTROL.nPRIV clear and FPCA set, so that its register interface
// always answers and it never starts FP context itself; the board keeps both bits and
// gives MRS, MSR and CPS their architectural effect around the instruction.
void Cpu::startSystemInstruction(std::uint32_t address, unsigned kind) {
  const bool user = unprivileged();
  if (kind == InstructionCost::kCps) {
    if (user) {  // ignored without privilege
      after_ = {};
      after_.pending = attention_ = true;
      after_.restore[0] = {UC_ARM_REG_PRIMASK, ucRead(UC_ARM_REG_PRIMASK)};
      after_.restore[1] = {UC_ARM_REG_FAULTMASK, ucRead(UC_ARM_REG_FAULTMASK)};
      after_.restores = 2;
    }
    return;
  }
  const std::uint16_t h1 = fetch16(address);
  const std::uint16_t h2 = fetch16(address + 2);
  const unsigned sysm = h2 & 0xFF;
  const bool privileged_reg =
      sysm == kSysMsp || sysm == kSysPsp || (sysm >= kSysPrimask && sysm <= kSysFaultmask);
  if (kind == InstructionCost::kMrs) {
    const int rd = UC_ARM_REG_R0 + ((h2 >> 8) & 0xF);
    if (sysm == kSysControl) {
      after_ = {};
      after_.pending = attention_ = true;
      after_.control_to = rd;
    } else if (user && privileged_reg) {  // reads as zero without privilege
      after_ = {};
      after_.pending = attention_ = true;
      after_.restore[0] = {rd, 0};
      after_.restores = 1;
    }
    return;
  }
  // MSR: the engine writes what Rn holds, so Rn is set to the value the register must get
  // and put back afterwards.
  const int rn = UC_ARM_REG_R0 + (h1 & 0xF);
  const std::uint32_t value = ucRead(rn);
  std::uint32_t effective = value;
  if (sysm == kSysControl) {
    if (!user) {
      npriv_ = value & kControlNpriv;
      fpca_ = value & kControlFpca;
    }
    effective = (user ? ucRead(UC_ARM_REG_CONTROL) : value & ~kControlNpriv) | kControlFpca;
  } else if (user && privileged_reg) {
    const int id = sysm == kSysMsp         ? UC_ARM_REG_MSP
                   : sysm == kSysPsp       ? UC_ARM_REG_PSP
                   : sysm == kSysFaultmask ? UC_ARM_REG_FAULTMASK
                   : sysm == kSysPrimask   ? UC_ARM_REG_PRIMASK
                                           : UC_ARM_REG_BASEPRI;
    effective = ucRead(id);  // ignored without privilege
  } else {
    return;
  }
  ucWrite(rn, effective);
  after_ = {};
  after_.pending = attention_ = true;
  after_.restore[0] = {rn, value};
  after_.restores = 1;
}

void Cpu::finishSystemInstruction() {
  for (unsigned i = 0; i < after_.restores; ++i)
    ucWrite(after_.restore[i].id, after_.restore[i].value);
  if (after_.control_to >= 0) {
    const std::uint32_t v = ucRead(after_.control_to) & ~(kControlNpriv | kControlFpca);
    ucWrite(after_.control_to, v | (npriv_ ? kControlNpriv : 0) | (fpca_ ? kControlFpca : 0));
  }
  after_ = {};
  attention_ = false;
}

// No debugger halts the core: the debug monitor takes the breakpoint if DEMCR.MON_EN is set
// and it can pre-empt, otherwise it is a debug event for HardFault.
void Cpu::breakpoint(std::uint32_t pc) {
  const bool monitor = bus_.read(kDemcr, 4).value_or(0) & kDemcrMonEn;
  if (monitor && preempts(exc_.priority(exc::kDebugMonitor), executionPriority())) {
    scb_.recordBreakpoint();
    enterException(exc::kDebugMonitor, pc);
    return;
  }
  scb_.recordDebugEventHardFault();
  raiseFault(exc::kHardFault, pc, "BKPT with no debugger");
}

void Cpu::raiseFault(unsigned fault, std::uint32_t return_address, const std::string& what) {
  const int exec = executionPriority();
  if (exec < 0) {  // in HardFault or NMI, or FAULTMASK set: the core locks up
    log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), return_address, fault_address_,
              what + ": lockup"});
    recordHalt(return_address, "lockup: " + what + " in a fault handler");
    locked_up_ = true;
    return;
  }
  unsigned target = fault;
  if (fault == exc::kSvCall)
    target = preempts(exc_.priority(exc::kSvCall), exec) ? fault : exc::kHardFault;
  else if (fault != exc::kHardFault)
    target = exc_.escalate(fault, exec);
  const bool forced = target == exc::kHardFault && fault != exc::kHardFault;
  if (forced) scb_.recordForcedHardFault();
  if (fault != exc::kSvCall || forced)
    log_.add({EventKind::Fault, clock_.now(), clock_.seconds(), return_address, fault_address_,
              what + (forced ? ", escalated to HardFault" : "")});
  enterException(target, return_address);
}

StopReason Cpu::run(const Target& target) {
  until_ = target.until_cycle;
  watch_ = target.stop_at ? *target.stop_at & ~kThumbBit : 1;
  predicate_ = target.predicate;
  ignore_watch_at_ = resume_pc_;
  stepping_ = target.single_step;
  if (!watch_hit_pending_) watch_hit_.reset();
  for (;;) {
    clock_.runDue();
    if (halt_pending_) {
      halt_pending_ = false;
      return StopReason::Halted;
    }
    if (stop_requested_.exchange(false)) return StopReason::Stopped;
    if (watch_hit_pending_) {  // reported once, whatever ended the engine's run
      watch_hit_pending_ = false;
      return StopReason::Watchpoint;
    }
    if (auto v = bus_.takeViolation()) throw StrictAccessError(*v);
    if (predicate_ && (*predicate_)()) return StopReason::PredicateMet;
    if (clock_.now() >= until_) return StopReason::Elapsed;
    if (locked_up_ || sleeping_) {
      // WFI wakes for an exception that would pre-empt were PRIMASK clear.
      if (!locked_up_ &&
          exc_.pendingToTake(exc_.executionPriority(false, ucRead(UC_ARM_REG_FAULTMASK) & 1,
                                                    ucRead(UC_ARM_REG_BASEPRI) & 0xFF))) {
        sleeping_ = false;
      } else {
        const std::uint64_t next = clock_.nextEvent();
        if (next == Clock::kNever && !halt_)
          recordHalt(resume_pc_, "WFI with nothing that can wake it");
        else if (std::min(next, until_) == Clock::kNever)
          return StopReason::Halted;
        else
          clock_.advanceTo(std::min(next, until_));
        continue;
      }
    }
    // Between two runs the engine's ITSTATE is exact, so an exception may be taken even
    // inside an IT block (its state is stacked).
    {
      if (auto n = takeable()) {
        enterException(*n, resume_pc_);
        continue;
      }
    }
    check_at_ = nextCheck();
    exit_ = Exit::None;
    const std::uint64_t end = precise_target_ ? precise_target_ : kNoUntil;
    const uc_err err = uc_emu_start(uc_, resume_pc_ | kThumbBit, end, 0, 0);
    if (!flash_undo_.empty()) undoFlashStores();
    if (after_.pending) finishSystemInstruction();
    switch (exit_) {
      case Exit::None:
        resume_pc_ = ucRead(UC_ARM_REG_PC) & ~kThumbBit;
        if (precise_target_ && resume_pc_ == precise_target_ && err == UC_ERR_OK) {
          if (stepInBlock(resume_pc_)) return StopReason::SymbolReached;
          if (debugging_ && itstate::passes(itstate_, ucRead(UC_ARM_REG_APSR_NZCV)))
            debugPointAt(resume_pc_);
          if (auto why = debugStopAt(resume_pc_); why && *why != Exit::DataWatch)
            return *why == Exit::Step ? StopReason::Stepped : StopReason::Breakpoint;
          break;
        }
        expected_next_ = resume_pc_;
        if (err != UC_ERR_OK) {
          recordHalt(current_pc_, std::string("emulator stopped: ") + uc_strerror(err));
          locked_up_ = true;
        } else if (current_flags_ & InstructionCost::kWfi) {
          sleeping_ = true;
        }
        break;
      case Exit::Watch:
        return StopReason::SymbolReached;
      case Exit::DebugBreak:
        return StopReason::Breakpoint;
      case Exit::Step:
        return StopReason::Stepped;
      case Exit::Sleep:
        sleeping_ = true;
        break;
      case Exit::BusFault:
        scb_.recordBusFault(fault_address_, true);
        raiseFault(exc::kBusFault, resume_pc_, "bus fault: " + fault_text_);
        break;
      case Exit::InstructionBusFault:
        scb_.recordInstructionBusFault();
        raiseFault(exc::kBusFault, resume_pc_, "bus fault: " + fault_text_);
        break;
      case Exit::MemManage:
        scb_.recordMemManageFault(Scb::kInstructionAccessViolation, std::nullopt);
        raiseFault(exc::kMemManage, resume_pc_, "memory management fault: " + fault_text_);
        break;
      case Exit::UsageFault:
        scb_.recordUsageFault(fault_bits_);
        raiseFault(exc::kUsageFault, resume_pc_, "usage fault: " + fault_text_);
        break;
      case Exit::SvCall:
        raiseFault(exc::kSvCall, resume_pc_, "SVC");
        break;
      case Exit::Breakpoint:
        breakpoint(resume_pc_);
        break;
      case Exit::ExceptionReturn:
        exceptionReturn(fault_address_);
        break;
      case Exit::CountedLoop:
        countedLoop();
        break;
      default:  // the loop's checks report it
        break;
    }
  }
}

bool Cpu::breakpointAt(std::uint32_t address) const {
  return address != ignore_watch_at_ &&
         std::binary_search(breakpoints_.begin(), breakpoints_.end(), address);
}

// Is there a breakpoint at `address`, or will the instruction there touch a watched range?
// The access is decoded before the instruction runs, so that the core halts before it, as
// GDB expects of ARM watchpoints; an access the decoder does not know is caught by the
// engine's hook as it happens, and the core halts after it.
bool Cpu::debugPointAt(std::uint32_t address) {
  if (breakpointAt(address)) return true;
  if (data_watches_.empty() || watch_hit_pending_) return false;
  const std::uint16_t h1 = fetch16(address);
  const auto span =
      dataSpan(h1, thumbSize(h1) == 4 ? fetch16(address + 2) : 0, address, [this](unsigned n) {
        return ucRead(n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + static_cast<int>(n));
      });
  if (!span) return false;
  decoded_pc_ = address;
  if (address == ignore_watch_at_) return false;  // the run resumes past its own halt
  dataAccessed(span->address, span->size, span->write);
  return watch_hit_pending_;
}

// Why a debugger's halt comes before the instruction at `address`, if it does: a watched
// access (by this instruction, or by the one before if found only as it happened), a
// breakpoint, or the end of a step.
std::optional<Cpu::Exit> Cpu::debugStopAt(std::uint32_t address) const {
  if (watch_hit_pending_) return Exit::DataWatch;
  if (breakpointAt(address)) return Exit::DebugBreak;
  if (stepping_ && ignore_watch_at_ == 1) return Exit::Step;
  return std::nullopt;
}

void Cpu::setBreakpoints(std::vector<std::uint32_t> addresses) {
  std::transform(addresses.begin(), addresses.end(), addresses.begin(),
                 [](std::uint32_t a) { return a & ~kThumbBit; });
  std::sort(addresses.begin(), addresses.end());
  breakpoints_ = std::move(addresses);
  debugging_ = !breakpoints_.empty() || !data_watches_.empty();
}

void Cpu::setDataWatches(std::vector<DataWatch> watches) {
  data_watches_ = std::move(watches);
  debugging_ = !breakpoints_.empty() || !data_watches_.empty();
  if (data_watches_.empty() == !watch_hook_) return;
  if (watch_hook_) {
    uc_hook_del(uc_, *watch_hook_);
    watch_hook_.reset();
  } else {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(CpuHooks::watched), this, 1, 0),
          "watchpoint hook");
    watch_hook_ = h;
  }
  uc_ctl_flush_tlb(uc_);  // translated code has the engine's hooks built in
}

// An access that the decoder foresaw (or the engine's hook saw, for an instruction the
// decoder does not know: that one completes and the core stops before the next).
void Cpu::dataAccessed(std::uint32_t address, unsigned size, bool write) {
  if (watch_hit_pending_ || in_stub_) return;
  for (const DataWatch& w : data_watches_) {
    if (!(write ? w.write : w.read)) continue;
    if (address - w.address < w.size || w.address - address < size) {
      watch_hit_ = WatchHit{std::max(address, w.address), write};
      watch_hit_pending_ = true;
      check_at_ = 0;
      return;
    }
  }
}

void Cpu::requestStop() {
  stop_requested_ = true;
  check_at_ = 0;
}

std::uint32_t Cpu::reg(CoreReg r) const {
  if (r == CoreReg::PC) return resume_pc_;
  if (r == CoreReg::CONTROL)
    return (ucRead(UC_ARM_REG_CONTROL) & kControlSpsel) | (npriv_ ? kControlNpriv : 0) |
           (fpca_ ? kControlFpca : 0);
  if (r == CoreReg::XPSR) return (ucRead(UC_ARM_REG_XPSR) & ~kXpsrIt) | itstate::toXpsr(itstate_);
  return ucRead(ucId(r));
}

void Cpu::setReg(CoreReg r, std::uint32_t value) {
  if (r == CoreReg::PC) {
    resume_pc_ = value & ~kThumbBit;
    expected_next_ = resume_pc_;
    ucWrite(UC_ARM_REG_PC, value | kThumbBit);
    return;
  }
  if (r == CoreReg::CONTROL) {
    npriv_ = value & kControlNpriv;
    fpca_ = value & kControlFpca;
    ucWrite(UC_ARM_REG_CONTROL, (value & kControlSpsel) | kControlFpca);
    return;
  }
  if (r == CoreReg::XPSR) {
    ucWrite(UC_ARM_REG_XPSR_NZCVQG, value);
    setIpsr(value & 0x1FF);
    itstate_ = itstate::fromXpsr(value);
    return;
  }
  ucWrite(ucId(r), value);
}

std::uint32_t Cpu::sregBits(unsigned n) const {
  return ucRead(UC_ARM_REG_S0 + static_cast<int>(n & 31));
}

void Cpu::setSregBits(unsigned n, std::uint32_t bits) {
  ucWrite(UC_ARM_REG_S0 + static_cast<int>(n & 31), bits);
}

}  // namespace quenza::sim
