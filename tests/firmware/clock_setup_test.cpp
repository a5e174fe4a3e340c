// The clock tree, regulator, flash interface and tick that the start-up leaves behind, and
// the fatal stop when a clock call fails.

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/event_log.h"
#include "sim/periph/flash_interface.h"
#include "sim/periph/rcc.h"
#include "tests/firmware/app_support.h"
#include "tests/firmware/firmware_fixture.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

using namespace app;

class ClockSetupTest : public FirmwareTest {};

TEST_F(ClockSetupTest, EveryBusRunsAtSixteenMegahertzAfterClockConfig) {
  runToSymbol("MX_GPIO_Init");
  for (const char* query :
       {"HAL_RCC_GetHCLKFreq", "HAL_RCC_GetPCLK1Freq", "HAL_RCC_GetPCLK2Freq"}) {
    const auto result = board_.call(query);
    ASSERT_EQ(result.reason, sim::StopReason::CallReturned) << query;
    EXPECT_EQ(result.r0, 16'000'000u) << query;
  }
  // What the hardware actually runs at, not just what the platform believes.
  EXPECT_EQ(board_.rcc().hclk(), 16'000'000u);
  EXPECT_EQ(board_.rcc().pclk1(), 16'000'000u);
  EXPECT_EQ(board_.rcc().pclk2(), 16'000'000u);
}

struct Field {
  const char* what;
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t value;
};

const Field kClockAndPowerState[] = {
    {"CFGR SW selects HSI", kRccCfgr, 0x3, 0x0},
    {"CFGR SWS shows HSI", kRccCfgr, 0xC, 0x0},
    {"CFGR HPRE: AHB undivided", kRccCfgr, 0xF0, 0x0},
    {"CFGR PPRE1: APB1 undivided", kRccCfgr, 0x1C00, 0x0},
    {"CFGR PPRE2: APB2 undivided", kRccCfgr, 0xE000, 0x0},
    {"CR HSION and HSIRDY", kRccCr, 0x3, 0x3},
    {"CR HSITRIM 16", kRccCr, 0xF8, 16u << 3},
    {"CR HSEON/HSERDY off", kRccCr, 0x3u << 16, 0x0},
    {"CR PLLON/PLLRDY off", kRccCr, 0x3u << 24, 0x0},
    {"ACR LATENCY 0 wait states", kFlashAcr, 0xF, 0x0},
    {"ACR PRFTEN, ICEN, DCEN", kFlashAcr, 0x7u << 8, 0x7u << 8},
    {"PWR CR VOS scale 2", kPwrCr, 0x3u << 14, 0x2u << 14},
    {"APB1ENR PWREN", kRccApb1enr, 1u << 28, 1u << 28},
    {"APB2ENR SYSCFGEN", kRccApb2enr, 1u << 14, 1u << 14},
    {"AIRCR PRIGROUP 3: 4 bits of pre-emption", kScbAircr, 0x7u << 8, 0x3u << 8},
};

TEST_F(ClockSetupTest, RegistersShowHsiUndividedZeroWaitStatesAndScaleTwo) {
  runToSymbol("MX_GPIO_Init");
  for (const auto& f : kClockAndPowerState) {
    EXPECT_EQ(board_.read32(f.address) & f.mask, f.value)
        << f.what << std::hex << " (register 0x" << f.address << " = 0x" << board_.read32(f.address)
        << ")";
  }
}

struct TickStage {
  const char* name;
  const char* stop;  // first instruction after the stage
};

class TickAfterStageTest : public FirmwareTest, public ::testing::WithParamInterface<TickStage> {};

