// The core's part of a snapshot where the engine holds state the board cannot read back:
// an LDREX's open monitor.

#include <gtest/gtest.h>

#include <vector>

#include "sim/core/tests/core_fixture.h"

namespace quenza::sim {
namespace {

class CoreSnapshot : public CoreFixture {};

// A STREX after the load succeeds only if the monitor the LDREX opened came along; a STREX
// with no LDREX before it fails (the control that shows the test can tell).
TEST_F(CoreSnapshot, AnOpenExclusiveMonitorGoesWithIt) {
  start("exclusive_add");
  runTo("exclusive_opened");
  const std::vector<std::uint8_t> snapshot = board.saveState();
  ASSERT_EQ(board.runUntilSymbol("exclusive_done", 1000), StopReason::SymbolReached);
  ASSERT_EQ(board.reg(CoreReg::R2), 0U) << "the board the snapshot was taken from";

  Board loaded;
  loaded.load(QUENZA_CORE_FIXTURE);
  loaded.loadState(snapshot);
  ASSERT_EQ(loaded.runUntilSymbol("exclusive_done", 1000), StopReason::SymbolReached);
  EXPECT_EQ(loaded.reg(CoreReg::R2), 0U) << "STREX failed: the monitor was closed";
  EXPECT_EQ(loaded.read32(addr("exclusive_word")), 1U);

  Board closed;
  closed.load(QUENZA_CORE_FIXTURE);
  closed.setReg(CoreReg::PC, addr("exclusive_opened"));
  closed.setReg(CoreReg::R1, addr("exclusive_word"));
  ASSERT_EQ(closed.runUntilSymbol("exclusive_done", 1000), StopReason::SymbolReached);
  EXPECT_EQ(closed.reg(CoreReg::R2), 1U);
  EXPECT_EQ(closed.read32(addr("exclusive_word")), 0U);
}

}  // namespace
}  // namespace quenza::sim
