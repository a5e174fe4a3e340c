// Cycle costs: the decode table against the Cortex-M4 timing facts, and the costs the
// board charges when the instructions run.

#include <gtest/gtest.h>

#include <string>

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
      {"ldrex r0, [r1]", 0xE851, 0x0F00, 2, F::kMemory | F::kLoad | F::kExclusive},
      {"strex r2, r0, [r1]", 0xE841, 0x0200, 2, F::kMemory | F::kExclusive | F::kWrite},
      {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, 10, F::kBranch},
      {"mla r0, r1, r2, r0", 0xFB01, 0x0002, 1, 0},
      {"msr basepri, r0", 0xF380, 0x8811, 1, F::kMaskWrite | F::kSystem},
      {"bl", 0xF7FF, 0xFFFE, 1, F::kBranch},
      {"beq.w", 0xF43F, 0xAFFE, 1, F::kBranch | F::kLocalBranch},
      {"isb", 0xF3BF, 0x8F6F, 1 + timing::kRefill, 0},
      {"tbb [pc, r0]", 0xE8DF, 0xF000, 4, F::kBranch},
      {"vmov s0, r0", 0xEE00, 0x0A10, 1, F::kFp},
      {"vadd.f32", 0xEE30, 0x0A81, 1, F::kFp},
      {"vmla.f32", 0xEE00, 0x0A81, 3, F::kFp},
      {"vdiv.f32", 0xEE80, 0x0A81, 14, F::kFp},
      {"vsqrt.f32", 0xEEB1, 0x0AE0, 14, F::kFp},
      {"vldr s0, [sp]", 0xED9D, 0x0A00, 2, F::kFp | F::kMemory | F::kLoad},
      {"vstr s0, [sp]", 0xED8D, 0x0A00, 2, F::kFp | F::kMemory},
      {"vpush {s16-s31}", 0xED2D, 0x8A10, 17, F::kFp},
  };
  for (const auto& c : cases) {
    const InstructionCost cost = decodeThumb(c.first, c.second);
    EXPECT_EQ(cost.cycles, c.cycles) << c.text;
    EXPECT_EQ(cost.flags, c.flags) << c.text;
  }
}

TEST(InstructionTiming, ItCarriesTheItstateItSets) {
  EXPECT_EQ(decodeThumb(0xBF08, 0).a, 0x08) << "it eq";
  EXPECT_EQ(decodeThumb(0xBF1C, 0).a, 0x1C) << "ite ne";
  EXPECT_EQ(decodeThumb(0xBFE1, 0).a, 0xE1) << "itttt al";
}

TEST(InstructionTiming, DivideNamesItsOperandsAndSignedness) {
  const InstructionCost udiv = decodeThumb(0xFBB0, 0xF2F1);  // udiv r2, r0, r1
  EXPECT_EQ(udiv.flags, F::kDivide);
  EXPECT_EQ(udiv.a, 0x10) << "dividend r0, divisor r1";
  EXPECT_EQ(decodeThumb(0xFB90, 0xF2F1).flags, F::kDivide | F::kSigned) << "sdiv";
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
      {"t_branch", 1 + timing::kRefill},
      {"t_branch_not_taken", 2},
      {"t_mul", 1},
      {"t_udiv_short", 5},
      {"t_udiv_long", 11},
      {"t_udiv_zero", 2},
      {"t_vadd", 1},
      {"t_vdiv", 14},
      {"t_vldr", 2},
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

}  // namespace
}  // namespace quenza::sim
