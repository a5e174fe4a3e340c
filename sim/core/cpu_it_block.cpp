// IT blocks (ARMv7-M A7.3.3): the engine runs a block as one instruction and reports none
// that fails its condition, so the board keeps ITSTATE and, where something may act inside
// a block, runs it again one instruction at a time.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"
#include "sim/core/thumb_access.h"

#include <array>

namespace quenza::sim {
namespace {

// What one instruction of an IT block can read or change when it is not an FP, system,
// mask, exclusive or sleep instruction: the general registers, the PC and the flags.
// Its SP is the one the mode selects, on each engine alike: the bank makes no difference.
constexpr std::array<int, 17> kStepRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

}  // namespace

void Cpu::setItState(std::uint8_t state) {
  itstate_ = state;
  current_itstate_ = 0;
  ucWrite(UC_ARM_REG_EPSR, kXpsrThumb | itstate::toXpsr(state));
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
  current_flags_ = 0;  // a NOP: nothing for the next instruction to wait for
  current_results_ = 0;
  expected_next_ = address;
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
  std::uint64_t bound = it_cycles + timing::kRefillMax + 12;  // a late divide, a refill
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

// A run that ends at precise_target_, inside an IT block. After a run that ends at a mapped
// address the engine drops its translated code around that address, and the space of it is
// not reused: on the core's own engine each step through a block cost the retranslation of
// the code around it (the whole function's block, hooks and all) and, every
// kEndedRunsPerEngine steps, a fresh engine that translates all code in use again. The step
// engine, mapped and hooked like the core's own, takes the step instead: one instruction,
// with the registers it can touch handed over and back.
int Cpu::runToTarget() {
  if (!stepEngineFits()) return startEngine(resume_pc_, precise_target_);
  if (step_uc_ && step_ended_runs_ >= ended_runs_per_engine_) {
    uc_close(step_uc_);
    step_uc_ = nullptr;
    ++engine_renewals_;
  }
  if (!step_uc_) openStepEngine();
  copyRegisters(uc_, step_uc_, kStepRegs, true);
  swapStepEngine();
  const int err = startEngine(resume_pc_, precise_target_);
  swapStepEngine();
  copyRegisters(step_uc_, uc_, kStepRegs, true);
  return err;
}

// Only where the step needs nothing else of the core's engine: its exclusive monitor, a
// system instruction's fix-up, its data watch hooks, the translations it must drop when a
// store changes SRAM code.
bool Cpu::stepEngineFits() {
  constexpr std::uint16_t kEngineState = InstructionCost::kFp | InstructionCost::kSystem |
                                         InstructionCost::kMaskWrite | InstructionCost::kExclusive |
                                         InstructionCost::kWfi;
  const bool engine_state = costAt(resume_pc_).flags & kEngineState;  // may note SRAM code
  return !engine_state && !sram_code_run_ && !monitor_open_ && !after_.pending && !in_stub_ &&
         !probe_.active && !period_probe_.active && data_watches_.empty();
}

// The Cpu's hooks and register reads go to uc_: while a step runs, that is the step engine.
void Cpu::swapStepEngine() {
  std::swap(uc_, step_uc_);
  std::swap(ended_runs_, step_ended_runs_);
  on_step_engine_ = !on_step_engine_;
}

void Cpu::openStepEngine() {
  swapStepEngine();
  openEngine();
  mapEngine();
  ended_runs_ = 0;
  swapStepEngine();
}

}  // namespace quenza::sim
