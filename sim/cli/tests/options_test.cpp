#include "sim/cli/options.h"
#include "sim/board/reading_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quenza::sim {
namespace {

struct Parsed {
  CommandLine line;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), "quenza-sim");
  std::vector<const char*> argv(args.size());
  std::transform(args.begin(), args.end(), argv.begin(), [](const auto& a) { return a.c_str(); });
  std::ostringstream out, err;
  Parsed p{parseCommandLine(static_cast<int>(argv.size()), argv.data(), terminal, out, err), "",
           ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, DefaultsAreTheBench) {
  auto p = parse({});
  ASSERT_TRUE(p.line.plan) << p.err;
  const RunPlan& plan = *p.line.plan;
  EXPECT_EQ(plan.firmware, "build/firmware/quenza.elf");
  EXPECT_DOUBLE_EQ(plan.sensors[0].at(0).setting.value, 25.0);
  EXPECT_DOUBLE_EQ(plan.sensors[1].at(0).setting.value, 150.0);
  EXPECT_FALSE(plan.duration || plan.timeout);
  EXPECT_EQ(plan.speed, 0.0);
  EXPECT_EQ(parse({}, true).line.plan->speed, 1.0);
  EXPECT_FALSE(plan.check_readings);
  EXPECT_TRUE(plan.strict_sensors.empty());
  EXPECT_TRUE(plan.plot.empty() && plan.trace_io.empty() && plan.trace_io_filter.empty());
  EXPECT_TRUE(p.out.empty() && p.err.empty());
}

TEST(CommandLine, EveryFlag) {
  auto p = parse({"--sensor1", "580us", "--sensor2=open", "--duration", "3", "--speed", "2.5",
                  "--timestamps", "--fault", "usart-stalled@1", "--fault", "irq:7", "--expect",
                  "Distancia1=10.00\\r\\n", "--fail", "0.00", "--timeout", "500ms", "other.elf"});
  ASSERT_TRUE(p.line.plan) << p.err;
  const RunPlan& plan = *p.line.plan;
  EXPECT_EQ(plan.firmware, "other.elf");
  EXPECT_EQ(plan.sensors[0].at(0).setting.kind, SensorSetting::Kind::EchoWidth);
  EXPECT_EQ(plan.sensors[1].at(0).setting.kind, SensorSetting::Kind::Open);
  EXPECT_EQ(plan.duration, 3.0);
  EXPECT_EQ(plan.timeout, 0.5);
  EXPECT_EQ(plan.speed, 2.5);
  EXPECT_TRUE(plan.timestamps);
  // In time order, whatever order they were given in.
  ASSERT_EQ(plan.faults.size(), 2u);
  EXPECT_EQ(plan.faults[0].kind, FaultSpec::Kind::Irq);
  EXPECT_EQ(plan.faults[1].kind, FaultSpec::Kind::UsartStalled);
  EXPECT_EQ(plan.expect, std::vector<std::string>{"Distancia1=10.00\r\n"});
  EXPECT_EQ(plan.fail, std::vector<std::string>{"0.00"});
}

TEST(CommandLine, ChecksAndRecords) {
  using M = UltrasonicSensor::Misuse;
  auto p = parse({"--check-readings=0.1cm", "--strict-sensors=trigger-during-echo,short-trigger",
                  "--plot", "run.svg", "--trace-io", "io.csv", "--trace-io-filter",
                  "USART1,,GPIOB.BSRR", "--trace-io-filter", "RCC"});
  ASSERT_TRUE(p.line.plan) << p.err;
  const RunPlan& plan = *p.line.plan;
  EXPECT_EQ(plan.check_readings, 0.1);
  EXPECT_EQ(plan.strict_sensors, (std::vector<M>{M::TriggerDuringEcho, M::ShortTrigger}));
  EXPECT_EQ(plan.plot, "run.svg");
  EXPECT_EQ(plan.trace_io, "io.csv");
  EXPECT_EQ(plan.trace_io_filter, (std::vector<std::string>{"USART1", "GPIOB.BSRR", "RCC"}));

  EXPECT_TRUE(plan.sensor_report) << "strict kinds are reported at the end";

  // Without a value they take their defaults, and a firmware after them stays the firmware:
  // a bare --strict-sensors means the kinds a working firmware on this bench never causes.
  auto bare = parse({"--check-readings", "--strict-sensors", "other.elf"});
  ASSERT_TRUE(bare.line.plan) << bare.err;
  EXPECT_EQ(bare.line.plan->check_readings, quenza::sim::ReadingChecker::kDefaultToleranceCm);
  EXPECT_EQ(bare.line.plan->strict_sensors,
            (std::vector<M>{M::ShortTrigger, M::TriggerDuringEcho}));
  EXPECT_EQ(bare.line.plan->firmware, "other.elf");
  auto all = parse({"--strict-sensors=all"});
  ASSERT_TRUE(all.line.plan) << all.err;
  EXPECT_EQ(all.line.plan->strict_sensors,
            (std::vector<M>{M::ShortTrigger, M::TriggerDuringEcho, M::TriggerWithinCycle}));

  // The monitor's counts only on request.
  EXPECT_FALSE(parse({}).line.plan->sensor_report);
  EXPECT_TRUE(parse({"--sensor-report"}).line.plan->sensor_report);
}

