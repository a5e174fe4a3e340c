// The serial adapter's receiver on its own: frames drawn edge by edge, and the line of the
// USART model.

#include "sim/parts/serial_receiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/periph/usart.h"
#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

using quenza::cases::PrintTo;

constexpr Clock::Cycles kBit = 1667;  // USART1 at 9600 baud from 16 MHz: BRR 0x683

struct Edge {
  Clock::Cycles cycle;
  bool level;
};

// A line drawn bit by bit from `start`: every change of level is one edge.
class Line {
 public:
  Line(Clock::Cycles start, bool idle_high) : at_(start), high_(idle_high) {}

  // An 8N1 frame with bits `bit` cycles long.
  Line& frame(std::uint8_t byte, Clock::Cycles bit = kBit) {
    bits(byte, 9, bit);
    return level(true, bit);
  }
  // The start bit and data bits up to `count` bits in all, then the line held at `held`
  // until a bit past the frame's end.
  Line& cut(std::uint8_t byte, unsigned count, bool held) {
    bits(byte, count, kBit);
    return level(held, (11 - count) * kBit);
  }
  Line& level(bool high, Clock::Cycles cycles) {
    if (high != high_) edges_.push_back({at_, high});
    high_ = high;
    at_ += cycles;
    return *this;
  }
  const std::vector<Edge>& edges() const { return edges_; }
  Clock::Cycles end() const { return at_; }

 private:
  void bits(std::uint8_t byte, unsigned count, Clock::Cycles bit) {
    level(false, bit);
    for (unsigned i = 0; i + 1 < count; ++i) level(((byte >> i) & 1U) != 0, bit);
  }

  Clock::Cycles at_;
  bool high_;
  std::vector<Edge> edges_;
};

class SerialReceiverTest : public testing::Test {
 protected:
  void SetUp() override {
    rx.onByte([this](std::uint8_t b, std::uint64_t cycle) { bytes.emplace_back(b, cycle); });
    rx.onFramingError(
        [this](std::uint8_t b, std::uint64_t cycle) { errors.emplace_back(b, cycle); });
  }

  // Hands the edges over as the board does. A transmitter's edge comes from a Clock event
  // that runs before the samples due after it; a register write's edge comes with its
  // instruction, before the events that fell due during that instruction.
  void play(const Line& line, bool edges_first) {
    for (const Edge& e : line.edges()) {
      clock.advanceTo(e.cycle);
      if (!edges_first) clock.runDue();
      rx.lineChanged(e.level, e.cycle);
      clock.runDue();
    }
    clock.advanceTo(line.end());
    clock.runDue();
  }

  std::string text() const {
    std::string s;
    for (const auto& [b, cycle] : bytes) s += static_cast<char>(b);
    return s;
  }

  Clock clock{16'000'000};
  SerialReceiver rx{clock, 9600};
  std::vector<std::pair<std::uint8_t, std::uint64_t>> bytes;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> errors;
};

class SerialReceiverOrderTest : public SerialReceiverTest,
                                public testing::WithParamInterface<bool> {};

TEST_P(SerialReceiverOrderTest, EveryByteBackToBackAtTheEndOfItsStopBit) {
  EXPECT_EQ(rx.bitCycles(), kBit);
  rx.reset(true);
  const Clock::Cycles start = 500;
  Line line(start, true);
  for (unsigned b = 0; b < 256; ++b) line.frame(static_cast<std::uint8_t>(b));
  play(line, GetParam());
  ASSERT_EQ(bytes.size(), 256U);
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(bytes[b].first, b);
    EXPECT_EQ(bytes[b].second, start + (10 * b + 10) * kBit) << "byte " << b;
  }
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Handover, SerialReceiverOrderTest, testing::Bool(), [](const auto& info) {
  return info.param ? "EdgesBeforeDueSamples" : "SamplesBeforeLaterEdges";
});

struct LineCase {
  const char* name;
  bool idle_high;  // the line's level at reset
  std::function<void(Line&)> draw;
  std::string bytes;
  std::vector<std::uint8_t> framing_errors;  // the data bits of each
};

