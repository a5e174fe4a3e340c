// The ARMv7-M exception model on the engine: exception entry (B1.5.6: ExceptionEntry(),
// PushStack(), ExceptionTaken()), lazy FP state (ExecuteFPCheck()), exception return
// (B1.5.8: ExceptionReturn(), PopStack(), tail-chaining) and synchronous faults, with
// their escalation and lockup. Priority rules are the ExceptionController's.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"

namespace quenza::sim {
namespace {

constexpr std::uint32_t kBasicFrame = 8 * 4;
constexpr std::uint32_t kFpFrame = 26 * 4;

}  // namespace

std::uint32_t Cpu::readWord(std::uint32_t address, bool& ok) const {
  const auto v = bus_.read(address, 4);
  ok = ok && v.has_value();
  return v.value_or(0);
}

bool Cpu::writeWord(std::uint32_t address, std::uint32_t value) {
  if (!memory::inSram(address, 4)) return false;
  return bus_.write(address, 4, value);
}

// B1.5.6 ExceptionEntry(): PushStack() builds the frame on the stack in use, aligned to 8
// bytes when CCR.STKALIGN asks, then ExceptionTaken() starts the handler.
void Cpu::enterException(unsigned number, std::uint32_t return_address) {
  const HostTimes::Scope phase(host_times_, exceptionPhase());
  // PushStack().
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
    note({EventKind::Fault, clock_.now(), clock_.seconds(), return_address, frame_ptr,
          "exception stacking outside SRAM at " + hex32(frame_ptr)});

  // The rest of PushStack() (SP, LR = EXC_RETURN), then ExceptionTaken(). Order matters:
  // SPSEL is only writable in thread mode.
  ucWrite(UC_ARM_REG_CONTROL, kControlFpca);
  ucWrite(sp_reg, frame_ptr);
  setIpsr(number);
  ucWrite(UC_ARM_REG_LR,
          kExcReturnBase | 0x1 | (fp ? 0 : 0x10) | (thread ? 0x8 : 0) | (on_psp ? 0x4 : 0));
  exc_.activate(number);
  startHandler(number);
  if (listener_) listener_->handlerStarted(number, resume_pc_, false);
  std::uint64_t fp_cycles = 0;
  if (fp && !lazy)  // the FP registers are stacked once a VDIV or VSQRT has finished
    fp_cycles =
        timing::kFpContext + (fpu_busy_until_ > clock_.now() ? fpu_busy_until_ - clock_.now() : 0);
  clock_.advance(timing::kExceptionEntry + fp_cycles);
  logEntry(clock_.now(), return_address, number, "");
}

// What every way into a handler does after the frame (B1.5.6 ExceptionTaken): the vector,
// no FP context, no IT block, the local monitor cleared.
void Cpu::startHandler(unsigned number) {
  ++exception_entries_;
  if (!period_probe_.active) ++work_.exception_entries;
  bool ok = true;
  const std::uint32_t vector = readWord(scb_.vtor() + 4 * number, ok);
  if (!ok) scb_.recordVectorTableHardFault();
  clearLocalMonitor();
  resume_pc_ = vector & ~kThumbBit;
  ucWrite(UC_ARM_REG_PC, vector | kThumbBit);
  expected_next_ = resume_pc_;
  current_flags_ = 0;
  current_results_ = 0;
  fpca_ = false;
  setItState(0);
  precise_target_ = 0;
  loop_.recording = false;
  sleeping_ = false;
}

// FPCCR's record of who may take a fault while the lazy FP area is still empty.
std::uint32_t Cpu::lazyFrameFlags(bool thread) const {
  const int exec = executionPriority();
  const bool monitor =
      (bus_.read(kDemcr, 4).value_or(0) & kDemcrMonEn) && exc_.canPreempt(exc::kDebugMonitor, exec);
  return FpuControl::lazyFlags(thread && npriv_, thread, exc_.canPreempt(exc::kHardFault, exec),
                               exc_.canPreempt(exc::kMemManage, exec),
                               exc_.canPreempt(exc::kBusFault, exec), monitor);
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
      note({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, area,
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

// B1.5.8 ExceptionReturn(): the EXC_RETURN value is checked, the handler deactivated
// (DeActivate()), and then either a pending exception is tail-chained on the same frame
// or PopStack() restores the frame.
void Cpu::exceptionReturn(std::uint32_t exc_return) {
  const HostTimes::Scope phase(host_times_, exceptionPhase());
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

  if (auto next = takeable()) {  // tail-chain: the frame stays, the next handler runs
    exc_.activate(*next);
    setIpsr(*next);
    ucWrite(UC_ARM_REG_LR, exc_return);  // the frame and EXC_RETURN stay the first handler's
    startHandler(*next);
    if (listener_) listener_->handlerStarted(*next, resume_pc_, true);
    clock_.advance(timing::kTailChain);
    logEntry(clock_.now(), current_pc_, *next, " (tail-chained)");
    return;
  }

  // PopStack().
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
    note({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, sp,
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
  if (listener_) listener_->exceptionReturned();
  expected_next_ = resume_pc_;
  current_flags_ = 0;
  current_results_ = 0;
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
    note({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, exc_return,
          what + ": lockup"});
    recordHalt(current_pc_, "lockup: " + what + " in a fault handler");
    locked_up_ = true;
    return;
  }
  const unsigned target = exc_.escalate(exc::kUsageFault, exec);
  const bool forced = target == exc::kHardFault;
  if (forced) scb_.recordForcedHardFault();
  note({EventKind::Fault, clock_.now(), clock_.seconds(), current_pc_, exc_return,
        what + (forced ? ", escalated to HardFault" : "")});
  exc_.activate(target);
  setIpsr(target);
  ucWrite(UC_ARM_REG_LR, 0xF000'0000U | (exc_return & 0x0FFF'FFFFU));
  startHandler(target);
  if (listener_) listener_->handlerStarted(target, resume_pc_, true);
  clock_.advance(timing::kTailChain);
  note({EventKind::ExceptionEntry, clock_.now(), clock_.seconds(), current_pc_, target,
        "exception " + std::to_string(target) + " (invalid return)"});
}

// An exception return, made in the engine's hook: the run goes on at the PC it leaves,
// saving a start for each return. What the run loop checks between two runs, the next
// instruction's slow path checks instead (check_at_ = 0). A PC write in a hook cancels the
// engine's stop request, so only a return that leaves nothing for the loop is made here: a
// legal one from the only active handler to Thread mode, with no exception pending (no
// tail-chain), no sleep on exit and a readable frame whose xPSR has EPSR.T set and no IT
// block under way (where the slow path may not stop). Not in a look-ahead (whose loops take
// the return themselves), with the CLREX stub or a system instruction's fix-up to come, or
// with a watch hit to report.
bool Cpu::returnInRun() {
  if (!returns_in_run_ || probe_.active || period_probe_.active || in_stub_ || monitor_open_ ||
      after_.pending || watch_hit_pending_ || on_step_engine_ || stop_ != Stop::Trap ||
      exc_.anyPending() || scb_.sleepOnExit())
    return false;
  const std::uint32_t exc_return = *trap_.address;
  const std::uint32_t kind = exc_return & 0xF;
  const std::uint32_t number = ucRead(UC_ARM_REG_IPSR) & 0x1FF;
  if ((exc_return & kExcReturnBase) != kExcReturnBase || (kind != 0x9 && kind != 0xD) ||
      number == 0 || exc_.activeCount() != 1 || !exc_.active(number))
    return false;
  const std::uint32_t sp = ucRead(kind == 0xD ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  const bool fp = !(exc_return & 0x10);
  if (!memory::inSram(sp, (fp ? kFpFrame : kBasicFrame) + 4)) return false;
  bool ok = true;
  const std::uint32_t xpsr = readWord(sp + 28, ok);
  if (!ok || !(xpsr & kXpsrThumb) || itstate::inBlock(itstate::fromXpsr(xpsr))) return false;
  takeTrap(trap_);
  stop_ = Stop::None;
  check_at_ = 0;
  return true;
}

// A trap becomes its exception: the fault's status is recorded, then the fault is raised
// (and escalated where it must be); BKPT and an exception return have rules of their own.
void Cpu::takeTrap(const Trap& trap) {
  const HostTimes::Scope phase(host_times_, exceptionPhase());
  switch (trap.kind) {
    case Trap::Kind::BusFault:
      scb_.recordBusFault(*trap.address, true);
      raiseFault(exc::kBusFault, trap.return_address, "bus fault: " + trap.text);
      break;
    case Trap::Kind::InstructionBusFault:
      scb_.recordInstructionBusFault();
      raiseFault(exc::kBusFault, trap.return_address, "bus fault: " + trap.text);
      break;
    case Trap::Kind::MemManage:
      scb_.recordMemManageFault(Scb::kInstructionAccessViolation, std::nullopt);
      raiseFault(exc::kMemManage, trap.return_address, "memory management fault: " + trap.text);
      break;
    case Trap::Kind::UsageFault:
      scb_.recordUsageFault(trap.ufsr);
      raiseFault(exc::kUsageFault, trap.return_address, "usage fault: " + trap.text);
      break;
    case Trap::Kind::SvCall:
      raiseFault(exc::kSvCall, trap.return_address, "SVC");
      break;
    case Trap::Kind::Breakpoint:
      breakpoint(trap.return_address);
      break;
    case Trap::Kind::ExceptionReturn:
      exceptionReturn(*trap.address);
      break;
  }
}

// No debugger halts the core: the debug monitor takes the breakpoint if DEMCR.MON_EN is set
// and it can pre-empt, otherwise it is a debug event for HardFault.
void Cpu::breakpoint(std::uint32_t pc) {
  const bool monitor = bus_.read(kDemcr, 4).value_or(0) & kDemcrMonEn;
  if (monitor && exc_.canPreempt(exc::kDebugMonitor, executionPriority())) {
    scb_.recordBreakpoint();
    enterException(exc::kDebugMonitor, pc);
    return;
  }
  scb_.recordDebugEventHardFault();
  raiseFault(exc::kHardFault, pc, "BKPT with no debugger");
}

// A synchronous exception: taken as itself or escalated to HardFault (the controller's
// rule); one that comes while the execution priority is negative cannot be taken and the
// core locks up (the unrecoverable exception cases).
void Cpu::raiseFault(unsigned fault, std::uint32_t return_address, const std::string& what) {
  const int exec = executionPriority();
  if (exec < 0) {  // in HardFault or NMI, or FAULTMASK set: the core locks up
    note({EventKind::Fault, clock_.now(), clock_.seconds(), return_address, fault_address_,
          what + ": lockup"});
    recordHalt(return_address, "lockup: " + what + " in a fault handler");
    locked_up_ = true;
    return;
  }
  const unsigned target = exc_.escalate(fault, exec);
  const bool forced = target == exc::kHardFault && fault != exc::kHardFault;
  if (forced) scb_.recordForcedHardFault();
  if (fault != exc::kSvCall || forced)
    note({EventKind::Fault, clock_.now(), clock_.seconds(), return_address, fault_address_,
          what + (forced ? ", escalated to HardFault" : "")});
  enterException(target, return_address);
}

}  // namespace quenza::sim
