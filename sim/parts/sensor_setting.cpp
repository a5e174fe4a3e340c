#include "sim/parts/sensor_setting.h"

#include <cstdio>

#include "sim/core/value_text.h"

namespace quenza::sim {
namespace {

using value_text::consumeSuffix;
using value_text::formatted;
using value_text::number;
using value_text::quoted;

// At most two decimals, without trailing zeros: "25", "37.5", "0".
std::string twoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out == "-0" ? "0" : out;
}

double positive(std::string_view digits, std::string_view whole, double max, const char* unit) {
  auto value = number(digits);
  if (!value) throw SensorValueError("unknown sensor value " + quoted(whole));
  if (*value <= 0.0)
    throw SensorValueError("sensor value " + quoted(whole) + " must be above zero");
  if (*value > max)
    throw SensorValueError("sensor value " + quoted(whole) + " is out of range (at most " +
                           formatted(max) + " " + unit + ")");
  return *value;
}

}  // namespace

SensorSetting parseSensorValue(std::string_view text) {
  if (text == "open") return SensorSetting::open();
  if (text == "absent") return SensorSetting::absent();
  if (text == "stuck") return SensorSetting::stuck();

  std::string_view value = text;
  std::optional<double> celsius;
  if (auto at = value.find('@'); at != std::string_view::npos) {
    std::string_view temperature = value.substr(at + 1);
    value = value.substr(0, at);
    auto t = consumeSuffix(temperature, "C") ? number(temperature) : std::nullopt;
    if (!t)
      throw SensorValueError("unknown air temperature in " + quoted(text) + " (say e.g. 20C)");
    if (*t < kMinAirCelsius || *t > kMaxAirCelsius)
      throw SensorValueError("air temperature in " + quoted(text) + " is out of range (" +
                             formatted(kMinAirCelsius) + "C to " + formatted(kMaxAirCelsius) +
                             "C)");
    celsius = *t;
  }

  SensorSetting setting;
  if (consumeSuffix(value, "us")) {
    setting = SensorSetting::echo(positive(value, text, kMaxEchoUs, "us"));
  } else if (consumeSuffix(value, "ms")) {
    setting = SensorSetting::echo(positive(value, text, kMaxEchoUs / 1000.0, "ms") * 1000.0);
  } else {
    consumeSuffix(value, "cm");
    setting = SensorSetting::distance(positive(value, text, kMaxDistanceCm, "cm"));
  }
  if (celsius) {
    if (setting.kind != SensorSetting::Kind::Distance)
      throw SensorValueError("an air temperature applies to distances only: " + quoted(text));
    setting.air_celsius = celsius;
  }
  return setting;
}

RampFault rampFault(const SensorSetting& from, const SensorSetting& to) {
  const bool numeric =
      to.kind == SensorSetting::Kind::Distance || to.kind == SensorSetting::Kind::EchoWidth;
  if (!numeric || from.kind != to.kind) return RampFault::NotTheSameNumericKind;
  if (from.air_celsius.has_value() != to.air_celsius.has_value())
    return RampFault::AirTemperatureOnOneEnd;
  return RampFault::Fine;
}

std::string toText(const SensorSetting& setting) {
  switch (setting.kind) {
    case SensorSetting::Kind::Distance:
      return twoDecimals(setting.value) + "cm" +
             (setting.air_celsius ? "@" + twoDecimals(*setting.air_celsius) + "C" : "");
    case SensorSetting::Kind::EchoWidth:
      return twoDecimals(setting.value) + "us";
    case SensorSetting::Kind::Open:
      return "open";
    case SensorSetting::Kind::Absent:
      return "absent";
    case SensorSetting::Kind::Stuck:
      return "stuck";
  }
  return "?";
}

}  // namespace quenza::sim
