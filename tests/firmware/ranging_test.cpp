// One ranging measurement, called directly on the set-up board: the trigger pulse, the echo
// timing with its two time-outs, and the conversion of counter ticks to centimetres.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/periph/gpio.h"
#include "sim/periph/sensor_setting.h"
#include "sim/periph/ultrasonic_sensor.h"
#include "tests/firmware/app_support.h"
#include "tests/firmware/firmware_fixture.h"

namespace quenza::test {
namespace {

using namespace app;
using sim::SensorSetting;

constexpr std::uint32_t kEcho1 = 0x0002;  // PB1
constexpr std::uint32_t kEcho2 = 0x0004;  // PB2

struct Measurement {
  float value = 0;
  std::uint64_t trigger_fall = 0;
  std::uint64_t returned = 0;
  std::optional<std::uint64_t> echo_rise;  // on the measured pin, during the call
  std::optional<std::uint64_t> echo_fall;
};

class RangingFixture : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    // The port and pins are set up and nothing has triggered the sensors yet.
    runToSymbol("uartx_write_text");
  }

  void setSensors(const SensorSetting& first, const SensorSetting& second) {
    board_.sensor(0).setSetting(first);
    board_.sensor(1).setSetting(second);
  }

  Measurement measure(std::uint32_t pin_mask, std::uint32_t tiempo, std::uint32_t pasos = 16) {
    edges_.clear();
    const auto result = board_.call("ECOPING_READ", {kGpioB, pin_mask, tiempo}, 200 * kCyclesPerMs);
    EXPECT_EQ(result.reason, sim::StopReason::CallReturned);
    Measurement m;
    m.value = result.s0;
    m.returned = board_.cycles();
    const unsigned pin = pin_mask == kEcho1 ? 1 : 2;
    for (const auto& e : edges_) {
      if (e.pin == 0 && !e.level) m.trigger_fall = e.cycle;
      if (e.pin == pin && e.level && !m.echo_rise) m.echo_rise = e.cycle;
      if (e.pin == pin && !e.level && m.echo_rise && !m.echo_fall) m.echo_fall = e.cycle;
    }
    expectOneTriggerPulseAndTriggerLow(pasos);
    return m;
  }

  // Every call gives one pulse of at least 10 us on PB0 and leaves it low.
  void expectOneTriggerPulseAndTriggerLow(std::uint32_t pasos) {
    std::vector<PinEdge> trigger;
    std::copy_if(edges_.begin(), edges_.end(), std::back_inserter(trigger),
                 [](const PinEdge& e) { return e.pin == 0; });
    ASSERT_EQ(trigger.size(), 2u) << "trigger edges in one call";
    EXPECT_TRUE(trigger[0].level);
    EXPECT_FALSE(trigger[1].level);
    const std::uint64_t width = trigger[1].cycle - trigger[0].cycle;
    EXPECT_GT(width, 10u * pasos) << "the delay returns only after the counter has passed 10 us";
    EXPECT_LE(width, 10u * pasos + 160) << "pulse of " << width << " cycles";
    EXPECT_FALSE(board_.gpioB().level(0));
    EXPECT_EQ(board_.read32(kGpioB + kOdr) & 1u, 0u);
  }
};

struct Timeout {
  const char* name;
  SensorSetting first;
  SensorSetting second;
  std::uint32_t pin_mask;
  std::uint32_t tiempo;
  bool from_echo_rise;  // the time-out runs from the echo's start, else from the trigger
  double expected_us;   // time from that instant to the return
};

class RangingTimeoutTest : public RangingFixture, public ::testing::WithParamInterface<Timeout> {};

