// The core exception handlers and the 1 ms tick they drive: the tick counts exceptions, waits
// survive its wrap, clock changes keep its period and priority, service exceptions come back,
// and every fault stops the firmware with the tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/firmware/rt_support.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

class TickTest : public RuntimeTest {
 protected:
  // In the main loop's 500 ms pause, just after a tick: the next one is a full period away.
  void enterPauseAfterATick() {
    runToSymbol("HAL_Delay", 300 * kCyclesPerMs);
    const std::uint32_t at = sym("uwTick");
    const std::uint32_t t = board_.read32(at);
    ASSERT_EQ(board_.runUntil([&] { return board_.read32(at) != t; }, 2 * kCyclesPerMs),
              sim::StopReason::PredicateMet)
        << "no tick in 2 ms";
  }
};

class TickCountTest : public TickTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(TickCountTest, EachSysTickExceptionAdvancesTheTickByOne) {
  const unsigned n = GetParam();
  enterPauseAfterATick();
  const std::size_t from = entries_.size();
  const std::uint32_t before = tick();

  board_.runCycles(n * kCyclesPerMs + kCyclesPerMs / 2);

  EXPECT_EQ(entriesOf(15, from), n) << "SysTick exceptions in " << n << ".5 periods";
  EXPECT_EQ(tick() - before, n);
}

INSTANTIATE_TEST_SUITE_P(Periods, TickCountTest, ::testing::Values(1U, 16U, 200U));

class ServiceExceptionTest : public TickTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  std::vector<std::uint32_t> registers(const std::vector<sim::CoreReg>& which) {
    std::vector<std::uint32_t> values(which.size());
    std::transform(which.begin(), which.end(), values.begin(),
                   [this](sim::CoreReg r) { return board_.reg(r); });
    return values;
  }
};

// Taken between two polls of the tick inside HAL_Delay; the poll after it must see the same
// caller state as the one before.
TEST_P(ServiceExceptionTest, PendingServiceExceptionReturnsAndChangesNothing) {
  const unsigned number = GetParam();
  enterPauseAfterATick();
  ASSERT_EQ(board_.runUntilSymbol("HAL_GetTick", 2000), sim::StopReason::SymbolReached);
  const std::vector<sim::CoreReg> kept = {
      sim::CoreReg::R4, sim::CoreReg::R5,  sim::CoreReg::R6,  sim::CoreReg::R7, sim::CoreReg::R8,
      sim::CoreReg::R9, sim::CoreReg::R10, sim::CoreReg::R11, sim::CoreReg::SP, sim::CoreReg::LR};
  const auto regs_before = registers(kept);
  const auto vars_before = variables();
  const std::size_t from = entries_.size();

  board_.pendException(number);
  board_.runCycles(1);
  ASSERT_EQ(board_.runUntilSymbol("HAL_GetTick", 2000), sim::StopReason::SymbolReached)
      << "HAL_Delay's loop did not come back";

  EXPECT_EQ(entriesOf(number, from), 1U);
  EXPECT_EQ(activeException(), 0U) << "still in handler mode";
  EXPECT_FALSE(board_.halt().has_value());
  EXPECT_EQ(registers(kept), regs_before) << "R4-R11, SP, LR";
  EXPECT_EQ(firstChange(vars_before, variables(), sym("_sdata")), "");
}

INSTANTIATE_TEST_SUITE_P(Exceptions, ServiceExceptionTest, ::testing::Values(11U, 12U, 14U),
                         [](const auto& info) {
                           return std::string(info.param == 11   ? "SvCall"
                                              : info.param == 12 ? "DebugMonitor"
                                                                 : "PendSv");
                         });

class DelayWrapTest : public RuntimeTest, public ::testing::WithParamInterface<std::uint32_t> {};