// A value after a space is taken where the word can only be the flag's value; where it is
// also a file, the command says which form is meant.
TEST(CommandLine, OptionalValuesAfterASpace) {
  using M = UltrasonicSensor::Misuse;
  auto spaced = parse({"--check-readings", "0.1", "--strict-sensors", "trigger-within-cycle"});
  ASSERT_TRUE(spaced.line.plan) << spaced.err;
  EXPECT_EQ(spaced.line.plan->check_readings, 0.1);
  EXPECT_EQ(spaced.line.plan->strict_sensors, (std::vector<M>{M::TriggerWithinCycle}));
  EXPECT_EQ(spaced.line.plan->firmware, kDefaultFirmware);

  const auto dir = std::filesystem::path(testing::TempDir()) / "optional-values";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "0.2") << "x";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto here = parse({"--check-readings", "0.2"});
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(here.line.plan);
  EXPECT_EQ(here.line.exit_code, 2);
  EXPECT_EQ(here.err,
            "quenza-sim: --check-readings 0.2: '0.2' is a value and a file: write "
            "--check-readings=0.2 for the value, or put the file before --check-readings\n");
}

// The web bench: its port after a space or none (8080), its address only with it, and a page
// that shows a real board's pace unless --speed says otherwise.
TEST(CommandLine, WebBenchPortAddressAndPace) {
  const struct {
    std::vector<std::string> args;
    std::uint16_t port;
    const char* address;
    double speed;
  } cases[] = {
      {{"--web"}, 8080, "127.0.0.1", 1.0},
      {{"--web", "0", "x.elf"}, 0, "127.0.0.1", 1.0},
      {{"--web=9000", "--web-address", "0.0.0.0"}, 9000, "0.0.0.0", 1.0},
      {{"--web", "x.elf", "--speed", "0"}, 8080, "127.0.0.1", 0.0},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.line.plan) << p.err;
    EXPECT_EQ(p.line.plan->web_port, c.port) << c.args[0];
    EXPECT_EQ(p.line.plan->web_address, c.address);
    EXPECT_EQ(p.line.plan->speed, c.speed);
  }
  EXPECT_EQ(parse({"--web", "x.elf"}).line.plan->firmware, "x.elf");
  EXPECT_FALSE(parse({}).line.plan->web_port);
}

TEST(CommandLine, AMistypedFlagNamesTheNearestAndVersionNamesTheCommit) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--duraton", "3"}, "--duraton (did you mean --duration?) (see --help)"},
      {{"--sensr1=40cm"}, "(did you mean --sensor1?)"},
      {{"--check-reading"}, "(did you mean --check-readings?)"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.line.exit_code, 2) << c.args.front();
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
  }
  EXPECT_EQ(parse({"--zzzzzzzz"}).err.find("did you mean"), std::string::npos);

  auto version = parse({"--version"});
  EXPECT_EQ(version.line.exit_code, 0);
  EXPECT_FALSE(version.line.plan);
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex(R"(quenza-sim \d+\.\d+\.\d+ \(commit [0-9a-f]{7,}(-dirty)?\)\n)")))
      << version.out;
}

