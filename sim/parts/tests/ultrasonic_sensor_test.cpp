#include "sim/parts/ultrasonic_sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quenza::sim {
namespace {

using Edge = std::pair<bool, std::uint64_t>;  // echo level, cycle

class SensorBench : public ::testing::Test {
 protected:
  explicit SensorBench(std::uint32_t hz = 16'000'000) : clock(hz) {
    sensor.echo().connect(
        [this](bool level, std::uint64_t) { edges.emplace_back(level, clock.now()); });
  }

  std::uint64_t us(double micros) const { return clock.cyclesForMicroseconds(micros); }

  // A trigger pulse starting now; returns the cycle of its falling edge.
  std::uint64_t pulse(std::uint64_t high_cycles) {
    sensor.trigger(true);
    clock.advance(high_cycles);
    sensor.trigger(false);
    return clock.now();
  }

  // Runs every event of the next `micros`, each at its own cycle.
  void runFor(double micros) {
    const std::uint64_t end = clock.now() + us(micros);
    while (clock.nextEvent() <= end) {
      clock.advanceTo(clock.nextEvent());
      clock.runDue();
    }
    clock.advanceTo(end);
  }

  void runUntilSeconds(double seconds) { runFor((seconds - clock.seconds()) * 1e6); }

  Clock clock;
  std::vector<Edge> edges;
  UltrasonicSensor sensor{"sensor 1", clock};
};

struct EchoCase {
  const char* what;
  SensorSetting setting;
  double width_us;
};

const EchoCase kEchoCases[] = {
    {"25 cm", SensorSetting::distance(25), 1450.0},
    {"580 us echo", SensorSetting::echo(580), 580.0},
    {"62.5 us echo", SensorSetting::echo(62.5), 62.5},
    {"open", SensorSetting::open(), 38'000.0},
    {"400 cm, the far end of the range", SensorSetting::distance(400), 23'200.0},
    {"401 cm, beyond range", SensorSetting::distance(401), 38'000.0},
    {"2 cm, the near end of the range", SensorSetting::distance(2), 116.0},
    {"1.9 cm, too near", SensorSetting::distance(1.9), 38'000.0},
    // 2 * 0.25 m / (331.3 + 0.606 T) m/s
    {"25 cm at 0 C", {SensorSetting::Kind::Distance, 25, 0.0}, 1509.2062},
    {"25 cm at 30 C", {SensorSetting::Kind::Distance, 25, 30.0}, 1430.6970},
};

TEST_F(SensorBench, EchoRisesAfterTheBurstDelayAndLastsTheRoundTrip) {
  for (const auto& c : kEchoCases) {
    edges.clear();
    sensor.setSetting(c.setting);
    const std::uint64_t fall = pulse(us(10));
    runFor(50'000);
    ASSERT_EQ(edges.size(), 2U) << c.what;
    EXPECT_EQ(edges[0], Edge(true, fall + us(470))) << c.what;
    EXPECT_FALSE(edges[1].first) << c.what;
    const double width = static_cast<double>(edges[1].second - edges[0].second);
    EXPECT_NEAR(width, c.width_us * 16, 1.0) << c.what;
    EXPECT_FALSE(sensor.echo().level());
  }
}

// The trigger input is a wire of its own that a chip's pin drives end to end.
TEST_F(SensorBench, APinWiredToTheTriggerInputStartsAMeasurement) {
  Signal pin("PB0");
  pin.connect(sensor.triggerInput());
  sensor.setSetting(SensorSetting::distance(25));
  pin.set(true, clock.now());
  clock.advance(us(10));
  pin.set(false, clock.now());
  const std::uint64_t fall = clock.now();
  runFor(50'000);
  ASSERT_EQ(edges.size(), 2U);
  EXPECT_EQ(edges[0], Edge(true, fall + us(470)));
  EXPECT_FALSE(sensor.triggerInput().level());
}

class SensorBenchAt84MHz : public SensorBench {
 protected:
  SensorBenchAt84MHz() : SensorBench(84'000'000) {}
};

TEST_F(SensorBenchAt84MHz, TimesFollowTheCoreClock) {
  sensor.setSetting(SensorSetting::distance(25));
  pulse(839);  // just under 10 us
  runFor(50'000);
  EXPECT_TRUE(edges.empty());
  const std::uint64_t fall = pulse(840);
  runFor(50'000);
  EXPECT_EQ(edges, (std::vector<Edge>{{true, fall + 39'480}, {false, fall + 39'480 + 121'800}}));
}

TEST_F(SensorBench, TriggerShorterThanTenMicrosecondsIsIgnored) {
  sensor.setSetting(SensorSetting::echo(100));
  pulse(us(10) - 1);
  runFor(1'000);
  EXPECT_TRUE(edges.empty());
  pulse(0);  // a glitch
  runFor(1'000);
  EXPECT_TRUE(edges.empty());
  const std::uint64_t fall = pulse(us(10));
  runFor(1'000);
  EXPECT_EQ(edges, (std::vector<Edge>{{true, fall + us(470)}, {false, fall + us(570)}}));
}

TEST_F(SensorBench, TriggersDuringAMeasurementAreIgnored) {
  sensor.setSetting(SensorSetting::echo(1000));
  const std::uint64_t fall = pulse(us(10));
  runFor(100);
  pulse(us(20));  // burst in flight
  runFor(400);
  pulse(us(20));         // echo high
  sensor.trigger(true);  // rises during the echo, falls after it
  runFor(1'000);
  sensor.trigger(false);
  runFor(2'000);
  EXPECT_EQ(edges, (std::vector<Edge>{{true, fall + us(470)}, {false, fall + us(1470)}}));

  // Idle again: the next trigger measures.
  const std::uint64_t next = pulse(us(10));
  runFor(2'000);
  ASSERT_EQ(edges.size(), 4U);
  EXPECT_EQ(edges[2], Edge(true, next + us(470)));
}

// Each step waits, then sends a trigger pulse; the module answers or not and notes the
// datasheet rules the pulse breaks.
TEST_F(SensorBench, TriggerPulsesAreAnsweredOrNotedAgainstTheDatasheet) {
  using M = UltrasonicSensor::Misuse;
  sensor.setSetting(SensorSetting::echo(1000));
  std::vector<UltrasonicSensor::TriggerPulse> pulses;
  sensor.onTriggerPulse([&](const auto& p) { pulses.push_back(p); });
  std::vector<M> noted;
  sensor.onMisuse([&](M m, const auto&) { noted.push_back(m); });
  std::vector<std::pair<bool, double>> echo_edges;
  sensor.echo().connect([&](bool level, std::uint64_t cycle) {
    echo_edges.emplace_back(level, clock.secondsAt(cycle));
  });
  const struct {
    const char* what;
    double wait_us;
    double high_us;
    bool answered;
    const char* because;
    std::vector<M> breaks;
  } steps[] = {
      {"first trigger", 0, 10, true, "", {}},
      {"while the burst is in flight",
       100,
       20,
       false,
       "its burst was still in flight",
       {M::TriggerWithinCycle}},
      {"while the echo is high",
       400,
       20,
       false,
       "its echo was still high",
       {M::TriggerDuringEcho, M::TriggerWithinCycle}},
      {"after the echo, within the cycle", 2'000, 10, true, "", {M::TriggerWithinCycle}},
      {"a cycle later, too short",
       60'000,
       9.5,
       false,
       "the pulse was shorter than 10 us",
       {M::ShortTrigger}},
      {"a glitch, within the cycle",
       1'000,
       0,
       false,
       "the pulse was shorter than 10 us",
       {M::TriggerWithinCycle, M::ShortTrigger}},
      {"a cycle later, long enough", 61'000, 12, true, "", {}},
  };
  for (const auto& step : steps) {
    runFor(step.wait_us);
    pulses.clear();
    noted.clear();
    const double rise = clock.seconds();
    pulse(us(step.high_us));
    ASSERT_EQ(pulses.size(), 1U) << step.what;
    EXPECT_EQ(pulses[0].answered, step.answered) << step.what;
    EXPECT_STREQ(pulses[0].unanswered_because, step.because) << step.what;
    EXPECT_DOUBLE_EQ(pulses[0].rise_seconds, rise) << step.what;
    EXPECT_DOUBLE_EQ(pulses[0].fall_seconds, clock.seconds()) << step.what;
    EXPECT_EQ(noted, step.breaks) << step.what;
  }
  runFor(2'000);
  // The echo listener sees the answers' echoes and nothing else.
  ASSERT_EQ(echo_edges.size(), 6U);
  EXPECT_NEAR(echo_edges[1].second - echo_edges[0].second, 1000e-6, 1e-9);

  const auto& short_trigger = sensor.misuses(M::ShortTrigger);
  EXPECT_EQ(short_trigger.count, 2U);
  EXPECT_NEAR(short_trigger.first_us, 9.5, 0.07);
  const auto& during_echo = sensor.misuses(M::TriggerDuringEcho);
  EXPECT_EQ(during_echo.count, 1U);
  // The first pulse fell at 10 us, so its echo rose at 480 us; the third pulse rose at 530 us.
  EXPECT_NEAR(during_echo.first_us, 50, 0.07);
  EXPECT_NEAR(during_echo.first_seconds, 530e-6, 1e-9);
  const auto& within_cycle = sensor.misuses(M::TriggerWithinCycle);
  EXPECT_EQ(within_cycle.count, 4U);
  EXPECT_NEAR(within_cycle.first_us, 110, 0.07);

  // The record is the bench's: a reset of the module leaves it.
  sensor.reset();
  EXPECT_EQ(sensor.misuses(M::TriggerWithinCycle).count, 4U);
}

TEST(SensorMisuse, NamesAreTheCommandLineWords) {
  using M = UltrasonicSensor::Misuse;
  EXPECT_STREQ(UltrasonicSensor::name(M::ShortTrigger), "short-trigger");
  EXPECT_STREQ(UltrasonicSensor::name(M::TriggerDuringEcho), "trigger-during-echo");
  EXPECT_STREQ(UltrasonicSensor::name(M::TriggerWithinCycle), "trigger-within-cycle");
}

TEST_F(SensorBench, AbsentLineStaysLowAndStuckLineStaysHigh) {
  sensor.setSetting(SensorSetting::absent());
  pulse(us(10));
  runFor(50'000);
  EXPECT_TRUE(edges.empty());
  EXPECT_FALSE(sensor.echo().level());

  sensor.setSetting(SensorSetting::stuck());
  const std::uint64_t stuck_at = clock.now();
  pulse(us(10));
  runFor(50'000);
  pulse(us(10));
  runFor(50'000);
  EXPECT_EQ(edges, (std::vector<Edge>{{true, stuck_at}}));
  EXPECT_TRUE(sensor.echo().level());

  // Wired again: the line drops at once and measurements work.
  sensor.setSetting(SensorSetting::echo(100));
  EXPECT_EQ(edges.back(), Edge(false, clock.now()));
  const std::uint64_t fall = pulse(us(10));
  runFor(1'000);
  EXPECT_EQ(edges.back(), Edge(false, fall + us(570)));
}

TEST_F(SensorBench, WiringFaultEndsAMeasurementUnderWay) {
  sensor.setSetting(SensorSetting::echo(1000));
  pulse(us(10));
  runFor(600);  // echo high
  sensor.setSetting(SensorSetting::stuck());
  runFor(2'000);
  EXPECT_EQ(edges.size(), 1U);  // stays high, no fall
  EXPECT_TRUE(sensor.echo().level());

  sensor.setSetting(SensorSetting::echo(1000));
  edges.clear();
  pulse(us(10));
  runFor(600);
  sensor.setSetting(SensorSetting::absent());
  const std::uint64_t cut = clock.now();
  runFor(2'000);
  EXPECT_EQ(edges.back(), Edge(false, cut));
  EXPECT_EQ(edges.size(), 2U);
}

TEST_F(SensorBench, ResetCancelsTheMeasurementAndKeepsTheSetting) {
  sensor.setSetting(SensorSetting::echo(1000));
  pulse(us(10));
  runFor(100);
  sensor.reset();  // burst in flight
  runFor(2'000);
  EXPECT_TRUE(edges.empty());

  pulse(us(10));
  runFor(600);
  sensor.reset();  // echo high: drops now, no late fall
  const std::uint64_t at = clock.now();
  runFor(2'000);
  EXPECT_EQ(edges.back(), Edge(false, at));
  EXPECT_EQ(edges.size(), 2U);

  const std::uint64_t fall = pulse(us(10));
  runFor(2'000);
  EXPECT_EQ(edges.back(), Edge(false, fall + us(1470)));

  sensor.setSetting(SensorSetting::stuck());
  sensor.reset();
  EXPECT_TRUE(sensor.echo().level());
}

TEST_F(SensorBench, ProfileStepsAndRampsGiveTheSettingInEffect) {
  using K = SensorSetting::Kind;
  sensor.setProfile({
      {0.5, SensorSetting::distance(10)},
      {1.0, SensorSetting::distance(50)},
      {2.0, SensorSetting::distance(150), true},
      {3.0, SensorSetting::open()},
      {4.0, SensorSetting::echo(100)},
      {5.0, SensorSetting::echo(300), true},
      {6.0, {K::Distance, 100, 0.0}},
      {8.0, {K::Distance, 200, 30.0}, true},
  });
  struct At {
    double seconds;
    K kind;
    double value;
  };
  const At cases[] = {
      {0.0, K::Distance, 10},   {0.7, K::Distance, 10},   {1.0, K::Distance, 50},
      {1.5, K::Distance, 100},  {1.75, K::Distance, 125}, {2.0, K::Distance, 150},
      {2.9, K::Distance, 150},  {3.0, K::Open, 0},        {4.5, K::EchoWidth, 200},
      {5.0, K::EchoWidth, 300}, {9.0, K::Distance, 200},
  };
  for (const auto& c : cases) {
    const SensorSetting s = sensor.settingAt(c.seconds);
    EXPECT_EQ(s.kind, c.kind) << c.seconds;
    EXPECT_DOUBLE_EQ(s.value, c.value) << c.seconds;
  }
  const SensorSetting warm = sensor.settingAt(7.0);
  EXPECT_DOUBLE_EQ(warm.value, 150);
  ASSERT_TRUE(warm.air_celsius.has_value());
  EXPECT_DOUBLE_EQ(*warm.air_celsius, 15.0);
}

TEST_F(SensorBench, EchoUsesTheSettingWhenTheBurstLeavesNotWhenTriggered) {
  sensor.setProfile({{0.0, SensorSetting::distance(10)}, {0.01, SensorSetting::distance(100)}});
  clock.advanceTo(clock.cyclesFor(0.01) - us(100) - us(10));
  pulse(us(10));  // falls 100 us before the step, the echo rises 370 us after it
  runFor(10'000);
  ASSERT_EQ(edges.size(), 2U);
  EXPECT_EQ(edges[1].second - edges[0].second, us(5800));

  // Mid-ramp: 10 cm at 0.02 s to 110 cm at 0.03 s, echo rising at 0.025 s sees 60 cm.
  sensor.setProfile(
      {{0.02, SensorSetting::distance(10)}, {0.03, SensorSetting::distance(110), true}});
  clock.advanceTo(clock.cyclesFor(0.025) - us(480));
  pulse(us(10));
  runFor(10'000);
  ASSERT_EQ(edges.size(), 4U);
  EXPECT_NEAR(static_cast<double>(edges[3].second - edges[2].second), 60 * 58 * 16, 1.0);
}

TEST_F(SensorBench, ProfileWiringFaultsActAtTheirInstants) {
  sensor.setProfile({{0.0, SensorSetting::distance(25)},
                     {0.01, SensorSetting::stuck()},
                     {0.02, SensorSetting::distance(25)},
                     {0.03, SensorSetting::absent()}});
  runUntilSeconds(0.04);
  EXPECT_EQ(edges,
            (std::vector<Edge>{{true, clock.cyclesFor(0.01)}, {false, clock.cyclesFor(0.02)}}));
  pulse(us(10));
  runFor(50'000);
  EXPECT_EQ(edges.size(), 2U);  // absent from 0.03 s on
}

TEST_F(SensorBench, InvalidProfilesAreRefused) {
  using K = SensorSetting::Kind;
  sensor.setSetting(SensorSetting::distance(33));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SensorProfile> bad = {
      {},
      {{0.0, SensorSetting::distance(10), true}},
      {{1.0, SensorSetting::distance(10)}, {0.5, SensorSetting::distance(20)}},
      {{0.0, SensorSetting::distance(10)}, {1.0, SensorSetting::echo(20), true}},
      {{0.0, SensorSetting::open()}, {1.0, SensorSetting::open(), true}},
      {{0.0, SensorSetting::distance(10)}, {1.0, {K::Distance, 20, 25.0}, true}},
      {{0.0, SensorSetting::distance(-1)}},
      {{0.0, SensorSetting::echo(0)}},
      {{nan, SensorSetting::distance(10)}},
      {{0.0, {K::Distance, 10, -300.0}}},
  };
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_THROW(sensor.setProfile(bad[i]), std::invalid_argument) << "profile " << i;
  EXPECT_THROW(sensor.setSetting(SensorSetting::distance(std::nan(""))), std::invalid_argument);
  // A refused profile leaves the one in force.
  EXPECT_EQ(sensor.settingAt(0).kind, K::Distance);
  EXPECT_DOUBLE_EQ(sensor.settingAt(0).value, 33);
}

}  // namespace
}  // namespace quenza::sim