TEST_P(RangingTimeoutTest, ReturnsZeroAfterTheTimeOut) {
  const auto& p = GetParam();
  setSensors(p.first, p.second);
  const Measurement m = measure(p.pin_mask, p.tiempo);
  EXPECT_EQ(m.value, 0.0f);
  std::uint64_t from = m.trigger_fall;
  if (p.from_echo_rise) {
    ASSERT_TRUE(m.echo_rise.has_value());
    from = *m.echo_rise;
  }
  const double elapsed_us = static_cast<double>(m.returned - from) / 16.0;
  // One pass of the wait loop plus the return is allowed beyond the limit.
  EXPECT_GE(elapsed_us, p.expected_us);
  EXPECT_LE(elapsed_us, p.expected_us + 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangingTimeoutTest,
    ::testing::Values(Timeout{"NoEcho", SensorSetting::absent(), SensorSetting::absent(), kEcho1,
                              60, false, 60000.0},
                      // Only the measured pin counts: an echo on the other sensor changes nothing.
                      Timeout{"EchoOnTheOtherPin", SensorSetting::echo(580),
                              SensorSetting::absent(), kEcho2, 60, false, 60000.0},
                      // A line held high ends the first wait at once; the second one times out.
                      Timeout{"EchoStuckHigh", SensorSetting::stuck(), SensorSetting::absent(),
                              kEcho1, 60, false, 60000.0},
                      Timeout{"EchoLongerThanTheTimeOut", SensorSetting::echo(61000),
                              SensorSetting::absent(), kEcho1, 60, true, 60000.0},
                      Timeout{"ZeroTimeOutLineLow", SensorSetting::echo(580),
                              SensorSetting::absent(), kEcho1, 0, false, 0.0},
                      Timeout{"ZeroTimeOutLineHigh", SensorSetting::stuck(),
                              SensorSetting::absent(), kEcho1, 0, false, 0.0}),
    [](const auto& info) { return info.param.name; });

struct Echo {
  const char* name;
  SensorSetting first;
  SensorSetting second;
  std::uint32_t pin_mask;
};

class RangingEchoTest : public RangingFixture, public ::testing::WithParamInterface<Echo> {};

// The line is sampled once per pass of a wait loop (a call of the platform's pin read), so
// the count can differ from the pulse by up to a pass at each edge; a SysTick taken next to
// an edge adds its run time.
constexpr double kSamplingSlackCycles = 64.0;

TEST_P(RangingEchoTest, DistanceIsTheEchoLengthOver58Microseconds) {
  const auto& p = GetParam();
  setSensors(p.first, p.second);
  const Measurement m = measure(p.pin_mask, 60);
  ASSERT_TRUE(m.echo_rise && m.echo_fall) << "no echo pulse seen during the call";
  const double width = static_cast<double>(*m.echo_fall - *m.echo_rise);
  EXPECT_NEAR(static_cast<double>(m.value) * 58.0 * 16.0, width, kSamplingSlackCycles)
      << "echo of " << width << " cycles";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangingEchoTest,
    ::testing::Values(
        Echo{"TenCentimetres", SensorSetting::echo(580), SensorSetting::absent(), kEcho1},
        Echo{"SecondSensorPin", SensorSetting::absent(), SensorSetting::echo(580), kEcho2},
        Echo{"JustInsideTheTimeOut", SensorSetting::echo(59000), SensorSetting::absent(), kEcho1},
        Echo{"FractionOfAMicrosecond", SensorSetting::echo(62.5), SensorSetting::absent(), kEcho1}),
    [](const auto& info) { return info.param.name; });

TEST_F(RangingFixture, LineAlreadyHighAtTriggerEndIsTakenAsTheEchoStart) {
  setSensors(SensorSetting::absent(), SensorSetting::absent());
  board_.gpioB().setInput(1, true);
  const std::uint64_t fall_at = board_.cycles() + 3 * kCyclesPerMs;
  board_.clock().schedule(fall_at, [this] { board_.gpioB().setInput(1, false); });
  const Measurement m = measure(kEcho1, 60);
  ASSERT_GT(m.value, 0.0f);
  // The rest of the high level, counted from the end of the trigger pulse.
  EXPECT_NEAR(static_cast<double>(m.value) * 58.0 * 16.0,
              static_cast<double>(fall_at - m.trigger_fall), kSamplingSlackCycles);
}

struct Conversion {
  const char* name;
  std::uint32_t core_hz;  // what the platform reports as the core clock
  std::uint32_t cycles;   // the counter value when the echo ends
  std::uint32_t pasos;    // cycles per microsecond derived from core_hz
};

class RangingConversionTest : public RangingFixture,
                              public ::testing::WithParamInterface<Conversion> {};

// The counter is frozen at a chosen value while the echo is high, so the firmware's
// arithmetic can be checked to the last bit.
TEST_P(RangingConversionTest, ResultIsCyclesOverPasosOver58InSinglePrecision) {
  const auto& p = GetParam();
  board_.write32(sym("SystemCoreClock"), p.core_hz);
  setSensors(SensorSetting::echo(5000), SensorSetting::absent());
  freezeCycleCounterIn(board_, 2 * kCyclesPerMs, p.cycles);
  const Measurement m = measure(kEcho1, 60, p.pasos);
  ASSERT_TRUE(m.echo_fall.has_value());
  EXPECT_EQ(readU32("pasos"), p.pasos);
  const float expected = distanceFromCycles(p.cycles, p.pasos);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(m.value), std::bit_cast<std::uint32_t>(expected))
      << "got " << m.value << ", expected " << expected;
}

INSTANTIATE_TEST_SUITE_P(Cases, RangingConversionTest,
                         ::testing::Values(Conversion{"TenCentimetres", 16'000'000, 9280, 16},
                                           Conversion{"FullRange", 16'000'000, 944000, 16},
                                           Conversion{"SixteenthsOfAMicrosecondCount", 16'000'000,
                                                      1000, 16},
                                           Conversion{"SevenSixteenthsMore", 16'000'000, 9287, 16},
                                           // Values where one division by 58 x pasos, or double
                                           // precision, would round to a neighbouring float.
                                           Conversion{"EightyFourMegahertz", 84'000'000, 9000, 84},
                                           Conversion{"TwentyFiveMegahertz", 25'000'000, 9005, 25},
                                           // The remainder of the division by 1000000 is dropped.
                                           Conversion{"NotAWholeMegahertz", 16'500'000, 9280, 16}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quenza::test
