#include "sim/cli/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quenza::sim {
namespace {

using Kind = SensorSetting::Kind;

struct BadFile {
  const char* text;
  int line;
  const char* cause;
};

// Scenario files live on disk, so that the messages are tested with a real path in them.
class ScenarioFile : public testing::Test {
 protected:
  // Each file is refused with "PATH:LINE: " and its cause.
  template <std::size_t N>
  void expectRefused(const BadFile (&cases)[N]) {
    for (const auto& c : cases) {
      auto path = write("bad.yaml", c.text);
      try {
        loadScenario(path);
        ADD_FAILURE() << "accepted:\n" << c.text;
      } catch (const ScenarioError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(path + ":" + std::to_string(c.line) + ": ", 0), 0u)
            << message << "\nfor:\n"
            << c.text;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message << "\nfor:\n" << c.text;
      }
    }
  }

  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_ = [] {
    auto dir =
        std::filesystem::path(testing::TempDir()) /
        ("scenario-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
};

TEST_F(ScenarioFile, ReadsEveryPart) {
  auto path = write("bench.yaml", R"(# an object walks up to sensor 2
sensor1: 37.5cm
sensor2:
  - {at: 0, value: 150cm}
  - {at: 2, ramp: 40cm}
  - at: 3.5
    value: open
  - {at: 5, value: 580us}
  - {at: 6, ramp: 1.2ms}
faults:
  - usart-stalled@8
  - {fault: "irq:5", at: 250ms}
  - clock-switch-stuck
expect: "Distancia1=37.50\r\n"
fail: [Distancia2=0.00, "HALT"]
duration: 10
timeout: 9.5s
check_readings: 0.1cm
)");
  Scenario s = loadScenario(path);

  ASSERT_TRUE(s.sensors[0]);
  ASSERT_EQ(s.sensors[0]->size(), 1u);
  EXPECT_EQ((*s.sensors[0])[0].setting.kind, Kind::Distance);
  EXPECT_DOUBLE_EQ((*s.sensors[0])[0].setting.value, 37.5);

  ASSERT_TRUE(s.sensors[1]);
  const SensorProfile& p = *s.sensors[1];
  ASSERT_EQ(p.size(), 5u);
  struct {
    double at;
    Kind kind;
    double value;
    bool ramp;
  } want[] = {{0, Kind::Distance, 150, false},
              {2, Kind::Distance, 40, true},
              {3.5, Kind::Open, 0, false},
              {5, Kind::EchoWidth, 580, false},
              {6, Kind::EchoWidth, 1200, true}};
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_DOUBLE_EQ(p[i].at_seconds, want[i].at) << i;
    EXPECT_EQ(p[i].setting.kind, want[i].kind) << i;
    EXPECT_DOUBLE_EQ(p[i].setting.value, want[i].value) << i;
    EXPECT_EQ(p[i].ramp, want[i].ramp) << i;
  }

  using F = FaultSpec::Kind;
  ASSERT_EQ(s.faults.size(), 3u);
  EXPECT_EQ(s.faults[0], (FaultSpec{F::UsartStalled, 0, 8.0}));
  EXPECT_EQ(s.faults[1], (FaultSpec{F::Irq, 5, 0.25}));
  EXPECT_EQ(s.faults[2], (FaultSpec{F::ClockSwitchStuck, 0, 0.0}));

  EXPECT_EQ(s.expect, std::vector<std::string>{"Distancia1=37.50\r\n"});
  EXPECT_EQ(s.fail, (std::vector<std::string>{"Distancia2=0.00", "HALT"}));
  EXPECT_EQ(s.duration, 10.0);
  EXPECT_EQ(s.timeout, 9.5);
  EXPECT_EQ(s.check_readings, 0.1);
}

TEST_F(ScenarioFile, EmptyFileChangesNothing) {
  Scenario s = loadScenario(write("empty.yaml", "# nothing yet\n"));
  EXPECT_FALSE(s.sensors[0]);
  EXPECT_FALSE(s.sensors[1]);
  EXPECT_TRUE(s.faults.empty() && s.expect.empty() && s.fail.empty());
  EXPECT_FALSE(s.duration || s.timeout || s.check_readings);
}

TEST_F(ScenarioFile, MissingFileIsNamed) {
  auto path = (dir_ / "nowhere.yaml").string();
  try {
    loadScenario(path);
    FAIL();
  } catch (const ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": cannot read the scenario file: cannot open: No such file or directory");
  }
}

TEST(ExampleScenarios, AllLoad) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUENZA_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".yaml") continue;
    ++seen;
    EXPECT_NO_THROW(loadScenario(entry.path().string())) << entry.path();
  }
  EXPECT_GT(seen, 0) << "no scenario files in " << QUENZA_EXAMPLES_DIR;
}

