#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// What a setting can be. Beyond these a value is a typo rather than a bench.
inline constexpr double kMaxDistanceCm = 10'000.0;  // 100 m: far past any module's range
inline constexpr double kMaxEchoUs = 1e6;           // 1 s, far past the firmware's 60 ms limit
inline constexpr double kMinAirCelsius = -50.0;
inline constexpr double kMaxAirCelsius = 100.0;

// A sensor value that cannot be used; the message says why, without a location.
class SensorValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The setting as the command line, scenario files and the debugger's monitor write it:
// "25" or "37.5cm" (distance), "580us" or "1.2ms" (echo width), "open", "absent", "stuck";
// a distance may carry an air temperature: "100cm@30C". Throws SensorValueError.
SensorSetting parseSensorValue(std::string_view text);

// The other way, as parseSensorValue reads it back: "25cm", "100cm@30C", "580us", "open", ...
// (at most two decimals).
std::string toText(const SensorSetting& setting);

}  // namespace quenza::sim
