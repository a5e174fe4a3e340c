#include "sim/board/reading_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/periph/usart.h"

namespace quenza::sim {
namespace {

// A board with no firmware: the test is the firmware, pulsing the trigger and sending lines.
class Bench {
 public:
  explicit Bench(BenchLayout layout = BenchLayout::standard())
      : board(Board::Options{.strict = false, .bench = std::move(layout)}),
        reader(board.bench().reportLines()) {
    checker.onFailure([this](const auto&) { ++failures; });
  }

  UltrasonicSensor& sensor(unsigned n) { return board.sensor(n - 1); }

  // A trigger pulse on both sensors, as the shared line gives it.
  void pulse(double high_us = 10) {
    for (unsigned n : {1U, 2U}) sensor(n).trigger(true);
    advance(high_us);
    for (unsigned n : {1U, 2U}) sensor(n).trigger(false);
  }

  void advance(double us) {
    Clock& clock = board.clock();
    const Clock::Cycles end = clock.now() + clock.cyclesForMicroseconds(us);
    while (clock.nextEvent() <= end) {
      clock.advanceTo(clock.nextEvent());
      clock.runDue();
    }
    clock.advanceTo(end);
  }

  void send(const std::string& text) {
    for (char c : text + "\r\n")
      if (auto line = reader.feed(c, board.seconds())) checker.feed(*line);
  }

