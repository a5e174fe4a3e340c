#include "sim/periph/usart.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/core/tests/model_fixture.h"

namespace quenza::sim {
namespace {

using U = Usart;
constexpr std::uint32_t kBrr9600At16MHz = 0x0683;
constexpr Clock::Cycles kBit = 1667;  // 16 MHz / 9598 baud

class UsartTest : public ModelFixture {
 protected:
  UsartTest() : ModelFixture(usart) {
    usart.onByte([this](std::uint8_t b, std::uint64_t cycle) { bytes.emplace_back(b, cycle); });
    usart.tx().connect(
        [this](bool level, std::uint64_t cycle) { edges.emplace_back(level, cycle); });
  }

  std::uint32_t sr() { return get(U::kSr); }
  // Runs events until `done` holds or nothing is left to happen before `limit`.
  template <class Pred>
  void runUntil(Pred done, Clock::Cycles limit = 10'000'000) {
    clock.runDue();
    while (!done()) {
      const auto next = clock.nextEvent();
      if (next == Clock::kNever || next > limit) {
        clock.advanceTo(limit);
        return;
      }
      clock.advanceTo(next);
      clock.runDue();
    }
  }
  void runFor(Clock::Cycles cycles) {
    runUntil([] { return false; }, clock.now() + cycles);
  }
  // Enabled transmitter past its idle preamble.
  void enable(std::uint32_t brr = kBrr9600At16MHz, std::uint32_t cr1_bits = 0,
              std::uint32_t cr2 = 0) {
    set(U::kBrr, brr);
    set(U::kCr2, cr2);
    set(U::kCr1, U::kUe | U::kTe | cr1_bits);
    runFor(usart.frameCycles());
    edges.clear();
  }
  // The way a polled driver sends: wait for TXE, write DR.
  void sendPolled(std::uint16_t data) {
    runUntil([this] { return (sr() & U::kTxe) != 0; });
    set(U::kDr, data);
  }

  Clock clock{16'000'000};
  std::uint32_t pclk_hz = 16'000'000;
  Usart usart{"USART1", U::kUsart1Base, clock, [this] { return pclk_hz; }};
  std::vector<std::pair<std::uint8_t, std::uint64_t>> bytes;
  std::vector<std::pair<bool, std::uint64_t>> edges;
};

TEST_F(UsartTest, ResetValuesAndWritableBits) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t reset;
    std::uint32_t writable;
  };
  const Case cases[] = {
      {U::kBrr, 0, 0xFFFF},  {U::kCr2, 0, 0x7F6F}, {U::kCr3, 0, 0x0FFF},
      {U::kGtpr, 0, 0xFFFF}, {U::kDr, 0, 0},  // the receive side reads 0
  };
  EXPECT_EQ(sr(), 0xC0U);
  EXPECT_EQ(get(U::kCr1), 0U);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset);
    EXPECT_EQ(get(c.offset), c.reset);
    set(c.offset, 0xFFFF'FFFF);
    EXPECT_EQ(get(c.offset), c.writable);
  }
  set(U::kCr1, 0xFFFF'FFFF & ~(U::kUe | U::kTe));
  EXPECT_EQ(get(U::kCr1), 0xBFFFU & ~(U::kUe | U::kTe));
  EXPECT_TRUE(usart.tx().level());
}