const LineCase kLines[] = {
    {"GlitchShorterThanHalfABitIsNoStartBit",
     true,
     [](Line& l) { l.level(false, kBit / 3).level(true, 2 * kBit).frame('A'); },
     "A",
     {}},
    {"StopBitLowIsAFramingErrorUntilTheLineIsHighAgain",
     true,
     [](Line& l) { l.cut('B', 9, false).level(false, 20 * kBit).level(true, kBit).frame('C'); },
     "C",
     {'B'}},
    {"LineLowFromResetMustRiseBeforeAStartBit",
     false,
     [](Line& l) { l.level(false, 5 * kBit).level(true, kBit).frame('D'); },
     "D",
     {}},
    {"CutAndHeldLowIsAFramingError",
     true,
     [](Line& l) { l.cut('U', 5, false).level(true, kBit).frame('Z'); },
     "Z",
     {0x05}},
    {"CutAndHeldHighIsAGarbledByte",
     true,
     [](Line& l) { l.cut('U', 5, true).frame('Z'); },
     "\xF5Z",
     {}},
    // Sampled at 9600 baud, 'A' 'A' at 20 kbaud: a false start on the first start bit, then
    // one frame from the second data bit on.
    {"AnotherBaudRateIsNotTheBytes",
     true,
     [](Line& l) { l.frame('A', 800).frame('A', 800).level(true, 20 * kBit); },
     "\xCE",
     {}},
};

class SerialReceiverLineTest : public SerialReceiverTest,
                               public testing::WithParamInterface<LineCase> {};

TEST_P(SerialReceiverLineTest, DecodesWhatTheLineCarries) {
  const LineCase& c = GetParam();
  rx.reset(c.idle_high);
  Line line(1000, c.idle_high);
  c.draw(line);
  play(line, false);
  EXPECT_EQ(text(), c.bytes);
  std::vector<std::uint8_t> error_bits;
  for (const auto& [b, cycle] : errors) error_bits.push_back(b);
  EXPECT_EQ(error_bits, c.framing_errors);
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialReceiverLineTest, testing::ValuesIn(kLines),
                         [](const auto& info) { return info.param.name; });

// The receiver on the USART model's TX line gets each byte the transmitter sent, at the cycle
// its stop bit ended, with the clock stepping several cycles at a time as instructions do.
struct UsartCase {
  std::uint32_t hz;
  std::uint32_t brr;
};
void PrintTo(const UsartCase& c, std::ostream* os) {
  *os << c.hz << " Hz, BRR " << c.brr;
}

class SerialReceiverOnUsartTest : public testing::TestWithParam<UsartCase> {};

TEST_P(SerialReceiverOnUsartTest, GetsEveryByteAtTheCycleTheTransmitterEndedIt) {
  Clock clock{GetParam().hz};
  Usart usart("USART1", Usart::kUsart1Base, clock, [&clock] { return clock.frequency(); });
  SerialReceiver rx(clock, 9600);
  rx.reset(usart.tx().level());
  std::vector<std::pair<std::uint8_t, std::uint64_t>> sent;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> received;
  usart.tx().connect([&rx](bool level, std::uint64_t cycle) { rx.lineChanged(level, cycle); });
  usart.onByte([&sent](std::uint8_t b, std::uint64_t cycle) { sent.emplace_back(b, cycle); });
  rx.onByte([&received](std::uint8_t b, std::uint64_t cycle) { received.emplace_back(b, cycle); });

  usart.write(Usart::kBrr, 4, GetParam().brr);
  usart.write(Usart::kCr1, 4, Usart::kUe | Usart::kTe);
  const std::string text = std::string("INICIANDO\r\n") + '\0' + "\xFF\x80\x01";
  std::size_t next = 0;
  while (sent.size() < text.size()) {
    clock.advance(7);
    clock.runDue();
    if (next < text.size() && (usart.read(Usart::kSr, 4).value() & Usart::kTxe))
      usart.write(Usart::kDr, 4, static_cast<std::uint8_t>(text[next++]));
  }
  clock.advance(7);
  clock.runDue();
  EXPECT_EQ(received, sent);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SerialReceiverOnUsartTest,
                         testing::Values(UsartCase{16'000'000, 0x683},    // 9598 baud
                                         UsartCase{84'000'000, 0x222E}),  // 9600 baud
                         [](const auto& info) {
                           return std::to_string(info.param.hz / 1'000'000) + "MHz";
                         });

TEST(SerialReceiver, RefusesABaudRateOfZero) {
  Clock clock;
  EXPECT_THROW(SerialReceiver rx(clock, 0), std::invalid_argument);
}

}  // namespace
}  // namespace quenza::sim
