// One ranging measurement, called directly on the set-up board: the wait for a line left
// high by an earlier trigger, the trigger pulse, the echo timing with its time-outs, and the
// conversion of counter ticks to centimetres; and the microsecond delay beneath it.

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/periph/gpio.h"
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

constexpr std::uint32_t kEcho1 = 0x0002;  // PB1
constexpr std::uint32_t kEcho2 = 0x0004;  // PB2

constexpr std::uint32_t kDemcr = 0xE000EDFC;
constexpr std::uint32_t kDwtCtrl = 0xE0001000;
constexpr std::uint32_t kDwtCyccnt = 0xE0001004;

struct Measurement {
  float value = 0;
  std::uint64_t called = 0;
  std::uint64_t returned = 0;
  std::vector<PinEdge> trigger;                // PB0 during the call
  std::optional<std::uint64_t> old_echo_fall;  // on the measured pin, before any rise
  std::optional<std::uint64_t> echo_rise;      // on the measured pin, during the call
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

  // One call; `pulses` is the number of trigger pulses it must give (1, or 0 when the line
  // never falls before the trigger).
  Measurement measure(std::uint32_t pin_mask, std::uint32_t tiempo, std::uint32_t pasos = 16,
                      unsigned pulses = 1, std::uint32_t port = kGpioB) {
    edges_.clear();
    Measurement m;
    m.called = board_.cycles();
    const auto result = board_.call("ECOPING_READ", {port, pin_mask, tiempo}, 200 * kCyclesPerMs);
    EXPECT_EQ(result.reason, sim::StopReason::CallReturned);
    m.value = result.s0;
    m.returned = board_.cycles();
    const unsigned pin = pin_mask == kEcho1 ? 1 : 2;
    for (const auto& e : edges_) {
      if (e.pin == 0) m.trigger.push_back(e);
      if (port != kGpioB || e.pin != pin) continue;
      if (!e.level && !m.echo_rise && !m.old_echo_fall) m.old_echo_fall = e.cycle;
      if (e.level && !m.echo_rise) m.echo_rise = e.cycle;
      if (!e.level && m.echo_rise && !m.echo_fall) m.echo_fall = e.cycle;
    }
    expectTriggerPulses(m, pulses, pasos);
    return m;
  }

  // Each pulse on PB0 lasts at least 10 us; the line is low after every call.
  void expectTriggerPulses(const Measurement& m, unsigned pulses, std::uint32_t pasos) {
    EXPECT_FALSE(board_.gpioB().level(0));
    EXPECT_EQ(board_.read32(kGpioB + kOdr) & 1u, 0u);
    ASSERT_EQ(m.trigger.size(), 2u * pulses) << "trigger edges in one call";
    if (pulses == 0) return;
    EXPECT_TRUE(m.trigger[0].level);
    EXPECT_FALSE(m.trigger[1].level);
    const std::uint64_t width = m.trigger[1].cycle - m.trigger[0].cycle;
    EXPECT_GT(width, 10u * pasos) << "the delay returns only after the counter has passed 10 us";
    EXPECT_LE(width, 10u * pasos + 160) << "pulse of " << width << " cycles";
  }
};

// Where a time-out is counted from. A call that finds its line high waits for it to fall
// before it triggers; if it never falls, the call ends with no trigger at all.
enum class From { CallStart, TriggerFall, EchoRise };

struct Timeout {
  const char* name;
  SensorSetting first;
  SensorSetting second;
  std::uint32_t port;
  std::uint32_t pin_mask;
  std::uint32_t tiempo;
  From from;
  double expected_us;  // time from that instant to the return
};

class RangingTimeoutTest : public RangingFixture, public ::testing::WithParamInterface<Timeout> {};

