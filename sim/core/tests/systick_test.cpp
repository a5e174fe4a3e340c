#include "sim/core/systick.h"

#include <gtest/gtest.h>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

using S = SysTick;

class SysTickTest : public ModelFixture {
 protected:
  SysTickTest() : ModelFixture(systick) {}
  void runTo(Clock::Cycles t) {
    clock.advanceTo(t);
    clock.runDue();
  }
  // The 1 ms tick at 16 MHz, started at the current cycle.
  void startMillisecondTick() {
    set(S::kLoad, 15'999);
    set(S::kVal, 0);
    set(S::kCtrl, S::kEnable | S::kTickInt | S::kClkSource);
  }

  Clock clock;
  ExceptionController ec;
  SysTick systick{clock, ec};
};

TEST_F(SysTickTest, ResetValuesAndWritableBits) {
  EXPECT_EQ(get(S::kCtrl), 0U);
  EXPECT_EQ(get(S::kCalib), 10'499U);
  set(S::kLoad, 0xFFFF'FFFF);
  EXPECT_EQ(get(S::kLoad), 0x00FF'FFFFU) << "24-bit reload";
  set(S::kCtrl, 0xFFFF'FFF8);
  EXPECT_EQ(get(S::kCtrl), 0U);
  set(S::kCalib, 0);
  EXPECT_EQ(get(S::kCalib), 10'499U) << "read-only";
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
    SCOPED_TRACE(testing::Message() << "cycle " << c.at);
    runTo(c.at);
    EXPECT_EQ(get(S::kVal), c.val);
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
  set(S::kLoad, 99);
  set(S::kCtrl, S::kEnable | S::kClkSource);
  runTo(99);
  EXPECT_EQ(get(S::kCtrl) & S::kCountFlag, 0U);
  runTo(100);
  EXPECT_FALSE(ec.pending(exc::kSysTick)) << "no TICKINT";
  EXPECT_EQ(get(S::kCtrl), S::kCountFlag | S::kEnable | S::kClkSource);
  EXPECT_EQ(get(S::kCtrl) & S::kCountFlag, 0U) << "cleared by the read";

  runTo(200);
  EXPECT_EQ(get(S::kVal), 0U) << "reading VAL leaves COUNTFLAG";
  set(S::kVal, 1234);
  EXPECT_EQ(get(S::kVal), 0U);
  EXPECT_EQ(get(S::kCtrl) & S::kCountFlag, 0U);
}

TEST_F(SysTickTest, ReadsSeeAWrapBeforeItsEventRuns) {
  startMillisecondTick();
  clock.advanceTo(16'000);  // no runDue: a read in the same instruction still sees it
  EXPECT_NE(get(S::kCtrl) & S::kCountFlag, 0U);
  EXPECT_TRUE(ec.pending(exc::kSysTick));
  clock.runDue();
  EXPECT_EQ(clock.nextEvent(), 32'000U);
}

TEST_F(SysTickTest, ReferenceClockIsHclkDividedBy8) {
  set(S::kLoad, 1'999);
  set(S::kCtrl, S::kEnable | S::kTickInt);
  EXPECT_EQ(clock.nextEvent(), 16'000U);
  const struct {
    Clock::Cycles at;
    std::uint32_t val;
  } cases[] = {{7, 0}, {8, 1'999}, {15, 1'999}, {16, 1'998}, {15'999, 1}, {16'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cycle " << c.at);
    runTo(c.at);
    EXPECT_EQ(get(S::kVal), c.val);
  }
  EXPECT_TRUE(ec.pending(exc::kSysTick));
}

TEST_F(SysTickTest, DisablingHoldsTheValueAndEnablingResumesFromIt) {
  startMillisecondTick();
  runTo(5'000);
  set(S::kCtrl, S::kTickInt | S::kClkSource);
  EXPECT_EQ(clock.nextEvent(), Clock::kNever);
  runTo(9'000);
  EXPECT_EQ(get(S::kVal), 11'000U);
  set(S::kCtrl, S::kEnable | S::kTickInt | S::kClkSource);
  EXPECT_EQ(clock.nextEvent(), 20'000U);
  runTo(20'000);
  EXPECT_TRUE(ec.pending(exc::kSysTick));
}

TEST_F(SysTickTest, NewReloadAppliesAtTheNextWrapAndZeroStops) {
  startMillisecondTick();
  runTo(1'000);
  set(S::kLoad, 99);
  EXPECT_EQ(get(S::kVal), 15'000U) << "the running count is kept";
  runTo(16'000);
  EXPECT_TRUE(ec.pending(exc::kSysTick));
  runTo(16'001);
  EXPECT_EQ(get(S::kVal), 99U);
  EXPECT_EQ(clock.nextEvent(), 16'100U);

  set(S::kLoad, 0);
  ec.clearPending(exc::kSysTick);
  runTo(16'100);
  EXPECT_TRUE(ec.pending(exc::kSysTick)) << "the last 1 -> 0 step still counts";
  ec.clearPending(exc::kSysTick);
  runTo(100'000);
  EXPECT_EQ(get(S::kVal), 0U);
  EXPECT_FALSE(ec.pending(exc::kSysTick));
  EXPECT_EQ(clock.nextEvent(), Clock::kNever);
}

TEST_F(SysTickTest, ResetStopsTheCounterAndDropsItsEvent) {
  startMillisecondTick();
  runTo(100);
  systick.reset();
  runTo(16'000);
  EXPECT_FALSE(ec.pending(exc::kSysTick));
  EXPECT_EQ(get(S::kVal), 0U);
  EXPECT_EQ(get(S::kCtrl), 0U);
}

}  // namespace
}  // namespace quenza::sim
