#pragma once

// The small value languages of the quenza-sim command, shared by its flags and its scenario
// files: fault injections, times and escaped texts, and the parts' sensor settings.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/board/faults.h"
#include "sim/parts/sensor_setting.h"

namespace quenza::sim {

// A value the user wrote that cannot be used; the message says why, without a location.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the board can be given. Beyond this a time is a typo rather than a bench, and the
// clock's cycle count would no longer hold it.
inline constexpr double kMaxSeconds = 1e6;  // about 11.6 days of simulated time

// parseSensorValue (the parts' grammar) with its refusal as a UsageError.
SensorSetting sensorValue(std::string_view text);

// Simulated seconds, 0 to kMaxSeconds: "2", "2.5s", "250ms".
double parseSeconds(std::string_view text);

// A tolerance of the reading check in cm, >= 0: "0.05", "0.1cm".
double parseToleranceCm(std::string_view text);

struct FaultSpec {
  using Kind = Fault;
  Kind kind = Kind::ClockSwitchStuck;
  unsigned irq = 0;  // Kind::Irq only
  double at_seconds = 0.0;

  bool operator==(const FaultSpec&) const = default;
};

// A fault's name (kFaults) or "irq:N", optionally followed by "@S" (simulated seconds; 0, the
// default, is before the first instruction).
FaultSpec parseFault(std::string_view text);
std::string describe(const FaultSpec& fault);

// C escapes for texts that end in line breaks: \r \n \t \\ \" \0 and \xHH.
std::string unescape(std::string_view text);
// The other way, for messages: control bytes, quotes and backslashes written as escapes.
std::string escape(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0
// where none does (a stray or overlong byte, a surrogate, past U+10FFFF, cut short).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace quenza::sim