TEST_F(UsartTest, FrameLastsBitTimeTimesFrameLength) {
  struct Case {
    const char* what;
    std::uint32_t brr, cr1, cr2, pclk, hclk;
    Clock::Cycles frame;
  };
  const Case cases[] = {
      {"9600 8N1", 0x0683, 0, 0, 16'000'000, 16'000'000, 10 * kBit},
      {"parity replaces a data bit", 0x0683, U::kPce, 0, 16'000'000, 16'000'000, 10 * kBit},
      {"9 data bits", 0x0683, U::kM, 0, 16'000'000, 16'000'000, 11 * kBit},
      {"2 stop bits", 0x0683, 0, 2U << 12, 16'000'000, 16'000'000, 11 * kBit},
      {"0.5 stop bit", 0x0683, 0, 1U << 12, 16'000'000, 16'000'000, 9 * kBit + kBit / 2},
      {"1.5 stop bits", 0x0683, 0, 3U << 12, 16'000'000, 16'000'000, 10 * kBit + kBit / 2},
      {"OVER8 115200", 0x0113, U::kOver8, 0, 16'000'000, 16'000'000, 1390},
      {"OVER8 ignores BRR bit 3", 0x011B, U::kOver8, 0, 16'000'000, 16'000'000, 1390},
      {"84 MHz 9600", 0x222E, 0, 0, 84'000'000, 84'000'000, 87'500},
      {"APB2 at half HCLK", 0x0341, 0, 0, 8'000'000, 16'000'000,
       16'660},  // 833 APB2 cycles per bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    usart.reset();
    clock.setFrequency(c.hclk);
    pclk_hz = c.pclk;
    enable(c.brr, c.cr1, c.cr2);
    EXPECT_EQ(usart.frameCycles(), c.frame);
    bytes.clear();
    const auto written = clock.now();
    set(U::kDr, 0x5A);
    runUntil([this] { return !bytes.empty(); });
    ASSERT_EQ(bytes.size(), 1U);
    EXPECT_EQ(bytes[0].second - written, c.frame);
  }
}

TEST_F(UsartTest, TxLineWaveformLsbFirst) {
  struct Case {
    std::uint16_t data;
    std::uint32_t cr1;
    const char* bits;  // line level per bit time: start, data/parity, stop
    std::uint8_t received;
  };
  const Case cases[] = {
      {0x55, 0, "0101010101", 0x55},
      {'A', 0, "0100000101", 'A'},
      {'A', U::kPce, "0100000101", 'A'},           // even parity: two ones, parity 0
      {'A', U::kPce | U::kPs, "0100000111", 'A'},  // odd parity
      {0xC1, U::kPce, "0100000101", 0x41},         // bit 7 is the parity's place
      {0x1FF, U::kM, "01111111111", 0xFF},         // ninth data bit
      {0x00, 0, "0000000001", 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    usart.reset();
    enable(kBrr9600At16MHz, c.cr1);
    bytes.clear();
    const auto start = clock.now();
    set(U::kDr, c.data);
    runUntil([this] { return !bytes.empty(); });
    // Level in the middle of every bit, rebuilt from the edges.
    std::string seen;
    const std::string expected = c.bits;
    for (std::size_t bit = 0; bit < expected.size(); ++bit) {
      const auto t = start + bit * kBit + kBit / 2;
      bool level = true;
      for (const auto& [l, cycle] : edges)
        if (cycle <= t) level = l;
      seen += level ? '1' : '0';
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(bytes.size(), 1U);
    EXPECT_EQ(bytes[0].first, c.received);
    EXPECT_TRUE(usart.tx().level());
  }
}

TEST_F(UsartTest, EdgesOf0x55FallOnEveryBitBoundary) {
  enable();
  const auto start = clock.now();
  set(U::kDr, 0x55);
  runUntil([this] { return !bytes.empty(); });
  ASSERT_EQ(edges.size(), 10U);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].first, i % 2 == 1) << i;
    EXPECT_EQ(edges[i].second, start + i * kBit) << i;
  }
  EXPECT_EQ(bytes[0].second, start + 10 * kBit);
}

TEST_F(UsartTest, TxeAndTcThroughOneByte) {
  enable();
  EXPECT_EQ(sr(), U::kTxe | U::kTc);  // this read arms the TC clear
  const auto start = clock.now();
  set(U::kDr, 'x');
  EXPECT_EQ(sr(), 0U) << "TXE falls on the write, TC is cleared by the sequence";
  clock.runDue();
  EXPECT_EQ(sr(), U::kTxe) << "the idle shift register takes the byte at once";
  EXPECT_FALSE(usart.tx().level());
  runUntil([] { return false; }, start + 10 * kBit - 1);
  EXPECT_EQ(sr(), U::kTxe);
  runUntil([] { return false; }, start + 10 * kBit);
  EXPECT_EQ(sr(), U::kTxe | U::kTc) << "TC after the stop bit";
  ASSERT_EQ(bytes.size(), 1U);
  EXPECT_EQ(bytes[0].first, 'x');
}

TEST_F(UsartTest, TcIsClearedOnlyBySrReadThenDrWriteOrByWritingZero) {
  enable();
  set(U::kDr, 'a');  // no SR read before: TC stays set during the frame
  clock.runDue();
  EXPECT_NE(sr() & U::kTc, 0U);
  runUntil([this] { return !bytes.empty(); });
  set(U::kSr, 0xFFFF'FFFF);
  EXPECT_NE(sr() & U::kTc, 0U) << "writing 1 does not clear it";
  set(U::kSr, ~U::kTc);
  EXPECT_EQ(sr() & U::kTc, 0U);
  set(U::kSr, 0xFFFF'FFFF);
  EXPECT_EQ(sr(), U::kTxe) << "and software cannot set it";
}

// A tool that watches the status (the command waiting for the last frame) must not arm the
// read-SR-then-write-DR clear that a firmware read arms.
TEST_F(UsartTest, StatusPeekLeavesTcClearUnarmed) {
  enable();
  set(U::kDr, 'a');
  runUntil([this] { return !bytes.empty(); });
  ASSERT_NE(usart.status() & U::kTc, 0U);
  set(U::kDr, 'b');
  EXPECT_NE(usart.status() & U::kTc, 0U) << "the peek armed the clear";
  EXPECT_NE(sr() & U::kTc, 0U);  // a read does arm it
  set(U::kDr, 'c');
  EXPECT_EQ(usart.status() & U::kTc, 0U);
}

TEST_F(UsartTest, BackToBackBytesLeaveNoGapAndTcOnlyAtTheEnd) {
  enable();
  const auto start = clock.now();
  sendPolled('H');
  sendPolled('i');  // waits in the data register
  clock.runDue();
  EXPECT_EQ(sr() & (U::kTxe | U::kTc), 0U);
  sendPolled('!');  // TXE rises when 'i' moves to the shift register, at 'H''s end
  EXPECT_EQ(clock.now(), start + 10 * kBit);
  EXPECT_EQ(sr() & U::kTc, 0U);
  runUntil([this] { return bytes.size() == 3; });
  ASSERT_EQ(bytes.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bytes[i].second, start + (i + 1) * 10 * kBit);
  EXPECT_EQ(std::string({char(bytes[0].first), char(bytes[1].first), char(bytes[2].first)}), "Hi!");
  EXPECT_EQ(sr(), U::kTxe | U::kTc);
}

TEST_F(UsartTest, NothingIsSentUnlessBothUeAndTeAreSet) {
  for (std::uint32_t cr1 : {0U, U::kUe, U::kTe}) {
    SCOPED_TRACE(cr1);
    usart.reset();
    set(U::kBrr, kBrr9600At16MHz);
    set(U::kCr1, cr1);
    set(U::kDr, 'z');
    runFor(100 * kBit);
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(sr() & U::kTxe, 0U) << "the byte waits in the data register";
  }
  // Enabling sends the idle preamble, then the waiting byte.
  const auto enabled = clock.now();
  set(U::kCr1, U::kUe | U::kTe);
  runUntil([this] { return !bytes.empty(); });
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(edges[0].second, enabled + 10 * kBit);
  EXPECT_EQ(bytes[0].first, 'z');
}

TEST_F(UsartTest, ClearingTeLosesTheFrameClearingUeFinishesIt) {
  enable();
  set(U::kDr, 'q');
  runFor(3 * kBit);
  set(U::kCr1, U::kUe);
  EXPECT_TRUE(usart.tx().level()) << "line released to idle";
  runFor(20 * kBit);
  EXPECT_TRUE(bytes.empty());

  enable();
  set(U::kDr, 'r');
  runFor(3 * kBit);
  set(U::kCr1, U::kTe);
  runFor(20 * kBit);
  ASSERT_EQ(bytes.size(), 1U);
  EXPECT_EQ(bytes[0].first, 'r');
}

TEST_F(UsartTest, StalledTransmitterNeverRaisesTxeOrTc) {
  enable();
  sr();
  set(U::kDr, 'a');
  runFor(4 * kBit);
  usart.setStalled(true);
  set(U::kDr, 'b');
  runFor(1000 * kBit);
  EXPECT_TRUE(bytes.empty()) << "the frame in progress never completes";
  EXPECT_EQ(sr() & (U::kTxe | U::kTc), 0U);
  const auto released = clock.now();
  usart.setStalled(false);
  runUntil([this] { return bytes.size() == 2; });
  ASSERT_EQ(bytes.size(), 2U);
  EXPECT_EQ(bytes[0].first, 'a');
  EXPECT_EQ(bytes[0].second, released + 10 * kBit) << "sent again from its start bit";
  EXPECT_EQ(bytes[1].first, 'b');
}

TEST_F(UsartTest, StalledBeforeTheWriteTheDataNeverLeaves) {
  enable();
  usart.setStalled(true);
  sr();
  set(U::kDr, 'a');
  runFor(1000 * kBit);
  EXPECT_EQ(sr() & (U::kTxe | U::kTc), 0U);
  EXPECT_TRUE(edges.empty());
}

TEST_F(UsartTest, InterruptRequestRisesWithEnabledTxeOrTc) {
  int requests = 0;
  usart.irq().connect([&](bool level, std::uint64_t) { requests += level ? 1 : 0; });
  enable();
  set(U::kCr1, U::kUe | U::kTe | U::kTxeie);
  EXPECT_EQ(requests, 1) << "TXE is already set";
  EXPECT_TRUE(usart.irq().level());
  sr();
  set(U::kDr, 'a');
  EXPECT_FALSE(usart.irq().level());
  clock.runDue();
  EXPECT_EQ(requests, 2);
  set(U::kCr1, U::kUe | U::kTe | U::kTcie);
  EXPECT_FALSE(usart.irq().level()) << "TC still clear mid-frame";
  runUntil([this] { return !bytes.empty(); });
  EXPECT_EQ(requests, 3);
  EXPECT_TRUE(usart.irq().level());
}

TEST_F(UsartTest, NoBaudClockHoldsTheDataUntilBrrIsWritten) {
  set(U::kCr1, U::kUe | U::kTe);
  set(U::kDr, 'k');
  runFor(1'000'000);
  EXPECT_EQ(sr() & U::kTxe, 0U);
  set(U::kBrr, kBrr9600At16MHz);
  runUntil([this] { return !bytes.empty(); });
  ASSERT_EQ(bytes.size(), 1U);
  EXPECT_EQ(bytes[0].first, 'k');
}

}  // namespace
}  // namespace quenza::sim
