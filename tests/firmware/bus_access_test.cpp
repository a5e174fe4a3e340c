// The firmware's own register accesses: every one lands on a modelled register of a block
// whose bus clock is on. An access before the clock enable reads 0 on the chip and is lost,
// which is exactly the kind of fault that hides on a bench that happens to work.

#include <gtest/gtest.h>

#include <string>

#include "sim/board/board.h"
#include "sim/core/event_log.h"

namespace quenza::test {
namespace {

std::string describe(const std::vector<sim::Event>& events) {
  std::string text;
  for (const auto& e : events) text += e.text + "\n";
  return text;
}

TEST(BusAccessTest, SetUpAndTwoReportCyclesTouchOnlyModelledClockedRegisters) {
  sim::Board board(sim::Board::Options{.strict = true});
  board.load(QUENZA_FIRMWARE_ELF);
  // Start-up, set-up, the banner and two full measure-and-report cycles.
  ASSERT_EQ(board.runFor(1.4), sim::StopReason::Elapsed);
  EXPECT_EQ(board.log().count(sim::EventKind::UnmodelledAccess), 0U)
      << describe(board.log().of(sim::EventKind::UnmodelledAccess));
  EXPECT_EQ(board.log().count(sim::EventKind::ClockGatedAccess), 0U)
      << describe(board.log().of(sim::EventKind::ClockGatedAccess));
  EXPECT_EQ(board.log().count(sim::EventKind::Fault), 0U)
      << describe(board.log().of(sim::EventKind::Fault));
}

}  // namespace
}  // namespace quenza::test
