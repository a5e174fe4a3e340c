// Exception returns made in the engine's hook, the run going on at the return address without
// a new start, against runs that end at each return and go on from the run loop: the same
// bytes at the same cycles, the same event log and the same saved state at the end of every
// slice, and a start fewer for most returns (a return right before a slice's end or a
// pending exception saves none).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"

namespace quenza::sim {
namespace {

struct Case {
  const char* name;
  bool exact;
  SensorSetting second;  // sensor 2's setting; sensor 1 stays at 25 cm
  double slice_s;        // the run goes in slices this long, each a stop and a new run
};

struct Record {
  std::vector<std::uint64_t> bytes;  // cycle << 8 | byte
  std::vector<std::string> states;   // the whole saved state after each slice
  std::vector<std::string> events;
  CoreWorkCounts work;
};

Record run(const Case& c, bool in_run) {
  Board board;
  board.load(QUENZA_FIRMWARE_ELF);
  board.setExact(c.exact);
  board.setReturnsInRun(in_run);
  board.sensor(0).setSetting(SensorSetting::distance(25.0));
  board.sensor(1).setSetting(c.second);
  Record r;
  board.usart1().onByte(
      [&r](std::uint8_t b, std::uint64_t cycle) { r.bytes.push_back(cycle << 8 | b); });
  constexpr double kSeconds = 3.0;
  while (board.seconds() < kSeconds) {
    board.runFor(c.slice_s);
    const auto state = board.saveState();
    r.states.emplace_back(state.begin(), state.end());
  }
  for (const auto& e : board.log().events())
    r.events.push_back(std::to_string(e.cycle) + " " + e.text);
  r.work = board.workCounts();
  return r;
}

class ReturnsInRun : public ::testing::TestWithParam<Case> {};

TEST_P(ReturnsInRun, GiveTheRunThatEndsAtEachReturn) {
  const Record in_run = run(GetParam(), true);
  const Record kept = run(GetParam(), false);
  ASSERT_GT(kept.work.exception_entries, 100U) << "too few returns to show anything";
  EXPECT_EQ(in_run.bytes, kept.bytes);
  ASSERT_EQ(in_run.states.size(), kept.states.size());
  for (std::size_t i = 0; i < kept.states.size(); ++i)
    ASSERT_TRUE(in_run.states[i] == kept.states[i]) << "the state differs after slice " << i;
  EXPECT_EQ(in_run.events, kept.events);
  EXPECT_EQ(in_run.work.exception_entries, kept.work.exception_entries);
  EXPECT_LE(in_run.work.engine_starts + kept.work.exception_entries / 2, kept.work.engine_starts);
}

INSTANTIATE_TEST_SUITE_P(
    Benches, ReturnsInRun,
    ::testing::Values(Case{"Default", false, SensorSetting::distance(150.0), 0.5},
                      Case{"Exact", true, SensorSetting::distance(150.0), 0.5},
                      Case{"OpenInSlices", false, SensorSetting::open(), 0.01},
                      Case{"ExactOpenInSlices", true, SensorSetting::open(), 0.01}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenza::sim
