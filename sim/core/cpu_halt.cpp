// Halt detection: a branch to itself that nothing can interrupt, or that spins in Thread
// mode, is where the firmware can make no more progress; the halt is recorded once.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"

#include <algorithm>

namespace quenza::sim {

void Cpu::selfLoop(std::uint32_t address) {
  if (period_probe_.active) {
    failPeriodProbe();
    return;
  }
  ++period_unclean_;
  if (!halt_) {
    const bool handler = (ucRead(UC_ARM_REG_IPSR) & 0x1FF) != 0;
    const bool masked = (ucRead(UC_ARM_REG_PRIMASK) & 1) || (ucRead(UC_ARM_REG_FAULTMASK) & 1) ||
                        (ucRead(UC_ARM_REG_BASEPRI) & 0xFF);
    if (!exc_.asynchronousCanPreempt(executionPriority()))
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
  if (period_probe_.active) {
    failPeriodProbe();
    return;
  }
  ++period_unclean_;
  if (halt_) return;
  HaltInfo h{pc, symbol_at_ ? symbol_at_(pc) : "", clock_.now(), clock_.seconds(), reason};
  std::string text = reason + " at " + hex32(pc);
  if (!h.symbol.empty()) text += " (" + h.symbol + ")";
  log_.add({EventKind::Halt, h.cycle, h.seconds, pc, pc, text});
  halt_ = std::move(h);
  halt_pending_ = true;
  check_at_ = 0;
}

}  // namespace quenza::sim