TEST(CommandLine, FlagsOverrideAndExtendTheScenario) {
  auto path = (std::filesystem::path(testing::TempDir()) / "options-merge.yaml").string();
  std::ofstream(path) << "sensor1: 40cm\nsensor2: stuck\nfaults: [usart-stalled@2]\n"
                         "expect: A\nfail: B\nduration: 9\ntimeout: 8\ncheck_readings: 0.001\n";
  auto p = parse({"--scenario", path, "--sensor2", "absent", "--fault", "irq:3@1", "--expect", "C",
                  "--fail", "D", "--duration", "4", "--check-readings=0.2"});
  auto scenario_only = parse({"--scenario", path});
  std::filesystem::remove(path);
  ASSERT_TRUE(scenario_only.line.plan) << scenario_only.err;
  EXPECT_EQ(scenario_only.line.plan->check_readings, 0.001);
  ASSERT_TRUE(p.line.plan) << p.err;
  const RunPlan& plan = *p.line.plan;
  EXPECT_DOUBLE_EQ(plan.sensors[0].at(0).setting.value, 40.0);
  EXPECT_EQ(plan.sensors[1].at(0).setting.kind, SensorSetting::Kind::Absent);
  ASSERT_EQ(plan.faults.size(), 2u);
  EXPECT_EQ(plan.faults[0].kind, FaultSpec::Kind::Irq);
  EXPECT_EQ(plan.expect, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(plan.fail, (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(plan.duration, 4.0);
  EXPECT_EQ(plan.timeout, 8.0);
  EXPECT_EQ(plan.check_readings, 0.2);
}

TEST(CommandLine, HelpDocumentsTheValuesAndExitsZero) {
  auto p = parse({"--help"});
  EXPECT_FALSE(p.line.plan);
  EXPECT_EQ(p.line.exit_code, kExitPassed);
  for (const char* part :
       {"--sensor1", "100cm@30C", "clock-switch-stuck", "irq:N", "\\r", "ramp:", "exit 42",
        "stop bit", "what PA9 carries", "--check-readings[=TOL]", "trigger-within-cycle",
        "--plot FILE.svg", "--trace-io-filter", "check_readings:", "progress line"})
    EXPECT_NE(p.out.find(part), std::string::npos) << part;
  EXPECT_TRUE(p.err.empty());
}

TEST(CommandLine, BadInputExitsTwoAndSaysWhy) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--sensor1", "foo"}, "--sensor1: unknown sensor value 'foo'"},
      {{"--sensor2", "-4cm"}, "--sensor2: sensor value '-4cm' must be above zero"},
      {{"--sensor1"}, "--sensor1"},
      {{"--fault", "melt"}, "--fault: unknown fault 'melt'"},
      {{"--fault", "irq:85"}, "0 to 84"},
      {{"--duration", "forever"}, "--duration: unknown time 'forever'"},
      {{"--timeout", "-2"}, "--timeout: time '-2' is negative"},
      {{"--speed", "fast"}, "--speed wants 0 or a number"},
      {{"--speed", "-1"}, "--speed wants 0 or a number"},
      {{"--speed", "1e-300"}, "--speed wants 0 or a number from 0.001 to 1000"},
      {{"--expect", "\\q"}, "--expect: text '\\q': unknown escape"},
      {{"--fail", ""}, "--fail needs a value that is not empty"},
      {{"--scenario", "/nonexistent/x.yaml"}, "/nonexistent/x.yaml: cannot read"},
      {{"a.elf", "b.elf"}, "b.elf"},
      {{"--check-readings=-1"}, "--check-readings: the tolerance '-1' is not a number of cm"},
      {{"--check-readings=close"}, "the tolerance 'close'"},
      {{"--strict-sensors=loud"}, "--strict-sensors: unknown kind 'loud'"},
      {{"--strict-sensors=,"}, "--strict-sensors: an empty kind in ','"},
      {{"--strict-sensors=short-trigger,,trigger-during-echo"}, "an empty kind"},
      {{"--strict-sensors=short-trigger,"}, "an empty kind"},
      {{"--trace-io-filter", "USART1"}, "--trace-io-filter needs --trace-io FILE"},
      {{"--profile-from", "1"}, "--profile-from needs --profile or --profile-collapsed"},
      {{"--profile-to", "2"}, "--profile-to needs --profile or --profile-collapsed"},
      {{"--profile", "p.out", "--profile-from", "2", "--profile-to", "1"},
       "--profile-to must come after --profile-from"},
      {{"--profile-collapsed", "p.txt", "--profile-from", "soon"},
       "--profile-from: unknown time 'soon'"},
      {{"--profile", "p.out", "--profile-collapsed", "./p.out"},
       "--profile-collapsed ./p.out is the same file as --profile p.out"},
      {{"--web=70000"}, "--web wants a TCP port 0..65535"},
      {{"--web-address", "0.0.0.0"}, "--web-address needs --web"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.line.plan) << c.says;
    EXPECT_EQ(p.line.exit_code, kExitUsage) << c.says;
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
    EXPECT_EQ(p.err.rfind("quenza-sim: ", 0), 0u) << p.err;
    EXPECT_TRUE(p.out.empty());
  }
}

// An empty value (an unset shell variable) is no value: refused with the flag's name, never
// taken for a flag not given.
TEST(CommandLine, EmptyValueIsRefusedByName) {
  const std::vector<std::string> cases[] = {
      {"--sensor1", ""},     {"--sensor2", ""},
      {"--scenario", ""},    {"--duration", ""},
      {"--speed", ""},       {"--fault", ""},
      {"--expect", ""},      {"--fail", ""},
      {"--timeout", ""},     {"--check-readings="},
      {"--strict-sensors="}, {"--plot", ""},
      {"--trace-io", ""},    {"--trace-io-filter", ""},
      {"--vcd", ""},         {"--serial", ""},
      {"--serial-link", ""}, {"--gdb", ""},
      {"--gdb-address", ""}, {"--fault", "irq:5", "--fault", ""},
  };
  for (const auto& args : cases) {
    std::string flag = args.back().empty() ? args[args.size() - 2] : args.back();
    if (const auto equals = flag.find('='); equals != std::string::npos) flag.resize(equals);
    auto p = parse(args);
    EXPECT_FALSE(p.line.plan) << flag;
    EXPECT_EQ(p.line.exit_code, kExitUsage) << flag;
    EXPECT_EQ(p.err, "quenza-sim: " + flag + " needs a value that is not empty\n") << p.err;
  }
  auto firmware = parse({""});
  EXPECT_FALSE(firmware.line.plan);
  EXPECT_EQ(firmware.err, "quenza-sim: FIRMWARE.elf needs a value that is not empty\n");
}

// An output that is an input, or another output, would be written over; it is refused by what
// the file is (inode, or the path it resolves to if not there yet), not by its spelling.
TEST(CommandLine, OutputsLandOnNoInputAndNoOtherOutput) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / "quenza-sim-identity";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  const std::string fw = (dir / "fw.elf").string(), scenario = (dir / "s.yaml").string();
  std::ofstream(fw) << "image";
  std::ofstream(scenario) << "duration: 1\n";
  fs::create_symlink(fw, dir / "fw-link.elf");
  fs::create_hard_link(fw, dir / "fw-hard.elf");
  fs::create_symlink(dir / "later.vcd", dir / "dangling.vcd");
  const std::string d = dir.string() + "/";
  const struct {
    std::vector<std::string> args;
    const char* says;  // "" if accepted
  } cases[] = {
      {{"--vcd", fw, fw},
       "--vcd {fw} is the same file as the firmware image {fw}: the run would "
       "write over what it reads"},
      {{"--plot", scenario, "--scenario", scenario, fw},
       "--plot {s} is the same file as --scenario {s}: the run would write over what it reads"},
      {{"--vcd", d + "x", "--plot", d + "x", fw},
       "--plot {d}x is the same file as --vcd {d}x: each output needs a file of its own"},
      {{"--vcd", d + "./x", "--trace-io", d + "sub/../x", fw}, "each output needs a file"},
      {{"--vcd", d + "fw-link.elf", fw}, "the same file as the firmware image"},
      {{"--trace-io", d + "fw-hard.elf", fw}, "the same file as the firmware image"},
      {{"--serial", "file:" + fw, fw}, "--serial {fw} is the same file as the firmware image"},
      {{"--vcd", d + "dangling.vcd", "--plot", d + "later.vcd", fw}, "each output needs"},
      {{"--serial", "pty", "--serial-link", d + "fw-link.elf", d + "fw-link.elf"},
       "--serial-link {d}fw-link.elf is the same file as the firmware image"},
      {{"--serial", "pty", "--serial-link", d + "x", "--vcd", d + "x", fw}, "each output needs"},
      // Devices are shared at will; different files are different.
      {{"--vcd", "/dev/null", "--plot", "/dev/null", "--trace-io", "/dev/null", fw}, ""},
      {{"--vcd", d + "a", "--plot", d + "b", "--scenario", scenario, fw}, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string says = c.says;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{fw}", fw}, {"{s}", scenario}, {"{d}", d}})
      for (auto at = says.find(from); at != std::string::npos; at = says.find(from, at + to.size()))
        says.replace(at, from.size(), to);
    if (says.empty()) {
      EXPECT_TRUE(p.line.plan) << p.err;
      continue;
    }
    EXPECT_FALSE(p.line.plan) << says;
    EXPECT_EQ(p.line.exit_code, kExitUsage) << says;
    EXPECT_NE(p.err.find(says), std::string::npos) << p.err << "wanted: " << says;
  }
  EXPECT_EQ(fs::file_size(fw), 5U);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quenza::sim
