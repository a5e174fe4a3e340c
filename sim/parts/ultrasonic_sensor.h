#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/signal.h"
#include "sim/parts/sensor_setting.h"

namespace quenza::sim {

// A trigger/echo ultrasonic ranging module of the HC-SR04 kind on the bench.
//
// A high pulse of at least 10 µs on the trigger starts a measurement at its falling edge;
// the module sends its burst and raises the echo kBurstDelayUs later, for the round trip.
// The object seen is the setting in effect when the echo rises (the burst has just left).
// Triggers are ignored while a measurement is under way (burst in flight or echo high).
// A distance outside kMinRangeCm..kMaxRangeCm returns no usable echo: below the minimum
// the receiver is still ringing from the burst and above the maximum the echo is too
// weak, so the module gives its no-echo pulse as when nothing is in range.
//
// Absent and Stuck are wiring faults, not objects: they act at once (also when a profile
// reaches them), end any measurement under way, and hold the line low or high.
//
// The module also keeps the record of how it was driven against its datasheet's rules
// (Misuse), for the whole time on the bench: reset() leaves it.
class UltrasonicSensor {
 public:
  static constexpr double kMinTriggerUs = 10.0;
  // Trigger falling edge to echo rising edge, as measured on a module (clone-dependent).
  static constexpr double kBurstDelayUs = 470.0;
  // The echo width a module gives when no echo comes back.
  static constexpr double kNoEchoUs = 38'000.0;
  static constexpr double kUsPerCm = 58.0;
  static constexpr double kMinRangeCm = 2.0;
  static constexpr double kMaxRangeCm = 400.0;
  // The datasheet's measurement cycle: a trigger sooner than this after the previous one
  // can meet echoes of the earlier burst.
  static constexpr double kMeasurementCycleUs = 60'000.0;

  // A trigger the datasheet rules out.
  enum class Misuse {
    ShortTrigger,        // high for less than kMinTriggerUs: no measurement
    TriggerDuringEcho,   // rises while a measurement's echo is high: ignored
    TriggerWithinCycle,  // rises less than kMeasurementCycleUs after the previous rise
  };
  static constexpr std::size_t kMisuses = 3;
  static constexpr std::array<Misuse, kMisuses> kAllMisuses = {
      Misuse::ShortTrigger, Misuse::TriggerDuringEcho, Misuse::TriggerWithinCycle};
  // The command line's words for them.
  static constexpr const char* name(Misuse misuse) {
    switch (misuse) {
      case Misuse::ShortTrigger:
        return "short-trigger";
      case Misuse::TriggerDuringEcho:
        return "trigger-during-echo";
      case Misuse::TriggerWithinCycle:
        return "trigger-within-cycle";
    }
    return "?";
  }

  struct MisuseRecord {
    std::uint64_t count = 0;
    double first_seconds = 0.0;
    // Of the first: the pulse width, the echo's time high so far, or the time since the
    // previous rise.
    double first_us = 0.0;
  };

  // What the module made of one trigger pulse, told at its falling edge.
  struct TriggerPulse {
    double rise_seconds;
    double fall_seconds;
    bool answered;  // a measurement started: its echo rises kBurstDelayUs later
    const char* unanswered_because = "";  // "its echo was still high", ...
  };

  // The reason among those a TriggerPulse gives whose text is `text` (a snapshot holds the
  // text); throws StateError for another.
  static const char* unansweredBecause(std::string_view text);

  UltrasonicSensor(std::string name, Clock& clock);
  ~UltrasonicSensor();
  UltrasonicSensor(const UltrasonicSensor&) = delete;
  UltrasonicSensor& operator=(const UltrasonicSensor&) = delete;

  const std::string& name() const { return name_; }

  // A constant setting from now on. Throws std::invalid_argument for a negative or
  // non-finite distance or a non-positive echo width.
  void setSetting(const SensorSetting& setting);
  // Settings over simulated time (seconds since reset). Points must be in time order;
  // a ramp point needs a previous point of the same kind (Distance or EchoWidth) and, for
  // distances, both or neither with an air temperature. Before the first point the first
  // point holds. Throws std::invalid_argument otherwise.
  void setProfile(SensorProfile profile);
  SensorSetting settingAt(double seconds) const;

  // Every change of the trigger line.
  void trigger(bool level);
  // The same as the module's input pin: a wire the chip's trigger pin drives.
  Signal& triggerInput() { return trigger_in_; }
  // The echo line, wiring faults included; each edge comes with the cycle it was due at.
  Signal& echo() { return echo_; }
  const Signal& echo() const { return echo_; }

  const MisuseRecord& misuses(Misuse misuse) const {
    return misuses_[static_cast<std::size_t>(misuse)];
  }
  // Called at each misuse as it happens, with its record updated.
  void onMisuse(std::function<void(Misuse, const MisuseRecord&)> listener) {
    misuse_listeners_.push_back(std::move(listener));
  }
  void onTriggerPulse(std::function<void(const TriggerPulse&)> listener) {
    pulse_listeners_.push_back(std::move(listener));
  }

  // Power-on state: idle, nothing scheduled, the echo at its wiring's level. The profile
  // stays.
  void reset();
  // Everything that makes its future, settings over time and misuse counts included.
  void save(StateWriter& w) const;
  void load(StateReader& r);

  // Echo width for a setting, in seconds (no-echo pulse for Open and out-of-range
  // distances; 0 for Absent and Stuck, which give no pulse).
  static double echoSeconds(const SensorSetting& setting);

 private:
  enum class Phase { Idle, Burst, Echo };

  static bool isWiringFault(const SensorSetting& setting);
  void startEcho();
  void endEcho();
  // Applies Absent/Stuck in effect now and schedules the next profile point.
  void applyWiring();
  void cancelMeasurement();
  void setEcho(bool level);
  void noteMisuse(Misuse misuse, double us);
  // Why a trigger now would not start a measurement; "" when it would.
  const char* busyBecause() const;
  void setEcho(bool level, Clock::Cycles at);

  std::string name_;
  Clock& clock_;
  SensorProfile profile_;
  bool has_wiring_faults_ = false;
  Phase phase_ = Phase::Idle;
  bool trigger_level_ = false;
  bool trigger_armed_ = false;  // a rising edge seen while idle
  const char* busy_at_rise_ = "";
  Clock::Cycles trigger_rise_ = 0;
  Timer edge_event_{clock_, "sensor echo edge"};
  Clock::Cycles edge_due_ = 0;
  Timer profile_event_{clock_, "sensor wiring change"};
  Signal echo_{"echo"};
  Signal trigger_in_{"trigger"};
  Clock::Cycles echo_rise_ = 0;
  bool triggered_before_ = false;
  Clock::Cycles last_trigger_rise_ = 0;
  std::array<MisuseRecord, kMisuses> misuses_{};
  std::vector<std::function<void(Misuse, const MisuseRecord&)>> misuse_listeners_;
  std::vector<std::function<void(const TriggerPulse&)>> pulse_listeners_;
};

}  // namespace quenza::sim