// The tick is started by HAL_Init and restarted by the clock configuration; both must give
// 1 ms on the 16 MHz core clock at the lowest priority.
TEST_P(TickAfterStageTest, TicksEvery16000CyclesAtPriority15) {
  runToSymbol(GetParam().stop);
  EXPECT_EQ(readU32("SystemCoreClock"), 16'000'000u);
  EXPECT_EQ(board_.read32(kScbShpr3) >> 24, 0xF0u) << "SysTick priority byte";

  const std::uint64_t from = board_.cycles();
  // A platform busy-wait keeps the firmware where it is while ticks come in.
  ASSERT_EQ(board_.call("HAL_Delay", {6}).reason, sim::StopReason::CallReturned);
  std::vector<std::uint64_t> entries;
  for (const auto& e : board_.log().of(sim::EventKind::ExceptionEntry))
    if (e.address == 15 && e.cycle >= from) entries.push_back(e.cycle);
  ASSERT_GE(entries.size(), 5u);
  const std::uint64_t span = entries.back() - entries.front();
  const std::uint64_t periods = entries.size() - 1;
  // Entry waits for the instruction in progress, so single entries jitter by a few cycles.
  EXPECT_NEAR(static_cast<double>(span), static_cast<double>(periods * 16000), 30.0);
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_NEAR(static_cast<double>(entries[i] - entries[i - 1]), 16000.0, 30.0) << i;
}

INSTANTIATE_TEST_SUITE_P(Stages, TickAfterStageTest,
                         ::testing::Values(TickStage{"AfterHalInit", "delay_us_dwt_init"},
                                           TickStage{"AfterClockConfig", "MX_GPIO_Init"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClockSetupTest, SystemCoreClockIsSixteenMegahertzBeforeClockConfig) {
  runToSymbol("SystemClock_Config");
  EXPECT_EQ(readU32("SystemCoreClock"), 16'000'000u);
}

TEST_F(ClockSetupTest, MspInitChangesOnlyTheSyscfgAndPwrClockBits) {
  runToSymbol("HAL_MspInit");
  // PWR is left out: its clock is off before the call, so its registers read 0.
  std::vector<std::uint32_t> watched = rccAddresses();
  watched.insert(watched.end(), {kFlashAcr, kScbShpr1, kScbShpr1 + 4, kScbShpr3});
  for (std::uint32_t i = 0; i < 3; ++i) watched.push_back(kNvicIser0 + 4 * i);
  for (std::uint32_t i = 0; i < 22; ++i) watched.push_back(kNvicIpr0 + 4 * i);

  const Snapshot before = snapshot(board_, watched);
  ASSERT_EQ(board_.call("HAL_MspInit").reason, sim::StopReason::CallReturned);
  const Snapshot after = snapshot(board_, watched);

  expectOnlyChanges(before, after,
                    [](std::uint32_t address) -> std::pair<std::uint32_t, std::uint32_t> {
                      if (address == kRccApb2enr) return {1u << 14, 1u << 14};
                      if (address == kRccApb1enr) return {1u << 28, 1u << 28};
                      return {0, 0};
                    });
}

struct ClockFault {
  const char* name;
  std::function<void(sim::Board&)> inject;
  // Ticks from HAL_Init to the stop: the platform's wait before it gives up.
  std::uint32_t min_ticks;
  std::uint32_t max_ticks;
};

class ClockFaultTest : public FirmwareTest, public ::testing::WithParamInterface<ClockFault> {};

TEST_P(ClockFaultTest, StopsInErrorHandlerWithTickFrozenAndNothingSent) {
  GetParam().inject(board_);
  EXPECT_EQ(board_.runFor(6.0), sim::StopReason::Halted);
  ASSERT_TRUE(board_.halt().has_value());
  EXPECT_EQ(board_.halt()->symbol, "Error_Handler") << board_.halt()->reason;
  EXPECT_EQ(board_.reg(sim::CoreReg::PRIMASK) & 1u, 1u);

  const std::uint32_t tick = readU32("uwTick");
  EXPECT_GE(tick, GetParam().min_ticks);
  EXPECT_LE(tick, GetParam().max_ticks);
  board_.runFor(0.05);
  EXPECT_EQ(readU32("uwTick"), tick) << "the tick still advances";
  EXPECT_TRUE(sent_.empty()) << "sent: " << output();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClockFaultTest,
    ::testing::Values(
        // The wait states read back wrong right after the switch: no wait at all.
        ClockFault{"FlashLatencyStuck", [](sim::Board& b) { b.flash().setLatencyStuck(true); }, 0,
                   2},
        // The switch status never follows: the 5000 ms switch time-out runs out.
        ClockFault{"ClockSwitchStuck", [](sim::Board& b) { b.rcc().setClockSwitchStuck(true); },
                   5001, 5003}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quenza::test
