#pragma once

#include <cstdint>

#include "sim/core/clock.h"
#include "sim/core/exceptions.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// The core's 24-bit down-counter. It never ticks per cycle: the current value is worked
// out from the clock when read, and one clock event is scheduled for each 1 -> 0 step,
// where COUNTFLAG is set and, with TICKINT, the SysTick exception is pended.
class SysTick : public RegisterPeripheral<SysTick> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E010;
  static constexpr std::uint32_t kSize = 0x10;

  SysTick(Clock& clock, ExceptionController& controller);

  void reset() override;

  // CVR now, without the side effects of a bus access.
  std::uint32_t current() const { return valueAt(clock_.now()); }

 private:
  std::uint32_t readCtrl(std::uint32_t stored);
  void writeCtrl(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeLoad(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readVal(std::uint32_t stored);
  void writeVal(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  bool enabled() const;
  std::uint32_t reload() const;
  // Counter ticks in (from, to]: every HCLK cycle, or every 8th with CLKSOURCE = 0.
  Clock::Cycles ticksBetween(Clock::Cycles from, Clock::Cycles to) const;
  Clock::Cycles timeOfTick(Clock::Cycles from, Clock::Cycles k) const;
  std::uint32_t valueAt(Clock::Cycles t) const;
  Clock::Cycles nextWrap() const;
  // Restarts counting from the value at now() (before a change of the counting rules).
  void hold();
  // Performs every 1 -> 0 step due by now() and keeps one event at the next one.
  void catchUp();
  void reschedule();

  static const RegisterDef<SysTick> kRegisters[];
  Clock& clock_;
  ExceptionController& controller_;
  Clock::Cycles anchor_ = 0;        // counting restarted here ...
  std::uint32_t anchor_value_ = 0;  // ... from this value
  Clock::Cycles next_wrap_ = Clock::kNever;
  Timer wrap_event_{clock_, "SysTick wrap"};
  bool countflag_ = false;
};

}  // namespace quenza::sim
