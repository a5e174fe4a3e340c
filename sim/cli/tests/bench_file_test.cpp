// Benches other than the standard one, on the real command: a firmware of four sensors on a
// bench file, and wirings the chip cannot have.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/cli/tests/command_fixture.h"

namespace {

using quenza_test::Command;
using quenza_test::slurp;

// Runs the simulator command as a child process on benches described in YAML and judges it by exit
// code, standard error and the VCD and SVG files it leaves. Tests write their bench or scenario
// text into the fixture's directory, pass the path as a flag and read back what the finished run
// produced. Accepted benches must yield readings, wires and plots that match their wiring.
// Rejected ones must end with code 2 and a single line of error, which table-driven cases compare
// with the expected text.
const std::string kFourSensors = QUENZA_FOUR_SENSORS_ELF;

// Three sensors on the shared trigger PB0, the fourth on a trigger of its own.
constexpr const char* kFourSensorBench = R"(bench:
  sensors:
    - {name: sensor1, trigger: PB0, echo: PB1}
    - {name: sensor2, trigger: PB0, echo: PB2}
    - {name: sensor3, trigger: PB0, echo: PA0}
    - {name: sensor4, trigger: PB5, echo: PA1, line: "Distancia4="}
)";

// Inherits a directory named by process id and test name, so tests running at once do not share
// files. It exists only between SetUp and TearDown, and SetUp skips the test when the standard
// firmware image is absent.
class BenchFile : public Command {
 protected:
  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before a child can open it. Writing a name again replaces the earlier text.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
};

// Names come back in the order the dump declares them, duplicates included, so a comparison checks
// order and count too. Only one-bit wires match the pattern.
std::vector<std::string> vcdWires(const std::string& vcd) {
  std::vector<std::string> names;
  const std::regex var(R"(\$var wire 1 \S+ (\S+) \$end)");
  for (auto it = std::sregex_iterator(vcd.begin(), vcd.end(), var); it != std::sregex_iterator();
       ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST_F(BenchFile, AFirmwareOfFourSensorsReadsRightOnItsBench) {
  const std::string bench = write("four.yaml", kFourSensorBench);
  const std::string vcd = (dir_ / "four.vcd").string();
  const std::string plot = (dir_ / "four.svg").string();
  // Sensor 2 gets no setting here, so its expected 150 cm is the default. Sensor 4 is set as an
  // echo time: 2 ms is 2000 us, and at 58 us per cm that is about 34.48 cm.
  auto r = run({"--bench", bench, "--sensor", "sensor3=77.7cm", "--sensor", "sensor4=2ms",
                "--sensor1", "40", "--check-readings", "--duration", "0.6", "--vcd", vcd, "--plot",
                plot, kFourSensors});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each sensor's setting, as a poll of the echo sees it (to 0.1 cm), three rounds or more.
  const double want[] = {40.0, 150.0, 77.7, 2000.0 / 58.0};
  // The pattern needs the closing CR LF, so a line cut short by the end of the run is not counted.
  const std::regex reading(R"(Distancia([1-4])=(\d+\.\d\d)\r\n)");
  int readings[4] = {};
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), reading);
       it != std::sregex_iterator(); ++it) {
    // The pattern admits only digits 1 to 4, which keeps the index within 0 to 3 for both arrays.
    const int sensor = std::stoi((*it)[1]) - 1;
    EXPECT_NEAR(std::stod((*it)[2]), want[sensor], 0.1) << it->str();
    ++readings[sensor];
  }
  for (int n : readings) EXPECT_GE(n, 3) << r.out;
  // Four sensors over at least three rounds give 12 lines or more; the pattern accepts 12 to 19.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(reading check: 1[2-9] lines checked)")))
      << r.err;
  // The shared trigger PB0 must appear once and without a sensor's name, while PB5, which serves
  // one sensor, carries it.
  EXPECT_EQ(vcdWires(slurp(vcd)),
            (std::vector<std::string>{"PB0_trigger", "PB1_sensor1_echo", "PB2_sensor2_echo",
                                      "PA0_sensor3_echo", "PB5_sensor4_trigger", "PA1_sensor4_echo",
                                      "PA9_USART1_TX", "PA10_USART1_RX"}));
  const std::string svg = slurp(plot);
  for (const char* title : {"Sensor 1 (echo on PB1)", "Sensor 2 (echo on PB2)",
                            "Sensor 3 (echo on PA0)", "Sensor 4 (echo on PA1)"})
    EXPECT_NE(svg.find(title), std::string::npos) << title;
}