TEST_P(RangingTimeoutTest, ReturnsZeroAfterTheTimeOut) {
  const auto& p = GetParam();
  setSensors(p.first, p.second);
  const Measurement m =
      measure(p.pin_mask, p.tiempo, 16, p.from == From::CallStart ? 0 : 1, p.port);
  EXPECT_EQ(m.value, 0.0f);
  std::uint64_t from = m.called;
  if (p.from == From::TriggerFall) {
    ASSERT_EQ(m.trigger.size(), 2u);
    from = m.trigger[1].cycle;
  } else if (p.from == From::EchoRise) {
    ASSERT_TRUE(m.echo_rise.has_value());
    from = *m.echo_rise;
  }
  const double elapsed_us = static_cast<double>(m.returned - from) / 16.0;
  // One pass of the wait loop plus the return is allowed beyond the limit (and, from the
  // call's start, the set-up before the first pin read).
  EXPECT_GE(elapsed_us, p.expected_us);
  EXPECT_LE(elapsed_us, p.expected_us + 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangingTimeoutTest,
    ::testing::Values(
        Timeout{"NoEcho", SensorSetting::absent(), SensorSetting::absent(), kGpioB, kEcho1, 60,
                From::TriggerFall, 60000.0},
        // Only the measured pin counts: an echo on the other sensor changes nothing.
        Timeout{"EchoOnTheOtherPin", SensorSetting::echo(580), SensorSetting::absent(), kGpioB,
                kEcho2, 60, From::TriggerFall, 60000.0},
        // The trigger is PB0 whatever the port; PA1 is never driven and reads low, while
        // both sensors on port B answer the pulse.
        Timeout{"EchoOnAnotherPort", SensorSetting::echo(580), SensorSetting::echo(580), kGpioA,
                kEcho1, 60, From::TriggerFall, 60000.0},
        // A line held high is waited for and never falls: no trigger, 0 after the time-out.
        Timeout{"EchoStuckHigh", SensorSetting::stuck(), SensorSetting::absent(), kGpioB, kEcho1,
                60, From::CallStart, 60000.0},
        Timeout{"EchoLongerThanTheTimeOut", SensorSetting::echo(61000), SensorSetting::absent(),
                kGpioB, kEcho1, 60, From::EchoRise, 60000.0},
        Timeout{"ZeroTimeOutLineLow", SensorSetting::echo(580), SensorSetting::absent(), kGpioB,
                kEcho1, 0, From::TriggerFall, 0.0},
        Timeout{"ZeroTimeOutLineHigh", SensorSetting::stuck(), SensorSetting::absent(), kGpioB,
                kEcho1, 0, From::CallStart, 0.0}),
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

struct OldEcho {
  const char* name;
  SensorSetting second;
  double echo_us;  // each echo of sensor 2
};

class RangingOldEchoTest : public RangingFixture, public ::testing::WithParamInterface<OldEcho> {};

// Sensor 1's trigger starts sensor 2 too, and a module ignores a trigger while its echo is
// high. Sensor 2's reading waits that echo out, then triggers and times a fresh one.
TEST_P(RangingOldEchoTest, EchoStillHighFromTheLastTriggerIsWaitedOutThenTimedAfresh) {
  const auto& p = GetParam();
  setSensors(SensorSetting::echo(580), p.second);
  measure(kEcho1, 60);
  ASSERT_TRUE(board_.gpioB().level(2)) << "sensor 2's echo ended before its reading";

  const Measurement m = measure(kEcho2, 60);
  ASSERT_TRUE(m.old_echo_fall && m.echo_rise && m.echo_fall) << "no fresh echo seen";
  ASSERT_EQ(m.trigger.size(), 2u);
  EXPECT_GT(m.trigger[0].cycle, *m.old_echo_fall) << "triggered while the old echo was high";
  EXPECT_LE(m.trigger[0].cycle - *m.old_echo_fall, kSamplingSlackCycles)
      << "the fall is seen within a pass";
  const double counted = static_cast<double>(m.value) * 58.0 * 16.0;
  EXPECT_NEAR(counted, static_cast<double>(*m.echo_fall - *m.echo_rise), kSamplingSlackCycles);
  EXPECT_NEAR(counted, p.echo_us * 16.0, kSamplingSlackCycles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangingOldEchoTest,
    ::testing::Values(OldEcho{"FarObject", SensorSetting::distance(400), 23200},
                      OldEcho{"NothingInRange", SensorSetting::open(), 38000},
                      OldEcho{"BeyondTheRange", SensorSetting::distance(500), 38000},
                      // The old echo takes up most of the time-out, the wait none of it.
                      OldEcho{"JustInsideTheTimeOut", SensorSetting::echo(59000), 59000}),
    [](const auto& info) { return info.param.name; });

// The pin is read before the counter: a line that rises while the trigger is high ends the
// first wait on its first read, and the rest of the high level is what is counted.
TEST_F(RangingFixture, LineRisingDuringTheTriggerPulseIsTakenAsTheEchoStart) {
  setSensors(SensorSetting::absent(), SensorSetting::absent());
  auto fall_at = std::make_shared<std::optional<std::uint64_t>>();
  board_.gpioB().observe([this, fall_at](unsigned pin, bool level, std::uint64_t cycle) {
    if (pin != 0 || !level || *fall_at) return;
    board_.clock().scheduleIn(16, [this] { board_.gpioB().setInput(1, true); });
    *fall_at = cycle + 3 * kCyclesPerMs;
    board_.clock().schedule(**fall_at, [this] { board_.gpioB().setInput(1, false); });
  });
  const Measurement m = measure(kEcho1, 60);
  ASSERT_TRUE(fall_at->has_value());
  ASSERT_GT(m.value, 0.0f);
  EXPECT_NEAR(static_cast<double>(m.value) * 58.0 * 16.0,
              static_cast<double>(**fall_at - m.trigger[1].cycle), kSamplingSlackCycles);
}

struct Conversion {
  const char* name;
  std::uint32_t core_hz;  // what the platform reports as the core clock
  std::uint32_t cycles;   // the counter value when the echo ends
  std::uint32_t pasos;    // cycles per microsecond derived from core_hz
  float expected;         // cycles / pasos / 58, each quotient rounded to single precision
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
  EXPECT_EQ(std::bit_cast<std::uint32_t>(m.value), std::bit_cast<std::uint32_t>(p.expected))
      << "got " << m.value << ", expected " << p.expected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangingConversionTest,
    ::testing::Values(Conversion{"TenCentimetres", 16'000'000, 9280, 16, 10.0f},
                      Conversion{"FullRange", 16'000'000, 944000, 16, 1017.24139f},
                      Conversion{"SixteenthsOfAMicrosecondCount", 16'000'000, 1000, 16,
                                 1.07758617f},
                      Conversion{"SevenSixteenthsMore", 16'000'000, 9287, 16, 10.0075436f},
                      // One division by 58 x pasos, or double precision, gives the float
                      // just below: 1.84729064 and 6.21034479.
                      Conversion{"EightyFourMegahertz", 84'000'000, 9000, 84, 1.84729075f},
                      Conversion{"TwentyFiveMegahertz", 25'000'000, 9005, 25, 6.21034527f},
                      // The remainder of the division by 1000000 is dropped.
                      Conversion{"NotAWholeMegahertz", 16'500'000, 9280, 16, 10.0f}),
    [](const auto& info) { return info.param.name; });

struct Delay {
  const char* name;
  std::uint32_t reta;
  std::uint32_t pasos;
};

class DelayTest : public RangingFixture, public ::testing::WithParamInterface<Delay> {};

TEST_P(DelayTest, ReturnsAtTheFirstCountAboveRetaTimesPasos) {
  const auto& p = GetParam();
  board_.write32(sym("pasos"), p.pasos);
  // A count left by an earlier user: the delay must start from 0.
  board_.write32(kDwtCyccnt, 0x80000000u);
  const auto r = board_.call("delay_us_dwt", {p.reta}, kCyclesPerMs);
  ASSERT_EQ(r.reason, sim::StopReason::CallReturned);
  const std::uint32_t count = board_.read32(kDwtCyccnt);
  const std::uint32_t limit = p.reta * p.pasos;
  EXPECT_GT(r.cycles, limit);
  EXPECT_GT(count, limit);
  // The last pass and the return; a tick may land in the wait.
  EXPECT_LE(count, limit + kSamplingSlackCycles);
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayTest,
                         ::testing::Values(Delay{"Zero", 0, 16}, Delay{"TenMicroseconds", 10, 16},
                                           Delay{"TenMicrosecondsAt84Megahertz", 10, 84}),
                         [](const auto& info) { return info.param.name; });

class DelayInitTest : public FirmwareTest {};

// At main's call the counter is still off, as from reset.
TEST_F(DelayInitTest, StartsTheCounterAndLeavesItRunningWithoutClearingIt) {
  runToSymbol("delay_us_dwt_init");
  ASSERT_EQ(board_.read32(kDwtCtrl) & 1u, 0u);
  ASSERT_EQ(board_.call("delay_us_dwt_init").reason, sim::StopReason::CallReturned);
  EXPECT_NE(board_.read32(kDemcr) & (1u << 24), 0u) << "TRCENA";
  EXPECT_NE(board_.read32(kDwtCtrl) & 1u, 0u) << "CYCCNTENA";
  EXPECT_EQ(readU32("pasos"), 16u);

  const std::uint32_t before = board_.read32(kDwtCyccnt);
  board_.runCycles(1000);
  EXPECT_GE(board_.read32(kDwtCyccnt) - before, 1000u) << "the counter is not running";

  constexpr std::uint32_t kEarlier = 5'000'000;
  board_.write32(kDwtCyccnt, kEarlier);
  ASSERT_EQ(board_.call("delay_us_dwt_init").reason, sim::StopReason::CallReturned);
  EXPECT_GE(board_.read32(kDwtCyccnt), kEarlier) << "a second call cleared the counter";
}

}  // namespace
}  // namespace quenza::test
