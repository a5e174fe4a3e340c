#include "sim/parts/sensor_setting.h"

#include <cstdio>

namespace quenza::sim {
namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out == "-0" ? "0" : out;
}

}  // namespace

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
      return number(setting.value) + "cm" +
             (setting.air_celsius ? "@" + number(*setting.air_celsius) + "C" : "");
    case SensorSetting::Kind::EchoWidth:
      return number(setting.value) + "us";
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