// The reading check reads each sensor's line as the bench names it: with sensor 3's and 4's
// swapped, the firmware's third line (sensor 3's) is judged as sensor 4's, which has had no
// trigger yet.
TEST_F(BenchFile, TheReadingCheckReadsTheLinesTheBenchNames) {
  std::string swapped = kFourSensorBench;
  swapped.replace(swapped.find("echo: PA0}"), 10, "echo: PA0, line: \"Distancia4=\"}");
  // The search starts at PB5 because the replacement above has just put the same text on sensor
  // 3's line, where a search from the start would find it first. The 20 characters stop before the
  // newline, which keeps the YAML lines apart.
  swapped.replace(swapped.find("line: \"Distancia4=\"}\n", swapped.find("PB5")), 20,
                  "line: \"Distancia3=\"}");
  const std::string scenario = write("swapped.yaml", swapped + "sensor4: 300cm\n");
  auto r = run({"--scenario", scenario, "--check-readings", "--duration", "0.3", kFourSensors});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("reading check: line 3 at"), std::string::npos) << r.err;
  // The raw strings need the "re" delimiter because the pattern itself holds a parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::regex judged(R"re("Distancia3=(99\.9\d|100\.0\d)": the truth is 0\.0000 cm )re"
                          R"re(\(no trigger pulse before the line; sensor 4 set to 300cm\))re");
  EXPECT_TRUE(std::regex_search(r.err, judged)) << r.err;
}

// Naming the standard bench changes nothing: the dump is the one the command always wrote.
TEST_F(BenchFile, TheStandardBenchWrittenOutGivesTheSameDump) {
  const std::string bench = write("standard.yaml", R"(bench:
  sensors:
    - {name: sensor1, trigger: PB0, echo: PB1}
    - {name: sensor2, trigger: PB0, echo: PB2}
)");
  // Each call names its own dump file. If "$version" were missing, substr would throw and fail the
  // test, so two empty dumps cannot compare equal.
  const auto dump = [&](std::vector<std::string> extra, const char* name) {
    const std::string vcd = (dir_ / name).string();
    extra.insert(extra.end(), {"--duration", "0.2", "--vcd", vcd, QUENZA_FIRMWARE_ELF});
    EXPECT_EQ(run(extra).exit_code, 0);
    const std::string text = slurp(vcd);
    return text.substr(text.find("$version"));  // after the date
  };
  EXPECT_EQ(dump({"--bench", bench}, "named.vcd"), dump({}, "default.vcd"));
}

