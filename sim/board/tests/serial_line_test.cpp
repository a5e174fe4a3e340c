// The board's serial output is what PA9 carries: a small bring-up program sets the pin up
// each way a firmware might, and sends a text through USART1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/parts/serial_receiver.h"
#include "sim/board/board.h"
#include "sim/board/tests/register_addresses.h"
#include "sim/periph/gpio.h"
#include "sim/periph/usart.h"
#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

using quenza::cases::PrintTo;

// pa9_setup's arguments
constexpr std::uint32_t kClockGpioa = 1;
constexpr std::uint32_t kSetPin = 2;
constexpr std::uint32_t kOpenDrain = 1;
constexpr std::uint32_t kPullUp = 1U << 1;
constexpr std::uint32_t kOdrHigh = 1U << 3;

constexpr std::uint32_t kUsart1Dr = reg::kUsart1 + Usart::kDr;
constexpr std::uint64_t kBit = 1667;

const std::string kNotConnected = "USART1 is sending but PA9 is not in AF7";

class SerialLine : public testing::Test {
 protected:
  SerialLine() {
    board.load(QUENZA_SERIAL_FIXTURE);
    board.serialReceiver().onByte(
        [this](std::uint8_t b, std::uint64_t) { received += static_cast<char>(b); });
    board.usart1().onByte([this](std::uint8_t, std::uint64_t cycle) {
      if (!first_frame_end) first_frame_end = cycle;
    });
  }

  void setUp(std::uint32_t steps, std::uint32_t mode, std::uint32_t af, std::uint32_t bits) {
    ASSERT_EQ(board.call("pa9_setup", {steps, mode, af, bits}).reason, StopReason::CallReturned);
    ASSERT_EQ(board.call("usart1_setup").reason, StopReason::CallReturned);
  }
  void sendGreeting() {
    ASSERT_EQ(board.call("send_text", {board.symbol("greeting").address}).reason,
              StopReason::CallReturned);
  }
  std::vector<Event> notes() { return board.log().of(EventKind::Note); }
  std::vector<Event> notesWith(const std::string& text) {
    std::vector<Event> out;
    const auto all = notes();
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&text](const Event& e) { return e.text.find(text) != std::string::npos; });
    return out;
  }

  Board board;
  std::string received;
  std::optional<std::uint64_t> first_frame_end;
};

struct PinSetUp {
  const char* name;
  std::uint32_t steps;
  std::uint32_t mode;
  std::uint32_t af;
  std::uint32_t bits;
  const char* output;
  const char* note;  // what the note says after kNotConnected, or none
};

const PinSetUp kSetUps[] = {
    // The firmware's own: GPIOA clocked, PA9 AF7 push-pull, no pull, very high speed.
    {"AsTheFirmwareDoesIt", kClockGpioa | kSetPin, Gpio::kAlternate, 7, 0, "Hi\r\n", nullptr},
    // The pin's writes are lost on an unclocked port: PA9 stays an input, floating low.
    {"GpioaUnclocked", kSetPin, Gpio::kAlternate, 7, 0, "", " (GPIOA's clock is off)"},
    {"Pa9Input", kClockGpioa | kSetPin, Gpio::kInput, 7, 0, "", " (it is an input)"},
    {"Pa9InAnotherFunction", kClockGpioa | kSetPin, Gpio::kAlternate, 1, 0, "", " (it is in AF1)"},
    {"Pa9GeneralPurposeOutputHigh", kClockGpioa | kSetPin, Gpio::kOutput, 7, kOdrHigh, "",
     " (it is a general-purpose output)"},
    {"Pa9OpenDrainWithPullUp", kClockGpioa | kSetPin, Gpio::kAlternate, 7, kOpenDrain | kPullUp,
     "Hi\r\n", nullptr},
    // Connected, but nothing pulls the line up: it never leaves low.
    {"Pa9OpenDrainFloating", kClockGpioa | kSetPin, Gpio::kAlternate, 7, kOpenDrain, "", nullptr},
};

class SerialPinSetUp : public SerialLine, public testing::WithParamInterface<PinSetUp> {};

