#include "sim/core/systick.h"

namespace quenza::sim {

namespace {

// The reference clock is HCLK / 8.
constexpr Clock::Cycles kReferenceDivider = 8;

}  // namespace

const SysTick::Row SysTick::kRegisters[] = {
    // CSR and RVR: the count so far is taken under the old settings before the write stores
    // the new ones, so their hooks write in place of the table.
    {kCtrl, "CTRL", 0, byFields(kCsrFields), &SysTick::readCtrl, nullptr, &SysTick::writeCtrl},
    // RVR: RELOAD, loaded into CVR on the tick after CVR reaches 0; 0 stops the counter.
    {kLoad, "LOAD", 0, byFields(kRvrFields), nullptr, nullptr, &SysTick::writeLoad},
    // CVR: a write clears CURRENT and COUNTFLAG, without loading RVR.
    {kVal, "VAL", 0, byFields(kCvrFields), &SysTick::readVal, &SysTick::afterValWrite},
    // CALIB: r. TENMS gives the 1 ms reload at the maximum HCLK / 8 (84 MHz / 8), exact.
    {kCalib, "CALIB", 10'499, {.ro = 0xFFFF'FFFF}},
};

SysTick::SysTick(Clock& clock, ExceptionController& controller)
    : RegisterPeripheral("SysTick", kBase, kSize, kRegisters),
      clock_(clock),
      controller_(controller) {
  SysTick::reset();
}

void SysTick::reset() {
  bank_.reset();
  anchor_ = clock_.now();
  anchor_value_ = 0;
  next_wrap_ = Clock::kNever;
  wrap_event_.cancel();
}

bool SysTick::enabled() const {
  return (bank_.at(kCtrl) & kEnable) != 0;
}
std::uint32_t SysTick::reload() const {
  return bank_.at(kLoad);
}

Clock::Cycles SysTick::ticksBetween(Clock::Cycles from, Clock::Cycles to) const {
  if (to <= from) return 0;
  if (bank_.at(kCtrl) & kClkSource) return to - from;
  return to / kReferenceDivider - from / kReferenceDivider;
}

Clock::Cycles SysTick::timeOfTick(Clock::Cycles from, Clock::Cycles k) const {
  if (bank_.at(kCtrl) & kClkSource) return from + k;
  return (from / kReferenceDivider + k) * kReferenceDivider;
}

std::uint32_t SysTick::valueAt(Clock::Cycles t) const {
  if (!enabled()) return anchor_value_;
  Clock::Cycles n = ticksBetween(anchor_, t);
  if (n <= anchor_value_) return anchor_value_ - static_cast<std::uint32_t>(n);
  n -= anchor_value_;  // ticks after reaching 0
  const std::uint32_t load = reload();
  if (load == 0) return 0;
  // The first tick at 0 reloads; a period is LOAD + 1 ticks.
  return load - static_cast<std::uint32_t>((n - 1) % (Clock::Cycles{load} + 1));
}

Clock::Cycles SysTick::nextWrap() const {
  if (!enabled()) return Clock::kNever;
  if (anchor_value_ != 0) return timeOfTick(anchor_, anchor_value_);
  if (reload() == 0) return Clock::kNever;
  return timeOfTick(anchor_, Clock::Cycles{reload()} + 1);
}

void SysTick::hold() {
  catchUp();
  anchor_value_ = valueAt(clock_.now());
  anchor_ = clock_.now();
}

void SysTick::catchUp() {
  bool wrapped = false;
  while (next_wrap_ <= clock_.now()) {
    // The 1 -> 0 step.
    bank_.at(kCtrl) |= kCountFlag;
    if (bank_.at(kCtrl) & kTickInt) controller_.setPending(exc::kSysTick);
    anchor_ = next_wrap_;
    anchor_value_ = 0;
    next_wrap_ = nextWrap();
    wrapped = true;
  }
  if (wrapped) reschedule();
}

void SysTick::reschedule() {
  next_wrap_ = nextWrap();
  wrap_event_.cancel();
  if (next_wrap_ == Clock::kNever) return;
  wrap_event_.schedule(next_wrap_, [this] { catchUp(); });
}

std::uint32_t SysTick::readCtrl(const Row&, std::uint32_t) {
  // A step due by now sets COUNTFLAG before this read returns (and clears) it.
  catchUp();
  return bank_.at(kCtrl);
}

void SysTick::writeCtrl(const Row& row, std::uint32_t& stored, std::uint32_t value,
                        std::uint32_t lanes) {
  hold();
  stored = row.plainWrite(stored, value, lanes);
  reschedule();
}

void SysTick::writeLoad(const Row& row, std::uint32_t& stored, std::uint32_t value,
                        std::uint32_t lanes) {
  // The counter keeps its value; the new reload applies from the next time it reaches 0.
  hold();
  stored = row.plainWrite(stored, value, lanes);
  reschedule();
}

std::uint32_t SysTick::readVal(const Row&, std::uint32_t) {
  catchUp();
  return valueAt(clock_.now());
}

void SysTick::afterValWrite(const Row&, std::uint32_t&, const RegisterWrite&) {
  catchUp();
  anchor_ = clock_.now();
  anchor_value_ = 0;
  bank_.at(kCtrl) &= ~kCountFlag;
  reschedule();
}

void SysTick::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.u64(anchor_);
  w.u32(anchor_value_);
  w.u64(next_wrap_);
  wrap_event_.save(w);
}

void SysTick::load(StateReader& r) {
  RegisterPeripheral::load(r);
  anchor_ = r.u64();
  anchor_value_ = r.u32();
  next_wrap_ = r.u64();
  wrap_event_.load(r, [this] { catchUp(); });
}

}  // namespace quenza::sim
