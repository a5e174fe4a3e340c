#include "sim/periph/rcc.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

using R = Rcc;

class RccTest : public ModelFixture {
 protected:
  RccTest() : ModelFixture(rcc) {}
  void runFor(Clock::Cycles cycles) {
    clock.advance(cycles);
    clock.runDue();
  }
  void runForUs(double us) { runFor(clock.cyclesForMicroseconds(us)); }
  // HSE on and ready, then the system clock switched to `sw`.
  void startHseAndSwitch(std::uint32_t sw) {
    set(Rcc::kCr, get(Rcc::kCr) | R::kHseOn);
    runForUs(Rcc::kHseStartupUs);
    set(Rcc::kCfgr, (get(Rcc::kCfgr) & ~3U) | sw);
    runFor(Rcc::kSwitchCycles);
  }

  Clock clock{16'000'000};
  Rcc rcc{clock};
};

TEST_F(RccTest, ResetValues) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t value;
  };
  const Case cases[] = {
      {R::kCr, 0x0000'0083 | (Rcc::kHsiCal << 8)},  // HSION, HSIRDY, HSITRIM 16
      {R::kPllCfgr, 0x2400'3010},
      {R::kCfgr, 0},
      {R::kCir, 0},
      {R::kAhb1Rstr, 0},
      {R::kAhb2Rstr, 0},
      {R::kApb1Rstr, 0},
      {R::kApb2Rstr, 0},
      {R::kAhb1Enr, 0},
      {R::kAhb2Enr, 0},
      {R::kApb1Enr, 0},
      {R::kApb2Enr, 0},
      {R::kAhb1LpEnr, 0x7E67'91FF},
      {R::kAhb2LpEnr, 0x0000'00F1},
      {R::kApb1LpEnr, 0x36FE'C9FF},
      {R::kApb2LpEnr, 0x0007'5F33},
      {R::kBdcr, 0},
      {R::kCsr, 0x0E00'0000},
      {R::kSscgr, 0},
      {R::kPllI2sCfgr, 0x2000'3000},
      {R::kDckCfgr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset);
    EXPECT_EQ(get(c.offset), c.value);
  }
  EXPECT_FALSE(rcc.read(0x18, 4).has_value());
  EXPECT_EQ(rcc.hclk(), 16'000'000U);
}

TEST_F(RccTest, PlainRegistersKeepOnlyTheirImplementedBits) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t writable;
  };
  const Case cases[] = {
      {R::kAhb1Enr, 0x0060'109F},  // AHB1ENR: GPIOA-E, H, CRC, DMA1, DMA2
      {R::kApb1Enr, 0x10E2'C80F},  // APB1ENR: TIM2-5, WWDG, SPI2/3, USART2, I2C1-3, PWR
      {R::kApb2Enr, 0x0007'7931},  // APB2ENR: TIM1, USART1/6, ADC1, SDIO, SPI1/4, SYSCFG, TIM9-11
      {R::kAhb1Rstr, 0x0060'109F}, {R::kApb2Rstr, 0x0007'7931}, {R::kPllI2sCfgr, 0x7000'7FC0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset);
    set(c.offset, 0xFFFF'FFFF);
    EXPECT_EQ(get(c.offset), c.writable);
    set(c.offset, 0);
    EXPECT_EQ(get(c.offset), 0U);
  }
}

// Reserved bits: a write that sets one is reported; writing back what a register reads is
// not, even where a reserved bit reads 1 (PLLCFGR bit 29).
TEST_F(RccTest, WritesThatSetReservedBitsAreReported) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    std::uint32_t value;  // 0: write back what the register reads
    std::uint32_t reported;
  };
  const Case cases[] = {
      {"PLLCFGR read back", Rcc::kPllCfgr, 0, 0},
      {"CFGR bits 9:8", Rcc::kCfgr, 0x300, 0x300},
      {"CR read back, ready and calibration bits set", Rcc::kCr, 0, 0},
      {"CR bit 2", Rcc::kCr, R::kHsiOn | 0x4, 0x4},
      {"AHB1ENR bit 20", Rcc::kAhb1Enr, 1U << 20, 1U << 20},
      {"CIR clear bits", Rcc::kCir, R::kCirClears, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t reported = 0;
    rcc.onUnimplementedWrite(
        [&](std::uint32_t, const char*, std::uint32_t bits) { reported |= bits; });
    set(c.offset, c.value != 0 ? c.value : get(c.offset));
    EXPECT_EQ(reported, c.reported);
  }
}

TEST_F(RccTest, EnableQueriesFollowTheEnableRegisters) {
  set(Rcc::kAhb1Enr, 0x3);
  set(Rcc::kApb1Enr, 1U << 28);
  set(Rcc::kApb2Enr, 1U << 4);
  EXPECT_TRUE(rcc.ahb1Enabled(1U << 0));
  EXPECT_TRUE(rcc.ahb1Enabled(1U << 1));
  EXPECT_FALSE(rcc.ahb1Enabled(1U << 2));
  EXPECT_TRUE(rcc.apb1Enabled(1U << 28));
  EXPECT_TRUE(rcc.apb2Enabled(1U << 4));
  EXPECT_FALSE(rcc.apb2Enabled(1U << 14));
  // The enables are halves of the same byte lanes as the bus sees them.
  ASSERT_TRUE(rcc.write(Rcc::kApb2Enr + 1, 1, 0x40));
  EXPECT_TRUE(rcc.apb2Enabled(1U << 14));
  EXPECT_TRUE(rcc.apb2Enabled(1U << 4));
}

TEST_F(RccTest, CrReadOnlyFieldsIgnoreWritesAndTrimIsStored) {
  set(Rcc::kCr, 0x0000'FF00 | R::kHsiOn | (5U << 3));
  EXPECT_EQ(get(Rcc::kCr), (Rcc::kHsiCal << 8) | (5U << 3) | R::kHsiOn | R::kHsiRdy);
  // Nobody can fake readiness.
  set(Rcc::kCr, R::kHsiOn | R::kHseRdy | R::kPllRdy);
  EXPECT_EQ(get(Rcc::kCr) & (R::kHseRdy | R::kPllRdy), 0U);
}

TEST_F(RccTest, HseBecomesReadyAfterItsStartUpTime) {
  set(Rcc::kCr, get(Rcc::kCr) | R::kHseOn);
  const auto startup = clock.cyclesForMicroseconds(Rcc::kHseStartupUs);
  runFor(startup - 1);
  EXPECT_EQ(get(Rcc::kCr) & R::kHseRdy, 0U);
  runFor(1);
  EXPECT_NE(get(Rcc::kCr) & R::kHseRdy, 0U);
  set(Rcc::kCr, get(Rcc::kCr) & ~R::kHseOn);
  EXPECT_EQ(get(Rcc::kCr) & R::kHseRdy, 0U);
  // Switched off before it was ready: it never becomes ready.
  set(Rcc::kCr, get(Rcc::kCr) | R::kHseOn);
  runFor(10);
  set(Rcc::kCr, get(Rcc::kCr) & ~R::kHseOn);
  runFor(startup);
  EXPECT_EQ(get(Rcc::kCr) & R::kHseRdy, 0U);
}

TEST_F(RccTest, PllLocksOnlyOnceItsInputRuns) {
  std::vector<bool> lock_changes;
  rcc.pllLocked().connect([&](bool locked, std::uint64_t) { lock_changes.push_back(locked); });
  set(Rcc::kPllCfgr, (1U << 22) | (25U << 0) | (336U << 6) | (1U << 16));  // HSE/25*336/4
  set(Rcc::kCr, get(Rcc::kCr) | R::kPllOn | R::kHseOn);
  runForUs(Rcc::kHseStartupUs);
  EXPECT_EQ(get(Rcc::kCr) & R::kPllRdy, 0U) << "lock time counts from the HSE being ready";
  runForUs(Rcc::kPllLockUs);
  EXPECT_NE(get(Rcc::kCr) & R::kPllRdy, 0U);
  EXPECT_EQ(lock_changes, std::vector<bool>{true});
  // Stopping the input drops the lock while PLLON stays set.
  set(Rcc::kCr, get(Rcc::kCr) & ~R::kHseOn);
  EXPECT_EQ(get(Rcc::kCr) & (R::kPllOn | R::kPllRdy), R::kPllOn);
  EXPECT_EQ(lock_changes, (std::vector<bool>{true, false}));
}

TEST_F(RccTest, PllFactorsCannotChangeWhileItRuns) {
  set(Rcc::kCr, get(Rcc::kCr) | R::kPllOn);
  set(Rcc::kPllCfgr, 0x0040'1A08);
  EXPECT_EQ(get(Rcc::kPllCfgr), 0x2400'3010U);
  set(Rcc::kCr, get(Rcc::kCr) & ~R::kPllOn);
  set(Rcc::kPllCfgr, 0xFFFF'FFFF);
  EXPECT_EQ(get(Rcc::kPllCfgr), 0x2F43'7FFFU);  // bit 29 reads 1, reserved bits 0
}

TEST_F(RccTest, SwitchWaitsForTheSourceThenSwsFollowsAfterAFewCycles) {
  set(Rcc::kCfgr, 1);  // HSE, not yet started
  runFor(1000);
  EXPECT_EQ(get(Rcc::kCfgr), 0x1U);
  EXPECT_EQ(rcc.sysclk(), Rcc::kHsiHz);
  set(Rcc::kCr, get(Rcc::kCr) | R::kHseOn);
  runForUs(Rcc::kHseStartupUs);
  EXPECT_EQ(get(Rcc::kCfgr) & 0xCU, 0U) << "switch is not instantaneous";
  runFor(Rcc::kSwitchCycles);
  EXPECT_EQ(get(Rcc::kCfgr), 0x5U);
  EXPECT_EQ(rcc.sysclk(), Rcc::kHseHz);
  EXPECT_EQ(clock.frequency(), Rcc::kHseHz);
}

TEST_F(RccTest, SwitchToThePllReachesTheBoardClock) {
  set(Rcc::kPllCfgr, (1U << 22) | (25U << 0) | (336U << 6) | (1U << 16));
  set(Rcc::kCr, get(Rcc::kCr) | R::kPllOn);
  startHseAndSwitch(2);
  EXPECT_EQ(get(Rcc::kCfgr) & 0xFU, 0x2U) << "PLL not locked yet";
  runForUs(Rcc::kPllLockUs);
  runFor(Rcc::kSwitchCycles);
  EXPECT_EQ(get(Rcc::kCfgr) & 0xFU, 0xAU);
  EXPECT_EQ(rcc.sysclk(), 84'000'000U);
  EXPECT_EQ(clock.frequency(), 84'000'000U);
  // Neither the PLL nor its input can be stopped while they drive the system.
  set(Rcc::kCr, get(Rcc::kCr) & ~(R::kPllOn | R::kHseOn));
  EXPECT_EQ(get(Rcc::kCr) & (R::kPllOn | R::kHseOn), R::kPllOn | R::kHseOn);
}

TEST_F(RccTest, HsiStaysOnWhileItIsTheSystemClock) {
  set(Rcc::kCr, 0);
  EXPECT_EQ(get(Rcc::kCr) & (R::kHsiOn | R::kHsiRdy), R::kHsiOn | R::kHsiRdy);
  startHseAndSwitch(1);
  set(Rcc::kCr, get(Rcc::kCr) & ~R::kHsiOn);
  EXPECT_EQ(get(Rcc::kCr) & (R::kHsiOn | R::kHsiRdy), 0U);
  set(Rcc::kCr, get(Rcc::kCr) | R::kHsiOn);
  runForUs(Rcc::kHsiStartupUs);
  EXPECT_NE(get(Rcc::kCr) & R::kHsiRdy, 0U);
}

TEST_F(RccTest, StuckSwitchNeverReportsTheSelectedSource) {
  rcc.setClockSwitchStuck(true);
  EXPECT_EQ(get(Rcc::kCfgr) & 0xCU, 0xCU) << "a switch to the running HSI must not look done";
  startHseAndSwitch(1);
  runFor(100'000);
  EXPECT_EQ(get(Rcc::kCfgr), 0xDU);
  EXPECT_EQ(rcc.sysclk(), Rcc::kHsiHz);
  rcc.setClockSwitchStuck(false);
  runFor(Rcc::kSwitchCycles);
  EXPECT_EQ(get(Rcc::kCfgr), 0x5U);
}

TEST_F(RccTest, BusClocksFollowThePrescalers) {
  struct Case {
    std::uint32_t hpre, ppre1, ppre2;
    std::uint32_t hclk, pclk1, pclk2;
  };
  const Case cases[] = {
      {0x0, 0x0, 0x0, 16'000'000, 16'000'000, 16'000'000},
      {0x7, 0x3, 0x3, 16'000'000, 16'000'000, 16'000'000},  // 0xxx codes divide by 1
      {0x8, 0x4, 0x5, 8'000'000, 4'000'000, 2'000'000},
      {0x9, 0x6, 0x7, 4'000'000, 500'000, 250'000},
      {0xA, 0x0, 0x4, 2'000'000, 2'000'000, 1'000'000},
      {0xB, 0x0, 0x0, 1'000'000, 1'000'000, 1'000'000},
      {0xC, 0x0, 0x0, 250'000, 250'000, 250'000},  // /64: there is no /32
      {0xD, 0x0, 0x0, 125'000, 125'000, 125'000},
      {0xE, 0x0, 0x0, 62'500, 62'500, 62'500},
      {0xF, 0x4, 0x0, 31'250, 15'625, 31'250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "HPRE " << c.hpre << " PPRE1 " << c.ppre1 << " PPRE2 " << c.ppre2);
    set(Rcc::kCfgr, (c.hpre << 4) | (c.ppre1 << 10) | (c.ppre2 << 13));
    EXPECT_EQ(rcc.hclk(), c.hclk);
    EXPECT_EQ(rcc.pclk1(), c.pclk1);
    EXPECT_EQ(rcc.pclk2(), c.pclk2);
    EXPECT_EQ(clock.frequency(), c.hclk);
  }
}

TEST_F(RccTest, ReadyFlagsAndResetFlags) {
  set(Rcc::kCir, 1U << 11);  // HSERDYIE
  set(Rcc::kCr, get(Rcc::kCr) | R::kHseOn);
  runForUs(Rcc::kHseStartupUs);
  EXPECT_EQ(get(Rcc::kCir), (1U << 11) | (1U << 3));
  set(Rcc::kCir, (1U << 11) | (1U << 19));  // HSERDYC
  EXPECT_EQ(get(Rcc::kCir), 1U << 11);
  set(Rcc::kCsr, 1U << 24);  // RMVF
  EXPECT_EQ(get(Rcc::kCsr), 0U);
}

TEST_F(RccTest, ResetReturnsToHsiAndTheBoardClockFollows) {
  startHseAndSwitch(1);
  set(Rcc::kApb2Enr, 1U << 4);
  rcc.reset();
  EXPECT_EQ(get(Rcc::kCfgr), 0U);
  EXPECT_FALSE(rcc.apb2Enabled(1U << 4));
  EXPECT_EQ(clock.frequency(), Rcc::kHsiHz);
}

}  // namespace
}  // namespace quenza::sim
