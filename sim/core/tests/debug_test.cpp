// The core's debugger controls: breakpoints, single steps and watchpoints, which halt the
// core where a debugger expects and change nothing the program can see.

#include "sim/core/tests/core_fixture.h"
#include "sim/core/thumb_access.h"

namespace quenza::sim {
namespace {

using DebugTest = CoreFixture;

TEST_F(DebugTest, AStepRunsOneInstructionAndItsCyclesOnly) {
  start("count_loop");
  const std::uint64_t before = board.cycles();
  ASSERT_EQ(board.step(), StopReason::Stepped);
  EXPECT_EQ(board.reg(CoreReg::PC), addr("count_loop") + 2);
  EXPECT_EQ(board.reg(CoreReg::R0), 0U);
  EXPECT_EQ(board.cycles() - before, 1U);  // movs
  ASSERT_EQ(board.step(), StopReason::Stepped);
  EXPECT_EQ(board.reg(CoreReg::R1), 200U);
}

TEST_F(DebugTest, ABreakpointHaltsBeforeItsInstructionAndResumingPassesIt) {
  start("count_loop");
  const std::uint32_t loop = addr("count_loop") + 4;  // adds r0, #1
  board.addBreakpoint(loop);
  for (std::uint32_t pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(board.runCycles(10'000), StopReason::Breakpoint);
    EXPECT_EQ(board.reg(CoreReg::PC), loop);
    EXPECT_EQ(board.reg(CoreReg::R0), pass);
  }
  board.removeBreakpoint(loop);
  runTo("count_done");
  EXPECT_EQ(board.reg(CoreReg::R0), 200U);
}

// The engine runs an IT block as one instruction: a breakpoint or a step inside one still
// halts exactly there, and the block's outcome is the same.
TEST_F(DebugTest, InsideAnItBlockBreakpointsAndStepsHaltAtTheirInstruction) {
  const std::uint32_t block = addr("it_block") + 8;  // after movs, movs, cmp, ittee
  board.setReg(CoreReg::R1, 0);                      // the else-else path
  start("it_block");
  board.addBreakpoint(block + 6);  // addne r0, #8
  ASSERT_EQ(board.runCycles(1000), StopReason::Breakpoint);
  EXPECT_EQ(board.reg(CoreReg::PC), block + 6);
  EXPECT_EQ(board.reg(CoreReg::R0), 4U);
  EXPECT_EQ(board.step(), StopReason::Stepped);
  EXPECT_EQ(board.reg(CoreReg::R0), 12U);
  EXPECT_EQ(board.reg(CoreReg::PC), block + 8);
  runTo("it_block_done");
  EXPECT_EQ(board.reg(CoreReg::R0), 12U);
  EXPECT_EQ(board.reg(CoreReg::R2), 1U);
}

TEST_F(DebugTest, WatchpointsHaltBeforeTheFirstAccessOfTheirKind) {
  enableFpu();
  const std::uint32_t word = addr("watch_word");
  const struct {
    WatchKind kind;
    std::uint32_t address;
    std::uint32_t size;
    const char* halts_at;
  } cases[] = {
      {WatchKind::Write, word, 4, "watch_store"},
      {WatchKind::Read, word, 4, "watch_load"},
      {WatchKind::Access, word + 3, 1, "watch_store"},
      {WatchKind::Write, word + 4, 4, "watch_push"},  // the pair lands on the watched words
      {WatchKind::Read, word + 4, 4, "watch_pop"},
  };
  for (const auto& c : cases) {
    board.write32(word, 0);
    board.write32(word + 4, 0);
    start("watch_access");
    board.addWatchpoint(c.address, c.size, c.kind);
    ASSERT_EQ(board.runCycles(1000), StopReason::Watchpoint)
        << c.halts_at << " "
        << (board.halt() ? board.halt()->reason + " " + board.halt()->symbol : "");
    EXPECT_EQ(board.reg(CoreReg::PC), addr(c.halts_at));
    ASSERT_TRUE(board.watchHit().has_value());
    EXPECT_EQ(board.watchHit()->write, c.kind != WatchKind::Read) << c.halts_at;
    if (c.kind != WatchKind::Read) {
      EXPECT_EQ(board.read32(c.address & ~3U), 0U) << "the store ran before the halt";
    }
    board.removeWatchpoint(c.address, c.size, c.kind);
    runTo("watch_done");
    EXPECT_EQ(board.read32(word), 5U);
  }
}

TEST_F(DebugTest, AnFpStoreIsWatchedAndTheSameWatchTwiceNeedsTwoRemovals) {
  enableFpu();
  const std::uint32_t watched = addr("watch_word") + 4;
  // From the instruction before the VSTR (mov sp, r3): a run passes a halt it starts at.
  const auto fromBeforeTheStore = [&] {
    board.setReg(CoreReg::R1, addr("watch_word"));
    board.setReg(CoreReg::R3, board.reg(CoreReg::SP));
    board.setReg(CoreReg::PC, addr("watch_vstr") - 2);
  };
  board.addWatchpoint(watched, 4, WatchKind::Write);
  board.addWatchpoint(watched, 4, WatchKind::Write);
  fromBeforeTheStore();
  ASSERT_EQ(board.runCycles(1000), StopReason::Watchpoint);
  EXPECT_EQ(board.reg(CoreReg::PC), addr("watch_vstr"));
  board.removeWatchpoint(watched, 4, WatchKind::Write);
  fromBeforeTheStore();
  ASSERT_EQ(board.runCycles(1000), StopReason::Watchpoint) << "one of the two is still set";
  board.removeWatchpoint(watched, 4, WatchKind::Write);
  fromBeforeTheStore();
  runTo("watch_done");
}

// Passes of a loop are still skipped while ranges are watched, except those that would
// touch one: a read watch on what the loop polls halts it at every pass.
TEST_F(DebugTest, ALoopIsSkippedUnlessItTouchesAWatchedRange) {
  const std::uint32_t word = addr("watch_word");
  const std::uint32_t loop = addr("watch_poll_loop");
  board.write32(word, 0);
  start("watch_poll");
  board.addWatchpoint(word, 4, WatchKind::Write);  // the loop only reads
  board.addWatchpoint(word + 4, 4, WatchKind::Read);
  ASSERT_EQ(board.runCycles(100'000), StopReason::Elapsed);
  EXPECT_GT(board.skippedPasses(), 1000U);
  board.addWatchpoint(word, 4, WatchKind::Read);
  for (int pass = 0; pass < 3; ++pass) {
    const std::uint64_t skipped = board.skippedPasses();
    ASSERT_EQ(board.runCycles(100'000), StopReason::Watchpoint) << pass;
    EXPECT_EQ(board.reg(CoreReg::PC), loop);
    EXPECT_EQ(board.skippedPasses(), skipped);
  }
  board.removeWatchpoint(word, 4, WatchKind::Read);
  board.write32(word, 1);
  runTo("watch_poll_done");
}

TEST(DataSpan, CoversTheLoadsAndStoresOfThumb2) {
  const auto reg = [](unsigned n) { return n == 13 ? 0x2000'1000U : 0x2000'0000U + 0x10 * n; };
  const struct {
    std::uint16_t h1, h2;
    std::uint32_t address, size;
    bool write;
  } cases[] = {
      {0x6008, 0, 0x2000'0010, 4, true},        // str r0, [r1]
      {0x7a0a, 0, 0x2000'0018, 1, false},       // ldrb r2, [r1, #8]
      {0x8848, 0, 0x2000'0012, 2, false},       // ldrh r0, [r1, #2]
      {0x9001, 0, 0x2000'1004, 4, true},        // str r0, [sp, #4]
      {0x5888, 0, 0x4000'0030, 4, false},       // ldr r0, [r1, r2]
      {0xb505, 0, 0x2000'0ff4, 12, true},       // push {r0, r2, lr}
      {0xbd05, 0, 0x2000'1000, 12, false},      // pop {r0, r2, pc}
      {0xc10c, 0, 0x2000'0010, 8, true},        // stmia r1!, {r2, r3}
      {0x4801, 0, 0x0800'0008, 4, false},       // ldr r0, [pc, #4] at 0x08000000
      {0xf8c1, 0x0004, 0x2000'0014, 4, true},   // str.w r0, [r1, #4]
      {0xf851, 0x0c04, 0x2000'000c, 4, false},  // ldr r0, [r1, #-4]
      {0xe9c1, 0x2302, 0x2000'0018, 8, true},   // strd r2, r3, [r1, #8]
      {0xe92d, 0x4010, 0x2000'0ff8, 8, true},   // push.w {r4, lr}
      {0xed81, 0x0a01, 0x2000'0014, 4, true},   // vstr s0, [r1, #4]
      {0xed2d, 0x8a02, 0x2000'0ff8, 8, true},   // vpush {s16, s17}
      {0xecbd, 0x8a02, 0x2000'1000, 8, false},  // vpop {s16, s17}
      {0xe851, 0x0f00, 0x2000'0010, 4, false},  // ldrex r0, [r1]
      {0xe8d1, 0xf002, 0x4000'0030, 1, false},  // tbb [r1, r2]
  };
  for (const auto& c : cases) {
    const auto span = dataSpan(c.h1, c.h2, 0x0800'0000, reg);
    ASSERT_TRUE(span.has_value()) << std::hex << c.h1;
    EXPECT_EQ(span->address, c.address) << std::hex << c.h1;
    EXPECT_EQ(span->size, c.size) << std::hex << c.h1;
    EXPECT_EQ(span->write, c.write) << std::hex << c.h1;
  }
  for (const std::uint16_t none : {0x1c08, 0xe7fe, 0xbf00}) EXPECT_FALSE(dataSpan(none, 0, 0, reg));
  EXPECT_FALSE(dataSpan(0xf891, 0xf000, 0, reg)) << "pld [r1]";
}

}  // namespace
}  // namespace quenza::sim
