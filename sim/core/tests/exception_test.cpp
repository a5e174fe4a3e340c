// Exception entry and return on the core test program: frames, priorities, masks,
// tail-chaining, sleep.

#include <gtest/gtest.h>

#include <string>

#include "sim/core/tests/core_fixture.h"
#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

using quenza::cases::PrintTo;

constexpr std::uint32_t kStackTop = 0x2001'0000;
constexpr std::uint32_t kAlignFlag = 1U << 9;
constexpr std::uint32_t kThumbFlag = 1U << 24;
constexpr std::uint32_t kActiveBits = Scb::kVectActive | Scb::kRetToBase;
constexpr std::uint32_t kFpca = 1U << 2;  // CONTROL.FPCA

struct FrameCase {
  const char* name;
  const char* routine;
  std::uint32_t sp;  // stack pointer at the moment of the exception
  bool on_psp;
  std::uint32_t exc_return;
  std::uint32_t frame_bytes;  // frame plus aligner word
};

class ExceptionFrame : public CoreFixture, public testing::WithParamInterface<FrameCase> {};

TEST_P(ExceptionFrame, IsStackedAndRestoredAsTheArchitectureDefines) {
  const FrameCase& c = GetParam();
  if (std::string(c.routine) == "frame_fp") {
    enableFpu();
    board.write32(reg::kFpccr,
                  FpuControl::kAspEn);  // LSPEN clear: the FP frame is written at entry
  }
  if (c.on_psp) {
    board.setReg(CoreReg::PSP, c.sp);
    board.setReg(CoreReg::CONTROL, 2);
  } else {
    board.setReg(CoreReg::MSP, c.sp);
  }
  start(c.routine);
  runTo("pendsv_handler");

  EXPECT_EQ(ipsr(), 14U);
  EXPECT_EQ(board.reg(CoreReg::LR), c.exc_return);
  EXPECT_EQ(board.reg(CoreReg::CONTROL) & 0x6, 0U) << "handler on MSP, no FP context yet";
  const std::uint32_t frame = c.sp - c.frame_bytes;
  EXPECT_EQ(board.reg(c.on_psp ? CoreReg::PSP : CoreReg::MSP), frame);
  if (c.on_psp) {
    EXPECT_EQ(board.reg(CoreReg::MSP), kStackTop);
  }

  const auto f = words(frame, 8);
  EXPECT_EQ(std::vector<std::uint32_t>(f.begin(), f.begin() + 6),
            (std::vector<std::uint32_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xAC, 0xAE}));
  EXPECT_EQ(f[6], addr("frame_return"));
  EXPECT_TRUE(f[7] & kThumbFlag);
  EXPECT_EQ((f[7] & kAlignFlag) != 0, (c.sp & 4) != 0);
  const bool fp = (c.exc_return & 0x10) == 0;
  if (fp) {
    for (unsigned i = 0; i < 16; ++i)
      EXPECT_FLOAT_EQ(board.readFloat(frame + 0x20 + 4 * i), static_cast<float>(i + 1)) << i;
    EXPECT_EQ(board.read32(frame + 0x60), 0x00C0'0000U) << "FPSCR";
  }

  // Whatever the handler leaves in the caller-saved registers, the return restores them.
  for (CoreReg r : {CoreReg::R0, CoreReg::R1, CoreReg::R2, CoreReg::R3, CoreReg::R12})
    board.setReg(r, 0xDEAD'BEEF);
  for (unsigned i = 0; i < 16; ++i) board.setSreg(i, -1.0f);
  runTo("frame_done");
  EXPECT_EQ(ipsr(), 0U);
  EXPECT_EQ(board.reg(CoreReg::R0), 0xA0U);
  EXPECT_EQ(board.reg(CoreReg::R3), 0xA3U);
  EXPECT_EQ(board.reg(CoreReg::R12), 0xACU);
  EXPECT_EQ(board.reg(CoreReg::LR), 0xAEU);
  EXPECT_EQ(board.reg(c.on_psp ? CoreReg::PSP : CoreReg::MSP), c.sp);
  EXPECT_EQ((board.reg(CoreReg::CONTROL) >> 1) & 1, c.on_psp ? 1U : 0U);
  EXPECT_EQ((board.reg(CoreReg::CONTROL) >> 2) & 1, fp ? 1U : 0U) << "FPCA";
  if (fp) {
    EXPECT_FLOAT_EQ(board.sreg(15), 16.0f);
    EXPECT_EQ(board.reg(CoreReg::FPSCR) & 0x00C0'0000, 0x00C0'0000U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ExceptionFrame,
    testing::Values(FrameCase{"basic", "frame_basic", kStackTop, false, 0xFFFF'FFF9, 32},
                    FrameCase{"realigned", "frame_basic", kStackTop - 4, false, 0xFFFF'FFF9, 36},
                    FrameCase{"process_stack", "frame_basic", 0x2000'F000, true, 0xFFFF'FFFD, 32},
                    FrameCase{"fp", "frame_fp", kStackTop, false, 0xFFFF'FFE9, 104},
                    FrameCase{"fp_realigned", "frame_fp", kStackTop - 4, false, 0xFFFF'FFE9, 108}),
    [](const auto& info) { return std::string(info.param.name); });

// With FPCCR as at reset (ASPEN, LSPEN), entry only reserves the FP area (B1.5.7): LSPACT
// and FPCAR record it, and the handler's first FP instruction writes the thread's S0-S15
// and FPSCR there. A handler that never uses the FPU leaves the registers live: the return
// restores nothing from the area.
TEST_F(CoreFixture, LazyFpFrameIsFilledByTheHandlersFirstFpInstruction) {
  enableFpu();
  constexpr std::uint32_t kArea = kStackTop - 104 + 0x20;
  for (unsigned i = 0; i < 18; ++i) board.write32(kArea + 4 * i, 0x5A5A'5A5A);
  board.write32(reg::kIser0, 1U << 4);
  start("lazy_fp_thread");
  runTo("fp_use_handler");
  EXPECT_EQ(board.reg(CoreReg::LR), 0xFFFF'FFE9U);
  EXPECT_EQ(
      board.read32(reg::kFpccr) & (FpuControl::kLspAct | FpuControl::kThread | FpuControl::kHfRdy),
      FpuControl::kLspAct | FpuControl::kThread | FpuControl::kHfRdy);
  EXPECT_EQ(board.read32(reg::kFpcar), kArea);
  EXPECT_EQ(words(kArea, 18), std::vector<std::uint32_t>(18, 0x5A5A'5A5A)) << "only reserved";

  runTo("fp_use_handler_done");
  EXPECT_EQ(board.read32(reg::kFpccr) & FpuControl::kLspAct, 0U);
  EXPECT_FLOAT_EQ(board.readFloat(kArea), 1.0f) << "the thread's s0";
  EXPECT_EQ(board.read32(kArea + 0x44), 0x5A5A'5A5AU) << "the reserved word stays";
  EXPECT_FLOAT_EQ(board.sreg(0), 2.0f);
  runTo("lazy_fp_done");
  EXPECT_FLOAT_EQ(board.sreg(0), 1.0f) << "restored from the area";
}

TEST_F(CoreFixture, LazyFpFrameUnusedByTheHandlerIsNotRestored) {
  enableFpu();
  start("frame_fp");
  runTo("pendsv_handler");
  EXPECT_EQ(board.read32(reg::kFpccr) & FpuControl::kLspAct, FpuControl::kLspAct);
  board.setSreg(0, 7.0f);  // the live register, not the area
  runTo("frame_done");
  EXPECT_FLOAT_EQ(board.sreg(0), 7.0f);
  EXPECT_EQ(board.read32(reg::kFpccr) & FpuControl::kLspAct, 0U);
  EXPECT_EQ(board.reg(CoreReg::CONTROL) & kFpca, kFpca);
}

// A fault inside an IT block is stacked with that instruction's ITSTATE and, once the
// cause is mended, returns into the block with its conditions intact (B1.5.6, A7.3.3).
TEST_F(CoreFixture, DivideTrapInsideAnItBlockKeepsTheBlockState) {
  board.write32(reg::kCcr, board.read32(reg::kCcr) | Scb::kDiv0Trap);
  board.write32(reg::kShcsr, Scb::kUsgFaultEna);
  board.setReg(CoreReg::R1, 0);
  start("it_divide");
  runTo("usagefault_handler");
  const std::uint32_t frame = board.reg(CoreReg::MSP);
  EXPECT_EQ(board.read32(frame + 24), addr("it_divide") + 8) << "the UDIV itself";
  EXPECT_EQ(board.read32(frame + 28) & 0x0600'FC00, 0x0600'0400U) << "ITSTATE 0x07";
  EXPECT_EQ(board.reg(CoreReg::XPSR) & 0x0600'FC00, 0U) << "the handler is outside the block";
  EXPECT_TRUE(board.read32(reg::kCfsr) & (1U << 25)) << "DIVBYZERO";
  EXPECT_EQ(board.reg(CoreReg::R3), 0U) << "nothing after the UDIV ran";

  board.write32(frame + 4, 2);  // the stacked r1
  board.setReg(CoreReg::PC, addr("fault_return"));
  runTo("it_divide_done");
  EXPECT_EQ(board.reg(CoreReg::R2), 3U);
  EXPECT_EQ(board.reg(CoreReg::R3), 1U) << "then-else-else after the UDIV";
}

TEST_F(CoreFixture, SvcInsideAnItBlockRunsItsHandlerUnconditionally) {
  const std::uint32_t before = board.read32(addr("svc_count"));
  start("it_svc");
  runTo("it_svc_done");
  EXPECT_EQ(board.read32(addr("svc_count")), before + 1);
  EXPECT_EQ(board.reg(CoreReg::R3), 2U);
}

struct PriorityCase {
  const char* name;
  unsigned prigroup;
  std::uint8_t irq0;  // IRQ0 runs first and pends IRQ1
  std::uint8_t irq1;
  bool preempts;
};

class Preemption : public CoreFixture, public testing::WithParamInterface<PriorityCase> {};

// IRQ1 pre-empts IRQ0 only with a strictly higher group priority; otherwise it waits and
// is tail-chained when IRQ0 returns.
TEST_P(Preemption, FollowsGroupPriority) {
  const PriorityCase& c = GetParam();
  board.write32(reg::kAircr, 0x05FA'0000 | (c.prigroup << 8));
  board.write8(reg::kIpr + 0, c.irq0);
  board.write8(reg::kIpr + 1, c.irq1);
  board.write32(reg::kIser0, 0x3);
  start("irq_thread");
  // Back in IRQ0, pre-empted or not, with nothing active under it.
  runTo("irq0_resumed");
  EXPECT_EQ(board.read32(reg::kIcsr) & kActiveBits, 16U | Scb::kRetToBase)
      << "VECTACTIVE, RETTOBASE";
  runTo("irq_done");
  EXPECT_EQ(board.read32(reg::kIcsr) & kActiveBits, 0U) << "Thread mode";
  const std::vector<std::uint8_t> nested{16, 17, 0x91, 0x90};
  const std::vector<std::uint8_t> chained{16, 0x90, 17, 0x91};
  EXPECT_EQ(irqLog(), c.preempts ? nested : chained);
  EXPECT_EQ(ipsr(), 0U);
  EXPECT_EQ(board.reg(CoreReg::MSP), kStackTop);

  bool tail_chained = false;
  for (const Event& e : board.log().of(EventKind::ExceptionEntry))
    tail_chained |= e.address == 17 && e.text.find("tail-chained") != std::string::npos;
  EXPECT_EQ(tail_chained, !c.preempts);
}

INSTANTIATE_TEST_SUITE_P(
    Priorities, Preemption,
    testing::Values(PriorityCase{"higher", 0, 0x40, 0x20, true},
                    PriorityCase{"lower", 0, 0x20, 0x40, false},
                    PriorityCase{"equal", 0, 0x20, 0x20, false},
                    PriorityCase{"same_group_under_prigroup5", 5, 0x30, 0x10, false},
                    PriorityCase{"higher_group_under_prigroup6", 6, 0xB0, 0x70, true},
                    PriorityCase{"no_preemption_under_prigroup7", 7, 0xF0, 0x00, false}),
    [](const auto& info) { return std::string(info.param.name); });

// IRQ2 uses the FPU and returns while IRQ3 is pending: IRQ3 starts with no FP context, so
// PendSV pre-empting it stacks a basic frame; the thread's own EXC_RETURN is kept.
TEST_F(CoreFixture, TailChainedHandlerStartsWithoutTheFpContext) {
  enableFpu();
  board.write8(reg::kIpr + 2, 0x40);
  board.write8(reg::kIpr + 3, 0x40);
  board.write32(reg::kIser0, 0xC);
  start("fp_chain_thread");
  runTo("chained_handler");
  EXPECT_EQ(ipsr(), 19U);
  EXPECT_EQ(board.reg(CoreReg::CONTROL) & kFpca, 0U);
  EXPECT_EQ(board.reg(CoreReg::LR), 0xFFFF'FFF9U);
  EXPECT_EQ(board.read32(reg::kIcsr) & kActiveBits, 19U | Scb::kRetToBase);
  const std::uint32_t sp = board.reg(CoreReg::MSP);
  runTo("pendsv_handler");
  EXPECT_EQ(board.reg(CoreReg::LR), 0xFFFF'FFF1U) << "basic frame, handler mode";
  EXPECT_EQ(board.reg(CoreReg::MSP), sp - 32);
  EXPECT_EQ(board.read32(reg::kIcsr) & kActiveBits, 14U) << "IRQ3 pre-empted below";
  runTo("fp_chain_done");
  EXPECT_EQ(ipsr(), 0U);
  EXPECT_EQ(board.reg(CoreReg::MSP), kStackTop);
  EXPECT_EQ(board.read32(reg::kIcsr) & kActiveBits, 0U);
}

class Masking : public CoreFixture, public testing::WithParamInterface<const char*> {};

// The interrupt stays pending while masked and is taken as soon as the mask goes.
TEST_P(Masking, HoldsThePendingInterruptUntilUnmasked) {
  const std::string routine = GetParam();
  const std::string prefix = routine.substr(0, routine.find('_'));
  board.write8(reg::kIpr + 0, 0x40);
  board.write32(reg::kIser0, 0x1);
  start(routine);
  runTo(prefix + "_masked");
  EXPECT_TRUE(irqLog().empty());
  EXPECT_EQ(board.read32(reg::kIspr0) & 1, 1U);
  runTo(prefix + "_done");
  EXPECT_EQ(irqLog(), (std::vector<std::uint8_t>{16, 0x90}));
}

INSTANTIATE_TEST_SUITE_P(Masks, Masking, testing::Values("primask_thread", "basepri_thread"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(CoreFixture, WfiSleepsUntilTheNextSysTickWithoutRunningInstructions) {
  start("wfi_thread");
  const std::uint64_t before = board.cycles();
  runTo("wfi_woke");
  EXPECT_EQ(board.read32(addr("tick_count")), 1U);
  const std::uint64_t took = board.cycles() - before;
  // 16000 cycles to the tick, then entry, the handler and the return.
  EXPECT_GE(took, 16'000U);
  EXPECT_LE(took, 16'060U);
}

TEST_F(CoreFixture, MaskedInterruptWakesWfiWithoutBeingTaken) {
  start("wfi_masked");
  runTo("wfi_masked_woke");
  EXPECT_EQ(board.read32(addr("tick_count")), 0U);
  EXPECT_GE(board.cycles(), 16'000U);
  EXPECT_LE(board.cycles(), 16'040U);
  runTo("wfi_masked_done");
  EXPECT_EQ(board.read32(addr("tick_count")), 1U);
}

TEST_F(CoreFixture, SvcEntersItsHandlerAndReturnsAfterTheInstruction) {
  start("svc_call");
  runTo("svc_done");
  EXPECT_EQ(board.read32(addr("svc_count")), 1U);
  EXPECT_EQ(board.log().count(EventKind::Fault), 0U);
}

}  // namespace
}  // namespace quenza::sim
