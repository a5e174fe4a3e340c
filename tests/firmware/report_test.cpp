// The firmware's only output, from reset: the banner, then a pair of report lines per
// cycle in the order sensor 1, sensor 2, with the cycle's period, what sensor 2 reports on
// the shared trigger, and the number format.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "tests/firmware/app_support.h"
#include "tests/firmware/firmware_fixture.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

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
        EXPECT_LE(period_ms, 780.0) << prefix << " cycle " << i << ": a pair every 0.78 s at most";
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
  double echo1_us;
  double echo2_us;
  std::size_t line1_bytes;
  std::size_t line2_bytes;
};

class ReportTimingTest : public ReportTest, public ::testing::WithParamInterface<Timing> {};

// A cycle lasts as long as its two measurements, its two lines and the pause; sensor 2's
// trigger waits for line 1 and for the echo that sensor 1's trigger started on sensor 2.
TEST_P(ReportTimingTest, CyclePeriodIsTheSumOfItsParts) {
  const auto& p = GetParam();
  setSensors(SensorSetting::echo(p.echo1_us), SensorSetting::echo(p.echo2_us));
  runUntilLines(1 + 2 * 3, 2.5);
  const std::string text = output();
  ASSERT_EQ(text.rfind(kBanner, 0), 0u);
  std::size_t line = 0;
  for (std::size_t at = kBanner.size(), end; (end = text.find('\n', at)) != std::string::npos;
       at = end + 1, ++line)
    EXPECT_EQ(end + 1 - at, line % 2 == 0 ? p.line1_bytes : p.line2_bytes)
        << text.substr(at, end + 1 - at);

  auto lineMs = [](std::size_t bytes) {
    return static_cast<double>(bytes * kFrameCycles) / kCyclesPerMs;
  };
  constexpr double kBurstMs = sim::UltrasonicSensor::kBurstDelayUs / 1000.0;
  const double measure1_ms = kBurstMs + p.echo1_us / 1000.0;
  const double trigger2_ms =
      std::max(measure1_ms + lineMs(p.line1_bytes), kBurstMs + p.echo2_us / 1000.0);
  expectCyclePeriod(trigger2_ms + kBurstMs + p.echo2_us / 1000.0 + lineMs(p.line2_bytes) + 500.0,
                    3);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, ReportTimingTest,
    ::testing::Values(Timing{"ShortestEchoes", 116, 116, 17, 17},  // 2 cm
                      Timing{"LongestEchoes", 59000, 59000, 20, 20},
                      // The slowest pair within the 60 ms limit.
                      Timing{"BothJustUnderTheTimeOut", 59990, 59990, 20, 20},
                      // Sensor 2's first echo outlasts line 1 and is waited out.
                      Timing{"ShortThenLongest", 116, 59990, 17, 20}),
    [](const auto& info) { return info.param.name; });

struct SharedTrigger {
  const char* name;
  SensorSetting first;
  SensorSetting second;
  std::string line2;
};

class ReportSharedTriggerTest : public ReportTest,
                                public ::testing::WithParamInterface<SharedTrigger> {};

// Sensor 2's echo from sensor 1's trigger is still high when sensor 2 is read: the line
// shows a fresh measurement, or 0.00 when the line never falls within the time-out.
TEST_P(ReportSharedTriggerTest, SensorTwoReportsItsOwnEchoNotTheRestOfTheOldOne) {
  const auto& p = GetParam();
  setSensors(p.first, p.second);
  runUntilLines(3, 0.5);
  const std::string text = output();
  const std::size_t line2_at = text.find("Distancia2=");
  ASSERT_NE(line2_at, std::string::npos) << text;
  EXPECT_EQ(text.substr(line2_at), p.line2);
  // Sensor 2's reading never triggers while its echo is high: the module would ignore it.
  const std::uint64_t line1_end = lineEnds("Distancia1=").at(0);
  bool echo2_high = false;
  for (const auto& e : edges_) {
    if (e.pin == 2) echo2_high = e.level;
    if (e.pin == 0 && e.level && e.cycle > line1_end) {
      EXPECT_FALSE(echo2_high) << "trigger at cycle " << e.cycle;
    }
  }
}

