// Unicorn glue: the memory map, the engine's hooks (which turn its traps into the Cpu's
// stop and fault state), register access, flash-store undo, reset.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace quenza::sim {
namespace {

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

}  // namespace

bool CpuHooks::unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                        void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  ++cpu->period_unclean_;
  if (cpu->period_probe_.active) {
    cpu->failPeriodProbe();
    return false;
  }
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
  cpu->trapped(Cpu::Trap::access(Cpu::Trap::Kind::BusFault, cpu->current_pc_, a,
                                 std::string(kind) + " " + hex32(a)));
  return false;
}

void CpuHooks::interrupt(uc_engine* uc, std::uint32_t intno, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  switch (intno) {
    case 8:  // EXCP_EXCEPTION_EXIT: a branch to EXC_RETURN in handler mode
      cpu->trapped(Cpu::Trap::exceptionReturn(cpu->ucRead(UC_ARM_REG_PC) | kThumbBit));
      if (cpu->returnInRun()) return;
      break;
    case 2:  // EXCP_SWI: the return address is the next instruction
      cpu->trapped(
          Cpu::Trap::instruction(Cpu::Trap::Kind::SvCall, cpu->ucRead(UC_ARM_REG_PC) & ~kThumbBit));
      break;
    case 7:  // EXCP_BKPT: the return address is the BKPT itself
      cpu->trapped(Cpu::Trap::instruction(Cpu::Trap::Kind::Breakpoint, cpu->current_pc_));
      break;
    case 3:  // EXCP_PREFETCH_ABORT: the engine's default memory map refused the fetch
      cpu->fetchFailed(cpu->ucRead(UC_ARM_REG_PC));
      break;
    case 4:  // EXCP_DATA_ABORT: the engine's own alignment check (exclusives)
      cpu->trapped(Cpu::Trap::usage(cpu->current_pc_, Scb::kUnaligned,
                                    "unaligned access at " + hex32(cpu->current_pc_)));
      break;
    default:
      cpu->trapped(
          Cpu::Trap::usage(cpu->current_pc_,
                           intno == 18   ? Scb::kInvalidState
                           : intno == 17 ? Scb::kNoCoprocessor
                           : intno == 22 ? Scb::kUnaligned
                                         : Scb::kUndefinedInstruction,
                           "trap " + std::to_string(intno) + " at " + hex32(cpu->current_pc_)));
      break;
  }
  uc_emu_stop(uc);
}

bool CpuHooks::invalid(uc_engine* uc, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  if (!(cpu->ucRead(UC_ARM_REG_XPSR) & kXpsrThumb)) {
    // An interworking branch cleared EPSR.T: the fault is taken at its target, with the
    // target as the return address.
    const std::uint32_t target = cpu->ucRead(UC_ARM_REG_PC);
    cpu->trapped(Cpu::Trap::usage(
        target, Scb::kInvalidState,
        "branch to " + hex32(target) + " (ARM state) from " + hex32(cpu->current_pc_)));
    return false;
  }
  const std::uint32_t pc = cpu->current_pc_;
  const std::uint16_t h = cpu->fetch16(pc);
  if (h == 0xBF20) {  // WFE: without an event register it sleeps like WFI
    cpu->resume_pc_ = pc + 2;
    cpu->stop_ = Cpu::Stop::Sleep;
    uc_emu_stop(uc);
    return true;
  }
  if (h == 0xBF10 || h == 0xBF40) {  // YIELD, SEV: nothing to do on one core
    cpu->ucWrite(UC_ARM_REG_PC, (pc + 2) | kThumbBit);
    return true;
  }
  cpu->trapped(
      Cpu::Trap::usage(pc, Scb::kUndefinedInstruction, "undefined instruction at " + hex32(pc)));
  return false;
}

std::uint64_t CpuHooks::ioRead(uc_engine*, std::uint64_t offset, unsigned size, void* window) {
  auto* w = static_cast<Cpu::IoWindow*>(window);
  const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
  ++w->cpu->period_unclean_;  // a model's registers are not among what a period may change
  if (w->cpu->period_probe_.active) {
    w->cpu->failPeriodProbe();
    return 0;
  }
  if (w->cpu->npriv_ && w->cpu->deniedToThread(address)) return 0;
  if (w->cpu->loop_.recording) w->cpu->noteLoopRead(address);
  if (w->cpu->probe_.active) return w->cpu->bus_.lookAheadRead(address, size);
  w->cpu->clock_.catchUp(w->cpu->boundary_);
  return w->cpu->bus_.ioRead(address, size);
}

