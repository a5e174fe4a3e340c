// libFuzzer harness: sensor values as the flags and scenario files write them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/parts/sensor_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  using Kind = SensorSetting::Kind;
  try {
    const SensorSetting s =
        parseSensorValue(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool numeric = s.kind == Kind::Distance || s.kind == Kind::EchoWidth;
    if (numeric && !(std::isfinite(s.value) && s.value > 0.0)) std::abort();
    if (s.kind == Kind::Distance && s.value > kMaxDistanceCm) std::abort();
    if (s.kind == Kind::EchoWidth && s.value > kMaxEchoUs) std::abort();
    if (s.air_celsius && (s.kind != Kind::Distance || *s.air_celsius < kMinAirCelsius ||
                          *s.air_celsius > kMaxAirCelsius))
      std::abort();
  } catch (const SensorValueError&) {
  }
  return 0;
}
