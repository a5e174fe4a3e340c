// The core's faults, halts and stops on the core test program.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/scb.h"
#include "sim/periph/gpio.h"
#include "sim/core/tests/core_fixture.h"
#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

using quenza::cases::PrintTo;

struct BusFaultCase {
  const char* name;
  const char* routine;
  const char* instruction;
  std::uint32_t address;
  bool busfault_enabled;
  const char* handler;
};

class BusFault : public CoreFixture, public testing::WithParamInterface<BusFaultCase> {};

TEST_P(BusFault, IsPreciseAndEscalatesWhenDisabled) {
  const BusFaultCase& c = GetParam();
  if (c.busfault_enabled) board.write32(reg::kShcsr, Scb::kBusFaultEna);
  start(c.routine);
  runTo(c.handler);
  EXPECT_EQ(board.read32(board.reg(CoreReg::MSP) + 24), addr(c.instruction)) << "stacked PC";
  EXPECT_EQ(board.read32(reg::kCfsr) & (Scb::kPreciseErr | Scb::kBfarValid),
            Scb::kPreciseErr | Scb::kBfarValid);
  EXPECT_EQ(board.read32(reg::kBfar), c.address);
  EXPECT_EQ((board.read32(reg::kHfsr) & Scb::kForced) != 0, !c.busfault_enabled);
  const auto faults = board.log().of(EventKind::Fault);
  ASSERT_EQ(faults.size(), 1U);
  EXPECT_EQ(faults[0].pc, addr(c.instruction));
  EXPECT_EQ(faults[0].address, c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, BusFault,
    testing::Values(BusFaultCase{"unmapped_read", "unmapped_load", "unmapped_load_insn",
                                 0x3000'0000, false, "hardfault_handler"},
                    BusFaultCase{"unmapped_read_busfault_enabled", "unmapped_load",
                                 "unmapped_load_insn", 0x3000'0000, true, "busfault_handler"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BreakpointCase {
  const char* name;
  std::uint32_t shcsr;
  std::uint32_t demcr;
  const char* handler;
  std::uint32_t hfsr;
  std::uint32_t dfsr;
};

class Breakpoint : public CoreFixture, public testing::WithParamInterface<BreakpointCase> {};

// No debugger halts the core: the debug monitor takes BKPT when enabled, otherwise it is a
// HardFault debug event (never a UsageFault). Either way it is taken at the BKPT.
TEST_P(Breakpoint, GoesToTheMonitorOrIsAHardFaultDebugEvent) {
  const BreakpointCase& c = GetParam();
  board.write32(reg::kShcsr, c.shcsr);
  board.write32(reg::kDemcr, c.demcr);
  start("bkpt_call");
  runTo(c.handler);
  EXPECT_EQ(board.read32(board.reg(CoreReg::MSP) + 24), addr("bkpt_insn")) << "stacked PC";
  EXPECT_EQ(board.read32(reg::kHfsr), c.hfsr);
  EXPECT_EQ(board.read32(reg::kDfsr), c.dfsr);
  EXPECT_EQ(board.read32(reg::kCfsr), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, Breakpoint,
    testing::Values(BreakpointCase{"no_monitor", 0, 0, "hardfault_handler", Scb::kDebugEvt, 0},
                    BreakpointCase{"no_monitor_usagefault_enabled", Scb::kUsgFaultEna, 0,
                                   "hardfault_handler", Scb::kDebugEvt, 0},
                    BreakpointCase{"monitor", 0, CoreDebug::kMonEn, "spin_debugmon", 0,
                                   Scb::kDfsrBkpt}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a programming sequence the flash interface ignores a CPU write and flags it; the
// core takes no fault. The debugger's view (Board::write32) still programs flash.
TEST_F(CoreFixture, FlashWriteIsDroppedWithPgserrAndNoFault) {
  const std::vector<std::uint32_t> before = words(0x0800'0000, 4);
  start("flash_store");
  runTo("flash_store_done");

  EXPECT_EQ(words(0x0800'0000, 4), before) << "flash unchanged";
  EXPECT_EQ(board.reg(CoreReg::R3), before[0]) << "read straight after the store";
  EXPECT_EQ(board.reg(CoreReg::R4), before[3]) << "through the alias at 0";
  EXPECT_EQ(board.reg(CoreReg::R0), 0x0800'0008U) << "the base register is still written back";
  EXPECT_EQ(board.read32(reg::kFlashSr), FlashInterface::kPgserr);
  EXPECT_EQ(board.read32(reg::kCfsr), 0U);
  EXPECT_EQ(board.read32(reg::kHfsr), 0U);
  EXPECT_EQ(board.log().count(EventKind::Fault), 0U);
  EXPECT_EQ(board.log().count(EventKind::ExceptionEntry), 0U);

  // Once per address: 0x08000000 is written twice.
  const auto notes = board.log().of(EventKind::Note);
  ASSERT_EQ(notes.size(), 3U);
  EXPECT_EQ(notes[0].address, 0x0800'0000U);
  EXPECT_EQ(notes[0].pc, addr("flash_store_insn"));
  EXPECT_EQ(notes[1].address, 0x0000'000CU);
  EXPECT_EQ(notes[1].pc, addr("flash_null_store_insn"));
  EXPECT_EQ(notes[2].address, 0x0800'0004U);
  char pc[16];
  std::snprintf(pc, sizeof pc, "0x%08x", addr("flash_null_store_insn"));
  EXPECT_NE(notes[1].text.find("0x0000000c"), std::string::npos) << notes[1].text;
  EXPECT_NE(notes[1].text.find(pc), std::string::npos) << notes[1].text;

  board.write32(reg::kFlashSr, FlashInterface::kPgserr);
  EXPECT_EQ(board.read32(reg::kFlashSr), 0U) << "cleared by writing 1";
  board.write32(0x0800'0000, 0x1234'5678);
  EXPECT_EQ(board.read32(0x0000'0000), 0x1234'5678U);
}

struct InvalidStateCase {
  const char* routine;
  bool usagefault_enabled;
  const char* handler;
};
void PrintTo(const InvalidStateCase& c, std::ostream* os) {
  *os << c.routine << (c.usagefault_enabled ? "" : " (escalated)");
}

class InvalidState : public CoreFixture, public testing::WithParamInterface<InvalidStateCase> {};

// The fault belongs to the target, not the branch: its address is stacked, with EPSR.T clear.
TEST_P(InvalidState, BranchWithBitZeroClearFaultsAtTheTarget) {
  const InvalidStateCase& c = GetParam();
  constexpr std::uint32_t kThumb = 1U << 24;  // EPSR.T
  if (c.usagefault_enabled) board.write32(reg::kShcsr, Scb::kUsgFaultEna);
  start(c.routine);
  runTo(c.handler);
  const std::uint32_t frame = board.reg(CoreReg::MSP);
  EXPECT_EQ(board.read32(frame + 24), addr("arm_target")) << "stacked PC";
  EXPECT_EQ(board.read32(frame + 28) & kThumb, 0U) << "stacked xPSR.T";
  EXPECT_EQ(board.read32(reg::kCfsr), Scb::kInvalidState);
  EXPECT_EQ(board.read32(reg::kHfsr), c.usagefault_enabled ? 0U : Scb::kForced);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, InvalidState,
    testing::Values(InvalidStateCase{"bx_even", false, "hardfault_handler"},
                    InvalidStateCase{"bx_even", true, "usagefault_handler"},
                    InvalidStateCase{"blx_even", true, "usagefault_handler"},
                    InvalidStateCase{"pop_pc_even", true, "usagefault_handler"},
                    InvalidStateCase{"ldr_pc_even", true, "usagefault_handler"}),
    [](const auto& info) {
      return std::string(info.param.routine) + (info.param.usagefault_enabled ? "" : "_escalated");
    });

struct FetchFaultCase {
  const char* name;
  std::uint32_t target;  // with the Thumb bit
  std::uint32_t shcsr;
  const char* handler;
  std::uint32_t cfsr;
  bool forced;
};

class FetchFault : public CoreFixture, public testing::WithParamInterface<FetchFaultCase> {};

// Execute-never regions of the default memory map raise MemManage (IACCVIOL, no MMFAR);
// other memory that does not answer raises IBUSERR (no BFAR). Taken at the target.
TEST_P(FetchFault, IsTakenAtTheTargetWithItsStatus) {
  const FetchFaultCase& c = GetParam();
  board.write32(reg::kShcsr, c.shcsr);
  start("branch_r0");
  board.setReg(CoreReg::R0, c.target);
  runTo(c.handler);
  EXPECT_EQ(board.read32(board.reg(CoreReg::MSP) + 24), c.target & ~1U) << "stacked PC";
  EXPECT_EQ(board.read32(reg::kCfsr), c.cfsr);
  EXPECT_EQ(board.read32(reg::kHfsr), c.forced ? Scb::kForced : 0U);
  const auto faults = board.log().of(EventKind::Fault);
  ASSERT_EQ(faults.size(), 1U);
  EXPECT_EQ(faults[0].pc, c.target & ~1U);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, FetchFault,
    testing::Values(FetchFaultCase{"peripheral", 0x4000'0001, 0, "hardfault_handler",
                                   Scb::kInstructionAccessViolation, true},
                    FetchFaultCase{"peripheral_memmanage_enabled", 0x4000'0001, Scb::kMemFaultEna,
                                   "spin_memmanage", Scb::kInstructionAccessViolation, false},
                    FetchFaultCase{"modelled_peripheral", 0x4002'3801, Scb::kMemFaultEna,
                                   "spin_memmanage", Scb::kInstructionAccessViolation, false},
                    FetchFaultCase{"device", 0xA000'0001, Scb::kMemFaultEna, "spin_memmanage",
                                   Scb::kInstructionAccessViolation, false},
                    FetchFaultCase{"system_control_space", 0xE000'E001, Scb::kMemFaultEna,
                                   "spin_memmanage", Scb::kInstructionAccessViolation, false},
                    // Outside a handler an EXC_RETURN value is only an address.
                    FetchFaultCase{"exc_return_in_thread_mode", 0xFFFF'FFF9, Scb::kMemFaultEna,
                                   "spin_memmanage", Scb::kInstructionAccessViolation, false},
                    FetchFaultCase{"external_ram", 0x6000'0001, 0, "hardfault_handler",
                                   Scb::kInstructionBusErr, true},
                    FetchFaultCase{"external_ram_busfault_enabled", 0x6000'0001, Scb::kBusFaultEna,
                                   "busfault_handler", Scb::kInstructionBusErr, false},
                    FetchFaultCase{"code_region_past_flash", 0x0804'0001, Scb::kBusFaultEna,
                                   "busfault_handler", Scb::kInstructionBusErr, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FpAccessCase {
  const char* name;
  std::uint32_t cpacr;
  bool usagefault_enabled;
  const char* reached;
};

class FpAccess : public CoreFixture, public testing::WithParamInterface<FpAccessCase> {};

// The engine runs FP code whatever CPACR says; the board raises NOCP itself.
TEST_P(FpAccess, DeniedCoprocessorRaisesNoCp) {
  const FpAccessCase& c = GetParam();
  board.write32(reg::kCpacr, c.cpacr);
  if (c.usagefault_enabled) board.write32(reg::kShcsr, Scb::kUsgFaultEna);
  start("fp_use");
  runTo(c.reached);
  const bool faulted = std::string(c.reached) != "fp_used";
  EXPECT_EQ((board.read32(reg::kCfsr) & Scb::kNoCoprocessor) != 0, faulted);
  EXPECT_EQ((board.read32(reg::kHfsr) & Scb::kForced) != 0, faulted && !c.usagefault_enabled);
  if (faulted) {
    EXPECT_EQ(board.read32(board.reg(CoreReg::MSP) + 24), addr("fp_use"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cpacr, FpAccess,
    testing::Values(FpAccessCase{"denied", 0, false, "hardfault_handler"},
                    FpAccessCase{"denied_usagefault_enabled", 0, true, "usagefault_handler"},
                    FpAccessCase{"cp10_only", 0x3U << 20, false, "hardfault_handler"},
                    FpAccessCase{"privileged", 0x5U << 20, false, "fp_used"},
                    FpAccessCase{"full", 0xFU << 20, false, "fp_used"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HaltCase {
  const char* routine;
  const char* reason;
  const char* symbol;
};
void PrintTo(const HaltCase& c, std::ostream* os) {
  *os << c.routine;
}

class Halt : public CoreFixture, public testing::WithParamInterface<HaltCase> {};

TEST_P(Halt, IsReportedOnceAndTimeStillRuns) {
  const HaltCase& c = GetParam();
  start(c.routine);
  ASSERT_EQ(board.runCycles(50'000'000), StopReason::Halted);
  ASSERT_TRUE(board.halt());
  EXPECT_EQ(board.halt()->reason, c.reason);
  EXPECT_EQ(board.halt()->symbol, c.symbol);
  EXPECT_EQ(board.symbolAt(board.halt()->pc), c.symbol);
  EXPECT_LT(board.halt()->cycle, 1'000U);
  // A second run is not halted again; the clock is fast-forwarded to its end.
  const std::uint64_t before = board.cycles();
  EXPECT_EQ(board.runCycles(50'000'000), StopReason::Elapsed);
  EXPECT_EQ(board.cycles(), before + 50'000'000);
  EXPECT_EQ(board.log().count(EventKind::Halt), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Halt,
    testing::Values(HaltCase{"idle", "endless loop in thread mode", "idle"},
                    HaltCase{"a_weak_alias", "endless loop in thread mode", "shared_handler"},
                    HaltCase{"masked_spin", "endless loop with interrupts masked", "masked_spin"},
                    HaltCase{"unmapped_load", "endless loop in handler mode", "hardfault_handler"},
                    HaltCase{"wfi_forever", "WFI with nothing that can wake it", "wfi_forever"}),
    [](const auto& info) { return std::string(info.param.routine); });

TEST_F(CoreFixture, ThreadModeSelfLoopStillTakesExceptions) {
  start("idle");
  ASSERT_EQ(board.runCycles(1'000), StopReason::Halted);
  board.pendException(14);
  ASSERT_EQ(board.runCycles(1'000), StopReason::Elapsed);
  EXPECT_EQ(board.log().count(EventKind::ExceptionEntry), 1U);
  EXPECT_EQ(board.reg(CoreReg::PC), addr("idle"));
  EXPECT_EQ(ipsr(), 0U);
}

// A handler spinning at PendSV's priority is stuck only if SysTick cannot pre-empt it.
TEST_F(CoreFixture, HandlerLoopIsAHaltOnlyWhenNothingCanPreemptIt) {
  for (const std::uint8_t systick : {0x00, 0xF0}) {
    board.reset();
    board.write8(reg::kShpr3 + 2, 0x80);  // PendSV
    board.write8(reg::kShpr3 + 3, systick);
    start("idle");
    board.pendException(14);
    runTo("pendsv_handler");
    board.setReg(CoreReg::PC, addr("idle"));  // now spinning in handler mode
    const bool stuck = systick > 0x80;
    EXPECT_EQ(board.runCycles(100'000), stuck ? StopReason::Halted : StopReason::Elapsed)
        << "SysTick priority " << int{systick};
    EXPECT_EQ(board.halt().has_value(), stuck);
  }
}

// Stopping between any two instructions neither repeats nor skips one.
TEST_F(CoreFixture, RunsInSmallStepsMatchOneRun) {
  start("count_loop");
  runTo("count_done");
  const std::uint64_t whole = board.cycles();
  ASSERT_EQ(board.reg(CoreReg::R0), 200U);

  board.reset();
  start("count_loop");
  bool reached = false;
  for (int i = 0; i < 2'000 && !reached; ++i)
    reached = board.runUntilSymbol("count_done", 3) == StopReason::SymbolReached;
  ASSERT_TRUE(reached);
  EXPECT_EQ(board.reg(CoreReg::R0), 200U);
  EXPECT_EQ(board.cycles(), whole);
}

// A short loop that never repeats a pass, entered again and again: the loop detector backs
// off from it across its entries, as from a long loop, instead of reading the registers at
// every entry anew; and the loops still cost what they cost unwatched.
TEST_F(CoreFixture, ShortLoopEnteredAgainAndAgainIsWatchedEverMoreRarely) {
  start("short_loops");
  runTo("short_loops_done");
  EXPECT_EQ(board.reg(CoreReg::R2), 6000U);
  const std::uint64_t cycles = board.cycles();
  const std::uint64_t reads = board.workCounts().loop_state_reads;
  EXPECT_LT(reads, 100U);  // about 3000 with a fresh start at each entry
  board.reset();
  board.setExact(true);
  start("short_loops");
  runTo("short_loops_done");
  EXPECT_EQ(board.cycles(), cycles);
  EXPECT_EQ(board.workCounts().loop_state_reads, reads);  // --exact watches no loop
}

// A loop the detector backs off from is set aside at its head: its head's visits then go by
// in the hook, without the detector, its entries or register reads, for a short loop entered
// again and again whose passes never repeat and for one whose passes store; and every loop
// costs what it costs unwatched. On the hook alone: the block engine would run the passes.
class BackedOffLoops : public CoreFixture, public testing::WithParamInterface<const char*> {};

TEST_P(BackedOffLoops, HeadsGoByWithoutTheDetector) {
  const std::string routine = GetParam();
  board.setBlockRuns(false);
  start(routine);
  runTo(routine + "_done");
  EXPECT_EQ(board.reg(CoreReg::R2), 6000U);
  const std::uint64_t cycles = board.cycles();
  const CoreWorkCounts work = board.workCounts();
  // 2 999 visits of the two heads by a backward branch: about all of them go by.
  EXPECT_GT(work.loop_heads_passed, 2'900U);
  EXPECT_LT(work.loop_head_visits, 150U);
  EXPECT_LT(work.loop_entries, 100U);
  EXPECT_LT(work.loop_state_reads, 60U);
  board.reset();
  board.setExact(true);
  start(routine);
  runTo(routine + "_done");
  EXPECT_EQ(board.cycles(), cycles);
  EXPECT_EQ(board.reg(CoreReg::R2), 6000U);
  EXPECT_EQ(board.workCounts().loop_heads_passed, work.loop_heads_passed);  // it watches none
}

INSTANTIATE_TEST_SUITE_P(Kinds, BackedOffLoops, testing::Values("short_loops", "store_loops"),
                         [](const auto& info) { return std::string(info.param); });

// A loop backed off from while its passes store is still skipped once they repeat: the
// detector looks at a pass again now and then, and the time and state are those of the run
// that ran every pass.
TEST_F(CoreFixture, ALoopBackedOffFromIsSkippedOnceItsPassesRepeat) {
  constexpr std::uint32_t kStoringPasses = 50'000;
  constexpr std::uint64_t kCycles = 3'000'000;
  std::uint64_t skipped = 0;
  std::vector<std::uint32_t> registers[2];
  for (const bool exact : {false, true}) {
    board.reset();
    board.setExact(exact);
    board.setBlockRuns(false);
    board.setReg(CoreReg::R2, kStoringPasses);
    start("stores_then_spins");
    ASSERT_EQ(board.runCycles(kCycles), StopReason::Elapsed);
    for (const CoreReg r : {CoreReg::R2, CoreReg::PC, CoreReg::XPSR})
      registers[exact].push_back(board.reg(r));
    EXPECT_EQ(board.read32(addr("watch_word")), 0U);
    if (!exact) {
      skipped = board.skippedPasses();
      EXPECT_GT(board.workCounts().loop_heads_passed, kStoringPasses / 2);
    }
  }
  EXPECT_EQ(registers[0], registers[1]);
  // The storing passes take about 350 000 cycles, the backing off at most 16 384 passes
  // after them: most of the rest is skipped (3 cycles a pass).
  EXPECT_GT(skipped, (kCycles - 600'000) / 3);
}

// An ITTEE block with each condition outcome, stopped before every one of its cycles and
// resumed: the same results and the same count as a run that never stopped, and a stop
// before each of the block's four instructions, with its ITSTATE. The engine reports no
// instruction that fails its condition; each still costs its one cycle.
class ItBlockSlicing : public CoreFixture, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(ItBlockSlicing, StopsAnywhereInTheBlockAreInvisible) {
  const bool then_taken = GetParam() == 1;
  const std::uint32_t expected_r0 = then_taken ? 3 : 12;
  constexpr std::uint64_t kCycles = 3 + 1 + 4 + 1;  // set-up, IT, the block, the add after it
  constexpr std::uint32_t kItBits = 0x0600'FC00;

  board.setReg(CoreReg::R1, GetParam());
  start("it_block");
  runTo("it_block_done");
  ASSERT_EQ(board.reg(CoreReg::R0), expected_r0);
  ASSERT_EQ(board.reg(CoreReg::R2), 1U);
  ASSERT_EQ(board.cycles(), kCycles);

  const std::uint32_t block = addr("it_block") + 8;  // after movs, movs, cmp, ittee
  std::set<std::uint32_t> stops_in_block;
  for (std::uint64_t first = 1; first < kCycles; ++first) {
    board.reset();
    board.setReg(CoreReg::R1, GetParam());
    start("it_block");
    ASSERT_EQ(board.runCycles(first), StopReason::Elapsed);
    const std::uint32_t pc = board.reg(CoreReg::PC);
    if (pc >= block && pc < block + 8) {
      stops_in_block.insert(pc);
      EXPECT_NE(board.reg(CoreReg::XPSR) & kItBits, 0U) << "ITSTATE at " << std::hex << pc;
    }
    runTo("it_block_done");
    EXPECT_EQ(board.reg(CoreReg::R0), expected_r0) << "stopped after " << first;
    EXPECT_EQ(board.reg(CoreReg::R2), 1U) << "stopped after " << first;
    EXPECT_EQ(board.cycles(), kCycles) << "stopped after " << first;
  }
  EXPECT_EQ(stops_in_block.size(), 4U);
}

// An exception that becomes pending inside the block is taken there, as on the chip, with
// the block's state stacked; the block goes on where it was after the return.
TEST_P(ItBlockSlicing, ExceptionPendedInsideTheBlockIsTakenThere) {
  const std::uint32_t block = addr("it_block") + 8;
  board.setReg(CoreReg::R1, GetParam());
  start("it_block");
  board.clock().scheduleIn(5, [this] { board.pendException(14); });  // PendSV
  runTo("pendsv_handler");
  const std::uint32_t frame = board.reg(CoreReg::MSP);
  const std::uint32_t stacked_pc = board.read32(frame + 24);
  EXPECT_GE(stacked_pc, block + 2);
  EXPECT_LT(stacked_pc, block + 8);
  EXPECT_NE(board.read32(frame + 28) & 0x0600'FC00, 0U) << "ITSTATE stacked";
  runTo("it_block_done");
  EXPECT_EQ(board.reg(CoreReg::R0), GetParam() == 1 ? 3U : 12U);
  EXPECT_EQ(board.reg(CoreReg::R2), 1U);
}

INSTANTIATE_TEST_SUITE_P(BothOutcomes, ItBlockSlicing, testing::Values(1U, 0U),
                         [](const auto& info) { return info.param ? "ThenTaken" : "ElseTaken"; });

TEST_F(CoreFixture, UnmodelledRegisterIsLoggedOnceWithThePc) {
  start("unmodelled_access");
  runTo("unmodelled_done");
  const auto events = board.log().of(EventKind::UnmodelledAccess);
  ASSERT_EQ(events.size(), 1U) << "two reads, one report";
  EXPECT_EQ(events[0].address, 0x4002'3BF0U);
  EXPECT_EQ(events[0].pc, addr("unmodelled_insn"));
  EXPECT_NE(events[0].text.find("RCC+0x3f0"), std::string::npos) << events[0].text;
  EXPECT_EQ(board.reg(CoreReg::R1), 0U);
}

TEST(StrictBoard, UnmodelledRegisterThrows) {
  Board board(Board::Options{.strict = true});
  board.load(QUENZA_CORE_FIXTURE);
  board.setReg(CoreReg::PC, board.symbol("unmodelled_access").address);
  EXPECT_THROW(board.runUntilSymbol("unmodelled_done", 1'000), StrictAccessError);
}

TEST_F(CoreFixture, WriteSettingAnUnimplementedBitIsNotedOnceAndStoresTheRest) {
  start("unimplemented_bit");
  runTo("unimplemented_done");
  const auto notes = board.log().of(EventKind::Note);
  ASSERT_EQ(notes.size(), 1U) << "two writes, one report";
  EXPECT_EQ(notes[0].address, Scb::kBase + Scb::kScr);
  EXPECT_EQ(notes[0].pc, addr("unimplemented_insn"));
  EXPECT_EQ(notes[0].text,
            "write by the firmware sets unimplemented bits 0x00000001 of SCB_SCR (0xe000ed10)");
  EXPECT_EQ(board.reg(CoreReg::R2), Scb::kSleepOnExit) << "the reserved bit reads 0";
}

TEST(StrictBoard, WriteSettingAnUnimplementedBitThrows) {
  Board board(Board::Options{.strict = true});
  board.load(QUENZA_CORE_FIXTURE);
  board.setReg(CoreReg::PC, board.symbol("unimplemented_bit").address);
  EXPECT_THROW(board.runUntilSymbol("unimplemented_done", 1'000), StrictAccessError);
}

TEST_F(CoreFixture, ClockGatedPortReadsZeroAndDropsWrites) {
  start("gated_access");
  runTo("gated_done");
  EXPECT_EQ(board.reg(CoreReg::R2), 0U);
  const auto events = board.log().of(EventKind::ClockGatedAccess);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].address, reg::kGpioA + Gpio::kOdr);
  EXPECT_FALSE(board.gpioA().level(0));
}

}  // namespace
}  // namespace quenza::sim
