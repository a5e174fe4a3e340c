#include "sim/periph/gpio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

struct ResetCase {
  char port;
  std::uint32_t offset;
  std::uint32_t value;
};

// The debug pins (PA13 SWDIO pull-up, PA14 SWCLK pull-down, PA15 JTDI pull-up, PB3 SWO,
// PB4 NJTRST pull-up) are AF at reset; IDR shows what their pulls make of them.
constexpr ResetCase kResets[] = {
    {'A', Gpio::kModer, 0xA800'0000},
    {'A', Gpio::kOtyper, 0},
    {'A', Gpio::kOspeedr, 0x0C00'0000},
    {'A', Gpio::kPupdr, 0x6400'0000},
    {'A', Gpio::kIdr, 0xA000},
    {'A', Gpio::kOdr, 0},
    {'A', Gpio::kBsrr, 0},
    {'A', Gpio::kLckr, 0},
    {'A', Gpio::kAfrl, 0},
    {'A', Gpio::kAfrh, 0},
    {'B', Gpio::kModer, 0x280},
    {'B', Gpio::kOtyper, 0},
    {'B', Gpio::kOspeedr, 0xC0},
    {'B', Gpio::kPupdr, 0x100},
    {'B', Gpio::kIdr, 0x0010},
    {'B', Gpio::kOdr, 0},
    {'B', Gpio::kBsrr, 0},
    {'B', Gpio::kLckr, 0},
    {'B', Gpio::kAfrl, 0},
    {'B', Gpio::kAfrh, 0},
    {'C', Gpio::kModer, 0},
    {'C', Gpio::kPupdr, 0},
    {'H', Gpio::kOspeedr, 0},
    {'C', Gpio::kIdr, 0},
};

TEST(Gpio, ResetValuesOfEachPort) {
  Clock clock;
  for (const auto& c : kResets) {
    SCOPED_TRACE(testing::Message() << c.port << " +0x" << std::hex << c.offset);
    Gpio gpio(c.port, clock);
    // Scribble over every register first: reset() must bring back the same values.
    for (std::uint32_t offset = 0; offset <= Gpio::kAfrh; offset += 4)
      gpio.write(offset, 4, 0x5555'5555);
    gpio.reset();
    EXPECT_EQ(gpio.read(c.offset, 4), c.value);
  }
}

TEST(Gpio, BaseAddressesAndUnknownPorts) {
  Clock clock;
  EXPECT_EQ(Gpio('A', clock).base(), 0x4002'0000U);
  EXPECT_EQ(Gpio('B', clock).base(), 0x4002'0400U);
  EXPECT_EQ(Gpio('H', clock).base(), 0x4002'1C00U);
  EXPECT_EQ(Gpio('B', clock).name(), "GPIOB");
  EXPECT_THROW(Gpio('F', clock), std::invalid_argument);
  EXPECT_THROW(Gpio('a', clock), std::invalid_argument);
  Gpio gpio('B', clock);
  EXPECT_FALSE(gpio.read(0x28, 4).has_value());
  EXPECT_FALSE(gpio.write(0x3FC, 4, 1));
  EXPECT_THROW(gpio.setInput(16, true), std::out_of_range);
}

class GpioPortB : public ModelFixture {
 protected:
  GpioPortB() : ModelFixture(gpio) {}
  void SetUp() override {
    gpio.observe([this](unsigned pin, bool level, std::uint64_t cycle) {
      changes.emplace_back(pin, level, cycle);
    });
  }
  void setMode(unsigned pin, unsigned mode) {
    set(Gpio::kModer, (get(Gpio::kModer) & ~(3U << (2 * pin))) | (mode << (2 * pin)));
  }
  std::uint32_t idr() { return get(Gpio::kIdr); }
  std::uint32_t odr() { return get(Gpio::kOdr); }

  Clock clock;
  Gpio gpio{'B', clock};
  std::vector<std::tuple<unsigned, bool, std::uint64_t>> changes;
};

TEST_F(GpioPortB, WritableBitsAndReadOnlyRegisters) {
  gpio.write(Gpio::kOtyper, 4, 0xFFFF'FFFF);
  gpio.write(Gpio::kOdr, 4, 0xFFFF'FFFF);
  EXPECT_EQ(gpio.read(Gpio::kOtyper, 4), 0xFFFFU);
  EXPECT_EQ(odr(), 0xFFFFU);
  const std::uint32_t before = idr();
  gpio.write(Gpio::kIdr, 4, ~before);
  EXPECT_EQ(idr(), before);
}

TEST_F(GpioPortB, BsrrSetsAndResetsOdrSetWinsAndReadsZero) {
  struct Case {
    std::uint32_t odr_before;
    unsigned size;
    std::uint32_t offset;
    std::uint32_t value;
    std::uint32_t odr_after;
  };
  const Case cases[] = {
      {0x0000, 4, Gpio::kBsrr, 0x0000'0005, 0x0005},  // set only
      {0x00FF, 4, Gpio::kBsrr, 0x0003'0000, 0x00FC},  // reset only
      {0x0001, 4, Gpio::kBsrr, 0x0003'0002, 0x0002},  // both on pin 1: set wins
      {0x00FF, 2, Gpio::kBsrr + 2, 0x0011, 0x00EE},   // half-word at +2: resets only
      {0x0000, 2, Gpio::kBsrr, 0x8001, 0x8001},       // half-word at +0: sets only
      {0x0000, 1, Gpio::kBsrr + 1, 0x80, 0x8000},     // byte lane 1: pins 8..15 set
      {0xFFFF, 1, Gpio::kBsrr + 3, 0x01, 0xFEFF},     // byte lane 3: pin 8 reset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset << " " << c.value);
    gpio.write(Gpio::kOdr, 4, c.odr_before);
    gpio.write(c.offset, c.size, c.value);
    EXPECT_EQ(odr(), c.odr_after);
    EXPECT_EQ(gpio.read(Gpio::kBsrr, 4), 0U);
  }
}

TEST_F(GpioPortB, ByteAndHalfWordAccessesHitTheirLanes) {
  gpio.write(Gpio::kModer + 1, 1, 0x55);  // pins 4..7 output
  EXPECT_EQ(gpio.read(Gpio::kModer, 4), 0x0000'5580U);
  EXPECT_EQ(gpio.read(Gpio::kModer + 1, 1), 0x55U);
  gpio.write(Gpio::kAfrh + 2, 2, 0x7700);  // pins 12..15: AF0, AF0, AF7, AF7
  EXPECT_EQ(gpio.alternateFunction(15), 7U);
  EXPECT_EQ(gpio.alternateFunction(13), 0U);
  EXPECT_EQ(gpio.mode(5), Gpio::kOutput);
}

TEST_F(GpioPortB, LevelFollowsModeOdrOutsideWorldAndPulls) {
  gpio.setInput(1, true);
  EXPECT_TRUE(gpio.level(1));  // input: the outside world
  gpio.write(Gpio::kOdr, 4, 0);
  setMode(1, Gpio::kOutput);
  EXPECT_FALSE(gpio.level(1));  // push-pull output: ODR, whatever is outside
  gpio.setInput(1, true);
  EXPECT_FALSE(gpio.level(1));
  setMode(1, Gpio::kInput);
  EXPECT_TRUE(gpio.level(1));  // the outside level comes back

  // Nothing outside: the pull resistor, else low.
  gpio.releaseInput(1);
  EXPECT_FALSE(gpio.level(1));
  gpio.write(Gpio::kPupdr, 4, 1U << 2);
  EXPECT_TRUE(gpio.level(1));
  gpio.write(Gpio::kPupdr, 4, 2U << 2);
  EXPECT_FALSE(gpio.level(1));

  setMode(1, Gpio::kAnalog);
  gpio.setInput(1, true);
  EXPECT_FALSE(gpio.level(1));  // analog: the digital input reads 0
  EXPECT_EQ(idr() & 2U, 0U);
}

TEST_F(GpioPortB, OpenDrainOutputOnlyPullsLow) {
  gpio.write(Gpio::kOtyper, 4, 1U << 3);
  setMode(3, Gpio::kOutput);
  gpio.write(Gpio::kPupdr, 4, 1U << 6);  // pull-up
  gpio.write(Gpio::kBsrr, 4, 1U << 3);
  EXPECT_TRUE(gpio.level(3));  // released: the pull-up
  gpio.setInput(3, false);
  EXPECT_FALSE(gpio.level(3));  // released: someone outside holds it low
  gpio.setInput(3, true);
  gpio.write(Gpio::kBsrr, 4, 1U << 19);
  EXPECT_FALSE(gpio.level(3));  // ODR 0 sinks the line
}

TEST_F(GpioPortB, AlternateOutputCountsOnlyInAfMode) {
  gpio.write(Gpio::kAfrl, 4, 7U << 24);  // PB6: AF7
  gpio.setAlternateOutput(6, 7, true);
  EXPECT_FALSE(gpio.level(6));  // still an input: floating, low
  setMode(6, Gpio::kAlternate);
  EXPECT_TRUE(gpio.level(6));
  gpio.setAlternateOutput(6, 7, false);
  EXPECT_FALSE(gpio.level(6));
  gpio.write(Gpio::kOdr, 4, 1U << 6);
  EXPECT_FALSE(gpio.level(6));  // ODR has no say over an AF pin
  // An AF pin no peripheral drives (a receive line) reads the outside world.
  setMode(7, Gpio::kAlternate);
  gpio.setInput(7, true);
  EXPECT_TRUE(gpio.level(7));
  EXPECT_THROW(gpio.setAlternateOutput(6, 16, true), std::out_of_range);
}

// A peripheral behind AF7 (USART1 TX on PA9) holds pin 9 high, its idle level. Only AF7
// hands it the pin; with another AF selected the pin is undriven and its pull decides.
struct AfCase {
  unsigned af;
  std::uint32_t pull;  // PUPDR code
  bool level;
};

constexpr AfCase kAfCases[] = {
    {7, 0, true},  {7, 2, true},  {0, 0, false}, {0, 1, true},
    {1, 0, false}, {8, 0, false}, {15, 1, true}, {15, 2, false},
};

TEST_F(GpioPortB, AlternateOutputFollowsOnlyTheSelectedFunction) {
  constexpr unsigned kPin = 9;
  gpio.setAlternateOutput(kPin, 7, true);
  setMode(kPin, Gpio::kAlternate);
  for (const AfCase& c : kAfCases) {
    SCOPED_TRACE(testing::Message() << "AF" << c.af << " pull " << c.pull);
    gpio.write(Gpio::kPupdr, 4, c.pull << (2 * kPin));
    gpio.write(Gpio::kAfrh, 4, c.af << (4 * (kPin - 8)));
    EXPECT_EQ(gpio.level(kPin), c.level);
    EXPECT_EQ((idr() >> kPin) & 1U, c.level ? 1U : 0U);
  }
  // Switching the function away from the driving peripheral is a level change observers see.
  gpio.write(Gpio::kPupdr, 4, 0);
  gpio.write(Gpio::kAfrh, 4, 7U << 4);
  changes.clear();
  gpio.write(Gpio::kAfrh, 4, 0);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(std::get<0>(changes[0]), kPin);
  EXPECT_FALSE(std::get<1>(changes[0]));
}

TEST_F(GpioPortB, ObserverSeesEachChangeOnceWithItsCycle) {
  gpio.write(Gpio::kBsrr, 4, 1U << 16);  // latch low before the pin is an output
  setMode(0, Gpio::kOutput);
  clock.advance(100);
  gpio.write(Gpio::kBsrr, 4, 1U << 0);
  gpio.write(Gpio::kBsrr, 4, 1U << 0);  // already high: no event
  clock.advance(160);
  gpio.write(Gpio::kBsrr, 4, 1U << 16);
  clock.advance(5);
  gpio.setInput(0, true);  // output pin: the outside level does not show
  gpio.setInput(2, true);
  gpio.setInput(2, true);
  clock.advance(5);
  gpio.write(Gpio::kOdr, 4, 0x0003);  // two pins at once, in pin order
  using C = std::tuple<unsigned, bool, std::uint64_t>;
  EXPECT_EQ(changes, (std::vector<C>{
                         {0, true, 100},
                         {0, false, 260},
                         {2, true, 265},
                         {0, true, 270},
                     }));
  // ODR bits of input pins do not show.
  changes.clear();
  gpio.write(Gpio::kOdr, 4, 0x0001);
  EXPECT_TRUE(changes.empty());
}

// A peripheral's edge handed over late (its Clock event ran at the next instruction
// boundary) keeps its own cycle, never one in the future and never one before a change the
// observers have already seen.
TEST_F(GpioPortB, AlternateOutputKeepsTheDriversCycleInOrder) {
  constexpr unsigned kPin = 9;
  gpio.write(Gpio::kAfrh, 4, 7U << 4);
  setMode(kPin, Gpio::kAlternate);
  setMode(3, Gpio::kOutput);
  clock.advance(1000);
  gpio.setAlternateOutput(kPin, 7, true, 990);
  gpio.setAlternateOutput(kPin, 7, false, 2000);
  clock.advance(10);
  gpio.write(Gpio::kBsrr, 4, 1U << 3);  // at 1010
  gpio.setAlternateOutput(kPin, 7, true, 1005);
  using C = std::tuple<unsigned, bool, std::uint64_t>;
  EXPECT_EQ(changes, (std::vector<C>{
                         {kPin, true, 990},
                         {kPin, false, 1000},
                         {3, true, 1010},
                         {kPin, true, 1010},
                     }));
}

TEST_F(GpioPortB, ObserverThatChangesPinsKeepsEventsInOrder) {
  setMode(0, Gpio::kOutput);
  // Mirrors PB0 onto PB1 from inside the observer, as a wired sensor might.
  gpio.observe([this](unsigned pin, bool level, std::uint64_t) {
    if (pin == 0) gpio.setInput(1, level);
  });
  gpio.write(Gpio::kBsrr, 4, 1);
  using C = std::tuple<unsigned, bool, std::uint64_t>;
  EXPECT_EQ(changes, (std::vector<C>{{0, true, 0}, {1, true, 0}}));
}

TEST_F(GpioPortB, LockSequenceFreezesConfigurationOfSelectedPins) {
  const std::uint32_t mask = 0x0001;  // PB0
  gpio.write(Gpio::kLckr, 4, (1U << 16) | mask);
  gpio.write(Gpio::kLckr, 4, mask);
  gpio.write(Gpio::kLckr, 4, (1U << 16) | mask);
  EXPECT_EQ(gpio.read(Gpio::kLckr, 4), (1U << 16) | mask);
  EXPECT_TRUE(gpio.locked(0));

  gpio.write(Gpio::kModer, 4, 0x5555'5555);
  EXPECT_EQ(gpio.mode(0), Gpio::kInput);  // locked pin kept its mode
  EXPECT_EQ(gpio.mode(1), Gpio::kOutput);
  gpio.write(Gpio::kPupdr, 4, 0);
  gpio.write(Gpio::kOtyper, 4, 0xFFFF);
  gpio.write(Gpio::kAfrl, 4, 0xFFFF'FFFF);
  EXPECT_EQ(gpio.read(Gpio::kOtyper, 4), 0xFFFEU);
  EXPECT_EQ(gpio.read(Gpio::kAfrl, 4), 0xFFFF'FFF0U);
  gpio.write(Gpio::kBsrr, 4, 1);  // the data registers stay free
  EXPECT_EQ(odr(), 1U);

  gpio.write(Gpio::kLckr, 4, 0);  // LCKR itself is frozen
  EXPECT_EQ(gpio.read(Gpio::kLckr, 4), (1U << 16) | mask);
  gpio.reset();
  EXPECT_FALSE(gpio.locked(0));
  gpio.write(Gpio::kModer, 4, 1);
  EXPECT_EQ(gpio.mode(0), Gpio::kOutput);
}

TEST_F(GpioPortB, WrongLockSequencesDoNotLock) {
  const std::uint32_t key = 1U << 16;
  struct Step {
    unsigned size;
    std::uint32_t value;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{4, key | 1}, {4, 1}},                        // no third write
      {{4, key | 1}, {4, 3}, {4, key | 1}},          // mask changes in the middle
      {{4, key | 1}, {4, key | 1}, {4, key | 1}},    // key never cleared
      {{4, 1}, {4, key | 1}, {4, 1}},                // starts with a cleared key
      {{4, key | 1}, {2, 1}, {4, key | 1}},          // half-word write in the middle
      {{4, key | 1}, {4, 1}, {4, key | 1}, {4, 1}},  // a write instead of the read
  };
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    gpio.reset();
    for (const auto& step : sequences[i]) gpio.write(Gpio::kLckr, step.size, step.value);
    EXPECT_EQ(gpio.read(Gpio::kLckr, 4).value() & key, 0U) << "sequence " << i;
    EXPECT_FALSE(gpio.locked(0)) << "sequence " << i;
    gpio.write(Gpio::kModer, 4, 1);
    EXPECT_EQ(gpio.mode(0), Gpio::kOutput) << "sequence " << i;
  }
  // A broken sequence can be followed by a good one.
  for (std::uint32_t v : {key | 1, 1U, key | 1}) gpio.write(Gpio::kLckr, 4, v);
  gpio.read(Gpio::kLckr, 4);
  EXPECT_TRUE(gpio.locked(0));
}

TEST_F(GpioPortB, ResetKeepsTheOutsideWorldAndReportsLevelChanges) {
  setMode(0, Gpio::kOutput);
  gpio.write(Gpio::kBsrr, 4, 1);
  gpio.setInput(1, true);
  changes.clear();
  clock.advance(7);
  gpio.reset();
  using C = std::tuple<unsigned, bool, std::uint64_t>;
  EXPECT_EQ(changes, (std::vector<C>{{0, false, 7}}));
  EXPECT_TRUE(gpio.level(1));
}

}  // namespace
}  // namespace quenza::sim