// HAL_Delay(500) waits for 501 tick increments, counted on the unsigned difference.
TEST_P(DelayWrapTest, HalfSecondDelayLastsFiveHundredToFiveHundredAndOneMs) {
  const std::uint32_t start = GetParam();
  runPastHalInit();
  board_.write32(sym("uwTick"), start);

  const sim::CallResult r = board_.call("HAL_Delay", {500U}, 600 * kCyclesPerMs);

  ASSERT_EQ(r.reason, sim::StopReason::CallReturned);
  EXPECT_GE(r.cycles, 500 * kCyclesPerMs);
  EXPECT_LE(r.cycles, 501 * kCyclesPerMs + 300);
  EXPECT_EQ(tick() - start, 501U);
}

// No wrap; wraps mid-way; ends exactly on 0; wraps at the first tick.
INSTANTIATE_TEST_SUITE_P(TickStarts, DelayWrapTest,
                         ::testing::Values(1000U, 0xFFFFFF00U, 0xFFFFFE0BU, 0xFFFFFFFFU));

struct ClockCase {
  const char* name;
  std::uint32_t ahb_divider;  // RCC_CFGR HPRE field value
  std::uint32_t hclk;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.name;
}

class ClockChangeTest : public RuntimeTest, public ::testing::WithParamInterface<ClockCase> {};