TEST_F(BenchFile, AWiringTheChipCannotHaveIsOneErrorWithItsLine) {
  const auto sensors = [](const std::string& second) {
    return "bench:\n  sensors:\n    - {name: a, trigger: PB0, echo: PB1}\n    - " + second + "\n";
  };
  const struct {
    const char* what;
    std::string bench;
    const char* says;
  } cases[] = {
      {"two echoes on one pin", sensors("{name: b, trigger: PB0, echo: PB1}"),
       ":4: a wiring the board cannot have: b: echo PB1 is already driven by a's echo"},
      {"a pin the chip has not", sensors("{name: b, trigger: PB0, echo: PB16}"),
       ":4: no pin 'PB16' on the STM32F401"},
      {"a port off the bus", sensors("{name: b, trigger: PB0, echo: PC13}"),
       ":4: a wiring the board cannot have: b: echo PC13: the board wires GPIOA and GPIOB only"},
      {"an echo on a trigger's pin", sensors("{name: b, trigger: PB5, echo: PB0}"),
       ":4: a wiring the board cannot have: b: echo PB0 is the trigger of a"},
      {"the serial adapter's TX", sensors("{name: b, trigger: PB0, echo: PA9}"),
       ":4: a wiring the board cannot have: b: echo PA9 is USART1 TX to the serial adapter"},
      {"the serial adapter's RX", sensors("{name: b, trigger: PA10, echo: PA2}"),
       ":4: a wiring the board cannot have: b: trigger PA10 is USART1 RX"},
      {"the debug port", sensors("{name: b, trigger: PA13, echo: PA2}"),
       "b: trigger PA13 is the debug port's SWDIO"},
      {"the debug clock", sensors("{name: b, trigger: PB0, echo: PA14}"),
       "b: echo PA14 is the debug port's SWCLK"},
      {"one name twice", sensors("{name: a, trigger: PB0, echo: PB2}"),
       ":4: a wiring the board cannot have: two sensors are named 'a'"},
      {"a sensor without its echo", sensors("{name: b, trigger: PB0}"),
       ":4: a sensor of the bench needs 'echo'"},
      {"no sensors", "bench:\n  sensors: []\n",
       ":2: a wiring the board cannot have: a bench "
       "needs at least one sensor"},
  };
  for (const auto& c : cases) {
    const std::string path = write("bench.yaml", c.bench);
    // A bench may come by its own flag or inside a scenario, and both routes must report the same
    // error.
    for (const char* flag : {"--bench", "--scenario"}) {
      auto r = run({flag, path, QUENZA_FIRMWARE_ELF});
      EXPECT_EQ(r.exit_code, 2) << c.what << " " << flag;
      // rfind with position 0 matches only at the start, so the message must open with the
      // command's name and the file's path.
      EXPECT_EQ(r.err.rfind("quenza-sim: " + path + ":", 0), 0U) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << " " << flag << ":\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << "\n" << r.err;
    }
  }
}

TEST_F(BenchFile, SensorNamesComeFromTheBench) {
  const std::string bench = write("four.yaml", kFourSensorBench);
  // The files are written while this table is built, before the first run, so each case needs a
  // file name of its own.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"a flag for a sensor not on the bench",
       {"--bench", bench, "--sensor", "sensor5=30", kFourSensors},
       "--sensor: no sensor 'sensor5' on the bench (sensor1, sensor2, sensor3, sensor4)"},
      {"a short flag the bench has not",
       {"--sensor", "sensor3=30", QUENZA_FIRMWARE_ELF},
       "--sensor: no sensor 'sensor3' on the bench (sensor1, sensor2)"},
      {"no name", {"--sensor", "30cm", QUENZA_FIRMWARE_ELF}, "--sensor wants NAME=VALUE"},
      {"a bad value",
       {"--bench", bench, "--sensor", "sensor4=far", kFourSensors},
       "--sensor: unknown sensor value 'far'"},
      {"a scenario value for a sensor not on the bench",
       {"--bench", bench, "--scenario", write("s.yaml", "sensor9: 30cm\n"), kFourSensors},
       "s.yaml:1: unknown key 'sensor9' (sensor1, sensor2, sensor3, sensor4, bench,"},
      {"the bench twice",
       {"--bench", bench, "--scenario", write("b.yaml", kFourSensorBench), kFourSensors},
       "b.yaml:1: the bench is given twice, here and by --bench"},
      {"a bench file with more than the bench",
       {"--bench", write("more.yaml", std::string(kFourSensorBench) + "sensor3: 20cm\n"),
        kFourSensors},
       "more.yaml:7: unknown key 'sensor3' in a bench file"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.what;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ":\n" << r.err;
    // One newline means one message: a bad argument must not set off further errors.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << "\n" << r.err;
  }
}

}  // namespace