TEST_F(ScenarioFile, ErrorsNameTheFileTheLineAndTheCause) {
  const BadFile cases[] = {
      {"sensor1: 25cm\nsensor2: foo\n", 2, "unknown sensor value 'foo'"},
      {"duration: 5\n\nspeed: 3\n", 3, "unknown key 'speed'"},
      {"sensor1:\n  - {at: 0, value: 25}\n  - {at: 1, value: 26, colour: red}\n", 3,
       "unknown key 'colour'"},
      {"sensor1:\n  - {at: 0, value: 25}\n  - {value: 30}\n", 3, "needs 'at'"},
      {"sensor1:\n  - {at: 2, value: 25}\n  - {at: 1, value: 30}\n", 3, "increasing time"},
      {"sensor1:\n  - {at: 0, value: 25}\n  - {at: 1}\n", 3, "needs a value or a ramp"},
      {"sensor1:\n  - {at: 0, value: 25, ramp: 30}\n", 2, "either a value or a ramp"},
      {"sensor1:\n  - {at: 0, ramp: 25}\n", 2, "needs a point before it"},
      {"sensor1:\n  - {at: 0, value: 25}\n  - {at: 1, ramp: 580us}\n", 3,
       "two distances or two echo widths"},
      {"sensor1:\n  - {at: 0, value: open}\n  - {at: 1, ramp: open}\n", 3,
       "two distances or two echo widths"},
      {"sensor1:\n  - {at: 0, value: 25@20C}\n  - {at: 1, ramp: 30}\n", 3,
       "both give an air temperature or neither"},
      {"sensor2:\n  - {at: -1, value: 25}\n", 2, "negative"},
      {"sensor2: []\n", 1, "a value or a list"},
      {"sensor2: {at: 1}\n", 1, "a value or a list"},
      {"faults:\n  - usart-stalled\n  - reset@2\n", 3, "unknown fault 'reset@2'"},
      {"faults:\n  - {fault: \"irq:99\"}\n", 2, "device IRQs are 0 to 84"},
      {"faults:\n  - {fault: usart-stalled, when: 3}\n", 2, "unknown key 'when'"},
      {"faults:\n  - {at: 3}\n", 2, "{fault: NAME, at: S}"},
      {"faults: usart-stalled\n", 1, "must be a list"},
      {"expect: {a: 1}\n", 1, "must be a single value"},
      {"expect: \"\"\n", 1, "expect needs a text that is not empty"},
      {"duration: 1\nfail:\n  - \"=0.00\"\n  - ''\n", 4, "fail needs a text that is not empty"},
      {"timeout: soon\n", 1, "unknown time 'soon'"},
      {"duration: 2\ncheck_readings: -0.1\n", 2, "the tolerance '-0.1' is not a number of cm"},
      {"check_readings: [0.1]\n", 1, "check_readings must be a single value"},
      {"sensor1: [25\n", 2, ""},  // YAML's own syntax error, at the end of the input
      {"- 25cm\n", 1, "a mapping of keys"},
  };
  expectRefused(cases);
}

TEST_F(ScenarioFile, StepsKeepTheirOrderTheirLinesAndTheirValues) {
  auto path = write("steps.yaml", R"(version: 1
firmware: ../images/other.elf
steps:
  - wait-serial: "INICIANDO\r\n"
    timeout: 1.5s
  - set: {sensor2: open, sensor1: 40cm}
  - delay: 250ms
  - {expect-pin: {PB0: 0, pa9: 1}}
  - expect-reading: {sensor2: 12.5cm, within: 0.1}
    timeout: 2
  - expect-reading: {sensor1: 40}
  - fault: usart-stalled
)");
  const Scenario s = loadScenario(path);
  using K = ScenarioStep::Kind;
  ASSERT_EQ(s.steps.size(), 7u);
  EXPECT_EQ(s.firmware, (dir_.parent_path() / "images/other.elf").string());
  const struct {
    K kind;
    int line;
    double seconds;
  } expected[] = {{K::WaitSerial, 4, 1.5},    {K::Set, 6, 0.0},
                  {K::Delay, 7, 0.25},        {K::ExpectPin, 8, 0.0},
                  {K::ExpectReading, 9, 2.0}, {K::ExpectReading, 11, kDefaultStepTimeoutSeconds},
                  {K::Fault, 12, 0.0}};
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    EXPECT_EQ(s.steps[i].kind, expected[i].kind) << "step " << i + 1;
    EXPECT_EQ(s.steps[i].line, expected[i].line) << "step " << i + 1;
    EXPECT_DOUBLE_EQ(s.steps[i].seconds, expected[i].seconds) << "step " << i + 1;
  }
  EXPECT_EQ(s.steps[0].text, "INICIANDO\r\n");
  ASSERT_EQ(s.steps[1].settings.size(), 2u);
  EXPECT_EQ(s.steps[1].settings[0].first, 1u);  // sensor2, in the order written
  EXPECT_EQ(s.steps[1].settings[0].second.kind, Kind::Open);
  EXPECT_EQ(s.steps[1].settings[1].first, 0u);
  ASSERT_EQ(s.steps[3].pins.size(), 2u);
  EXPECT_EQ(s.steps[3].pins[1].first, (PinId{'A', 9}));
  EXPECT_TRUE(s.steps[3].pins[1].second);
  EXPECT_EQ(s.steps[4].sensor, 1u);
  EXPECT_DOUBLE_EQ(s.steps[4].cm, 12.5);
  EXPECT_DOUBLE_EQ(s.steps[4].within_cm, 0.1);
  EXPECT_DOUBLE_EQ(s.steps[5].within_cm, kDefaultReadingWithinCm);
  EXPECT_EQ(s.steps[6].fault.kind, Fault::UsartStalled);
}

