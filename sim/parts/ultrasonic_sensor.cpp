#include "sim/parts/ultrasonic_sensor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "sim/core/state_io.h"

namespace quenza::sim {
namespace {

constexpr const char* kShortPulse = "the pulse was shorter than 10 us";
// Why a trigger went unanswered (busyBecause() and the short pulse), by number in a snapshot.
constexpr const char* kBusyTexts[] = {"",
                                      "its echo line is absent",
                                      "its echo line is stuck high",
                                      "its burst was still in flight",
                                      "its echo was still high",
                                      kShortPulse};

using Kind = SensorSetting::Kind;

void checkSetting(const SensorSetting& s) {
  if (s.kind == Kind::Distance && !(std::isfinite(s.value) && s.value >= 0.0))
    throw std::invalid_argument("sensor distance must be a finite number of cm >= 0");
  if (s.kind == Kind::EchoWidth && !(std::isfinite(s.value) && s.value > 0.0))
    throw std::invalid_argument("sensor echo width must be a finite number of µs > 0");
  if (s.air_celsius && !(std::isfinite(*s.air_celsius) && *s.air_celsius > -273.15))
    throw std::invalid_argument("air temperature must be a finite number of °C above -273.15");
}

void checkProfile(const SensorProfile& profile) {
  if (profile.empty()) throw std::invalid_argument("sensor profile has no points");
  for (std::size_t i = 0; i < profile.size(); ++i) {
    const auto& point = profile[i];
    checkSetting(point.setting);
    if (!std::isfinite(point.at_seconds))
      throw std::invalid_argument("sensor profile point at a non-finite time");
    if (i == 0) {
      if (point.ramp) throw std::invalid_argument("a ramp needs a previous profile point");
      continue;
    }
    const auto& prev = profile[i - 1];
    if (point.at_seconds < prev.at_seconds)
      throw std::invalid_argument("sensor profile points out of time order");
    if (point.ramp && rampFault(prev.setting, point.setting) != RampFault::Fine)
      throw std::invalid_argument(
          "a ramp joins two distances (both with or without air temperature) or two echo widths");
  }
}

SensorSetting interpolate(const SensorSetting& from, const SensorSetting& to, double fraction) {
  SensorSetting s = to;
  s.value = from.value + (to.value - from.value) * fraction;
  if (from.air_celsius && to.air_celsius)
    s.air_celsius = *from.air_celsius + (*to.air_celsius - *from.air_celsius) * fraction;
  return s;
}

SensorProfile::const_iterator firstPointAfter(const SensorProfile& profile, double seconds) {
  return std::upper_bound(profile.begin(), profile.end(), seconds,
                          [](double t, const SensorProfilePoint& p) { return t < p.at_seconds; });
}

}  // namespace

UltrasonicSensor::UltrasonicSensor(std::string name, Clock& clock)
    : name_(std::move(name)), clock_(clock), profile_{{0.0, SensorSetting::open(), false}} {
  trigger_in_.connect([this](bool level, std::uint64_t) { trigger(level); });
}

UltrasonicSensor::~UltrasonicSensor() {
  edge_event_.cancel();
  profile_event_.cancel();
}

bool UltrasonicSensor::isWiringFault(const SensorSetting& setting) {
  return setting.kind == Kind::Absent || setting.kind == Kind::Stuck;
}

double UltrasonicSensor::echoSeconds(const SensorSetting& s) {
  switch (s.kind) {
    case Kind::Distance:
      if (s.value < kMinRangeCm || s.value > kMaxRangeCm) return kNoEchoUs * 1e-6;
      if (s.air_celsius) return 2.0 * (s.value / 100.0) / (331.3 + 0.606 * *s.air_celsius);
      return s.value * kUsPerCm * 1e-6;
    case Kind::EchoWidth:
      return s.value * 1e-6;
    case Kind::Open:
      return kNoEchoUs * 1e-6;
    case Kind::Absent:
    case Kind::Stuck:
      break;
  }
  return 0.0;
}

void UltrasonicSensor::setSetting(const SensorSetting& setting) {
  setProfile({{0.0, setting, false}});
}

void UltrasonicSensor::setProfile(SensorProfile profile) {
  checkProfile(profile);
  profile_ = std::move(profile);
  has_wiring_faults_ = std::any_of(profile_.begin(), profile_.end(),
                                   [](const auto& p) { return isWiringFault(p.setting); });
  applyWiring();
}

SensorSetting UltrasonicSensor::settingAt(double seconds) const {
  const auto next = firstPointAfter(profile_, seconds);
  if (next == profile_.begin()) return next->setting;
  const auto& prev = *(next - 1);
  if (next != profile_.end() && next->ramp) {
    const double fraction = (seconds - prev.at_seconds) / (next->at_seconds - prev.at_seconds);
    return interpolate(prev.setting, next->setting, fraction);
  }
  return prev.setting;
}

void UltrasonicSensor::noteMisuse(Misuse misuse, double us) {
  MisuseRecord& record = misuses_[static_cast<std::size_t>(misuse)];
  if (record.count++ == 0) {
    record.first_seconds = clock_.seconds();
    record.first_us = us;
  }
  for (const auto& listener : misuse_listeners_) listener(misuse, record);
}

const char* UltrasonicSensor::busyBecause() const {
  const SensorSetting setting = settingAt(clock_.seconds());
  if (setting.kind == Kind::Absent) return "its echo line is absent";
  if (setting.kind == Kind::Stuck) return "its echo line is stuck high";
  if (phase_ == Phase::Burst) return "its burst was still in flight";
  if (phase_ == Phase::Echo) return "its echo was still high";
  return "";
}

void UltrasonicSensor::trigger(bool level) {
  if (level == trigger_level_) return;
  trigger_level_ = level;
  const Clock::Cycles now = clock_.now();
  const double us_per_cycle = 1e6 / clock_.frequency();
  const char* busy = busyBecause();
  const bool ready = *busy == '\0';
  if (level) {
    if (phase_ == Phase::Echo)
      noteMisuse(Misuse::TriggerDuringEcho, static_cast<double>(now - echo_rise_) * us_per_cycle);
    if (triggered_before_ &&
        now - last_trigger_rise_ < clock_.cyclesForMicroseconds(kMeasurementCycleUs))
      noteMisuse(Misuse::TriggerWithinCycle,
                 static_cast<double>(now - last_trigger_rise_) * us_per_cycle);
    triggered_before_ = true;
    last_trigger_rise_ = now;
    // A rise while busy is ignored, and so is its fall.
    trigger_armed_ = ready;
    busy_at_rise_ = busy;
    trigger_rise_ = now;
    return;
  }
  const bool armed = std::exchange(trigger_armed_, false);
  const bool long_enough = now - trigger_rise_ >= clock_.cyclesForMicroseconds(kMinTriggerUs);
  if (!long_enough)
    noteMisuse(Misuse::ShortTrigger, static_cast<double>(now - trigger_rise_) * us_per_cycle);
  const bool answered = armed && ready && long_enough;
  if (answered) {
    phase_ = Phase::Burst;
    edge_event_.scheduleIn(clock_.cyclesForMicroseconds(kBurstDelayUs), [this] { startEcho(); });
  }
  const char* because = !armed ? busy_at_rise_ : !ready ? busy : long_enough ? "" : kShortPulse;
  const TriggerPulse pulse{clock_.secondsAt(trigger_rise_), clock_.seconds(), answered, because};
  for (const auto& listener : pulse_listeners_) listener(pulse);
}

void UltrasonicSensor::startEcho() {
  const SensorSetting setting = settingAt(clock_.seconds());
  phase_ = Phase::Echo;
  setEcho(true);
  // Even the shortest echo lasts a cycle, so that both edges can be seen. The falling edge
  // is placed at its own cycle, not at the instruction boundary its event runs at.
  edge_due_ = clock_.now() + std::max<Clock::Cycles>(1, clock_.cyclesFor(echoSeconds(setting)));
  edge_event_.schedule(edge_due_, [this] { endEcho(); });
}

void UltrasonicSensor::endEcho() {
  phase_ = Phase::Idle;
  setEcho(false, edge_due_);
}

void UltrasonicSensor::cancelMeasurement() {
  edge_event_.cancel();
  phase_ = Phase::Idle;
  trigger_armed_ = false;
}

void UltrasonicSensor::applyWiring() {
  profile_event_.cancel();
  const double now = clock_.seconds();
  const SensorSetting setting = settingAt(now);
  if (isWiringFault(setting)) {
    cancelMeasurement();
    setEcho(setting.kind == Kind::Stuck);
  } else if (phase_ == Phase::Idle) {
    setEcho(false);  // released from Stuck
  }
  if (!has_wiring_faults_) return;
  const auto next = firstPointAfter(profile_, now);
  if (next == profile_.end()) return;
  // At least one cycle ahead: a point less than half a cycle away must not fire at once.
  const Clock::Cycles delay = std::max<Clock::Cycles>(1, clock_.cyclesFor(next->at_seconds - now));
  profile_event_.scheduleIn(delay, [this] { applyWiring(); });
}

void UltrasonicSensor::reset() {
  cancelMeasurement();
  trigger_level_ = false;
  applyWiring();
}

void UltrasonicSensor::setEcho(bool level) {
  setEcho(level, clock_.now());
}

void UltrasonicSensor::setEcho(bool level, Clock::Cycles at) {
  if (level == echo_.level()) return;
  if (level) echo_rise_ = at;
  echo_.set(level, at);
}

namespace {

void saveSetting(StateWriter& w, const SensorSetting& s) {
  w.u32(static_cast<std::uint32_t>(s.kind));
  w.f64(s.value);
  w.boolean(s.air_celsius.has_value());
  w.f64(s.air_celsius.value_or(0.0));
}

SensorSetting loadSetting(StateReader& r) {
  SensorSetting s;
  s.kind = static_cast<SensorSetting::Kind>(
      r.below(static_cast<std::uint32_t>(SensorSetting::Kind::Stuck) + 1, "a setting kind"));
  s.value = r.f64();
  const bool air = r.boolean();
  const double celsius = r.f64();
  if (air) s.air_celsius = celsius;
  return s;
}

}  // namespace

const char* UltrasonicSensor::unansweredBecause(std::string_view text) {
  const auto found = std::find_if(std::begin(kBusyTexts), std::end(kBusyTexts),
                                  [text](const char* t) { return text == t; });
  if (found == std::end(kBusyTexts))
    throw StateError("corrupt snapshot: a trigger unanswered because \"" + std::string(text) +
                     "\"");
  return *found;
}

void UltrasonicSensor::save(StateWriter& w) const {
  w.part("sensor " + name_);
  w.u32(static_cast<std::uint32_t>(profile_.size()));
  for (const SensorProfilePoint& p : profile_) {
    w.f64(p.at_seconds);
    saveSetting(w, p.setting);
    w.boolean(p.ramp);
  }
  w.u32(static_cast<std::uint32_t>(phase_));
  w.boolean(trigger_level_);
  w.boolean(trigger_armed_);
  w.str(busy_at_rise_);
  w.u64(trigger_rise_);
  edge_event_.save(w);
  w.u64(edge_due_);
  profile_event_.save(w);
  w.boolean(echo_.level());
  w.boolean(trigger_in_.level());
  w.u64(echo_rise_);
  w.boolean(triggered_before_);
  w.u64(last_trigger_rise_);
  for (const MisuseRecord& m : misuses_) {
    w.u64(m.count);
    w.f64(m.first_seconds);
    w.f64(m.first_us);
  }
}

void UltrasonicSensor::load(StateReader& r) {
  r.part("sensor " + name_);
  SensorProfile profile(r.count(26));
  for (SensorProfilePoint& p : profile) {
    p.at_seconds = r.f64();
    p.setting = loadSetting(r);
    p.ramp = r.boolean();
  }
  try {
    checkProfile(profile);
  } catch (const std::invalid_argument& e) {
    throw StateError(std::string("corrupt snapshot: ") + e.what());
  }
  profile_ = std::move(profile);
  has_wiring_faults_ = std::any_of(profile_.begin(), profile_.end(),
                                   [](const auto& p) { return isWiringFault(p.setting); });
  phase_ = static_cast<Phase>(r.below(3, "a sensor phase"));
  trigger_level_ = r.boolean();
  trigger_armed_ = r.boolean();
  busy_at_rise_ = unansweredBecause(r.str());
  trigger_rise_ = r.u64();
  edge_event_.load(r, [this, burst = phase_ == Phase::Burst] {
    if (burst)
      startEcho();
    else
      endEcho();
  });
  edge_due_ = r.u64();
  profile_event_.load(r, [this] { applyWiring(); });
  echo_.restore(r.boolean());
  trigger_in_.restore(r.boolean());
  echo_rise_ = r.u64();
  triggered_before_ = r.boolean();
  last_trigger_rise_ = r.u64();
  for (MisuseRecord& m : misuses_) {
    m.count = r.u64();
    m.first_seconds = r.f64();
    m.first_us = r.f64();
  }
}

}  // namespace quenza::sim
