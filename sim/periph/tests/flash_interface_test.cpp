#include "sim/periph/flash_interface.h"

#include <gtest/gtest.h>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

using F = FlashInterface;

class FlashInterfaceTest : public ModelFixture {
 protected:
  FlashInterfaceTest() : ModelFixture(flash) {}
  FlashInterface flash;
};

TEST_F(FlashInterfaceTest, ResetValues) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t value;
  };
  const Case cases[] = {{F::kAcr, 0}, {F::kKeyr, 0},         {F::kOptKeyr, 0},
                        {F::kSr, 0},  {F::kCr, 0x8000'0000}, {F::kOptCr, 0x0FFF'AAED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset);
    EXPECT_EQ(get(c.offset), c.value);
  }
  EXPECT_EQ(flash.latency(), 0U);
}

TEST_F(FlashInterfaceTest, AcrStoresLatencyAndTheCacheBits) {
  set(F::kAcr, F::kIcen | F::kDcen);
  set(F::kAcr, 0xFFFF'FFFF);
  EXPECT_EQ(get(F::kAcr), 0x0000'070FU) << "cache resets cannot be set while caches run";
  EXPECT_EQ(flash.latency(), 15U) << "LATENCY is four bits wide";
  EXPECT_TRUE(flash.prefetchEnabled());
  EXPECT_TRUE(flash.instructionCacheEnabled());
  EXPECT_TRUE(flash.dataCacheEnabled());
  set(F::kAcr, 0);
  set(F::kAcr, F::kIcrst | F::kDcrst | 2);
  EXPECT_EQ(get(F::kAcr), F::kIcrst | F::kDcrst | 2U);
  EXPECT_EQ(flash.latency(), 2U);
}

TEST_F(FlashInterfaceTest, ByteAndHalfWordAccessesHitTheirLanes) {
  set(F::kAcr, F::kIcen | F::kDcen | F::kPrften | 5);
  ASSERT_TRUE(flash.write(F::kAcr, 1, 0x00));  // byte store of LATENCY keeps the cache bits
  EXPECT_EQ(get(F::kAcr), F::kIcen | F::kDcen | F::kPrften);
  EXPECT_EQ(flash.read(F::kAcr, 1).value(), 0U);
  EXPECT_EQ(flash.read(F::kAcr + 1, 1).value(), 0x07U);
  ASSERT_TRUE(flash.write(F::kAcr, 2, 0x0003));
  EXPECT_EQ(get(F::kAcr), 3U);
}

TEST_F(FlashInterfaceTest, StuckLatencyReadsOneWhateverIsWritten) {
  flash.setLatencyStuck(true);
  for (std::uint32_t written : {0U, 2U, 7U}) {
    set(F::kAcr, F::kPrften | written);
    EXPECT_EQ(get(F::kAcr), F::kPrften | 1U);
    EXPECT_EQ(flash.read(F::kAcr, 1).value(), 1U);
    EXPECT_EQ(flash.latency(), 1U);
  }
}

TEST_F(FlashInterfaceTest, ControlRegisterUnlocksOnlyWithBothKeysInOrder) {
  set(F::kCr, 1);
  EXPECT_EQ(get(F::kCr), F::kCrLock) << "locked: writes ignored";
  set(F::kKeyr, 0x4567'0123);
  set(F::kKeyr, 0xCDEF'89AB);
  EXPECT_EQ(get(F::kCr), 0U);
  set(F::kCr, 0xFFFF'FFFF);
  EXPECT_EQ(get(F::kCr), 0x8301'03FFU);  // and LOCK relocks
  set(F::kCr, 0);
  EXPECT_EQ(get(F::kCr), 0x8301'03FFU) << "locked again: the write is ignored";
  flash.reset();
  set(F::kKeyr, 0xCDEF'89AB);  // wrong order
  set(F::kKeyr, 0x4567'0123);
  set(F::kKeyr, 0xCDEF'89AB);
  EXPECT_EQ(get(F::kCr), F::kCrLock) << "a wrong key locks until reset";
}

TEST_F(FlashInterfaceTest, OptionBytesUnlockAndStatusFlagsClearByWritingOne) {
  set(F::kOptKeyr, 0x0819'2A3B);
  set(F::kOptKeyr, 0x4C5D'6E7F);
  EXPECT_EQ(get(F::kOptCr), 0x0FFF'AAECU);
  set(F::kSr, 0xFFFF'FFFF);
  EXPECT_EQ(get(F::kSr), 0U);
}

TEST_F(FlashInterfaceTest, ProgrammingSequenceErrorStaysUntilOneIsWritten) {
  flash.recordProgrammingSequenceError();
  EXPECT_EQ(get(F::kSr), F::kPgserr);
  set(F::kSr, ~F::kPgserr);
  EXPECT_EQ(get(F::kSr), F::kPgserr) << "other bits leave it";
  set(F::kSr, F::kPgserr);
  EXPECT_EQ(get(F::kSr), 0U);
  flash.recordProgrammingSequenceError();
  flash.reset();
  EXPECT_EQ(get(F::kSr), 0U);
}

}  // namespace
}  // namespace quenza::sim