  Board board;
  ReadingChecker checker{board, ReadingChecker::kDefaultToleranceCm};
  ReportLineReader reader;
  int failures = 0;
};

TEST(ReadingCheck, EachLineAgainstTheEchoThatAnsweredItsTrigger) {
  const struct {
    const char* what;
    SensorSetting setting;
    bool busy;  // an earlier trigger's echo is still high at the measurement's trigger
    const char* line;
    bool passes;
    double truth_cm;
    const char* measurement_says;
  } cases[] = {
      {"a 1000 us echo", SensorSetting::echo(1000), false, "Distancia2=17.24", true, 17.2414,
       "a 1000.0 us echo answered the trigger at 0.0"},
      {"the same, 0.09 cm high", SensorSetting::echo(1000), false, "Distancia2=17.33", false,
       17.2414, "a 1000.0 us echo"},
      {"an echo of 60 ms or more", SensorSetting::echo(61'000), false, "Distancia2=0.00", true, 0,
       "lasted 60 ms or more"},
      {"the same read as its width", SensorSetting::echo(61'000), false, "Distancia2=1051.72",
       false, 0, "lasted 60 ms or more"},
      // Within the tolerance of the limit a sample may fall on either side of it.
      {"just over the limit read as 0", SensorSetting::echo(60'002), false, "Distancia2=0.00", true,
       0, "lasted 60 ms or more, within the tolerance of the 60 ms limit"},
      {"just over the limit read as its width", SensorSetting::echo(60'002), false,
       "Distancia2=1034.51", true, 1034.5172, "within the tolerance"},
      {"just under the limit read as 0", SensorSetting::echo(59'998), false, "Distancia2=0.00",
       true, 0, "a 59998.0 us echo answered"},
      {"just under the limit read as its width", SensorSetting::echo(59'998), false,
       "Distancia2=1034.45", true, 1034.4483, "within the tolerance"},
      {"just under the limit read as something else", SensorSetting::echo(59'998), false,
       "Distancia2=1030.00", false, 1034.4483, "within the tolerance"},
      {"a trigger the module ignored", SensorSetting::echo(5000), true, "Distancia2=0.00", true, 0,
       "did not answer the trigger at 0.002020 s: its echo was still high"},
      {"the same read as the old echo's tail", SensorSetting::echo(5000), true, "Distancia2=60.00",
       false, 0, "its echo was still high"},
      {"an absent echo line", SensorSetting::absent(), false, "Distancia2=0.00", true, 0,
       "its echo line is absent"},
      {"a reading that is no number", SensorSetting::echo(1000), false, "Distancia2=1.2.3", false,
       17.2414, "a 1000.0 us echo"},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.sensor(2).setSetting(c.setting);
    if (c.busy) {
      bench.pulse();
      bench.advance(2000);
    }
    bench.pulse();
    bench.advance(70'000);
    bench.send(c.line);
    ASSERT_EQ(bench.checker.checked(), 1U) << c.what;
    EXPECT_EQ(bench.failures, c.passes ? 0 : 1) << c.what;
    const auto& judged = c.passes ? bench.checker.largest() : bench.checker.failure();
    ASSERT_TRUE(judged) << c.what;
    EXPECT_NEAR(judged->truth_cm, c.truth_cm, 1e-4) << c.what;
    EXPECT_NE(judged->measurement.find(c.measurement_says), std::string::npos)
        << c.what << ": " << judged->measurement;
    EXPECT_EQ(judged->line.text, c.line) << c.what;
  }
}

TEST(ReadingCheck, FailureNamesTheLineItsTimeTheReadingTheTruthAndTheSetting) {
  Bench bench;
  bench.sensor(1).setSetting(SensorSetting::distance(25));
  bench.pulse();
  bench.advance(3000);
  bench.send("INICIANDO");
  bench.send("Distancia1=25.91");
  ASSERT_TRUE(bench.checker.failure());
  const std::string message = bench.checker.describeFailure();
  for (const char* part : {"line 2 at 0.003", "\"Distancia1=25.91\"", "the truth is 25.0000 cm",
                           "a 1450.0 us echo answered the trigger at 0.000010 s",
                           "sensor 1 set to 25cm", "off by 0.9100 cm, more than 0.08 cm"})
    EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;

  // Judging stops at the first failure.
  bench.pulse();
  bench.advance(3000);
  bench.send("Distancia1=25.00");
  EXPECT_EQ(bench.checker.checked(), 1U);
  EXPECT_EQ(bench.failures, 1);
}

// A view that marks every line (the web bench) judges on past the failure, which stays the
// first; each line's verdict is told as it is judged.
TEST(ReadingCheck, KeepJudgingMarksEveryLineAndKeepsTheFirstFailure) {
  Bench bench;
  std::vector<std::pair<std::size_t, bool>> verdicts;
  bench.checker.keepJudging();
  bench.checker.onJudgement([&verdicts](const ReadingChecker::Judgement& j, bool right) {
    verdicts.emplace_back(j.line.number, right);
  });
  bench.sensor(1).setSetting(SensorSetting::distance(25));
  for (const char* reading :
       {"Distancia1=25.00", "Distancia1=25.91", "Distancia1=25.01", "Distancia1=19.00"}) {
    bench.pulse();
    bench.advance(3000);
    bench.send(reading);
  }
  using Verdict = std::pair<std::size_t, bool>;
  EXPECT_EQ(verdicts, (std::vector<Verdict>{{1, true}, {2, false}, {3, true}, {4, false}}));
  ASSERT_TRUE(bench.checker.failure());
  EXPECT_EQ(bench.checker.failure()->line.number, 2U);
  EXPECT_EQ(bench.failures, 1);
  EXPECT_EQ(bench.checker.checked(), 4U);
}

TEST(ReadingCheck, ALineIsJudgedOnceItsEchoIsOver) {
  Bench bench;
  bench.sensor(1).setSetting(SensorSetting::echo(10'000));
  bench.pulse();
  bench.advance(3000);  // echo high
  bench.send("Distancia1=172.41");
  EXPECT_EQ(bench.checker.checked(), 0U);
  EXPECT_EQ(bench.checker.pending(), 1U);
  EXPECT_NE(bench.checker.summary().find("1 still measuring"), std::string::npos);
  bench.advance(10'000);
  bench.checker.poll();
  EXPECT_EQ(bench.checker.checked(), 1U);
  EXPECT_EQ(bench.failures, 0);
}

TEST(ReadingCheck, ALineBelongsToTheLastTriggerBeforeIt) {
  Bench bench;
  bench.sensor(1).setProfile(
      {{0.0, SensorSetting::distance(25)}, {0.1, SensorSetting::distance(80)}});
  bench.send("Distancia1=0.00");  // before any trigger: nothing can have been measured
  bench.pulse();
  bench.advance(3000);
  bench.send("Distancia1=25.00");
  bench.advance(200'000);
  bench.pulse();
  bench.advance(6000);
  bench.send("Distancia1=25.00");  // the earlier reading again: stale
  ASSERT_TRUE(bench.checker.failure());
  EXPECT_EQ(bench.checker.failure()->line.number, 3U);
  EXPECT_NEAR(bench.checker.failure()->truth_cm, 80.0, 1e-9);
  EXPECT_EQ(bench.checker.failure()->setting, "80cm");
  EXPECT_EQ(bench.checker.checked(), 3U);
}

TEST(ReadingCheck, APulseAnswersOneLineAtMost) {
  // Sensor 1's line stays high through its wait: the firmware sends no trigger and prints
  // 0.00, and the last pulse before that line is the one sensor 2's line already took.
  const struct {
    const char* line;
    bool passes;
  } cases[] = {{"Distancia1=0.00", true}, {"Distancia1=100.00", false}};
  for (const auto& c : cases) {
    Bench bench;
    bench.sensor(1).setProfile(
        {{0.0, SensorSetting::distance(100)}, {0.05, SensorSetting::stuck()}});
    bench.sensor(2).setSetting(SensorSetting::distance(25));
    bench.pulse();
    bench.advance(7000);
    bench.send("Distancia1=100.00");
    bench.pulse();
    bench.advance(3000);
    bench.send("Distancia2=25.00");
    bench.advance(120'000);
    bench.send(c.line);
    ASSERT_EQ(bench.checker.checked(), 3U) << c.line;
    EXPECT_EQ(bench.failures, c.passes ? 0 : 1) << c.line;
    if (c.passes) continue;
    const auto& failure = *bench.checker.failure();
    EXPECT_EQ(failure.truth_cm, 0.0);
    EXPECT_EQ(failure.setting, "stuck");
    EXPECT_NE(failure.measurement.find("no trigger pulse of its own: the last, at 0.007020 s, "
                                       "answered line 2"),
              std::string::npos)
        << failure.measurement;
  }
}

TEST(ReadingCheck, APulseIsKnownByItsTriggerPinAndTime) {
  // Two trigger pins pulsed at the same instants: front and back share PB0, side has PB5.
  // Front's line takes PB0's pulse, so back's has none of its own; side's still has PB5's.
  const BenchLayout layout{{{"front", {'B', 0}, {'B', 1}, "F="},
                            {"back", {'B', 0}, {'B', 2}, "B="},
                            {"side", {'B', 5}, {'A', 0}, "S="}},
                           {}};
  const struct {
    const char* side_line;
    bool passes;
  } cases[] = {{"S=50.00", true}, {"S=0.00", false}};
  for (const auto& c : cases) {
    Bench bench(layout);
    bench.board.sensor(0).setSetting(SensorSetting::distance(25));
    bench.board.sensor(1).setSetting(SensorSetting::stuck());
    bench.board.sensor(2).setSetting(SensorSetting::distance(50));
    for (bool level : {true, false}) {
      for (std::size_t i = 0; i < 3; ++i) bench.board.sensor(i).trigger(level);
      if (level) bench.advance(10);
    }
    bench.advance(7000);
    bench.send("F=25.00");
    bench.send("B=0.00");
    bench.send(c.side_line);
    bench.advance(120'000);
    bench.checker.poll();
    EXPECT_EQ(bench.checker.checked(), 3U) << c.side_line;
    EXPECT_EQ(bench.failures, c.passes ? 0 : 1) << c.side_line;
    if (!c.passes) {
      EXPECT_NE(bench.checker.describeFailure().find("side set to 50cm"), std::string::npos)
          << bench.checker.describeFailure();
    }
  }
}

TEST(ReadingCheck, SummaryGivesTheLinesCheckedAndTheLargestError) {
  Bench bench;
  bench.sensor(1).setSetting(SensorSetting::echo(1000));
  bench.pulse();
  bench.advance(3000);
  bench.send("Distancia1=17.22");
  bench.pulse();
  bench.advance(3000);
  bench.send("Distancia1=17.25");
  EXPECT_EQ(bench.checker.summary(),
            "2 lines checked, largest error 0.0214 cm (line 1 at 0.003010 s)");
}

// ---- The real image, whole and deliberately broken ----

// The firmware's bytes at a symbol, to find what a patch changes.
struct Code {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;

  std::optional<std::uint32_t> find(const std::vector<std::uint8_t>& pattern,
                                    std::size_t from = 0) const {
    for (std::size_t i = from; i + pattern.size() <= bytes.size(); ++i)
      if (std::equal(pattern.begin(), pattern.end(), bytes.begin() + static_cast<long>(i)))
        return address + static_cast<std::uint32_t>(i);
    return std::nullopt;
  }
};

// The real image on a board whose lines the checker judges.
class FirmwareRun {
 public:
  FirmwareRun() {
    board_.load(QUENZA_FIRMWARE_ELF);
    board_.usart1().onByte([this](std::uint8_t byte, std::uint64_t cycle) {
      auto line = reader_.feed(static_cast<char>(byte), board_.clock().secondsAt(cycle));
      if (!line) return;
      lines_.push_back(*line);
      checker_.feed(*line);
    });
    checker_.onFailure([this](const auto&) { board_.requestStop(); });
  }

  Code code(const char* function) {
    const Symbol s = board_.symbol(function);
    return {s.address, board_.readBytes(s.address, s.size)};
  }

  // Runs until `seconds` or the first failure, polling the checker as the command does.
  void runUntil(double seconds) {
    while (board_.seconds() < seconds && !checker_.failure()) {
      board_.runFor(std::min(0.01, seconds - board_.seconds()));
      checker_.poll();
    }
  }

  std::vector<ReportLine> linesOf(unsigned sensor) const {
    std::vector<ReportLine> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [sensor](const ReportLine& l) { return l.sensor == sensor; });
    return out;
  }

  Board board_;
  ReadingChecker checker_{board_, ReadingChecker::kDefaultToleranceCm};
  ReportLineReader reader_;
  std::vector<ReportLine> lines_;
};

class Firmware : public testing::Test, public FirmwareRun {};

TEST_F(Firmware, ReadsEveryBenchWithinTheTolerance) {
  // Steps, ramps, the far end of the range, no echo at all and both wiring faults; sensor 2's
  // echoes end before its own trigger.
  board_.sensor(0).setProfile({{0.0, SensorSetting::distance(25)},
                               {1.5, SensorSetting::distance(25)},
                               {3.0, SensorSetting::distance(400), true},
                               {3.5, SensorSetting::open()},
                               {4.5, SensorSetting::echo(1000)},
                               {6.0, SensorSetting::echo(3000), true}});
  board_.sensor(1).setProfile({{0.0, SensorSetting::distance(150)},
                               {2.0, SensorSetting::absent()},
                               {3.0, {SensorSetting::Kind::Distance, 60, 30.0}},
                               {4.0, SensorSetting::stuck()},
                               {5.0, SensorSetting::echo(580)}});
  runUntil(6.5);
  EXPECT_FALSE(checker_.failure()) << checker_.describeFailure();
  EXPECT_EQ(checker_.checked() + checker_.pending(), linesOf(1).size() + linesOf(2).size());
  EXPECT_GE(checker_.checked(), 20U);
  ASSERT_TRUE(checker_.largest());
  EXPECT_LE(checker_.largest()->error_cm, 0.05);
}

// A random bench over a long run: every kind of sensor value, steps and ramps, held from a
// fraction of a report cycle to several cycles.
SensorProfile randomProfile(std::mt19937& random, double seconds) {
  auto uniform = [&random](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  SensorProfile profile;
  for (double at = 0.0; at < seconds; at += uniform(0.2, 4.0)) {
    SensorSetting setting;
    bool ramp = false;
    const SensorSetting* last = profile.empty() ? nullptr : &profile.back().setting;
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
      case 0:
      case 1:
        setting = SensorSetting::distance(uniform(2.0, 400.0));
        break;
      case 2:  // outside the module's range: its no-echo pulse
        setting = SensorSetting::distance(uniform(0.0, 1.0) < 0.5 ? uniform(0.1, 2.0)
                                                                  : uniform(400.0, 900.0));
        break;
      case 3:
        setting = {SensorSetting::Kind::Distance, uniform(2.0, 300.0), uniform(-40.0, 90.0)};
        break;
      case 4:  // up to past the firmware's 60 ms limit
        setting = SensorSetting::echo(uniform(0.0, 1.0) < 0.7 ? uniform(100.0, 25'000.0)
                                                              : uniform(50'000.0, 70'000.0));
        break;
      case 5:  // a ramp from the point before, where it is of the same kind
        if (last != nullptr && (last->kind == SensorSetting::Kind::Distance ||
                                last->kind == SensorSetting::Kind::EchoWidth)) {
          setting = *last;
          setting.value = last->kind == SensorSetting::Kind::Distance ? uniform(2.0, 400.0)
                                                                      : uniform(100.0, 25'000.0);
          ramp = true;
        } else {
          setting = SensorSetting::distance(uniform(2.0, 400.0));
        }
        break;
      case 6:
        setting = SensorSetting::open();
        break;
      case 7:
        setting = SensorSetting::absent();
        break;
      default:
        setting = SensorSetting::stuck();
        break;
    }
    profile.push_back({at, setting, ramp});
  }
  return profile;
}

std::string describe(const SensorProfile& profile) {
  std::ostringstream text;
  for (const auto& point : profile)
    text << "  " << point.at_seconds << (point.ramp ? " ramp " : " ") << toText(point.setting)
         << "\n";
  return text.str();
}

class RandomBench : public testing::TestWithParam<unsigned>, public FirmwareRun {};

// A correct firmware never fails the default check, whatever the bench does.
TEST_P(RandomBench, EveryLinePassesTheDefaultCheck) {
  constexpr double kSeconds = 600.0;
  std::mt19937 random(GetParam());
  const SensorProfile one = randomProfile(random, kSeconds);
  const SensorProfile two = randomProfile(random, kSeconds);
  SCOPED_TRACE("sensor 1:\n" + describe(one) + "sensor 2:\n" + describe(two));
  board_.sensor(0).setProfile(one);
  board_.sensor(1).setProfile(two);
  runUntil(kSeconds);
  EXPECT_FALSE(checker_.failure()) << checker_.describeFailure();
  EXPECT_EQ(checker_.checked() + checker_.pending(), linesOf(1).size() + linesOf(2).size());
  EXPECT_GE(checker_.checked(), 2 * static_cast<std::size_t>(kSeconds / 0.78));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBench, testing::Values(1U, 2U, 3U, 4U, 5U, 6U));

// A broken build: the bytes of one instruction or constant changed in the loaded image.
struct Patch {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

// Divides by 56 instead of 58: every reading 3.6 % long.
Patch wrongDivisor(const Code& ecoping) {
  auto at = ecoping.find({0x00, 0x00, 0x68, 0x42});  // 58.0f in the literal pool
  EXPECT_TRUE(at && *at % 4 == 0) << "no 58.0f literal in ECOPING_READ";
  return {at.value_or(0), {0x00, 0x00, 0x60, 0x42}};
}

// Times sensor 2's measurement on PB1, sensor 1's echo line.
Patch wrongEchoPin(const Code& main) {
  auto at = main.find({0x3c, 0x22, 0x04, 0x21});  // movs r2, #60; movs r1, #4 (ECO2_Pin)
  EXPECT_TRUE(at) << "no call set-up with ECO2_Pin in main";
  return {at.value_or(0) + 2, {0x02, 0x21}};
}

// Prints distancia2 as it was instead of storing and printing the new measurement:
//   vmov r0, s0; ldr r3, =distancia2; vstr s0, [r3]
// becomes
//   ldr r3, =distancia2; vldr s0, [r3]; vmov r0, s0
Patch staleDistance2(const Code& main, Board& board) {
  const std::vector<std::uint8_t> vmov = {0x10, 0xee, 0x10, 0x0a};
  const std::uint32_t distancia2 = board.symbol("distancia2").address;
  for (std::size_t from = 0;;) {
    auto at = main.find(vmov, from);
    if (!at) break;
    from = *at - main.address + 1;
    const std::size_t i = *at - main.address;
    if (i + 10 > main.bytes.size() || main.bytes[i + 5] != 0x4b || main.bytes[i + 6] != 0x83 ||
        main.bytes[i + 7] != 0xed)
      continue;
    const std::uint32_t literal = ((*at + 4 + 4) & ~3U) + 4U * main.bytes[i + 4];
    if (board.read32(literal) != distancia2) continue;
    const std::uint32_t imm = (literal - ((*at + 4) & ~3U)) / 4;
    return {*at,
            {static_cast<std::uint8_t>(imm), 0x4b, 0x93, 0xed, 0x00, 0x0a, 0x10, 0xee, 0x10, 0x0a}};
  }
  ADD_FAILURE() << "no store of distancia2 after the second ECOPING_READ in main";
  return {0, {}};
}

TEST(FirmwareBuild, CatchesAWrongReading) {
  const struct {
    const char* what;
    std::function<Patch(FirmwareRun&)> patch;
    unsigned sensor;
    double reading_about;
    double truth_about;
    const char* setting;
  } cases[] = {
      {"wrong divisor", [](FirmwareRun& f) { return wrongDivisor(f.code("ECOPING_READ")); }, 1,
       25.0 * 58 / 56, 25.0, "25cm"},
      {"wrong echo pin", [](FirmwareRun& f) { return wrongEchoPin(f.code("main")); }, 2, 25.0,
       150.0, "150cm"},
  };
  for (const auto& c : cases) {
    FirmwareRun run;
    const Patch patch = c.patch(run);
    ASSERT_FALSE(patch.bytes.empty()) << c.what;
    run.board_.writeBytes(patch.address, patch.bytes);
    run.runUntil(1.0);
    ASSERT_TRUE(run.checker_.failure()) << c.what;
    const auto& failure = *run.checker_.failure();
    EXPECT_EQ(failure.line.sensor, c.sensor) << c.what;
    EXPECT_EQ(failure.line.number, run.linesOf(c.sensor).front().number) << c.what << ": the first";
    EXPECT_NEAR(failure.line.cm.value_or(-1), c.reading_about, 0.05) << c.what;
    EXPECT_NEAR(failure.truth_cm, c.truth_about, 0.05) << c.what;
    EXPECT_EQ(failure.setting, c.setting) << c.what;
  }
}

TEST_F(Firmware, CatchesAStaleReadingAtTheFirstLineAfterTheObjectMoved) {
  board_.sensor(1).setProfile(
      {{0.0, SensorSetting::distance(150)}, {2.5, SensorSetting::distance(60)}});
  runUntil(1.0);
  const Patch patch = staleDistance2(code("main"), board_);
  ASSERT_FALSE(patch.bytes.empty());
  board_.writeBytes(patch.address, patch.bytes);
  const double stale_cm = board_.readFloat(board_.symbol("distancia2").address);

  runUntil(4.0);
  ASSERT_TRUE(checker_.failure()) << "the stale firmware passed";
  const auto& failure = *checker_.failure();
  // Until the object moved the stale value was right, and every line passed.
  for (const auto& line : linesOf(2)) {
    if (line.number == failure.line.number) break;
    EXPECT_LT(line.seconds, 2.5 + 0.03) << line.text;
  }
  EXPECT_GT(failure.line.seconds, 2.5);
  EXPECT_EQ(failure.line.sensor, 2U);
  EXPECT_NEAR(failure.line.cm.value_or(-1), stale_cm, 0.005);
  EXPECT_NEAR(failure.truth_cm, 60.0, 0.05);
  EXPECT_EQ(failure.setting, "60cm");
}

}  // namespace
}  // namespace quenza::sim
