#include "sim/core/scb.h"

#include <gtest/gtest.h>

#include "sim/core/fpu_control.h"
#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

using S = Scb;

class ScbTest : public ModelFixture {
 protected:
  ScbTest() : ModelFixture(scb) {}

  ExceptionController ec;
  Scb scb{ec};
};

TEST_F(ScbTest, ResetValues) {
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
  } cases[] = {
      {S::kCpuid, "CPUID", 0x410F'C241},
      {S::kIcsr, "ICSR", 0},
      {S::kVtor, "VTOR", 0},
      {S::kAircr, "AIRCR", 0xFA05'0000},
      {S::kScr, "SCR", 0},
      {S::kCcr, "CCR", 0x0000'0200},
      {S::kShpr3, "SHPR3", 0},
      {S::kShcsr, "SHCSR", 0},
      {S::kCfsr, "CFSR", 0},
      {S::kHfsr, "HFSR", 0},
      {S::kCpacr, "CPACR", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.offset, 0xFFFF'FFFF);
    scb.reset();
    ec.reset();
    EXPECT_EQ(get(c.offset), c.value);
  }
  EXPECT_TRUE(scb.stackAlign8());
  EXPECT_FALSE(scb.fpAccessEnabled());
  EXPECT_FALSE(scb.write(0x40, 4, 0)) << "CPU feature registers are not modelled";
}

TEST_F(ScbTest, WritableBitsOfPlainRegisters) {
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t after_all_ones;
  } cases[] = {
      {S::kCpuid, "CPUID", 0x410F'C241}, {S::kVtor, "VTOR", 0x3FFF'FF80},   {S::kScr, "SCR", 0x16},
      {S::kCcr, "CCR", 0x31B},           {S::kCpacr, "CPACR", 0x00F0'0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.offset, 0xFFFF'FFFF);
    EXPECT_EQ(get(c.offset), c.after_all_ones);
  }
  EXPECT_EQ(scb.vtor(), 0x3FFF'FF80U);
  EXPECT_TRUE(scb.sleepOnExit());
  EXPECT_TRUE(scb.sleepDeep());
  EXPECT_TRUE(scb.unalignedTrap());
  EXPECT_TRUE(scb.divideByZeroTrap());
}

TEST_F(ScbTest, FpAccessNeedsBothCoprocessorFields) {
  const struct {
    std::uint32_t cpacr;
    bool enabled;
  } cases[] = {
      {0x00F0'0000, true},   // full access
      {0x0050'0000, true},   // privileged only: the firmware runs privileged
      {0x0030'0000, false},  // CP11 denied
      {0x00C0'0000, false},  // CP10 denied
      {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cpacr);
    set(S::kCpacr, c.cpacr);
    EXPECT_EQ(scb.fpAccessEnabled(), c.enabled);
  }
}

TEST_F(ScbTest, IcsrPendsAndClearsSystemExceptions) {
  const struct {
    const char* what;
    unsigned number;
    std::uint32_t set;
    std::uint32_t clear;  // 0: no clear bit
  } cases[] = {
      {"PendSV", exc::kPendSv, 1U << 28, 1U << 27},
      {"SysTick", exc::kSysTick, 1U << 26, 1U << 25},
      {"NMI", exc::kNmi, 1U << 31, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ec.reset();
    set(S::kIcsr, c.set);
    EXPECT_TRUE(ec.pending(c.number));
    const std::uint32_t icsr = get(S::kIcsr);
    EXPECT_EQ(icsr & c.set, c.set);
    EXPECT_EQ(icsr >> 12 & 0x7F, c.number) << "in VECTPENDING";
    set(S::kIcsr, 0);
    EXPECT_TRUE(ec.pending(c.number)) << "writing 0 has no effect";
    if (c.clear == 0) continue;
    EXPECT_EQ(icsr & c.clear, 0U) << "clear bit reads 0";
    set(S::kIcsr, c.clear);
    EXPECT_FALSE(ec.pending(c.number));
    EXPECT_EQ(get(S::kIcsr), 0U);
  }
}

TEST_F(ScbTest, IcsrShowsActiveVectorNestingAndPendingInterrupts) {
  ec.setPriorityByte(exc::kPendSv, 0xF0);
  ec.activate(exc::kPendSv);
  scb.setActiveVector(exc::kPendSv);
  EXPECT_EQ(get(S::kIcsr), 0x0000'080EU) << "VECTACTIVE 14, RETTOBASE";
  ec.activate(exc::kSysTick);
  scb.setActiveVector(exc::kSysTick);
  EXPECT_EQ(get(S::kIcsr), 0x0000'000FU) << "PendSV pre-empted below";

  ec.setPending(exc::kFirstIrq + 37);  // not enabled: not in VECTPENDING
  EXPECT_EQ(get(S::kIcsr) & ~0x1FFU, 1U << 22);
  ec.setIrqEnabled(37, true);
  EXPECT_EQ(get(S::kIcsr) >> 12 & 0x7F, 53U);
}

TEST_F(ScbTest, AircrNeedsTheKeyForPrigroupAndReset) {
  int resets = 0;
  scb.onResetRequest([&] { ++resets; });
  set(S::kAircr, 0x0000'0304);  // no key
  EXPECT_EQ(ec.prigroup(), 0U);
  EXPECT_EQ(resets, 0);
  ASSERT_TRUE(scb.write(S::kAircr + 2, 2, 0x05FA));  // key alone, half-word
  ASSERT_TRUE(scb.write(S::kAircr, 2, 0x0304));
  EXPECT_EQ(ec.prigroup(), 0U);
  EXPECT_EQ(resets, 0);

  set(S::kAircr, 0x05FA'0300);
  EXPECT_EQ(ec.prigroup(), 3U);
  EXPECT_EQ(get(S::kAircr), 0xFA05'0300U);
  EXPECT_EQ(resets, 0);
  set(S::kAircr, 0x05FA'0504);
  EXPECT_EQ(ec.prigroup(), 5U);
  EXPECT_EQ(resets, 1);
}

TEST_F(ScbTest, ShprBytesArePrioritiesOfExceptions4To15) {
  set(S::kShpr3, 0xF0E0'FFFF);  // SysTick 0xF0, PendSV 0xE0, DebugMonitor, reserved 13
  EXPECT_EQ(ec.priorityByte(exc::kSysTick), 0xF0);
  EXPECT_EQ(ec.priorityByte(exc::kPendSv), 0xE0);
  EXPECT_EQ(ec.priorityByte(exc::kDebugMonitor), 0xF0);
  EXPECT_EQ(get(S::kShpr3), 0xF0E0'00F0U) << "reserved byte reads 0";

  ASSERT_TRUE(scb.write(S::kShpr3 + 3, 1, 0x4F));
  EXPECT_EQ(ec.priority(exc::kSysTick), 0x40);
  EXPECT_EQ(ec.priority(exc::kPendSv), 0xE0) << "byte write leaves its neighbour";

  set(S::kShpr1, 0xFF30'2010);
  EXPECT_EQ(ec.priority(exc::kMemManage), 0x10);
  EXPECT_EQ(ec.priority(exc::kBusFault), 0x20);
  EXPECT_EQ(ec.priority(exc::kUsageFault), 0x30);
  EXPECT_EQ(get(S::kShpr1), 0x0030'2010U);
  set(S::kShpr2, 0x80FF'FFFF);
  EXPECT_EQ(ec.priority(exc::kSvCall), 0x80);
  EXPECT_EQ(get(S::kShpr2), 0x8000'0000U);
}

TEST_F(ScbTest, ShcsrEnablesFaultsAndReflectsHandlerState) {
  set(S::kShcsr, (1U << 16) | (1U << 18));
  EXPECT_TRUE(ec.enabled(exc::kMemManage));
  EXPECT_FALSE(ec.enabled(exc::kBusFault));
  EXPECT_TRUE(ec.enabled(exc::kUsageFault));
  ec.activate(exc::kSysTick);
  ec.activate(exc::kBusFault);
  ec.setPending(exc::kSvCall);
  EXPECT_EQ(get(S::kShcsr), (1U << 16) | (1U << 18) | (1U << 11) | (1U << 1) | (1U << 15));
  set(S::kShcsr, 0);
  EXPECT_FALSE(ec.enabled(exc::kMemManage));
  EXPECT_FALSE(ec.pending(exc::kSvCall));
  EXPECT_TRUE(ec.active(exc::kSysTick)) << "active bits belong to the core's entry and return";
}

TEST_F(ScbTest, FaultStatusIsRecordedAndClearedByWritingOne) {
  scb.recordUsageFault(Scb::kNoCoprocessor | Scb::kDivideByZero);
  scb.recordBusFault(0x6000'0000, true);
  EXPECT_EQ(get(S::kCfsr), 0x0208'8200U);
  EXPECT_EQ(get(S::kBfar), 0x6000'0000U);

  set(S::kCfsr, 0);
  EXPECT_EQ(get(S::kCfsr), 0x0208'8200U) << "writing 0 keeps the bits";
  ASSERT_TRUE(scb.write(S::kCfsr + 2, 2, 0x0008));  // UFSR half-word: NOCP
  EXPECT_EQ(get(S::kCfsr), 0x0200'8200U);
  set(S::kCfsr, 0xFFFF'FFFF);
  EXPECT_EQ(get(S::kCfsr), 0U);

  scb.recordBusFault(0x1234, false);
  EXPECT_EQ(get(S::kCfsr), 1U << 10) << "imprecise: no BFARVALID";
  scb.recordForcedHardFault();
  scb.recordVectorTableHardFault();
  EXPECT_EQ(get(S::kHfsr), 0x4000'0002U);
  set(S::kHfsr, 1U << 30);
  EXPECT_EQ(get(S::kHfsr), 0x2U);
}

TEST_F(ScbTest, FetchFaultsLeaveTheAddressRegistersInvalid) {
  scb.recordMemManageFault(Scb::kInstructionAccessViolation | (1U << 8), std::nullopt);
  scb.recordInstructionBusFault();
  EXPECT_EQ(get(S::kCfsr), 0x0000'0101U) << "IACCVIOL and IBUSERR only: no MMARVALID, BFARVALID";

  set(S::kCfsr, 0xFFFF'FFFF);
  scb.recordMemManageFault(Scb::kDataAccessViolation, 0x2000'1000);
  EXPECT_EQ(get(S::kCfsr), 0x0000'0082U) << "DACCVIOL, MMARVALID";
  EXPECT_EQ(get(S::kMmfar), 0x2000'1000U);
}

TEST(FpuControl, ResetWritableBitsAndQueries) {
  FpuControl fpu;
  EXPECT_EQ(fpu.read(0x4, 4), 0xC000'0000U);
  EXPECT_TRUE(fpu.aspen());
  EXPECT_TRUE(fpu.lspen());
  EXPECT_FALSE(fpu.read(0x0, 4).has_value()) << "nothing at 0xE000EF30";

  ASSERT_TRUE(fpu.write(0x4, 4, 0));
  EXPECT_FALSE(fpu.aspen());
  EXPECT_FALSE(fpu.lspen());
  ASSERT_TRUE(fpu.write(0xC, 4, 0xFFFF'FFFF));
  EXPECT_EQ(fpu.fpdscr(), 0x07C0'0000U) << "AHP, DN, FZ, RMode only";
  fpu.setFpcar(0x2000'FF9C);
  EXPECT_EQ(fpu.read(0x8, 4), 0x2000'FF98U) << "bits 2:0 not implemented";
  fpu.setLspact(true);
  EXPECT_EQ(fpu.read(0x4, 4), 1U);
  fpu.reset();
  EXPECT_EQ(fpu.read(0x4, 4), 0xC000'0000U);
  EXPECT_EQ(fpu.fpdscr(), 0U);
}

}  // namespace
}  // namespace quenza::sim
