#include "sim/periph/pwr.h"

#include <gtest/gtest.h>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

class PwrTest : public ModelFixture {
 protected:
  PwrTest() : ModelFixture(pwr) {}
  Pwr pwr;
};

TEST_F(PwrTest, ResetsInScale2WithTheScaleNotReady) {
  EXPECT_EQ(get(Pwr::kCr), 0x0000'8000U);
  EXPECT_EQ(pwr.voltageScale(), 0b10U);
  EXPECT_EQ(get(Pwr::kCsr), 0U);
  EXPECT_FALSE(pwr.read(0x08, 4).has_value());
}

TEST_F(PwrTest, OnlyImplementedBitsAreStoredAndClearCommandsReadZero) {
  set(Pwr::kCr, 0xFFFF'FFFF);
  EXPECT_EQ(get(Pwr::kCr), 0x0000'EFF3U);  // CWUF, CSBF and bit 12 read 0
  set(Pwr::kCsr, 0xFFFF'FFFF);
  EXPECT_EQ(get(Pwr::kCsr), 0x0000'0300U);  // EWUP, BRE; flags are hardware's
  set(Pwr::kCr, 0);
  EXPECT_EQ(get(Pwr::kCr), 0U);
}

TEST_F(PwrTest, VosReadModifyWriteLeavesTheOtherBits) {
  set(Pwr::kCr, (1U << 8) | (1U << 14));          // DBP, scale 3
  ASSERT_TRUE(pwr.write(Pwr::kCr + 1, 1, 0x81));  // byte store of the upper half of the field
  EXPECT_EQ(get(Pwr::kCr), (1U << 8) | (1U << 15));
  EXPECT_EQ(pwr.voltageScale(), 0b10U);
}

TEST_F(PwrTest, ScaleIsReachedOnlyWhileThePllRunsAndIsFrozenMeanwhile) {
  pwr.setPllRunning(true);
  EXPECT_EQ(get(Pwr::kCsr), Pwr::kVosRdy);
  set(Pwr::kCr, 1U << 14);
  EXPECT_EQ(pwr.voltageScale(), 0b10U) << "VOS changes only while the PLL is off";
  pwr.setPllRunning(false);
  EXPECT_EQ(get(Pwr::kCsr), 0U);
  set(Pwr::kCr, 1U << 14);
  EXPECT_EQ(pwr.voltageScale(), 0b01U);
  pwr.reset();
  EXPECT_EQ(get(Pwr::kCr), 0x0000'8000U);
}

}  // namespace
}  // namespace quenza::sim