TEST_F(ScenarioFile, StepSensorsAreTheScenarioBenchs) {
  auto path = write("bench-steps.yaml", R"(steps:
  - set: {front: 30cm}
bench:
  sensors:
    - {name: front, trigger: PB0, echo: PB1}
)");
  const Scenario s = loadScenario(path);
  ASSERT_EQ(s.steps.size(), 1u);
  EXPECT_EQ(s.steps[0].settings[0].first, 0u);
}

TEST_F(ScenarioFile, StepErrorsNameTheStepsLine) {
  const BadFile cases[] = {
      {"steps: {delay: 1}\n", 1, "steps must be a list"},
      {"steps:\n  - delay\n", 2, "a step is a mapping of one kind"},
      {"steps:\n  - {delay: 1}\n  - {pause: 2}\n", 3, "unknown key 'pause' in a step"},
      {"steps:\n  - delay: 1\n    set: {sensor1: 3}\n", 3, "a step does one thing"},
      {"steps:\n  - timeout: 3\n", 2, "a step needs one kind"},
      {"steps:\n  - delay: 1\n    timeout: 3\n", 3, "a delay step has no timeout"},
      {"steps:\n  - wait-serial: \"\"\n", 2, "needs a text that is not empty"},
      {"steps:\n  - wait-serial: [a, b]\n", 2, "waits for one text"},
      {"steps:\n  - set: {sensor3: 4cm}\n", 2, "no sensor 'sensor3' on the bench"},
      {"steps:\n  - set: {sensor1: near}\n", 2, "unknown sensor value 'near'"},
      {"steps:\n  - set: {}\n", 2, "set needs a mapping"},
      {"steps:\n  - expect-pin: {PC13: 1}\n", 2, "GPIOA and GPIOB pins"},
      {"steps:\n  - expect-pin: {PB0: high}\n", 2, "'PB0' is 0 or 1, not high"},
      {"steps:\n  - expect-reading: {within: 0.1}\n", 2, "expect-reading needs {SENSOR"},
      {"steps:\n  - expect-reading: {sensor1: open}\n", 2, "a distance in cm"},
      {"steps:\n  - expect-reading: {sensor1: 3, sensor2: 4}\n", 2, "one sensor's next reading"},
      {"steps:\n  - fault: usart-stalled@2\n", 2, "no '@' time"},
      {"steps:\n  - save-state: \"\"\n", 2, "save-state needs a file"},
      {"version: 2\n", 1, "version 2 is not one this quenza-sim reads (1)"},
      {"firmware: \"\"\n", 1, "firmware needs a path"},
  };
  expectRefused(cases);
}

// Aliases repeat an anchor's text for nothing: what they expand to is bounded as a file of the
// largest size is, and the count stops there, so that no file costs more than that to read.
TEST_F(ScenarioFile, AliasesExpandNoFurtherThanAFileOfTheLargestSize) {
  const std::string anchored(500'000, 'x');
  std::string repeated = "fail: [&s \"" + anchored + "\"";
  for (int i = 0; i < 130'000; ++i) repeated += ", *s";
  repeated += "]\n";
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  for (const std::string& text : {repeated, laughs}) {
    const auto path = write("aliases.yaml", text);
    try {
      loadScenario(path);
      ADD_FAILURE() << "accepted " << text.substr(0, 80);
    } catch (const ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()), path +
                                           ": too large once its aliases are expanded (more than "
                                           "1048576 bytes of text or 1048576 values)");
    }
  }

  // Within the bounds aliases are YAML as any other.
  Scenario s = loadScenario(write("few.yaml", "fail: [&s \"=0.00\", *s]\nexpect: *s\n"));
  EXPECT_EQ(s.fail, (std::vector<std::string>{"=0.00", "=0.00"}));
  EXPECT_EQ(s.expect, (std::vector<std::string>{"=0.00"}));
}

// Lists in lists far past any bench: refused with the line, before yaml-cpp's own limit (a
// "bad file") and past it.
TEST_F(ScenarioFile, NestingTooDeepIsNamed) {
  for (int depth : {65, 500, 5000}) {
    const auto path = write("deep.yaml", "duration: 1\nfail: " + std::string(depth, '[') + "x" +
                                             std::string(depth, ']') + "\n");
    try {
      loadScenario(path);
      ADD_FAILURE() << depth << " deep accepted";
    } catch (const ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()),
                path + ":2: lists and mappings nested more than 64 levels deep")
          << depth;
    }
  }
  // An alias inside its own anchor is a list that holds itself.
  const auto path = write("loop.yaml", "fail: &a [x, *a]\n");
  try {
    loadScenario(path);
    ADD_FAILURE() << "a list holding itself accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("nested more than 64 levels deep"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace quenza::sim
