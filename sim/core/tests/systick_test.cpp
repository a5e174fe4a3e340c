#include "sim/core/systick.h"

#include <gtest/gtest.h>

namespace quenza::sim {
namespace {

constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kProcessorClock = 4;
constexpr std::uint32_t kCountFlag = 1U << 16;

class SysTickTest : public testing::Test {
 protected:
  std::uint32_t read(std::uint32_t offset) { return systick.read(offset, 4).value(); }
  void write(std::uint32_t offset, std::uint32_t v) { ASSERT_TRUE(systick.write(offset, 4, v)); }
  void runTo(Clock::Cycles t) {
    clock.advanceTo(t);
    clock.runDue();
  }
  // The 1 ms tick at 16 MHz, started at the current cycle.
  void startMillisecondTick() {
    write(kLoad, 15'999);
    write(kVal, 0);
    write(kCtrl, kEnable | kTickInt | kProcessorClock);
  }

  Clock clock;
  ExceptionController ec;
  SysTick systick{clock, ec};
};

TEST_F(SysTickTest, ResetValuesAndWritableBits) {
  EXPECT_EQ(read(kCtrl), 0U);
  EXPECT_EQ(read(kCalib), 10'499U);
  write(kLoad, 0xFFFF'FFFF);
  EXPECT_EQ(read(kLoad), 0x00FF'FFFFU) << "24-bit reload";
  write(kCtrl, 0xFFFF'FFF8);
  EXPECT_EQ(read(kCtrl), 0U);
  write(kCalib, 0);
  EXPECT_EQ(read(kCalib), 10'499U) << "read-only";
}

TEST_F(SysTickTest, MillisecondTickCountsDownAndReloads) {
  startMillisecondTick();
  const struct {
    Clock::Cycles at;
    std::uint32_t val;
  } cases[] = {
      {0, 0}, {1, 15'999}, {2, 15'998}, {15'999, 1}, {16'000, 0}, {16'001, 15'999}, {32'000, 0},
  };
  for (const auto& c : cases) {
    runTo(c.at);
    EXPECT_EQ(read(kVal), c.val) << "cycle " << c.at;
  }
}

TEST_F(SysTickTest, EveryPeriodPendsOnceWithOneEventPerWrap) {
  startMillisecondTick();
  EXPECT_EQ(clock.nextEvent(), 16'000U);
  for (Clock::Cycles period = 1; period <= 5; ++period) {
    runTo(period * 16'000 - 1);
    EXPECT_FALSE(ec.pending(exc::kSysTick)) << "period " << period;
    runTo(period * 16'000);
    EXPECT_TRUE(ec.pending(exc::kSysTick)) << "period " << period;
    EXPECT_EQ(clock.nextEvent(), (period + 1) * 16'000) << "period " << period;
    ec.clearPending(exc::kSysTick);  // the core takes it
  }
}

TEST_F(SysTickTest, CountflagIsClearedByReadingCtrlOrWritingVal) {
  write(kLoad, 99);
  write(kCtrl, kEnable | kProcessorClock);
  runTo(99);
  EXPECT_EQ(read(kCtrl) & kCountFlag, 0U);
  runTo(100);
  EXPECT_FALSE(ec.pending(exc::kSysTick)) << "no TICKINT";
  EXPECT_EQ(read(kCtrl), kCountFlag | kEnable | kProcessorClock);
  EXPECT_EQ(read(kCtrl) & kCountFlag, 0U) << "cleared by the read";

  runTo(200);
  EXPECT_EQ(read(kVal), 0U) << "reading VAL leaves COUNTFLAG";
  write(kVal, 1234);
  EXPECT_EQ(read(kVal), 0U);
  EXPECT_EQ(read(kCtrl) & kCountFlag, 0U);
}

TEST_F(SysTickTest, ReadsSeeAWrapBeforeItsEventRuns) {
  startMillisecondTick();
  clock.advanceTo(16'000);  // no runDue: a read in the same instruction still sees it
  EXPECT_NE(read(kCtrl) & kCountFlag, 0U);
  EXPECT_TRUE(ec.pending(exc::kSysTick));
  clock.runDue();
  EXPECT_EQ(clock.nextEvent(), 32'000U);
}

TEST_F(SysTickTest, ReferenceClockIsHclkDividedBy8) {
  write(kLoad, 1'999);
  write(kCtrl, kEnable | kTickInt);
  EXPECT_EQ(clock.nextEvent(), 16'000U);
  const struct {
    Clock::Cycles at;
    std::uint32_t val;
  } cases[] = {{7, 0}, {8, 1'999}, {15, 1'999}, {16, 1'998}, {15'999, 1}, {16'000, 0}};
  for (const auto& c : cases) {
    runTo(c.at);
    EXPECT_EQ(read(kVal), c.val) << "cycle " << c.at;
  }
  EXPECT_TRUE(ec.pending(exc::kSysTick));
}

TEST_F(SysTickTest, DisablingHoldsTheValueAndEnablingResumesFromIt) {
  startMillisecondTick();
  runTo(5'000);
  write(kCtrl, kTickInt | kProcessorClock);
  EXPECT_EQ(clock.nextEvent(), Clock::kNever);
  runTo(9'000);
  EXPECT_EQ(read(kVal), 11'000U);
  write(kCtrl, kEnable | kTickInt | kProcessorClock);
  EXPECT_EQ(clock.nextEvent(), 20'000U);
  runTo(20'000);
  EXPECT_TRUE(ec.pending(exc::kSysTick));
}

TEST_F(SysTickTest, NewReloadAppliesAtTheNextWrapAndZeroStops) {
  startMillisecondTick();
  runTo(1'000);
  write(kLoad, 99);
  EXPECT_EQ(read(kVal), 15'000U) << "the running count is kept";
  runTo(16'000);
  EXPECT_TRUE(ec.pending(exc::kSysTick));
  runTo(16'001);
  EXPECT_EQ(read(kVal), 99U);
  EXPECT_EQ(clock.nextEvent(), 16'100U);

  write(kLoad, 0);
  ec.clearPending(exc::kSysTick);
  runTo(16'100);
  EXPECT_TRUE(ec.pending(exc::kSysTick)) << "the last 1 -> 0 step still counts";
  ec.clearPending(exc::kSysTick);
  runTo(100'000);
  EXPECT_EQ(read(kVal), 0U);
  EXPECT_FALSE(ec.pending(exc::kSysTick));
  EXPECT_EQ(clock.nextEvent(), Clock::kNever);
}

TEST_F(SysTickTest, ResetStopsTheCounterAndDropsItsEvent) {
  startMillisecondTick();
  runTo(100);
  systick.reset();
  runTo(16'000);
  EXPECT_FALSE(ec.pending(exc::kSysTick));
  EXPECT_EQ(read(kVal), 0U);
  EXPECT_EQ(read(kCtrl), 0U);
}

}  // namespace
}  // namespace quenza::sim