void CpuHooks::ioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                       void* window) {
  auto* w = static_cast<Cpu::IoWindow*>(window);
  const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
  w->cpu->loop_.clean = false;
  ++w->cpu->period_unclean_;
  if (w->cpu->period_probe_.active) {
    w->cpu->failPeriodProbe();
    return;
  }
  if (w->cpu->npriv_ && w->cpu->deniedToThread(address)) return;
  w->cpu->clock_.catchUp(w->cpu->boundary_);
  w->cpu->bus_.ioWrite(address, size, static_cast<std::uint32_t>(value));
  w->cpu->clock_.catchUp(w->cpu->boundary_);  // a late change may need to watch what it set
}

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
      sram_costs_(memory::kSramSize / 2),
      flash_loops_(memory::kFlashSize / 2),
      sram_loops_(memory::kSramSize / 2),
      ended_runs_per_engine_(kEndedRunsPerEngine) {
  openEngine();
  for (std::size_t i = 0; i + 1 < return_page_.size(); i += 2) {  // b .
    return_page_[i] = 0xFE;
    return_page_[i + 1] = 0xE7;
  }
  constexpr std::array<std::uint8_t, 4> kClrex = {0xBF, 0xF3, 0x2F, 0x8F};
  std::copy(kClrex.begin(), kClrex.end(),
            return_page_.begin() + (kClrexStub - memory::kReturnPage));
  constexpr std::array<std::uint8_t, 4> kLdrex = {0x5C, 0xE8, 0x00, 0xCF};
  std::copy(kLdrex.begin(), kLdrex.end(),
            return_page_.begin() + (kLdrexStub - memory::kReturnPage));
  bus_.setPcSource([this] { return current_pc_; });
  bus_.onPeripheralAccess([this] {
    // The access may have pended an exception or scheduled an earlier event.
    check_at_ = 0;
    if (bus_.violationPending()) uc_emu_stop(uc_);
  });
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
  if (blocks_uc_) uc_close(blocks_uc_);
  if (step_uc_) uc_close(step_uc_);
}

void Cpu::openEngine() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
  // Before anything else: later the engine refuses, and UC_MODE_MCLASS would force an M33.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "selecting the Cortex-M4");
}

void Cpu::mapMemory() {
  const auto windows = bus_.windows();
  windows_.reserve(windows.size());  // the engine keeps pointers to the elements
  std::transform(windows.begin(), windows.end(), std::back_inserter(windows_),
                 [this](const auto& w) {
                   return IoWindow{this, w.base, w.size};
                 });
  mapEngine();
}

void Cpu::mapEngine() {
  auto& flash = bus_.flash();
  constexpr std::uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
  check(uc_mem_map_ptr(uc_, memory::kFlashBase, flash.size(), rx, flash.data()), "mapping flash");
  check(uc_mem_map_ptr(uc_, memory::kBootAlias, flash.size(), rx, flash.data()),
        "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, memory::kSramBase, bus_.sram().size(), UC_PROT_ALL, bus_.sram().data()),
        "mapping SRAM");
  check(uc_mem_map_ptr(uc_, memory::kReturnPage, return_page_.size(), rx, return_page_.data()),
        "mapping the return page");
  for (IoWindow& w : windows_)
    check(uc_mmio_map(uc_, w.base, w.size, CpuHooks::ioRead, &w, CpuHooks::ioWrite, &w),
          "mapping a peripheral window");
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
    // A return that the engine did not report.
    trapped(Trap::exceptionReturn(address | kThumbBit));
    return;
  }
  const std::string after = " after " + hex32(current_pc_);
  if (memory::executeNever(address))
    trapped(Trap::access(Trap::Kind::MemManage, address, address,
                         "instruction fetch from execute-never " + hex32(address) + after));
  else
    trapped(Trap::access(Trap::Kind::InstructionBusFault, address, address,
                         "instruction fetch from unmapped " + hex32(address) + after));
}

// The fault log reports the latest address a trap had, also for a trap that has none.
void Cpu::trapped(Trap trap) {
  if (trap.address) fault_address_ = *trap.address;
  // An exception return has no return address: where it goes is read from the frame.
  if (trap.kind != Trap::Kind::ExceptionReturn) resume_pc_ = trap.return_address;
  trap_ = std::move(trap);
  stop_ = Stop::Trap;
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
  dropTranslatedCode();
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
  fpu_busy_until_ = 0;
  unalign_trap_ = scb_.unalignedTrap();
  loop_ = {};
  forgetLoopRecords();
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
  stop_ = Stop::None;
  flash_undo_.clear();
  watch_hit_pending_ = false;
  watch_hit_.reset();
  if (listener_) listener_->coreReset();
}