TEST_P(SerialPinSetUp, StandardOutputGetsWhatThePinCarries) {
  const PinSetUp& c = GetParam();
  setUp(c.steps, c.mode, c.af, c.bits);
  sendGreeting();
  EXPECT_EQ(received, c.output);
  if (c.note == nullptr) {
    EXPECT_TRUE(notes().empty()) << notes().front().text;
    return;
  }
  const auto found = notes();
  ASSERT_EQ(found.size(), 1U);
  const Event& note = found.front();
  EXPECT_EQ(note.text.rfind(kNotConnected + c.note, 0), 0U) << note.text;
  // At the first start bit, from inside the program's sending loop.
  ASSERT_TRUE(first_frame_end);
  EXPECT_EQ(note.cycle, *first_frame_end - board.usart1().frameCycles());
  EXPECT_DOUBLE_EQ(note.seconds, board.clock().secondsAt(note.cycle));
  const Symbol send = board.symbol("send_text");
  EXPECT_GE(note.pc, send.address);
  EXPECT_LT(note.pc, send.address + send.size);

  // Once, not once per byte.
  sendGreeting();
  EXPECT_EQ(notes().size(), 1U);
  EXPECT_EQ(received, c.output);
}

INSTANTIATE_TEST_SUITE_P(Pa9, SerialPinSetUp, testing::ValuesIn(kSetUps),
                         [](const auto& info) { return info.param.name; });

// The pin's function changes in the middle of a 'U' frame (01010101 on the line), just after
// data bit 4 has begun: the receiver keeps bits 0-3 and reads the rest from the new level.
struct Cut {
  const char* name;
  std::uint32_t moder;  // PA9's field
  std::uint32_t afr;    // PA9's field
  bool odr;
  const char* output;
  const char* cause;
  bool framing_error;
};

const Cut kCuts[] = {
    {"ToInput", Gpio::kInput, 7, false, "", " (it is an input)", true},
    {"ToAnotherFunction", Gpio::kAlternate, 1, false, "", " (it is in AF1)", true},
    {"ToOutputHigh", Gpio::kOutput, 7, true, "\xF5", " (it is a general-purpose output)", false},
};

class SerialCut : public SerialLine, public testing::WithParamInterface<Cut> {};

TEST_P(SerialCut, TheFrameIsCutAsAReceiverSeesIt) {
  const Cut& c = GetParam();
  setUp(kClockGpioa | kSetPin, Gpio::kAlternate, 7, 0);
  board.setReg(CoreReg::PC, board.symbol("busy").address);
  std::optional<std::uint64_t> start;
  board.gpioA().observe([&start](unsigned pin, bool level, std::uint64_t cycle) {
    if (pin == 9 && !level && !start) start = cycle;
  });
  board.runCycles(20'000);  // past the idle frame
  board.write32(kUsart1Dr, 'U');
  board.runCycles(10);
  ASSERT_TRUE(start);
  board.runCycles(*start + 5 * kBit + kBit / 4 - board.cycles());

  const std::uint32_t moder = board.read32(reg::kGpioA + Gpio::kModer);
  board.write32(reg::kGpioA + Gpio::kOdr, c.odr ? 1U << 9 : 0);
  board.write32(reg::kGpioA + Gpio::kAfrh, c.afr << 4);
  board.write32(reg::kGpioA + Gpio::kModer, (moder & ~(3U << 18)) | (c.moder << 18));
  board.runCycles(12 * kBit);
  EXPECT_EQ(received, c.output);
  const auto cause = notesWith(kNotConnected);
  ASSERT_EQ(cause.size(), 1U);
  EXPECT_EQ(cause.front().text.rfind(kNotConnected + c.cause, 0), 0U) << cause.front().text;
  EXPECT_EQ(notesWith("framing error").size(), c.framing_error ? 1U : 0U);

  // Back in AF7 the next byte arrives whole.
  board.write32(reg::kGpioA + Gpio::kModer, moder);
  board.write32(reg::kGpioA + Gpio::kAfrh, 7U << 4);
  board.write32(kUsart1Dr, 'Z');
  board.runCycles(12 * kBit);
  EXPECT_EQ(received, std::string(c.output) + "Z");
}

INSTANTIATE_TEST_SUITE_P(Pa9, SerialCut, testing::ValuesIn(kCuts),
                         [](const auto& info) { return info.param.name; });

// A board reset, as a new load does, reports the cause again for the new run.
TEST_F(SerialLine, ABoardResetStartsTheNotesAgain) {
  setUp(kClockGpioa | kSetPin, Gpio::kInput, 0, 0);
  sendGreeting();
  ASSERT_EQ(notesWith(kNotConnected).size(), 1U);
  board.reset();
  board.log().clear();
  setUp(kClockGpioa | kSetPin, Gpio::kInput, 0, 0);
  sendGreeting();
  EXPECT_EQ(notesWith(kNotConnected).size(), 1U);
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace quenza::sim