// The echo is sampled once per pass of the wait loop, so a line may show a hundredth or two
// either side of the echo width over 58 us.
INSTANTIATE_TEST_SUITE_P(Pairs, ReportSharedTriggerTest,
                         ::testing::Values(
                             // The module's 38 ms no-echo pulse: 655.17 cm.
                             SharedTrigger{"NothingInRange", SensorSetting::distance(25),
                                           SensorSetting::open(), "Distancia2=655.16\r\n"},
                             SharedTrigger{"BeyondTheRange", SensorSetting::distance(25),
                                           SensorSetting::distance(500), "Distancia2=655.16\r\n"},
                             SharedTrigger{"StuckHigh", SensorSetting::distance(25),
                                           SensorSetting::stuck(), "Distancia2=0.00\r\n"},
                             // Still high when the 60 ms wait ends.
                             SharedTrigger{"EchoOutlastsTheWait", SensorSetting::distance(25),
                                           SensorSetting::echo(100000), "Distancia2=0.00\r\n"},
                             SharedTrigger{"FarObject380", SensorSetting::distance(25),
                                           SensorSetting::distance(380), "Distancia2=379.99\r\n"},
                             SharedTrigger{"FarObject400", SensorSetting::distance(25),
                                           SensorSetting::distance(400), "Distancia2=399.99\r\n"},
                             SharedTrigger{"NearestThenFar", SensorSetting::distance(2),
                                           SensorSetting::distance(320), "Distancia2=320.00\r\n"}),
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

struct Number {
  const char* name;
  double value;  // as main passes it: the float widened
  std::string text;
};

class ReportNumberTest : public ReportTest, public ::testing::WithParamInterface<Number> {};

// The image's own sprintf with the report's conversion: newlib-nano formats nothing for %f
// unless its float support is linked in.
TEST_P(ReportNumberTest, ImageFormatsTheDistanceWithTwoDecimals) {
  const auto& p = GetParam();
  runToSymbol("uartx_write_text");
  const std::uint32_t texto = sym("texto");
  const std::uint32_t format = texto + 32;  // clear of the longest result
  board_.writeBytes(format, {'%', '.', '2', 'f', 0});
  // A variadic double travels in r2 and r3, low word first.
  const auto bits = std::bit_cast<std::uint64_t>(p.value);
  const auto r = board_.call(
      "sprintf",
      {texto, format, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)},
      10 * kCyclesPerMs);
  ASSERT_EQ(r.reason, sim::StopReason::CallReturned);
  EXPECT_EQ(r.r0, p.text.size());
  const auto bytes = board_.readBytes(texto, p.text.size() + 1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), p.text + '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ReportNumberTest,
    ::testing::Values(Number{"TimeOut", 0.0, "0.00"}, Number{"TenCentimetres", 10.0, "10.00"},
                      Number{"RoundedUp", static_cast<double>(1.07758617f), "1.08"},
                      Number{"LongestReading", static_cast<double>(1017.24139f), "1017.24"}),
    [](const auto& info) { return info.param.name; });

class TickWrapTest : public ReportTest, public ::testing::WithParamInterface<std::uint32_t> {};

// With the millisecond tick about to wrap, the pause is still 500 to 501 ms (measured from
// the end of line 2 to the next trigger) and every cycle as long as the others.
TEST_P(TickWrapTest, PauseAndCycleKeepTheirLengthAcrossTheWrap) {
  runToSymbol("ECOPING_READ", kHz);
  board_.write32(sym("uwTick"), GetParam());
  runUntilLines(1 + 2 * 4, 4.0);
  ASSERT_LT(readU32("uwTick"), 3000u) << "the tick did not wrap";

  std::vector<std::uint64_t> triggers;
  for (const auto& e : edges_)
    if (e.pin == 0 && e.level) triggers.push_back(e.cycle);
  const auto line2 = lineEnds("Distancia2=");
  ASSERT_EQ(line2.size(), 4u);
  ASSERT_GE(triggers.size(), 7u);
  for (std::size_t i = 0; i + 1 < line2.size(); ++i) {
    const double pause_ms = static_cast<double>(triggers[2 * (i + 1)] - line2[i]) / kCyclesPerMs;
    EXPECT_GE(pause_ms, 500.0) << "pause " << i;
    EXPECT_LE(pause_ms, 501.1) << "pause " << i;  // and the call into the next reading
  }
  std::vector<double> periods;
  for (std::size_t i = 1; i < line2.size(); ++i)
    periods.push_back(static_cast<double>(line2[i] - line2[i - 1]) / kCyclesPerMs);
  const auto [shortest, longest] = std::minmax_element(periods.begin(), periods.end());
  EXPECT_LE(*longest - *shortest, 1.0) << "a cycle changed its length at the wrap";
}

// Wraps at the next tick, in the first pause, and in the second cycle.
INSTANTIATE_TEST_SUITE_P(TickStarts, TickWrapTest,
                         ::testing::Values(0xFFFFFFFFU, 0xFFFFFF00U, 0xFFFFFD00U));

}  // namespace
}  // namespace quenza::test
