#pragma once

#include <cstdint>

#include "sim/core/clock.h"
#include "sim/core/exceptions.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// The core's 24-bit down-counter of the ARMv7-M Architecture Reference Manual, B3.3 (The
// system timer, SysTick): CSR, RVR, CVR and CALIB, with the STM32's HCLK / 8 as the
// reference clock. It never ticks per cycle: the current value is worked out from the clock
// when read, and one clock event is scheduled for each 1 -> 0 step, where COUNTFLAG is set
// and, with TICKINT, the SysTick exception is pended.
class SysTick : public RegisterPeripheral<SysTick> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E010;
  static constexpr std::uint32_t kSize = 0x10;

  // Register offsets (the manual's SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB)
  static constexpr std::uint32_t kCtrl = 0x0;
  static constexpr std::uint32_t kLoad = 0x4;
  static constexpr std::uint32_t kVal = 0x8;
  static constexpr std::uint32_t kCalib = 0xC;
  // CSR
  // The registers' fields (B3.3). CSR: COUNTFLAG rc_r, set by the 1 -> 0 step.
  static constexpr Field kCsrFields[] = {field::rw("ENABLE", 0), field::rw("TICKINT", 1),
                                         field::rw("CLKSOURCE", 2), field::rc_r("COUNTFLAG", 16)};
  static constexpr Field kRvrFields[] = {field::rw("RELOAD", 0, 24)};
  // CVR: a write of any value, to any bit, clears CURRENT.
  static constexpr Field kCvrFields[] = {field::w("CURRENT", 0, 32)};
  static constexpr std::uint32_t kEnable = fieldMask(kCsrFields, "ENABLE");
  static constexpr std::uint32_t kTickInt = fieldMask(kCsrFields, "TICKINT");
  static constexpr std::uint32_t kClkSource = fieldMask(kCsrFields, "CLKSOURCE");  // 1: HCLK
  static constexpr std::uint32_t kCountFlag = fieldMask(kCsrFields, "COUNTFLAG");
  static constexpr std::uint32_t kCounterMask = fieldMask(kRvrFields, "RELOAD");

  SysTick(Clock& clock, ExceptionController& controller);

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

  // CVR now, without the side effects of a bus access.
  std::uint32_t current() const { return valueAt(clock_.now()); }

 private:
  using Row = RegisterDef<SysTick>;
  std::uint32_t readCtrl(const Row& row, std::uint32_t stored);
  void writeCtrl(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeLoad(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readVal(const Row& row, std::uint32_t stored);
  void afterValWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);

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

  static const Row kRegisters[];
  Clock& clock_;
  ExceptionController& controller_;
  Clock::Cycles anchor_ = 0;        // counting restarted here ...
  std::uint32_t anchor_value_ = 0;  // ... from this value
  Clock::Cycles next_wrap_ = Clock::kNever;
  Timer wrap_event_{clock_, "SysTick wrap"};
};

}  // namespace quenza::sim
