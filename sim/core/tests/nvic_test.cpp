#include "sim/core/nvic.h"

#include <gtest/gtest.h>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

constexpr unsigned kUsart1 = 37;  // ISER1 bit 5, priority byte at 0x325

class NvicTest : public ModelFixture {
 protected:
  NvicTest() : ModelFixture(nvic) {}

  ExceptionController ec;
  Nvic nvic{ec};
};

TEST_F(NvicTest, SetAndClearRegistersChangeOnlyTheBitsWrittenAsOne) {
  struct Case {
    const char* what;
    std::uint32_t set_offset;
    std::uint32_t clear_offset;
    bool (ExceptionController::*state)(unsigned) const;
  };
  const Case cases[] = {
      {"enable", Nvic::kIser, Nvic::kIcer, &ExceptionController::enabled},
      {"pending", Nvic::kIspr, Nvic::kIcpr, &ExceptionController::pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ec.reset();
    set(c.set_offset + 4, 1U << 5);
    set(c.set_offset + 4, 1U << 6);
    EXPECT_TRUE((ec.*c.state)(exc::kFirstIrq + kUsart1));
    EXPECT_TRUE((ec.*c.state)(exc::kFirstIrq + 38));
    // Both the set and the clear register read back the state.
    EXPECT_EQ(get(c.set_offset + 4), 0x60U);
    EXPECT_EQ(get(c.clear_offset + 4), 0x60U);
    set(c.clear_offset + 4, 1U << 5);
    EXPECT_FALSE((ec.*c.state)(exc::kFirstIrq + kUsart1));
    EXPECT_EQ(get(c.set_offset + 4), 0x40U);
    EXPECT_EQ(get(c.set_offset), 0U) << "other words untouched";
  }
}

TEST_F(NvicTest, ActiveBitsAreReadOnlyViewsOfTheController) {
  ec.activate(exc::kFirstIrq + kUsart1);
  EXPECT_EQ(get(Nvic::kIabr + 4), 1U << 5);
  set(Nvic::kIabr + 4, 0);
  set(Nvic::kIabr, 0xFFFF'FFFF);
  EXPECT_TRUE(ec.active(exc::kFirstIrq + kUsart1));
  EXPECT_FALSE(ec.active(exc::kFirstIrq));
}

TEST_F(NvicTest, IrqsFrom85OnReadZeroAndIgnoreWrites) {
  // IRQ 84 is bit 20 of word 2; bits 21..31 and words 3..7 do not exist.
  for (std::uint32_t base : {Nvic::kIser, Nvic::kIspr}) {
    set(base + 8, 0xFFFF'FFFF);
    set(base + 12, 0xFFFF'FFFF);
    EXPECT_EQ(get(base + 8), 0x001F'FFFFU);
    EXPECT_EQ(get(base + 12), 0U);
  }
  EXPECT_TRUE(ec.enabled(exc::kFirstIrq + 84));
  set(Nvic::kIpr + 0x54, 0xFFFF'FFFF);  // IPR21: IRQ 84..87
  EXPECT_EQ(get(Nvic::kIpr + 0x54), 0xF0U);
  EXPECT_EQ(ec.priorityByte(exc::kFirstIrq + 84), 0xF0);
  EXPECT_FALSE(nvic.write(0x3F0, 4, 1)) << "past IPR59";
}

TEST_F(NvicTest, PriorityBytesAreAddressedOnePerIrq) {
  ASSERT_TRUE(nvic.write(Nvic::kIpr + kUsart1, 1, 0x5F));
  EXPECT_EQ(ec.priorityByte(exc::kFirstIrq + kUsart1), 0x50) << "bits 3:0 not implemented";
  EXPECT_EQ(nvic.read(Nvic::kIpr + kUsart1, 1), 0x50U);
  EXPECT_EQ(get(Nvic::kIpr + 0x24), 0x0000'5000U);
  EXPECT_EQ(ec.priorityByte(exc::kFirstIrq + 36), 0) << "neighbours untouched by a byte write";
  EXPECT_EQ(ec.priorityByte(exc::kFirstIrq + 38), 0);
  set(Nvic::kIpr + 0x20, 0x4030'2010);
  for (unsigned k = 0; k < 4; ++k)
    EXPECT_EQ(ec.priorityByte(exc::kFirstIrq + 32 + k), 0x10 * (k + 1));
  ASSERT_TRUE(nvic.write(Nvic::kIpr + 0x22, 2, 0xA0B0));
  EXPECT_EQ(get(Nvic::kIpr + 0x20), 0xA0B0'2010U);
}

// Lines the part lacks and the priority bits it does not implement are RAZ/WI in the
// architecture: writing them is allowed (a start-up that disables every line, a probe of
// the priority width) and not reported as an unimplemented bit.
TEST_F(NvicTest, WritesToRazWiBitsAreNotReported) {
  unsigned reports = 0;
  nvic.onUnimplementedWrite([&](std::uint32_t, const char*, std::uint32_t) { ++reports; });
  for (std::uint32_t w = 0; w < Nvic::kBitWords; ++w) set(Nvic::kIcer + 4 * w, 0xFFFF'FFFF);
  for (std::uint32_t w = 0; w < Nvic::kPriorityWords; ++w) set(Nvic::kIpr + 4 * w, 0xFFFF'FFFF);
  EXPECT_EQ(reports, 0U);
  EXPECT_EQ(get(Nvic::kIpr + 4 * 21), 0xF0U) << "IRQ 84 only";
}

}  // namespace
}  // namespace quenza::sim