// Only where code can be: a range over the whole address space walks every page, and the
// engine's flush of everything touches the whole of its code buffer (a gigabyte).
void Cpu::dropTranslatedCode() {
  for (auto [base, size] : {std::pair{memory::kBootAlias, memory::kFlashSize},
                            std::pair{memory::kFlashBase, memory::kFlashSize},
                            std::pair{memory::kSramBase, memory::kSramSize},
                            std::pair{memory::kReturnPage, memory::kPageSize}}) {
    uc_ctl_remove_cache(uc_, base, static_cast<std::uint64_t>(base) + size);
    for (uc_engine* other : {blocks_uc_, step_uc_})
      if (other) uc_ctl_remove_cache(other, base, static_cast<std::uint64_t>(base) + size);
  }
  dropBlocks();
  sram_code_run_ = false;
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
  for (uc_engine* other : {blocks_uc_, step_uc_})
    if (other) uc_ctl_remove_cache(other, address, static_cast<std::uint64_t>(address) + size + 4);
  dropBlocks();
  forgetLoopRecords();  // its loops may repeat now
}

std::uint16_t Cpu::fetch16(std::uint32_t address) const {
  if (address - memory::kReturnPage < memory::kPageSize) {
    const std::uint32_t o = address - memory::kReturnPage;
    return static_cast<std::uint16_t>(return_page_[o] | (return_page_[o + 1] << 8));
  }
  return static_cast<std::uint16_t>(bus_.read(address, 2).value_or(0));
}

// The engine offers no call to clear its exclusive monitor, so it runs a CLREX of the
// board's own, only when an LDREX may still be open.
void Cpu::clearLocalMonitor() {
  if (!monitor_open_) return;
  in_stub_ = attention_ = true;
  startEngine(kClrexStub, kClrexStub + 4);
  in_stub_ = attention_ = false;
  monitor_open_ = false;
}

// Between two runs, where nothing of the core lives only in the engine: no IT block under
// way (its state is the engine's while it runs), no LDREX open (the engine's monitor), no
// system instruction or CLREX half done.
bool Cpu::mayRenewEngine() const {
  return !itstate::inBlock(itstate_) && precise_target_ == 0 && !monitor_open_ && !after_.pending &&
         !in_stub_ && !probe_.active && !period_probe_.active;
}

// The core's registers go through the engine's API into a fresh engine, mapped and hooked
// like the first; each one is read back, so a register the API cannot carry stops the run
// instead of changing it.
void Cpu::renewEngine() {
  const std::vector<int> ids = engineRegisters();
  std::vector<std::uint32_t> saved(ids.size());
  std::transform(ids.begin(), ids.end(), saved.begin(), [this](int id) { return ucRead(id); });
  openFreshEngine(saved);
  ended_runs_ = 0;
  ++engine_renewals_;
}

// xPSR first: a fresh engine takes it last, in parts.
std::vector<int> Cpu::engineRegisters() {
  std::vector<int> ids = {UC_ARM_REG_XPSR,      UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,
                          UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                          UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR,   UC_ARM_REG_LR,
                          UC_ARM_REG_PC};
  for (int i = 0; i <= 12; ++i) ids.push_back(UC_ARM_REG_R0 + i);
  for (int i = 0; i < 32; ++i) ids.push_back(UC_ARM_REG_S0 + i);
  return ids;
}

void Cpu::openFreshEngine(const std::vector<std::uint32_t>& saved) {
  const std::vector<int> ids = engineRegisters();
  const std::uint32_t xpsr = saved.at(0);
  uc_close(uc_);
  uc_ = nullptr;
  openEngine();
  mapEngine();
  for (std::size_t i = 0; i < data_watches_.size(); ++i)
    watch_hooks_[i] = hookWatch(data_watches_[i]);

  // Thread mode first: the engine takes CONTROL.SPSEL only there, and banks MSP and PSP by it.
  setIpsr(0);
  for (std::size_t i = 1; i < ids.size(); ++i) ucWrite(ids[i], saved[i]);
  ucWrite(UC_ARM_REG_XPSR_NZCVQG, xpsr);
  ucWrite(UC_ARM_REG_EPSR, xpsr & (kXpsrThumb | kXpsrIt));
  setIpsr(xpsr & 0x1FF);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ucRead(ids[i]) != saved[i])
      throw std::logic_error("a fresh engine did not take register " + std::to_string(ids[i]) +
                             " (" + hex32(saved[i]) + ", reads " + hex32(ucRead(ids[i])) + ")");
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
