// Cycle costs: the decode table against the Cortex-M4 timing facts, and the costs the
// board charges when the instructions run.

#include <gtest/gtest.h>

#include <string>

#include "sim/core/dwt.h"
#include "sim/core/instruction_timing.h"
#include "sim/core/tests/core_fixture.h"

namespace quenza::sim {
namespace {

using F = InstructionCost;

struct DecodeCase {
  const char* text;
  std::uint16_t first;
  std::uint16_t second;
  unsigned cycles;
  unsigned flags;
};

TEST(InstructionTiming, DecodesEachClass) {
  const DecodeCase cases[] = {
      {"movs r0, #1", 0x2001, 0, 1, 0},
      {"ldr r0, [r1]", 0x6808, 0, 2, F::kMemory | F::kLoad},
      {"ldr r0, [pc, #4]", 0x4801, 0, 2, F::kMemory | F::kLoad},
      {"ldrsh r0, [r1, r2]", 0x5E88, 0, 2, F::kMemory | F::kLoad},
      {"ldr r0, [sp, #4]", 0x9801, 0, 2, F::kMemory | F::kLoad},
      {"str r0, [r1, #4]", 0x6048, 0, 1, F::kStore},
      {"strb r0, [r1, #1]", 0x7048, 0, 1, F::kStore},
      {"strh r0, [r1, #2]", 0x8048, 0, 1, F::kStore},
      {"str r0, [sp, #4]", 0x9001, 0, 1, F::kStore},
      {"str r0, [r1, r2]", 0x5088, 0, 2, F::kMemory | F::kWrite},
      {"strb r0, [r1, r2]", 0x5488, 0, 2, F::kMemory | F::kWrite},
      {"push {r4-r7, lr}", 0xB5F0, 0, 6, F::kWrite},
      {"pop {r4, pc}", 0xBD10, 0, 3, F::kBranch},
      {"bx lr", 0x4770, 0, 1, F::kBranch},
      {"mov pc, r1", 0x468F, 0, 1, F::kBranch},
      {"add pc, r1", 0x448F, 0, 1, F::kBranch},
      {"mov r0, r1", 0x4608, 0, 1, 0},
      {"b.n .", 0xE7FE, 0, 1, F::kBranch | F::kLocalBranch},
      {"cpsie i", 0xB662, 0, 1, F::kMaskWrite | F::kSystem},
      {"wfi", 0xBF30, 0, 1, F::kWfi},
      {"wfe", 0xBF20, 0, 1, F::kWfi},
      {"ldr.w r0, [r1, #4]", 0xF8D1, 0x0004, 2, F::kMemory | F::kLoad},
      {"ldr.w pc, [sp], #4", 0xF85D, 0xFB04, 2, F::kMemory | F::kLoad | F::kBranch},
      {"ldr.w r0, [r1, r2]", 0xF851, 0x0002, 2, F::kMemory | F::kLoad},
      {"str.w r0, [r1, #4]", 0xF8C1, 0x0004, 1, F::kStore},
      {"strh.w r0, [r1, #4095]", 0xF8A1, 0x0FFF, 1, F::kStore},
      {"str.w r0, [r1, #-4]", 0xF841, 0x0C04, 1, F::kStore},
      {"str.w r0, [sp, #-4]!", 0xF84D, 0x0D04, 1, F::kStore},
      {"strb.w r0, [r1], #1", 0xF801, 0x0B01, 1, F::kStore},
      {"str.w r0, [r1, r2, lsl #2]", 0xF841, 0x0022, 2, F::kMemory | F::kWrite},
      {"strd r0, r1, [r2]", 0xE9C2, 0x0100, 3, F::kAligned | F::kWrite},
      {"ldrex r0, [r1]", 0xE851, 0x0F00, 2, F::kMemory | F::kLoad | F::kExclusive | F::kWide},
      {"strex r2, r0, [r1]", 0xE841, 0x0200, 2,
       F::kMemory | F::kLoad | F::kExclusive | F::kWrite | F::kWide},
      {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, 10, F::kBranch},
      {"mla r0, r1, r2, r0", 0xFB01, 0x0002, 1, 0},
      {"msr basepri, r0", 0xF380, 0x8811, 1, F::kMaskWrite | F::kSystem},
      {"bl", 0xF7FF, 0xFFFE, 1, F::kBranch},
      {"beq.w", 0xF43F, 0xAFFE, 1, F::kBranch | F::kLocalBranch},
      {"isb", 0xF3BF, 0x8F6F, 1 + timing::kRefillRegister, F::kWide},
      {"tbb [pc, r0]", 0xE8DF, 0xF000, 3, F::kBranch | F::kWide},
      {"vmov s0, r0", 0xEE00, 0x0A10, 1, F::kFp},
      {"vadd.f32", 0xEE30, 0x0A81, 1, F::kFp},
      {"vmla.f32", 0xEE00, 0x0A81, 3, F::kFp},
      {"vdiv.f32", 0xEE80, 0x0A81, 1, F::kFp | F::kWide},
      {"vsqrt.f32", 0xEEB1, 0x0AE0, 1, F::kFp | F::kWide},
      {"vldr s0, [sp]", 0xED9D, 0x0A00, 2, F::kFp | F::kMemory | F::kLoad},
      {"vstr s0, [sp]", 0xED8D, 0x0A00, 2, F::kFp | F::kMemory},
      {"vpush {s16-s31}", 0xED2D, 0x8A10, 17, F::kFp},
  };
  for (const auto& c : cases) {
    const InstructionCost cost = decodeThumb(c.first, c.second);
    EXPECT_EQ(cost.cycles, c.cycles) << c.text;
    EXPECT_EQ(cost.flags & ~F::kWide, c.flags & ~F::kWide) << c.text;
    EXPECT_EQ((cost.flags & F::kWide) != 0, thumbSize(c.first) == 4) << c.text;
  }
}

// What the neighbours depend on: the address registers of loads and stores, the registers
// written by a data-processing result (or loaded by a single load), and the refill.
struct DependencyCase {
  const char* text;
  std::uint16_t first;
  std::uint16_t second;
  unsigned address_regs;
  unsigned results;
  unsigned refill;
};

constexpr unsigned r(unsigned n) {
  return 1U << n;
}

TEST(InstructionTiming, NamesWhatTheNextInstructionDependsOn) {
  const DependencyCase cases[] = {
      {"adds r0, r1, #0", 0x1C08, 0, 0, r(0), 0},
      {"cmp r0, #1", 0x2801, 0, 0, 0, 0},
      {"tst r0, r1", 0x4208, 0, 0, 0, 0},
      {"mov r8, r1", 0x4688, 0, 0, r(8), 0},
      {"sub sp, #8", 0xB082, 0, 0, r(13), 0},
      {"uxtb r2, r3", 0xB2DA, 0, 0, r(2), 0},
      {"ldr r2, [r0]", 0x6802, 0, r(0), r(2), 0},
      {"ldr r0, [r1, r2]", 0x5888, 0, r(1) | r(2), r(0), 0},
      {"ldr r0, [pc, #4]", 0x4801, 0, 0, r(0), 0},
      {"str r0, [sp, #4]", 0x9001, 0, r(13), 0, 0},
      {"push {r4, lr}", 0xB510, 0, r(13), 0, 0},
      {"pop {r4, pc}", 0xBD10, 0, r(13), 0, timing::kRefillLoaded | F::kAlways},
      {"ldm r3, {r0-r2}", 0xCB07, 0, r(3), 0, 0},
      {"b.n next", 0xE7FF, 0, 0, 0, timing::kRefillDirect | F::kAlways},
      {"bne.n next", 0xD1FF, 0, 0, 0, timing::kRefillDirect | F::kToNextIf},
      {"bne.n back", 0xD1FE, 0, 0, 0, timing::kRefillDirect},
      {"cbz r0, ahead", 0xB100, 0, 0, 0, timing::kRefillDirect},
      {"bx lr", 0x4770, 0, 0, 0, timing::kRefillRegister | F::kAlways},
      {"ldr.w r0, [r1, r2, lsl #2]", 0xF851, 0x0022, r(1) | r(2), r(0), 0},
      {"ldr.w r2, [r3], #4", 0xF853, 0x2B04, r(3), r(2), 0},
      {"ldr.w pc, [sp], #4", 0xF85D, 0xFB04, r(13), 0, timing::kRefillLoaded | F::kAlways},
      {"add.w r0, r1, r2", 0xEB01, 0x0002, 0, r(0), 0},
      {"cmp.w r0, r1", 0xEBB0, 0x0F01, 0, 0, 0},
      {"movw r5, #1", 0xF240, 0x0501, 0, r(5), 0},
      {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, 0, r(0) | r(1), 0},
      {"udiv r2, r0, r1", 0xFBB0, 0xF2F1, 0, r(2), 0},
      {"mrs r0, primask", 0xF3EF, 0x8010, 0, r(0), 0},
      {"strex r2, r0, [r1]", 0xE841, 0x0200, r(1), r(2), 0},
      {"tbb [pc, r4]", 0xE8DF, 0xF004, r(4), 0, timing::kRefillLoaded | F::kAlways},
      {"ldm.w r3, {r5-r7}", 0xE893, 0x00E0, r(3), 0, 0},
      {"vldr s0, [r3]", 0xED93, 0x0A00, r(3), 0, 0},
      {"vmov r0, s1", 0xEE10, 0x0A90, 0, r(0), 0},
      {"vmrs APSR_nzcv, fpscr", 0xEEF1, 0xFA10, 0, 0, 0},
      {"bl", 0xF7FF, 0xFFFE, 0, 0, timing::kRefillDirect | F::kAlways},
      {"beq.w next", 0xF000, 0x8000, 0, 0, timing::kRefillDirect | F::kToNextIf},
  };
  for (const auto& c : cases) {
    const InstructionCost cost = decodeThumb(c.first, c.second);
    EXPECT_EQ(cost.address_regs, c.address_regs) << c.text;
    EXPECT_EQ(cost.results, c.results) << c.text;
    EXPECT_EQ(cost.refill, c.refill) << c.text;
  }
}

TEST(InstructionTiming, ItCarriesTheItstateItSets) {
  EXPECT_EQ(decodeThumb(0xBF08, 0).a, 0x08) << "it eq";
  EXPECT_EQ(decodeThumb(0xBF1C, 0).a, 0x1C) << "ite ne";
  EXPECT_EQ(decodeThumb(0xBFE1, 0).a, 0xE1) << "itttt al";
}

TEST(InstructionTiming, DivideNamesItsOperandsAndSignedness) {
  const InstructionCost udiv = decodeThumb(0xFBB0, 0xF2F1);  // udiv r2, r0, r1
  EXPECT_EQ(udiv.flags, F::kDivide | F::kWide);
  EXPECT_EQ(udiv.a, 0x10) << "dividend r0, divisor r1";
  EXPECT_EQ(decodeThumb(0xFB90, 0xF2F1).flags, F::kDivide | F::kSigned | F::kWide) << "sdiv";
  EXPECT_EQ(timing::divideCycles(0, 5, false), 2U);
  EXPECT_EQ(timing::divideCycles(5, 100, false), 3U);
  EXPECT_EQ(timing::divideCycles(0xFFFF'FFFF, 1, false), 11U);
  EXPECT_EQ(timing::divideCycles(static_cast<std::uint32_t>(-100), 7, true),
            timing::divideCycles(100, 7, false));
  EXPECT_LE(timing::divideCycles(0x8000'0000, 1, true), 12U);
}

struct RunCase {
  const char* start;
  unsigned cycles;
};

// In program order: each row runs from its label to the matching "_end" label.
TEST_F(CoreFixture, ChargedCyclesPerInstructionClass) {
  const RunCase cases[] = {
      {"t_alu", 2},
      {"t_load", 2},
      {"t_load2", 3},
      {"t_store", 1},
      {"t_store_w", 1},
      {"t_load_store", 3},
      {"t_store_load", 3},
      {"t_store_reg", 2},
      {"t_load_store_reg", 3},
      {"t_store_reg_load", 4},
      {"t_store_store", 2},
      {"t_push", 5},
      {"t_pop", 5},
      {"t_branch", 1 + timing::kRefillDirect},
      {"t_branch_not_taken", 2},
      {"t_mul", 1},
      {"t_udiv_short", 5},
      {"t_udiv_long", 11},
      {"t_udiv_zero", 2},
      {"t_vldr", 2},
      {"t_vadd", 1},
      {"t_vdiv", 1},  // issued; only the next FP instruction waits
  };
  enableFpu();
  start("timing");
  for (const auto& c : cases) {
    if (board.reg(CoreReg::PC) != addr(c.start)) runTo(c.start);
    const std::uint64_t before = board.cycles();
    runTo(std::string(c.start) + "_end");
    EXPECT_EQ(board.cycles() - before, c.cycles) << c.start;
  }
}

// Short sequences timed by the firmware's own stopwatch, CYCCNT, against the Cortex-M4 TRM
// (ARM DDI 0439): Table 3-1, section 3.3.2 "Load/store timings", Table 7-1 for the FPU.
// Each routine of fixtures/cycle_fixture.S leaves its count in r0, less what c_empty counts.
struct CycleCase {
  const char* routine;
  unsigned cycles;
  const char* rule;
};

constexpr CycleCase kCycleCases[] = {
    {"c_alu", 16, "3-1: ADDS 1, x16"},
    {"c_load", 17, "3.3.2: LDR pipelined after LDR, 2 + 15 x 1"},
    {"c_load_after_alu", 64, "3.3.2: address from the ALU just before waits 1, x16 (1 + 2 + 1)"},
    {"c_load_after_load", 49,
     "3.3.2: address from the load just before, not pipelined, 16 x 3 + 1"},
    {"c_store", 16, "3.3.2: STR Rx,[Ry,#imm] always one cycle, x16"},
    {"c_store_after_alu", 48, "3.3.2: any store with an ALU-made address waits 1, x16 (1 + 1 + 1)"},
    {"c_load_store_reg", 48, "3.3.2: LDR; STR reg pipelined, then nothing after it, x16 (2 + 1)"},
    {"c_store_reg_load", 49,
     "3.3.2: STR reg pipelines after the LDR before it, nothing after STR: 2 + 2 + 15 x (1 + 2)"},
    {"c_pair_load_load", 3, "3.3.2: LDR R0,[R1]; LDR R1,[R2] three cycles"},
    {"c_pair_load_store", 3, "3.3.2: LDR R0,[R1,R2]; STR R0,[R3,#20] three cycles"},
    {"c_pair_load_store_reg", 3, "3.3.2: LDR R0,[R1,R2]; STR R1,[R3,R2] three cycles"},
    {"c_three_loads", 4, "3.3.2: three pipelined LDRs four cycles"},
    {"c_writeback", 17, "3.3.2: post-indexed LDRs pipeline: writeback is no ALU result"},
    {"c_ldrd", 80, "3.3.2: LDRD 1 + N, not pipelined with the LDR before, x16 (2 + 3)"},
    {"c_ldm", 96, "3.3.2: LDM 1 + N, not pipelined with the LDR before, x16 (2 + 4)"},
    {"c_ldm_after_alu", 96, "3.3.2: LDM base from the ALU just before waits 1, x16 (1 + 4 + 1)"},
    {"c_push_pop", 160, "3-1: PUSH, POP 1 + N, x16 (5 + 5)"},
    {"c_pop_pc", 7, "3-1: PUSH {r5} 1 + 1; POP {pc} 1 + N + P, P 3 for a loaded PC"},
    {"c_ldr_pc", 5, "3.3.2: LDR PC at least 2 for the load and 3 for the reload"},
    {"c_tbb", 6, "3.3.2: TBB 2 for the load, 1 for the add, 3 for the reload"},
    {"c_b_next", 32, "3-1: B 1 + P to the next instruction, P 1 (direct, 16-bit target), x16"},
    {"c_b_split", 80, "3-1: P 2 to a 32-bit target that is not word-aligned, x16 (3 + 1 + 1)"},
    {"c_bl_next", 32, "3-1: BL 1 + P, P 1, x16"},
    {"c_bcc_not_taken", 32, "3-1: B<c> not taken 1, x16 (CMP 1 + 1)"},
    {"c_bcc_next", 48, "3-1: B<c> taken 1 + P, to the next instruction too, x16 (1 + 2)"},
    {"c_bx_next", 3, "3-1: BX 1 + P, P 2 for a register target"},
    {"c_mul", 64, "3-1: MUL, MLA, SMULL, UMLAL 1 each, x16"},
    {"c_udiv_zero", 2, "3-1: UDIV 2..12: a zero operand ends at once"},
    {"c_udiv_short", 3, "3-1: UDIV 2..12: a dividend shorter than the divisor"},
    {"c_udiv_mid", 5, "3-1: UDIV 2..12: 100 / 7, 4 bits of quotient"},
    {"c_udiv_long", 11, "3-1: UDIV 2..12: 0xFFFFFFFF / 1, 32 bits of quotient"},
    {"c_sdiv_negative", 5, "3-1: SDIV 2..12: -100 / 7 as 100 / 7"},
    {"c_vldr", 17, "7-1: VLDR 2, pipelined as LDR is (3.3.2), 2 + 15 x 1"},
    {"c_vstr", 32, "7-1: VSTR 2, nothing pipelines after a store, x16"},
    {"c_vldr_after_alu", 64, "3.3.2: VLDR base from the ALU just before waits 1, x16 (1 + 2 + 1)"},
    {"c_vpush_vpop", 160, "7-1: VPUSH, VPOP 1 + N, four singles, x16 (5 + 5)"},
    {"c_vpush_vpop_double", 160, "7-1: VPUSH.64, VPOP.64 1 + 2N, two doubles, x16 (5 + 5)"},
    {"c_vdiv_alone", 1, "7-1: VDIV one cycle if no FP instruction follows"},
    {"c_vdiv_then_fp", 15, "7-1: VDIV 14 before the next FP instruction, VADD 1"},
    {"c_vdiv_then_integer", 15, "7-1: integer instructions complete out of order: 1 + 8, wait, 1"},
    {"c_vsqrt_then_fp", 15, "7-1: VSQRT 14 before the next FP instruction, VADD 1"},
};

class CycleFixture : public testing::Test {
 protected:
  CycleFixture() {
    board.load(QUENZA_CYCLE_FIXTURE);
    board.write32(reg::kCpacr, Scb::kCp10Cp11);
    board.write32(reg::kDemcr, 1U << 24);       // TRCENA
    board.write32(Dwt::kBase + Dwt::kCtrl, 1);  // CYCCNTENA
  }
  // Runs `routine` to cycles_done, stopping every `slice` cycles on the way (0: never).
  std::uint32_t count(const char* routine, std::uint64_t slice = 0) {
    board.setReg(CoreReg::PC, board.symbol(routine).address);
    const std::uint64_t limit = board.cycles() + 1'000'000;
    StopReason why;
    do {
      why = board.runUntilSymbol("cycles_done", slice ? slice : 1'000'000);
    } while (slice && why == StopReason::Elapsed && board.cycles() < limit);
    EXPECT_EQ(why, StopReason::SymbolReached) << routine;
    return board.reg(CoreReg::R0);
  }
  Board board;
};

TEST_F(CycleFixture, EachRuleCostsWhatTheTrmGives) {
  for (const bool exact : {false, true}) {
    board.setExact(exact);
    const std::uint32_t overhead = count("c_empty");
    EXPECT_EQ(overhead, 4U) << "nop.w; nop; ldr: what every routine counts besides its own";
    for (const auto& c : kCycleCases)
      EXPECT_EQ(count(c.routine) - overhead, c.cycles)
          << c.routine << " (TRM " << c.rule << ")" << (exact ? " --exact" : "");
  }
}

// A counted loop whose way in and whose pass hold both address dependencies costs the same
// skipped, run in full and stopped every few cycles; and its passes are skipped.
TEST_F(CycleFixture, LoopPassesCostTheSameSkippedOrRun) {
  const std::uint32_t skipping = count("c_loop");
  EXPECT_GT(board.skippedPasses(), 0U);
  board.setExact(true);
  const std::uint32_t exact = count("c_loop");
  EXPECT_EQ(skipping, exact);
  for (const std::uint64_t slice : {1, 7, 23}) {
    board.setExact(false);
    EXPECT_EQ(count("c_loop", slice), exact) << "stopped every " << slice << " cycles";
    board.setExact(true);
    EXPECT_EQ(count("c_loop", slice), exact) << "stopped every " << slice << " cycles, exact";
  }
  // One pass: LDR 2, LDR CYCCNT 1 (pipelined), SUBS 1, LDR 2, LDR 2 (address from the load),
  // ADDS 1, LDR 3 (address from the ADDS), CMP 1, BLO 1 + P 1 = 15. Pass k reads CYCCNT
  // 15k + 5 after the start (ADDS 1, the head's wait 1, LDR 2, LDR 1), so pass 200 is the
  // last: 1 + 1 + 201 x 15, less 1 for the BLO not taken, plus the final LDR 2.
  EXPECT_EQ(exact, 3018U);
}

}  // namespace
}  // namespace quenza::sim
