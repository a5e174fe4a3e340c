#include "sim/core/dwt.h"

#include <gtest/gtest.h>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

using D = Dwt;

class DwtTest : public ModelFixture {
 protected:
  DwtTest() : ModelFixture(dwt) {}
  void setTrcena(bool on) {
    ASSERT_TRUE(debug.write(CoreDebug::kDemcr, 4, on ? CoreDebug::kTrcEna : 0));
  }
  void setCycCntEna(bool on) { set(D::kCtrl, 0x4000'0000U | (on ? D::kCycCntEna : 0)); }
  void writeCyccnt(std::uint32_t v) { set(D::kCyccnt, v); }
  std::uint32_t readCyccnt() { return get(D::kCyccnt); }

  Clock clock;
  CoreDebug debug;
  Dwt dwt{clock, debug};
};

TEST_F(DwtTest, CountsOnlyWhileTraceAndCycleCounterAreBothEnabled) {
  const struct {
    bool trcena;
    bool cyccntena;
    std::uint32_t after_1000;
  } cases[] = {{false, false, 0}, {true, false, 0}, {false, true, 0}, {true, true, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "TRCENA " << c.trcena << " CYCCNTENA " << c.cyccntena);
    debug.reset();
    dwt.reset();
    setTrcena(c.trcena);
    setCycCntEna(c.cyccntena);
    clock.advance(1000);
    EXPECT_EQ(readCyccnt(), c.after_1000);
    EXPECT_EQ(dwt.cyccnt(), c.after_1000);
  }
}

TEST_F(DwtTest, StoppingEitherEnableKeepsTheCountReached) {
  setTrcena(true);
  setCycCntEna(true);
  clock.advance(100);
  setTrcena(false);
  clock.advance(50);
  EXPECT_EQ(readCyccnt(), 100U);
  setTrcena(true);
  clock.advance(10);
  EXPECT_EQ(readCyccnt(), 110U);
  setCycCntEna(false);
  clock.advance(7);
  EXPECT_EQ(readCyccnt(), 110U);
  setCycCntEna(true);
  clock.advance(1);
  EXPECT_EQ(readCyccnt(), 111U);
}

TEST_F(DwtTest, WritesSetTheCountWhetherRunningOrNot) {
  writeCyccnt(500);
  clock.advance(10);
  EXPECT_EQ(readCyccnt(), 500U) << "held while disabled";
  setTrcena(true);
  setCycCntEna(true);
  clock.advance(10);
  writeCyccnt(0);
  EXPECT_EQ(readCyccnt(), 0U);
  clock.advance(25);
  EXPECT_EQ(readCyccnt(), 25U);
  ASSERT_TRUE(dwt.write(D::kCyccnt + 1, 1, 0x12));  // one byte lane
  EXPECT_EQ(readCyccnt(), 0x1219U);
}

TEST_F(DwtTest, WrapsAt2To32) {
  setTrcena(true);
  setCycCntEna(true);
  writeCyccnt(0xFFFF'FFF0);
  clock.advance(0x20);
  EXPECT_EQ(readCyccnt(), 0x10U);
  clock.advance(0x1'0000'0000ULL);
  EXPECT_EQ(readCyccnt(), 0x10U);
}

TEST_F(DwtTest, RegisterResetValuesAndWritableBits) {
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t reset;
    std::uint32_t after_all_ones;
  } cases[] = {
      {0x00, "CTRL", 0x4000'0000, 0x407F'1FFF},
      {0x08, "CPICNT", 0, 0xFF},
      {0x1C, "PCSR", 0, 0},
      {0x20, "COMP0", 0, 0xFFFF'FFFF},
      {0x54, "MASK3", 0, 0x1F},
      {0x58, "FUNCTION3", 0, 0x000F'FDAF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dwt.read(c.offset, 4), c.reset);
    ASSERT_TRUE(dwt.write(c.offset, 4, 0xFFFF'FFFF));
    EXPECT_EQ(dwt.read(c.offset, 4), c.after_all_ones);
  }
  EXPECT_FALSE(dwt.read(0x5C, 4).has_value()) << "no fifth comparator";
}

TEST_F(DwtTest, ResetStopsAndClearsTheCounter) {
  setTrcena(true);
  setCycCntEna(true);
  clock.advance(100);
  dwt.reset();
  clock.advance(100);
  EXPECT_EQ(readCyccnt(), 0U) << "CYCCNTENA is 0 after reset";
  setCycCntEna(true);
  clock.advance(5);
  EXPECT_EQ(readCyccnt(), 5U) << "TRCENA was kept by the debug block";
}

TEST(CoreDebug, DemcrTraceEnableAndItsListeners) {
  CoreDebug debug;
  int changes = 0;
  debug.onTraceEnableChange([&] { ++changes; });
  EXPECT_EQ(debug.read(0xC, 4), 0U);
  ASSERT_TRUE(debug.write(0xC, 4, 0xFFFF'FFFF));
  EXPECT_EQ(debug.read(0xC, 4), 0x010F'07F1U);
  EXPECT_TRUE(debug.trcena());
  ASSERT_TRUE(debug.write(0xC, 4, 0x0100'0001));  // TRCENA unchanged
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(debug.write(0xF, 1, 0));  // byte lane of TRCENA
  EXPECT_FALSE(debug.trcena());
  EXPECT_EQ(changes, 2);
  ASSERT_TRUE(debug.write(0xC, 4, CoreDebug::kTrcEna));
  debug.reset();
  EXPECT_FALSE(debug.trcena());
  EXPECT_EQ(changes, 4);
}

TEST(CoreDebug, DhcsrNeedsTheDebugKey) {
  CoreDebug debug;
  ASSERT_TRUE(debug.write(0x0, 4, 0x0000'0003));
  EXPECT_EQ(debug.read(0x0, 4), 0U);
  ASSERT_TRUE(debug.write(0x0, 4, 0xA05F'0003));
  EXPECT_EQ(debug.read(0x0, 4), 3U);
}

}  // namespace
}  // namespace quenza::sim
