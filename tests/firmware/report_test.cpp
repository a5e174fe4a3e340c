// The firmware's only output, from reset: the banner, then a pair of report lines per
// cycle in the order sensor 1, sensor 2, with the cycle's period.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/periph/sensor_setting.h"
#include "sim/periph/ultrasonic_sensor.h"
#include "tests/firmware/app_support.h"
#include "tests/firmware/firmware_fixture.h"

namespace quenza::test {
namespace {

using namespace app;
using sim::SensorSetting;

const std::string kBanner = "INICIANDO\r\n";

class ReportTest : public FirmwareTest {
 protected:
  void setSensors(const SensorSetting& first, const SensorSetting& second) {
    board_.sensor(0).setSetting(first);
    board_.sensor(1).setSetting(second);
  }

  // Runs until `lines` lines (the banner counts) have been sent.
  void runUntilLines(std::size_t lines, double max_seconds) {
    board_.runUntil(
        [&] {
          return static_cast<std::size_t>(
                     std::count_if(sent_.begin(), sent_.end(),
                                   [](const SentByte& b) { return b.byte == '\n'; })) >= lines;
        },
        static_cast<std::uint64_t>(max_seconds * kHz));
  }

  // Every cycle lasts from `min_ms` to a few ms more (formatting, trigger pulses, the gaps
  // between frames), measured between the ends of successive lines of each sensor.
  void expectCyclePeriod(double min_ms, std::size_t cycles) const {
    for (const char* prefix : {"Distancia1=", "Distancia2="}) {
      const auto ends = lineEnds(prefix);
      ASSERT_EQ(ends.size(), cycles) << prefix;
      for (std::size_t i = 1; i < ends.size(); ++i) {
        const double period_ms = static_cast<double>(ends[i] - ends[i - 1]) / kCyclesPerMs;
        EXPECT_GE(period_ms, min_ms) << prefix << " cycle " << i;
        EXPECT_LE(period_ms, min_ms + 6.0) << prefix << " cycle " << i;
      }
    }
  }

  // Cycle of the last byte of every line that starts with `prefix`.
  std::vector<std::uint64_t> lineEnds(const std::string& prefix) const {
    std::vector<std::uint64_t> ends;
    const std::string text = output();
    for (std::size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
      const std::size_t end = text.find('\n', at);
      if (end != std::string::npos) ends.push_back(sent_[end].cycle);
    }
    return ends;
  }
};

TEST_F(ReportTest, WithNoSensorTheBannerIsFollowedByZeroPairsAbout656MsApart) {
  setSensors(SensorSetting::absent(), SensorSetting::absent());
  runUntilLines(1 + 2 * 4, 3.0);
  std::string expected = kBanner;
  for (int i = 0; i < 4; ++i) expected += reportLine(1, "0.00") + reportLine(2, "0.00");
  ASSERT_EQ(output(), expected);

  // Two 60 ms time-outs, two 17-byte lines and a pause of more than 500 ms.
  expectCyclePeriod(120.0 + 34.0 * kFrameCycles / kCyclesPerMs + 500.0, 4);

  // The shared trigger fires for sensor 2 only once sensor 1's line has left.
  std::vector<std::uint64_t> triggers;
  for (const auto& e : edges_)
    if (e.pin == 0 && e.level) triggers.push_back(e.cycle);
  const auto line1 = lineEnds("Distancia1=");
  const auto line2 = lineEnds("Distancia2=");
  ASSERT_EQ(triggers.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LT(triggers[2 * i], line1[i]) << "cycle " << i;
    EXPECT_GT(triggers[2 * i + 1], line1[i]) << "cycle " << i;
    EXPECT_LT(triggers[2 * i + 1], line2[i]) << "cycle " << i;
  }
}

struct Timing {
  const char* name;
  SensorSetting echo;  // on both sensors
  double echo_us;
  std::size_t line_bytes;
};

class ReportTimingTest : public ReportTest, public ::testing::WithParamInterface<Timing> {};

// A cycle lasts as long as its two measurements, its two lines and the pause.
TEST_P(ReportTimingTest, CyclePeriodIsTheSumOfItsParts) {
  const auto& p = GetParam();
  setSensors(p.echo, p.echo);
  runUntilLines(1 + 2 * 3, 2.5);
  const std::string text = output();
  ASSERT_EQ(text.rfind(kBanner, 0), 0u);
  for (std::size_t at = kBanner.size(), end; (end = text.find('\n', at)) != std::string::npos;
       at = end + 1)
    EXPECT_EQ(end + 1 - at, p.line_bytes) << text.substr(at, end + 1 - at);

  const double measure_ms = (sim::UltrasonicSensor::kBurstDelayUs + p.echo_us) / 1000.0;
  expectCyclePeriod(2 * measure_ms +
                        2.0 * static_cast<double>(p.line_bytes * kFrameCycles) / kCyclesPerMs +
                        500.0,
                    3);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, ReportTimingTest,
    ::testing::Values(Timing{"ShortestEchoes", SensorSetting::echo(116), 116, 17},  // 2 cm
                      Timing{"LongestEchoes", SensorSetting::echo(59000), 59000, 20}),
    [](const auto& info) { return info.param.name; });

struct Pair {
  const char* name;
  unsigned sensor;         // the one with an echo; the other is not wired
  std::uint32_t measured;  // counter value when its echo ends
  std::string line1;
  std::string line2;
};

class ReportPairTest : public ReportTest, public ::testing::WithParamInterface<Pair> {};

// Echo counts fixed to the cycle, so the lines show the formatting to the last digit.
TEST_P(ReportPairTest, FirstPairCarriesBothDistancesSensorOneFirst) {
  const auto& p = GetParam();
  const SensorSetting echo = SensorSetting::echo(5000);
  setSensors(p.sensor == 0 ? echo : SensorSetting::absent(),
             p.sensor == 1 ? echo : SensorSetting::absent());
  runToSymbol("ECOPING_READ", 100 * kCyclesPerMs);
  if (p.sensor == 1) {
    // On to the second measurement of the cycle.
    ASSERT_EQ(board_.runUntilSymbol("uartx_write_text", 100 * kCyclesPerMs),
              sim::StopReason::SymbolReached);
    ASSERT_EQ(board_.runUntilSymbol("ECOPING_READ", 100 * kCyclesPerMs),
              sim::StopReason::SymbolReached);
  }
  freezeCycleCounterIn(board_, 2 * kCyclesPerMs, p.measured);
  runUntilLines(3, 0.5);
  ASSERT_EQ(output(), kBanner + p.line1 + p.line2);
  // The globals keep the cycle's values until the next measurement.
  EXPECT_EQ(reportLine(1, formatCentimetres(board_.readFloat(sym("distancia1")))), p.line1);
  EXPECT_EQ(reportLine(2, formatCentimetres(board_.readFloat(sym("distancia2")))), p.line2);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, ReportPairTest,
    ::testing::Values(
        // 580 us, 59000 us and 62.5 us at 16 cycles per microsecond.
        Pair{"TenCentimetresIn18Bytes", 0, 9280, "Distancia1=10.00\r\n", "Distancia2=0.00\r\n"},
        Pair{"LongestLineIs20Bytes", 0, 944000, "Distancia1=1017.24\r\n", "Distancia2=0.00\r\n"},
        Pair{"RoundedToTheHundredth", 0, 1000, "Distancia1=1.08\r\n", "Distancia2=0.00\r\n"},
        Pair{"SensorOneFirstEvenWhenItTimesOut", 1, 9280, "Distancia1=0.00\r\n",
             "Distancia2=10.00\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quenza::test
