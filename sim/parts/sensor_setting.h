#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenza::sim {

// What one trigger/echo ranging module on the bench sees or does.
struct SensorSetting {
  enum class Kind {
    Distance,   // an object at `value` cm
    EchoWidth,  // the echo pulse given directly, `value` µs
    Open,       // nothing in range: the module's long no-echo pulse
    Absent,     // not wired: the echo line stays low
    Stuck,      // the echo line held high
  };
  Kind kind = Kind::Distance;
  double value = 0.0;
  // Distance only: with an air temperature the round trip uses the physical speed of
  // sound (331.3 + 0.606 T m/s); without one, exactly 58 µs per cm.
  std::optional<double> air_celsius;

  static SensorSetting distance(double cm) { return {Kind::Distance, cm, std::nullopt}; }
  static SensorSetting echo(double us) { return {Kind::EchoWidth, us, std::nullopt}; }
  static SensorSetting open() { return {Kind::Open, 0.0, std::nullopt}; }
  static SensorSetting absent() { return {Kind::Absent, 0.0, std::nullopt}; }
  static SensorSetting stuck() { return {Kind::Stuck, 0.0, std::nullopt}; }
};

// A setting that changes over simulated time. Each point takes effect at `at_seconds`;
// with `ramp` set, the value moves linearly from the previous point's value to this one's
// between the two instants (both points must then be of the same numeric kind).
struct SensorProfilePoint {
  double at_seconds = 0.0;
  SensorSetting setting;
  bool ramp = false;
};

using SensorProfile = std::vector<SensorProfilePoint>;

// The rules of a ramp from `from` to `to`: both distances or both echo widths, and two
// distances both with an air temperature or both without. The first rule broken, or Fine.
enum class RampFault { Fine, NotTheSameNumericKind, AirTemperatureOnOneEnd };
RampFault rampFault(const SensorSetting& from, const SensorSetting& to);

// The setting as the command line writes it: "25cm", "100cm@30C", "580us", "open", ...
// (at most two decimals).
std::string toText(const SensorSetting& setting);

}  // namespace quenza::sim
