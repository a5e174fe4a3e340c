// `quenza-sim test` as a process on the real image: a suite of passing scenarios and of one
// failing per kind of step, run on one job and on eight, its JUnit report checked by xmllint
// against the schema CI systems read, its shards and its TAP report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/tests/command_fixture.h"

namespace {

using quenza_test::Command;
using quenza_test::Outcome;
using quenza_test::slurp;
namespace fs = std::filesystem;

const std::string kSuite = QUENZA_SUITE_DIR;

// Each scenario of the suite, what it must come to and a part of the message that says why.
struct Expected {
  const char* file;
  const char* verdict;
  const char* message;
};
const Expected kVerdicts[] = {
    {"fail-delay.yaml", "FAIL",
     "fail-delay.yaml:5: step 1, delay 2 s: the run's time limit came "
     "first, at 0.500000 s"},
    {"fail-expect-pin.yaml", "FAIL",
     "fail-expect-pin.yaml:6: step 2, expect-pin PB0: 1: PB0 reads 0"},
    {"fail-expect-reading.yaml", "FAIL",
     "fail-expect-reading.yaml:5: step 1, expect-reading sensor1: 30cm within 0.05 cm: "
     "\"Distancia1=25.00\" at 0.016211 s is 5.00 cm off, more than 0.05 cm"},
    {"fail-fault.yaml", "ERROR", "fail-fault.yaml:5: unknown fault 'brown-out'"},
    {"fail-halt.yaml", "FAIL",
     "(endless loop in handler mode) during " QUENZA_SUITE_DIR
     "/fail-halt.yaml:8: step 3, wait-serial \"Distancia2=\""},
    {"fail-save-state.yaml", "FAIL",
     "fail-save-state.yaml:5: step 2, save-state " QUENZA_SUITE_DIR
     "/no-such-directory/after-delay.state: cannot write " QUENZA_SUITE_DIR
     "/no-such-directory/after-delay.state: No such file or directory"},
    {"fail-set.yaml", "ERROR", "fail-set.yaml:5: no sensor 'sensor9' on the bench"},
    {"fail-timeout.yaml", "FAIL", "expected text still unseen: \"Distancia2=150.00\""},
    {"fail-wait-serial.yaml", "FAIL",
     "fail-wait-serial.yaml:7: step 3, wait-serial \"Distancia1=\": not sent within 1.5 s"},
    {"pass-steps.yaml", "PASS", ""},
    {"pass-timeline.yaml", "PASS", ""},
};

// The wall-clock times, which are the host's: everything else is the board's.
std::string withoutWallTimes(const std::string& text) {
  static const std::regex wall(R"( in \d+\.\d\d s)");
  static const std::regex jobs(R"( on \d+ jobs?)");
  static const std::regex attribute(R"#( (time|timestamp|hostname)="[^"]*")#");
  return std::regex_replace(std::regex_replace(std::regex_replace(text, wall, " in T s"), jobs, ""),
                            attribute, "");
}

class Suite : public Command {
 protected:
  // A program's exit and its standard output, its standard error in the same file.
  Outcome tool(std::vector<std::string> args) {
    const fs::path out = dir_ / "tool.out";
    Outcome outcome;
    outcome.exit_code = quenza_test::waitExit(quenza_test::spawnProgram(std::move(args), out, out));
    outcome.out = slurp(out);
    return outcome;
  }

  std::string xpath(const fs::path& junit, const std::string& expression) {
    const Outcome r = tool({QUENZA_XMLLINT, "--xpath", expression, junit.string()});
    EXPECT_EQ(r.exit_code, 0) << expression << "\n" << r.out;
    // xmllint ends what it prints with a line break of its own.
    return r.out.ends_with('\n') ? r.out.substr(0, r.out.size() - 1) : r.out;
  }

  // `quenza-sim test ARGS` on the image under test (the default is relative to the source tree).
  Outcome suite(std::vector<std::string> args) {
    args.insert(args.begin(), {"test", "--firmware", QUENZA_FIRMWARE_ELF});
    return run(args);
  }

  std::vector<std::string> listed(std::vector<std::string> args) {
    args.insert(args.begin(), {"test", "--list"});
    const Outcome r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Suite, OneJobAndEightGiveTheSameVerdictsLogsAndReport) {
  std::map<std::string, std::string> report;  // -j N: its JUnit file's text
  std::string first_out;
  for (const char* jobs : {"1", "8"}) {
    const fs::path junit = dir_ / (std::string("junit-") + jobs + ".xml");
    const Outcome r = suite({kSuite, "-j", jobs, "--junit", junit.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    for (const Expected& e : kVerdicts) {
      const std::string head = std::string(e.verdict) +
                               std::string(6 - std::strlen(e.verdict), ' ') + kSuite + "/" + e.file;
      EXPECT_NE(r.out.find(head), std::string::npos) << head << " in\n" << r.out;
      EXPECT_NE(r.out.find(e.message), std::string::npos) << e.message << " in\n" << r.out;
    }
    EXPECT_NE(r.out.find("11 scenarios: 2 passed, 7 failed, 2 errors in "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string(" on ") + jobs + (jobs[0] == '1' ? " job\n" : " jobs\n")),
              std::string::npos)
        << r.out;
    if (first_out.empty())
      first_out = r.out;
    else
      EXPECT_EQ(withoutWallTimes(r.out), withoutWallTimes(first_out));

    const Outcome valid =
        tool({QUENZA_XMLLINT, "--noout", "--schema", QUENZA_JUNIT_XSD, junit.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out;
    EXPECT_EQ(xpath(junit, "count(//testcase)"), std::to_string(std::size(kVerdicts)));
    EXPECT_EQ(xpath(junit, "string(//testsuite/@failures)"), "7");
    EXPECT_EQ(xpath(junit, "string(//testsuite/@errors)"), "2");
    for (const Expected& e : kVerdicts) {
      std::string testcase = "//testcase[@name='";
      testcase.append(e.file).append("']");
      const std::string element = e.verdict == std::string("FAIL")    ? "failure"
                                  : e.verdict == std::string("ERROR") ? "error"
                                                                      : "";
      if (element.empty()) {
        EXPECT_EQ(xpath(junit, "count(" + testcase + "/*[self::failure or self::error])"), "0");
        continue;
      }
      const std::string message = "string(" + testcase.append("/").append(element) + "/@message)";
      EXPECT_NE(xpath(junit, message).find(e.message), std::string::npos) << e.file;
    }
    report[jobs] = slurp(junit);
  }
  // Logs, messages and verdicts byte for byte; only the host's times differ.
  EXPECT_EQ(withoutWallTimes(report["1"]), withoutWallTimes(report["8"]));

  // Each log is the scenario's own run, as alone: the serial lines with their times and the
  // board's messages, in the order they came.
  for (const char* file :
       {"pass-steps.yaml", "fail-wait-serial.yaml", "fail-expect-reading.yaml"}) {
    const fs::path alone = dir_ / "alone.log";
    const pid_t pid =
        quenza_test::spawnProgram({QUENZA_SIM, "--scenario", kSuite + "/" + file, "--speed", "0",
                                   "--timestamps", QUENZA_FIRMWARE_ELF},
                                  alone, alone);
    quenza_test::waitExit(pid);
    const std::string log = slurp(alone);
    EXPECT_NE(log.find("Distancia1="), std::string::npos) << file << ":\n" << log;
    EXPECT_EQ(xpath(dir_ / "junit-8.xml",
                    "string(//testcase[@name='" + std::string(file) + "']/system-out)"),
              log)
        << file;
  }
}

TEST_F(Suite, ShardsCoverEveryScenarioExactlyOnce) {
  const std::vector<std::string> all = listed({kSuite});
  ASSERT_EQ(all.size(), std::size(kVerdicts));
  for (unsigned shards = 1; shards <= 4; ++shards) {
    std::multiset<std::string> seen;
    for (unsigned shard = 1; shard <= shards; ++shard)
      for (auto& path :
           listed({kSuite, "--shard", std::to_string(shard) + "/" + std::to_string(shards)}))
        seen.insert(path);
    EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end())) << shards << " shards";
  }
  // A shard runs what it lists, and its report holds those scenarios only.
  const std::vector<std::string> second = listed({kSuite, "--shard", "2/3"});
  const fs::path junit = dir_ / "shard.xml";
  const Outcome r = suite({kSuite, "--shard", "2/3", "--junit", junit.string()});
  EXPECT_EQ(r.exit_code, second.empty() ? 0 : 1) << r.out << r.err;
  EXPECT_EQ(xpath(junit, "count(//testcase)"), std::to_string(second.size()));
  for (const auto& path : second)
    EXPECT_EQ(xpath(junit, "count(//testcase[@file='" + path + "'])"), "1") << path;
  EXPECT_EQ(xpath(junit, "string(//testsuite/@name)"), "quenza-sim test (shard 2/3)");
}

TEST_F(Suite, TapGivesAPlanAndALinePerScenarioInOrder) {
  const Outcome r = suite({kSuite, "-j", "4", "--tap"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::string expected = "TAP version 13\n1.." + std::to_string(std::size(kVerdicts)) + "\n";
  std::regex diagnostics("  ---\n[^]*?  \\.\\.\\.\n");
  const std::string lines = std::regex_replace(r.out, diagnostics, "");
  for (std::size_t i = 0; i < std::size(kVerdicts); ++i) {
    const bool ok = kVerdicts[i].verdict == std::string("PASS");
    expected += std::string(ok ? "ok " : "not ok ") + std::to_string(i + 1) + " - " + kSuite + "/" +
                kVerdicts[i].file + " # ";
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\nin\n" << r.out;
    expected = lines.substr(0, lines.find('\n', lines.find(expected) + expected.size()) + 1);
  }
  EXPECT_NE(r.out.find("  message: \"" + std::string(kSuite) + "/fail-expect-pin.yaml:6: step 2"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("# 11 scenarios: 2 passed, 7 failed, 2 errors"), std::string::npos);
}

TEST_F(Suite, AScenariosOwnFirmwareComesBeforeTheFlags) {
  const fs::path own = dir_ / "own.yaml", plain = dir_ / "plain.yaml";
  std::ofstream(own) << "firmware: " << QUENZA_FIRMWARE_ELF << "\nduration: 0.1\n";
  std::ofstream(plain) << "duration: 0.1\n";
  const std::string missing = (dir_ / "missing.elf").string();
  const Outcome r = run({"test", dir_.string(), "--firmware", missing, "-j", "2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("PASS  " + own.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR " + plain.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
  // Alone, the image named on the command line comes first.
  EXPECT_EQ(run({"--scenario", own.string(), missing}).exit_code, 2);
}

// The plot draws what a sensor was set to: after a set step, its new value, where the
// readings are.
TEST_F(Suite, APlotDrawsASetStepsValue) {
  const fs::path svg = dir_ / "steps.svg";
  const Outcome r = run({"--scenario", std::string(QUENZA_EXAMPLES_DIR) + "/steps.yaml", "--plot",
                         svg.string(), QUENZA_FIRMWARE_ELF});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = slurp(svg);
  std::smatch setting, reading;
  // Sensor 1's panel comes first: its setting line, then its readings.
  ASSERT_TRUE(std::regex_search(text, setting,
                                std::regex(R"#(class="setting"[^>]* points="[^"]*,(\d+\.\d+) ")#")))
      << text;
  ASSERT_TRUE(
      std::regex_search(text, reading, std::regex(R"#(class="reading" [^>]*cy="([\d.]+)")#")));
  EXPECT_NEAR(std::stod(setting[1]), std::stod(reading[1]), 1.0) << text;
}

TEST_F(Suite, BadUsageIsNamedWithExitTwo) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const fs::path endless = dir_ / "endless.yaml";
  std::ofstream(endless) << "sensor1: 30cm\n";
  const struct {
    std::vector<std::string> args;
    const char* says;
    int exit_code;
  } cases[] = {
      {{"test"}, "DIR-or-FILE is required", 2},
      {{"test", kSuite, "-j", "0"}, "-j wants a number from 1 to 4096, not '0'", 2},
      {{"test", kSuite, "--shard", "3/2"}, "--shard wants K/N, the K-th of N shards", 2},
      {{"test", kSuite, "--shard", "1"}, "--shard wants K/N", 2},
      {{"test", (dir_ / "none").string()}, "none: no such file or directory", 2},
      {{"test", empty.string()}, "empty: no scenario files (*.yaml, *.yml) in it", 2},
      {{"test", kSuite, "--junit", (dir_ / "no" / "dir.xml").string()}, "--junit: cannot write", 2},
      // Not a usage error: a scenario that would never end is one that fails.
      {{"test", endless.string()}, "no duration, timeout or steps", 1},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.says;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err << r.out;
  }
}

}  // namespace
