// --save-state and --load-state on the real image: a run resumed from a snapshot writes,
// after the snapshot's time, exactly what the run that took it wrote: standard output with
// its timestamps, stderr's records, the VCD's edges.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/cli/tests/command_fixture.h"
#include "sim/core/tests/named_case.h"

namespace {

using quenza::cases::PrintTo;
using quenza_test::Command;
using quenza_test::Outcome;
using quenza_test::slurp;
namespace fs = std::filesystem;

const std::string kFirmware = QUENZA_FIRMWARE_ELF;

struct Cut {
  const char* name;
  const char* at;                  // simulated seconds
  std::vector<std::string> bench;  // the flags both runs are given
};

const Cut kCuts[] = {
    {"DuringThePause", "1.2", {}},
    // The echoes rise at 1.666675 s; sensor 1's (25 cm) falls 1.45 ms later.
    {"InsideAMeasurement", "1.667", {}},
    // The line that starts at 1.669457 s is on the wire until 1.689 s.
    {"InsideASerialFrame", "1.6700", {}},
    // Sensor 2 ramps from 150 cm at 1 s to 20 cm at 5 s; the scenario's text is not yet seen
    // at 3 s (exit 42).
    {"WithARampUnderWay", "1.3", {"--scenario", QUENZA_EXAMPLES_DIR "/approach.yaml"}},
};

// What follows `line` in `text` (from the next line on), or "" without it.
std::string after(const std::string& text, const std::string& line) {
  const std::size_t at = text.find(line);
  if (at == std::string::npos) return "";
  const std::size_t eol = text.find('\n', at);
  return eol == std::string::npos ? "" : text.substr(eol + 1);
}

// The VCD's changes from the first time stamp after `units` (100 ps each) on.
std::string vcdChangesAfter(const std::string& vcd, double units) {
  const std::regex stamp(R"((^|\n)#(\d+)\n)");
  for (auto it = std::sregex_iterator(vcd.begin(), vcd.end(), stamp); it != std::sregex_iterator();
       ++it)
    if (std::stod((*it)[2]) > units)
      return vcd.substr(static_cast<std::size_t>(it->position(2) - 1));
  return "";
}

class Snapshot : public Command, public testing::WithParamInterface<Cut> {
 protected:
  Outcome runWith(std::vector<std::string> args) {
    const Cut& cut = GetParam();
    args.insert(args.end(), cut.bench.begin(), cut.bench.end());
    args.insert(args.end(),
                {"--duration", "3", "--timestamps", "--check-readings", "--sensor-report"});
    args.push_back(kFirmware);
    return run(args);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
};

TEST_P(Snapshot, AResumedRunWritesWhatTheWholeRunWroteAfterTheCut) {
  const Cut& cut = GetParam();
  const Outcome whole =
      runWith({"--vcd", path("whole.vcd"), "--save-state", path("cut.qz") + "@" + cut.at});
  ASSERT_TRUE(whole.exit_code == 0 || whole.exit_code == 42) << whole.err;
  char saved[64];
  std::snprintf(saved, sizeof saved, " at %.6f s", std::stod(cut.at));
  ASSERT_NE(whole.err.find("quenza-sim: state saved to " + path("cut.qz") + saved),
            std::string::npos)
      << whole.err;

  const Outcome resumed = runWith({"--vcd", path("resumed.vcd"), "--load-state", path("cut.qz")});
  ASSERT_EQ(resumed.exit_code, whole.exit_code) << resumed.err;
  EXPECT_NE(resumed.err.find(std::string(", taken") + saved + "\n"), std::string::npos)
      << resumed.err;

  // Standard output: the resumed run's is the whole run's from the cut on (it may begin in
  // the middle of a line, whose stamp the whole run wrote before the cut).
  ASSERT_GE(resumed.out.size(), 100U) << resumed.out;
  ASSERT_TRUE(whole.out.ends_with(resumed.out)) << "resumed:\n"
                                                << resumed.out << "whole:\n"
                                                << whole.out;
  const std::string before = whole.out.substr(0, whole.out.size() - resumed.out.size());
  const std::regex stamp(R"(\[ *(\d+\.\d+)\] )");
  for (auto it = std::sregex_iterator(before.begin(), before.end(), stamp);
       it != std::sregex_iterator(); ++it)
    EXPECT_LE(std::stod((*it)[1]), std::stod(cut.at)) << "a line after the cut is missing";
  std::smatch first;
  ASSERT_TRUE(std::regex_search(resumed.out, first, stamp));
  EXPECT_GE(std::stod(first[1]), std::stod(cut.at));

  EXPECT_EQ(after(resumed.err, "quenza-sim: state loaded from"),
            after(whole.err, "quenza-sim: state saved to"));
  EXPECT_NE(after(whole.err, "state saved to").find("reading check: "), std::string::npos);

  const double units = std::stod(cut.at) * 1e10;
  const std::string resumed_changes = vcdChangesAfter(slurp(path("resumed.vcd")), units);
  EXPECT_GT(resumed_changes.size(), 1000U);
  EXPECT_EQ(resumed_changes, vcdChangesAfter(slurp(path("whole.vcd")), units));
}

INSTANTIATE_TEST_SUITE_P(Cuts, Snapshot, testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Command, ASnapshotThatCannotBeLoadedIsOneClearErrorWithExit2) {
  const std::string snapshot = (dir_ / "cut.qz").string();
  ASSERT_EQ(run({"--duration", "0.5", "--save-state", snapshot + "@0.2", kFirmware}).exit_code, 0);
  const std::string bytes = slurp(snapshot);
  const auto write = [this](const char* name, const std::string& content) {
    std::ofstream((dir_ / name).string(), std::ios::binary) << content;
    return (dir_ / name).string();
  };
  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  struct Bad {
    std::string file;
    std::string image;
    std::string says;
  };
  const Bad bad[] = {
      {snapshot, QUENZA_SERIAL_FIXTURE, ": the snapshot is of another image (its hash 0x"},
      {write("half.qz", bytes.substr(0, bytes.size() / 2)), kFirmware,
       ": corrupt or truncated snapshot (its checksum does not match)\n"},
      {write("flipped.qz", flipped), kFirmware,
       ": corrupt or truncated snapshot (its checksum does not match)\n"},
      {write("short.qz", bytes.substr(0, 20)), kFirmware, ": truncated snapshot (20 bytes)\n"},
      {write("text.qz", "Distancia1=25.00\r\n"), kFirmware,
       ": not a quenza-sim snapshot (no snapshot header)\n"},
      {(dir_ / "missing.qz").string(), kFirmware, ": "},
  };
  for (const Bad& b : bad) {
    const Outcome r = run({"--duration", "0.5", "--load-state", b.file, b.image});
    EXPECT_EQ(r.exit_code, 2) << b.file;
    EXPECT_TRUE(r.err.starts_with("quenza-sim: --load-state " + b.file + b.says)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const Outcome syntax = run({"--save-state", "cut.qz", kFirmware});
  EXPECT_EQ(syntax.exit_code, 2);
  EXPECT_EQ(syntax.err,
            "quenza-sim: --save-state wants FILE@SECONDS (the simulated time to save at), not "
            "'cut.qz'\n");
  const Outcome late = run({"--duration", "0.1", "--save-state", snapshot + "@5", kFirmware});
  EXPECT_EQ(late.exit_code, 0);
  EXPECT_NE(late.err.find("quenza-sim: --save-state " + snapshot +
                          " not written: the run ended at 0.100000 s, before 5.000000 s\n"),
            std::string::npos)
      << late.err;
}

}  // namespace

// A scenario's save-state step writes the board as it is when the step is reached: a run
// resumed from it writes what the scenario's run went on to write.
TEST_F(Command, ASaveStateStepWritesTheBoardWhereTheStepsReachedIt) {
  const fs::path scenario = dir_ / "cut.yaml";
  std::ofstream(scenario) << "version: 1\n"
                             "duration: 2\n"
                             "steps:\n"
                             "  - wait-serial: \"Distancia2=\"\n"
                             "  - save-state: after-first-pair.qz\n"
                             "  - wait-serial: \"Distancia2=\"\n";
  const Outcome whole = run({"--scenario", scenario.string(), "--timestamps", kFirmware});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const std::string snapshot = (dir_ / "after-first-pair.qz").string();
  ASSERT_TRUE(fs::exists(snapshot)) << "the step's file is read from the scenario's directory";

  const Outcome resumed =
      run({"--load-state", snapshot, "--duration", "2", "--timestamps", kFirmware});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  // The step came when "Distancia2=" had been sent, so the resumed run goes on from there,
  // in the middle of that line.
  const std::string text = "Distancia2=";
  ASSERT_GE(resumed.out.size(), 40U) << resumed.out;
  EXPECT_EQ(whole.out.find(resumed.out.substr(0, 40)), whole.out.find(text) + text.size())
      << "whole:\n"
      << whole.out << "resumed:\n"
      << resumed.out;
}