// The tick is left disturbed on purpose: only a restart by HAL_RCC_ClockConfig restores it.
TEST_P(ClockChangeTest, ClockConfigRestartsTheTickAtOneMsAndPriority15) {
  const ClockCase& c = GetParam();
  runPastHalInit();
  board_.write32(kSysTickLoad, 1234);
  board_.write32(kShpr3, 0);
  const std::uint32_t record = scratch();
  const std::uint32_t fields[] = {15, 0, c.ahb_divider, 0, 0};  // all four clocks, HSI
  for (std::uint32_t i = 0; i < 5; ++i) board_.write32(record + 4 * i, fields[i]);

  EXPECT_EQ(call("HAL_RCC_ClockConfig", {record, 0U}, 20 * kCyclesPerMs), 0U) << "HAL_OK";

  EXPECT_EQ(readU32("SystemCoreClock"), c.hclk);
  EXPECT_EQ(board_.read32(kSysTickLoad), c.hclk / 1000 - 1);
  EXPECT_EQ(board_.read32(kSysTickCtrl) & 7U, 7U) << "core clock, interrupt, counter on";
  EXPECT_EQ(board_.read32(kShpr3) >> 24, 0xF0U) << "SysTick priority 15";

  const std::size_t from = entries_.size();
  call("HAL_Delay", {3U}, 10 * kCyclesPerMs);
  std::vector<std::uint64_t> ticks;
  for (std::size_t i = from; i < entries_.size(); ++i) {
    if (entries_[i].number == 15) ticks.push_back(entries_[i].cycle);
  }
  ASSERT_GE(ticks.size(), 3U);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    const auto period = static_cast<double>(ticks[i] - ticks[i - 1]);
    EXPECT_NEAR(period, c.hclk / 1000.0, 20) << "1 ms in core cycles at " << c.hclk << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(AhbDividers, ClockChangeTest,
                         ::testing::Values(ClockCase{"Div1", 0x00, 16'000'000},
                                           ClockCase{"Div2", 0x80, 8'000'000},
                                           ClockCase{"Div16", 0xB0, 1'000'000}),
                         CaseName());

enum class Inject { ReadPin, WritePin, FloatWithFpuOff, Code, Nmi };

struct FaultCase {
  const char* name;
  Inject inject;
  // For Inject::Code, run from SRAM in thread mode. "ldr r0, [pc, #0]; bx r0; .word target"
  // branches to target: with bit 0 clear that is a switch to ARM state (INVSTATE), into the
  // peripheral region an execute-never fetch (IACCVIOL).
  std::vector<std::uint16_t> code;
  const char* handler;
  unsigned exception;
  std::uint32_t cfsr_bits;  // at least one of these is recorded; 0 for NMI
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultTest : public RuntimeTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Where the injected fault leaves the board: the run must end in a halt.
  sim::StopReason inject(const FaultCase& c) {
    constexpr std::uint32_t kAbsent = 0x60000000;  // no memory or device on the F401
    switch (c.inject) {
      case Inject::ReadPin:
        return board_.call("HAL_GPIO_ReadPin", {kAbsent, 1U}, kCyclesPerMs).reason;
      case Inject::WritePin:
        return board_.call("HAL_GPIO_WritePin", {kAbsent, 1U, 1U}, kCyclesPerMs).reason;
      case Inject::FloatWithFpuOff:
        board_.write32(kCpacr, 0);
        return board_.call("ECOPING_READ", {kGpioB, 2U, 60U}, 200 * kCyclesPerMs).reason;
      case Inject::Code: {
        const std::uint32_t at = scratch();
        for (std::size_t i = 0; i < c.code.size(); ++i) board_.write16(at + 2 * i, c.code[i]);
        board_.setReg(sim::CoreReg::PC, at | 1U);
        return board_.runFor(0.002);
      }
      case Inject::Nmi:
        board_.pendException(2);
        return board_.runFor(0.002);
    }
    return sim::StopReason::Elapsed;
  }
};

TEST_P(FaultTest, FaultInTheMainLoopStopsInItsHandlerAndTheTickStops) {
  const FaultCase& c = GetParam();
  runPastSetUp();
  ASSERT_EQ(board_.read32(kSysTickCtrl) & 7U, 7U) << "the tick should be running";
  const auto vars_before = variables();

  EXPECT_EQ(inject(c), sim::StopReason::Halted);

  EXPECT_EQ(firstChange(vars_before, variables(), sym("_sdata")), "");
  EXPECT_TRUE(haltedIn(c.handler));
  EXPECT_EQ(activeException(), c.exception);
  if (c.cfsr_bits != 0) {
    const std::uint32_t cfsr = board_.read32(kCfsr);
    EXPECT_NE(cfsr & c.cfsr_bits, 0U) << "CFSR " << hex32(cfsr) << ": not the intended fault";
    EXPECT_NE(board_.read32(kHfsr) & (1U << 30), 0U) << "escalated (FORCED)";
  }
  EXPECT_EQ(board_.read32(kShcsr) & (7U << 16), 0U) << "configurable faults stay disabled";
  const std::uint32_t tick_at_halt = tick();
  board_.runFor(0.003);
  EXPECT_EQ(tick(), tick_at_halt) << "the tick went on after the fault";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"BusFaultOnRead", Inject::ReadPin, {}, "HardFault_Handler", 3, 1U << 9},
        FaultCase{"BusFaultOnWrite", Inject::WritePin, {}, "HardFault_Handler", 3, 3U << 9},
        FaultCase{"NoCoprocessor", Inject::FloatWithFpuOff, {}, "HardFault_Handler", 3, 1U << 19},
        FaultCase{"UndefinedInstruction", Inject::Code, {0xDEFF}, "HardFault_Handler", 3, 1U << 16},
        FaultCase{"Nmi", Inject::Nmi, {}, "NMI_Handler", 2, 0}),
    CaseName());

// Faults raised by a branch: the architecture takes them at the target, not at the branch.
INSTANTIATE_TEST_SUITE_P(BranchFaults, FaultTest,
                         ::testing::Values(FaultCase{"InvalidState",
                                                     Inject::Code,
                                                     {0x4800, 0x4700, 0x0200, 0x0800},
                                                     "HardFault_Handler",
                                                     3,
                                                     1U << 17},
                                           FaultCase{"ExecuteNever",
                                                     Inject::Code,
                                                     {0x4800, 0x4700, 0x0001, 0x4000},
                                                     "HardFault_Handler",
                                                     3,
                                                     1U << 0}),
                         CaseName());

}  // namespace
}  // namespace quenza::test
