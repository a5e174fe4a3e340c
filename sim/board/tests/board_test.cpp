// The Board test API on the core fixture, and the smoke test of the real firmware image.

#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "sim/core/bus.h"
#include "sim/core/tests/core_fixture.h"
#include "sim/periph/pwr.h"
#include "sim/periph/rcc.h"
#include "sim/periph/usart.h"

namespace quenza::sim {
namespace {

TEST_F(CoreFixture, ResetLoadsStackAndEntryFromTheVectorTable) {
  board.runCycles(5'000);
  board.reset();
  EXPECT_EQ(board.cycles(), 0U);
  EXPECT_EQ(board.clock().frequency(), 16'000'000U);
  EXPECT_EQ(board.reg(CoreReg::MSP), 0x2001'0000U);
  EXPECT_EQ(board.reg(CoreReg::PC), addr("reset_handler"));
  EXPECT_EQ(board.reg(CoreReg::LR), 0xFFFF'FFFFU);
  EXPECT_EQ(board.reg(CoreReg::CONTROL), 0U);
  EXPECT_EQ(board.reg(CoreReg::PRIMASK), 0U);
  EXPECT_EQ(ipsr(), 0U);
  EXPECT_FALSE(board.halt());
}

TEST_F(CoreFixture, CallPassesIntegersInRegistersThenOnTheStack) {
  start("idle");
  board.setReg(CoreReg::R4, 0x4444);
  const std::uint32_t sp = board.reg(CoreReg::SP);
  const CallResult r = board.call("weighted_sum", {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.reason, StopReason::CallReturned);
  EXPECT_EQ(r.r0, 1U + 4 + 9 + 16 + 25 + 36);
  EXPECT_GT(r.cycles, 10U);
  // The interrupted context is back.
  EXPECT_EQ(board.reg(CoreReg::PC), addr("idle"));
  EXPECT_EQ(board.reg(CoreReg::SP), sp);
  EXPECT_EQ(board.reg(CoreReg::R4), 0x4444U);
}

TEST_F(CoreFixture, CallPassesFloatsInSRegistersAndReturnsS0) {
  enableFpu();
  const CallResult r = board.call("mix", {2.5f, 3, 0.5f});
  EXPECT_EQ(r.reason, StopReason::CallReturned);
  EXPECT_FLOAT_EQ(r.s0, 8.0f);
  EXPECT_EQ(r.r0, 4U);
}

TEST_F(CoreFixture, CallThatFaultsReportsTheHalt) {
  const CallResult r = board.call("mix", {2.5f, 3, 0.5f});  // FPU still disabled
  EXPECT_EQ(r.reason, StopReason::Halted);
  ASSERT_TRUE(board.halt());
  EXPECT_EQ(board.halt()->symbol, "hardfault_handler");
}

TEST_F(CoreFixture, MemoryAccessOutsideTheMapThrows) {
  EXPECT_THROW(board.read32(0x3000'0000), std::out_of_range);
  EXPECT_THROW(board.write8(0x6000'0000, 1), std::out_of_range);
  EXPECT_THROW(board.symbol("no_such_function"), std::out_of_range);
  EXPECT_THROW(board.call("no_such_function"), std::out_of_range);
}

TEST_F(CoreFixture, SoftwareResetRestartsTheFirmwareWithoutStoppingTime) {
  start("count_loop");
  runTo("count_done");
  const std::uint64_t before = board.cycles();
  board.write32(reg::kAircr, 0x05FA'0004);  // SYSRESETREQ
  runTo("idle", 1'000);
  EXPECT_GT(board.cycles(), before);
  EXPECT_EQ(board.reg(CoreReg::R0), 0U);
  EXPECT_EQ(board.log().of(EventKind::Note).size(), 1U);
}

// The regulator reaches its scale, and VOS is frozen, only while the main PLL is locked.
TEST_F(CoreFixture, VoltageScaleReadyAndFrozenWhileThePllIsLocked) {
  constexpr std::uint32_t kRccCr = Rcc::kBase + Rcc::kCr;
  constexpr std::uint32_t kPwrCr = Pwr::kBase + Pwr::kCr;
  constexpr std::uint32_t kPwrCsr = Pwr::kBase + Pwr::kCsr;
  constexpr std::uint32_t kScale2 = 2U << Pwr::kVosShift;
  constexpr std::uint32_t kScale3 = 1U << Pwr::kVosShift;
  start("idle");
  board.write32(Rcc::kBase + Rcc::kApb1Enr, 1U << 28);  // PWREN
  board.write32(kRccCr, board.read32(kRccCr) | Rcc::kPllOn);
  board.runCycles(board.clock().cyclesForMicroseconds(Rcc::kPllLockUs) + 100);
  ASSERT_NE(board.read32(kRccCr) & (1U << 25), 0U) << "PLL not locked";
  EXPECT_NE(board.read32(kPwrCsr) & Pwr::kVosRdy, 0U);
  board.write32(kPwrCr, kScale3);
  EXPECT_EQ(board.read32(kPwrCr) & Pwr::kVosMask, kScale2);

  board.write32(kRccCr, board.read32(kRccCr) & ~Rcc::kPllOn);
  EXPECT_EQ(board.read32(kPwrCsr) & Pwr::kVosRdy, 0U);
  board.write32(kPwrCr, kScale3);
  EXPECT_EQ(board.read32(kPwrCr) & Pwr::kVosMask, kScale3);
}

// The map is the board's one description of the chip: no two blocks overlap, a block on the
// bus is where its row says and clocked exactly while its RCC enable bit is set, and a block
// left off answers nothing.
TEST(BoardMap, BlocksSitWhereTheMapSaysAndFollowTheirEnableBits) {
  Board board;
  const std::vector<BlockInfo> map = board.map();
  ASSERT_FALSE(map.empty());
  for (std::size_t i = 0; i < map.size(); ++i) {
    const BlockInfo& block = map[i];
    SCOPED_TRACE(block.name);
    if (i > 0) {
      EXPECT_LE(map[i - 1].base + map[i - 1].size, block.base) << "overlaps the one before";
    }
    if (!block.model) {
      EXPECT_THROW(board.read32(block.base), std::out_of_range);
      continue;
    }
    EXPECT_EQ(block.model->base(), block.base);
    EXPECT_EQ(block.model->name(), block.name);
    if (block.gate.bus == ClockGate::Bus::None) {
      EXPECT_TRUE(block.model->clocked());
      continue;
    }
    const std::uint32_t enr =
        Rcc::kBase + (block.gate.bus == ClockGate::Bus::Ahb1   ? Rcc::kAhb1Enr
                      : block.gate.bus == ClockGate::Bus::Apb1 ? Rcc::kApb1Enr
                                                               : Rcc::kApb2Enr);
    const std::uint32_t bit = 1U << block.gate.bit;
    board.write32(enr, board.read32(enr) & ~bit);
    EXPECT_FALSE(block.model->clocked());
    board.write32(enr, board.read32(enr) | bit);
    EXPECT_TRUE(block.model->clocked());
  }
  const auto usart1 =
      std::find_if(map.begin(), map.end(), [](const BlockInfo& b) { return b.name == "USART1"; });
  ASSERT_NE(usart1, map.end());
  EXPECT_EQ(usart1->base, Usart::kUsart1Base);
  EXPECT_EQ(usart1->irq, Usart::kUsart1Irq);
  EXPECT_STREQ(usart1->gate.name, "USART1EN");
}

// A block the chip has and the board does not model reads as zero and ignores writes, noted
// once; where the chip has nothing, the access is a bus fault; a strict board stops at the
// first access to an unmodelled block.
struct UnmodelledBlockCase {
  const char* name;
  std::uint32_t address;
  bool strict;
  enum { ReadsZeroNotedOnce, BusFault, StrictStops } outcome;
  const char* note;  // of ReadsZeroNotedOnce
};

class UnmodelledBlocks : public testing::TestWithParam<UnmodelledBlockCase> {};

TEST_P(UnmodelledBlocks, ReadAsZeroNotedOnceWhereTheChipHasABlock) {
  const UnmodelledBlockCase& c = GetParam();
  Board board(Board::Options{.strict = c.strict});
  board.load(QUENZA_CORE_FIXTURE);
  board.setReg(CoreReg::R0, c.address);
  board.setReg(CoreReg::R2, 0xFFFF'FFFF);
  board.setReg(CoreReg::R3, 0xFFFF'FFFF);
  board.setReg(CoreReg::PC, board.symbol("access_at").address);
  switch (c.outcome) {
    case UnmodelledBlockCase::ReadsZeroNotedOnce: {
      ASSERT_EQ(board.runUntilSymbol("access_at_done", 1'000), StopReason::SymbolReached);
      EXPECT_EQ(board.reg(CoreReg::R2), 0U) << "the write was not kept";
      EXPECT_EQ(board.reg(CoreReg::R3), 0U);
      const auto notes = board.log().of(EventKind::UnmodelledAccess);
      ASSERT_EQ(notes.size(), 1U) << "three accesses, one note";
      EXPECT_EQ(notes[0].text, c.note);
      EXPECT_EQ(notes[0].pc, board.symbol("access_at_store").address);
      EXPECT_EQ(board.log().count(EventKind::Fault), 0U);
      break;
    }
    case UnmodelledBlockCase::BusFault:
      ASSERT_EQ(board.runUntilSymbol("hardfault_handler", 1'000), StopReason::SymbolReached);
      EXPECT_EQ(board.read32(0xE000'ED38), c.address) << "BFAR";
      EXPECT_EQ(board.log().count(EventKind::UnmodelledAccess), 0U);
      break;
    case UnmodelledBlockCase::StrictStops:
      EXPECT_THROW(board.runUntilSymbol("access_at_done", 1'000), StrictAccessError);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnmodelledBlocks,
    testing::Values(
        UnmodelledBlockCase{"tim2", 0x4000'0000, false, UnmodelledBlockCase::ReadsZeroNotedOnce,
                            "write by the firmware of TIM2+0x000 (0x40000000): the board does "
                            "not model TIM2, which reads as zero and ignores writes; its other "
                            "accesses are not noted"},
        UnmodelledBlockCase{"exti", 0x4001'3C14, false, UnmodelledBlockCase::ReadsZeroNotedOnce,
                            "write by the firmware of EXTI+0x014 (0x40013c14): the board does "
                            "not model EXTI, which reads as zero and ignores writes; its other "
                            "accesses are not noted"},
        UnmodelledBlockCase{"otg_fs", 0x5000'0800, false, UnmodelledBlockCase::ReadsZeroNotedOnce,
                            "write by the firmware of OTG_FS+0x800 (0x50000800): the board does "
                            "not model OTG_FS, which reads as zero and ignores writes; its other "
                            "accesses are not noted"},
        UnmodelledBlockCase{"nothing_between_tim5_and_rtc", 0x4000'1000, false,
                            UnmodelledBlockCase::BusFault, ""},
        UnmodelledBlockCase{"nothing_past_dma2", 0x4002'6800, false, UnmodelledBlockCase::BusFault,
                            ""},
        UnmodelledBlockCase{"strict_adc1", 0x4001'2000, true, UnmodelledBlockCase::StrictStops,
                            ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardFaults, AnInjectedFaultIsLoggedByItsNameAndAnInterruptIsRaised) {
  for (const FaultInfo& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    Board board;
    board.inject(fault.kind, 5);
    const auto injected = board.log().of(EventKind::FaultInjected);
    ASSERT_EQ(injected.size(), 1U);
    EXPECT_EQ(injected[0].text, faultName(fault.kind, 5));
    if (fault.kind != Fault::Irq) continue;
    EXPECT_EQ(injected[0].text, "irq:5");
    EXPECT_EQ(board.read32(0xE000'E100) & (1U << 5), 1U << 5) << "not enabled (NVIC_ISER0)";
    EXPECT_EQ(board.read32(0xE000'E200) & (1U << 5), 1U << 5) << "not pending (NVIC_ISPR0)";
    EXPECT_THROW(board.inject(Fault::Irq, 85), std::out_of_range);
  }
}

TEST(FirmwareImage, ResetRunsToMain) {
  if (!std::filesystem::exists(QUENZA_FIRMWARE_ELF))
    GTEST_SKIP() << "no firmware image at " << QUENZA_FIRMWARE_ELF;
  Board board;
  board.load(QUENZA_FIRMWARE_ELF);
  EXPECT_EQ(board.runUntilSymbol("main", 16'000'000), StopReason::SymbolReached);
  EXPECT_EQ(board.reg(CoreReg::PC), board.symbol("main").address);
  EXPECT_EQ(board.reg(CoreReg::XPSR) & 0x1FF, 0U);
  EXPECT_EQ(board.log().count(EventKind::Fault), 0U);
  EXPECT_FALSE(board.halt());
}

// The host's phase timers measure the run without changing it: a timed run ends in the state of
// an untimed one; its phases hold the run's wall time, its events are the board's by name; the
// counts of the core's work are the same either way.
TEST(FirmwareImage, HostTimingMeasuresTheRunWithoutChangingIt) {
  if (!std::filesystem::exists(QUENZA_FIRMWARE_ELF))
    GTEST_SKIP() << "no firmware image at " << QUENZA_FIRMWARE_ELF;
  Board untimed;
  untimed.load(QUENZA_FIRMWARE_ELF);
  untimed.runFor(2.0);
  EXPECT_EQ(untimed.hostTimes().events().size(), 0U);
  EXPECT_EQ(untimed.hostTimes().seconds(HostPhase::Instructions), 0.0);

  Board timed;
  timed.load(QUENZA_FIRMWARE_ELF);
  timed.setHostTiming(true);
  const auto start = std::chrono::steady_clock::now();
  timed.runFor(2.0);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.setHostTiming(false);
  EXPECT_EQ(timed.saveState(), untimed.saveState());

  const HostTimes& t = timed.hostTimes();
  double phases = 0;
  for (std::size_t p = 0; p < kHostPhases; ++p) phases += t.seconds(static_cast<HostPhase>(p));
  EXPECT_LE(phases, wall);
  EXPECT_GT(phases, 0.5 * wall) << "the phases lost most of the run";
  for (HostPhase p : {HostPhase::Instructions, HostPhase::Exceptions, HostPhase::PeriodSkip,
                      HostPhase::LoopSkip, HostPhase::Events})
    EXPECT_GT(t.seconds(p), 0.0) << "phase " << static_cast<int>(p);
  const auto tick = std::find_if(t.events().begin(), t.events().end(), [](const auto& e) {
    return std::string_view(e.name) == "SysTick wrap";
  });
  ASSERT_NE(tick, t.events().end());
  // Every wrap runs as an event, those of skipped periods too: one a millisecond once the
  // firmware has started the tick.
  EXPECT_GE(tick->runs, 1990U);
  EXPECT_LE(tick->runs, 2000U);

  const CoreWorkCounts a = untimed.workCounts(), b = timed.workCounts();
  EXPECT_EQ(a.engine_starts, b.engine_starts);
  EXPECT_EQ(a.period_trials, b.period_trials);
  EXPECT_GT(timed.skippedPeriods(), 0U);
  EXPECT_GT(b.period_trials, 0U);
  EXPECT_LE(b.look_ahead_starts, b.engine_starts);
  EXPECT_GE(b.exception_entries + timed.skippedPeriods(), 1990U);
}

// A wait that the time limit cuts into slices (the command runs in 10 ms slices) is tried
// ahead where it ends, and what the trials found serves the slices after: most slices that skip
// periods try none (one each, about 850 here, before the trials were kept).
TEST(FirmwareImage, ASlicedWaitKeepsWhatItsTrialsFound) {
  if (!std::filesystem::exists(QUENZA_FIRMWARE_ELF))
    GTEST_SKIP() << "no firmware image at " << QUENZA_FIRMWARE_ELF;
  Board sliced;
  sliced.load(QUENZA_FIRMWARE_ELF);
  for (int i = 0; i < 1000; ++i) sliced.runFor(0.01);
  const std::uint64_t slices_skipping = sliced.skippedPeriods() / 10;  // at most 9 or 10 a slice
  EXPECT_GT(slices_skipping, 700U);
  EXPECT_LT(sliced.workCounts().period_trials, slices_skipping);
}

}  // namespace
}  // namespace quenza::sim
