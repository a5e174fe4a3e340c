// Byte and text output on USART1: the bytes and their frames, the handle after each byte,
// bytes dropped on a handle that is not ready, and the transmit time-out.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/parts/serial_receiver.h"
#include "sim/periph/gpio.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"
#include "tests/firmware/app_support.h"
#include "tests/firmware/firmware_fixture.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

using namespace app;

class SerialOutputTest : public FirmwareTest {
 protected:
  // Runs to the banner's send: the port is ready and nothing has been sent yet.
  void runToReadyPort() {
    runToSymbol("uartx_write_text");
    handle_ = sym("huart1");
  }

  // The firmware's own buffer holds the test's text.
  std::uint32_t putText(const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t texto = sym("texto");
    board_.writeBytes(texto, bytes);
    return texto;
  }

  std::vector<std::uint8_t> handleBytes() { return board_.readBytes(handle_, uart_handle::kSize); }

  std::uint32_t handle_ = 0;
};

TEST_F(SerialOutputTest, BannerLeavesOnceFrameAfterFrame) {
  ASSERT_TRUE(runUntilSent("INICIANDO\r\n", 0.05));
  EXPECT_EQ(output(), "INICIANDO\r\n");

  // The next byte is written only after the previous frame has left the line; the gaps
  // add a few tenths of a millisecond at most.
  for (std::size_t i = 1; i < sent_.size(); ++i)
    EXPECT_GE(sent_[i].cycle - sent_[i - 1].cycle, kFrameCycles) << "byte " << i;
  EXPECT_LE(sent_.back().cycle - sent_.front().cycle, 10 * kFrameCycles + 5 * kCyclesPerMs / 10);
}

TEST_F(SerialOutputTest, BannerIsElevenOneByteTransmitsWithTheLongTimeOut) {
  runToReadyPort();
  board_.sensor(0).setSetting(sim::SensorSetting::absent());
  unsigned calls = 0;
  // Each byte takes about a millisecond; after the banner comes a 60 ms measurement.
  while (board_.runUntilSymbol("HAL_UART_Transmit", 5 * kCyclesPerMs) ==
         sim::StopReason::SymbolReached) {
    ++calls;
    EXPECT_EQ(board_.reg(sim::CoreReg::R0), handle_) << "call " << calls;
    EXPECT_EQ(board_.reg(sim::CoreReg::R2), 1u) << "Size of call " << calls;
    EXPECT_EQ(board_.reg(sim::CoreReg::R3), 0xFFFFu) << "Timeout of call " << calls;
    board_.runCycles(8);  // off the entry, on to the next call
  }
  EXPECT_EQ(calls, 11u);
  EXPECT_EQ(output(), "INICIANDO\r\n");
}

TEST_F(SerialOutputTest, BytesGoOutUnchangedAndTheCallEndsAfterTheLastStopBit) {
  runToReadyPort();
  // Past the terminator comes a byte that must never be sent.
  const std::vector<std::uint8_t> text = {0x01, 0x7F, 0x80, 0xFF, '\n', '\r', 'A', 0, 'X'};
  const std::vector<std::uint8_t> bytes(text.begin(), text.begin() + 7);
  const auto result = board_.call("uartx_write_text", {handle_, putText(text)});
  ASSERT_EQ(result.reason, sim::StopReason::CallReturned);

  EXPECT_EQ(output(), std::string(bytes.begin(), bytes.end()));
  ASSERT_FALSE(sent_.empty());
  EXPECT_LE(sent_.back().cycle, board_.cycles());
}

TEST_F(SerialOutputTest, EmptyTextSendsNothingAndReturnsAtOnce) {
  runToReadyPort();
  const auto before = handleBytes();
  const auto result = board_.call("uartx_write_text", {handle_, putText({0, 'X'})}, 2000);
  ASSERT_EQ(result.reason, sim::StopReason::CallReturned);
  EXPECT_LT(result.cycles, 200u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(handleBytes(), before);
}

// uartx_write on its own: one transmit call of length 1 for its byte.
TEST_F(SerialOutputTest, SuccessfulByteLeavesTheHandleReadyAndUnlocked) {
  runToReadyPort();
  ASSERT_EQ(board_.call("uartx_write", {handle_, 0xA5u}).reason, sim::StopReason::CallReturned);
  ASSERT_EQ(output(), "\xA5");
  EXPECT_LE(sent_.back().cycle, board_.cycles()) << "returned before the stop bit";
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kGState), uart_handle::kStateReady);
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kLock), 0u);
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kErrorCode), 0u);
  EXPECT_EQ(board_.read16(handle_ + uart_handle::kTxXferSize), 1u);
  EXPECT_EQ(board_.read16(handle_ + uart_handle::kTxXferCount), 0u);
}

struct NotReady {
  const char* name;
  std::uint32_t offset;
  std::uint8_t value;
};

class SerialNotReadyTest : public SerialOutputTest,
                           public ::testing::WithParamInterface<NotReady> {};

// The port itself is ready, so any byte the platform let through would reach the line.
TEST_P(SerialNotReadyTest, EveryByteIsDroppedAtOnceAndTheHandleStaysAsItWas) {
  runToReadyPort();
  board_.write8(handle_ + GetParam().offset, GetParam().value);
  const auto before = handleBytes();
  const auto result = board_.call("uartx_write_text", {handle_, putText({'A', 'B', 0})}, 4000);
  ASSERT_EQ(result.reason, sim::StopReason::CallReturned);
  EXPECT_LT(result.cycles, 1000u);
  EXPECT_EQ(handleBytes(), before);
  board_.runFor(0.003);
  EXPECT_TRUE(sent_.empty()) << output();
}

INSTANTIATE_TEST_SUITE_P(Handles, SerialNotReadyTest,
                         ::testing::Values(NotReady{"NeverInitialised", uart_handle::kGState, 0x00},
                                           NotReady{"BusySending", uart_handle::kGState,
                                                    uart_handle::kStateBusyTx},
                                           NotReady{"Locked", uart_handle::kLock, 0x01}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SerialOutputTest, HandleBeforeUartInitDropsBytesAtOnce) {
  runToSymbol("MX_USART1_UART_Init");
  handle_ = sym("huart1");
  const auto before = handleBytes();
  const auto result = board_.call("uartx_write_text", {handle_, putText({'A', 'B', 0})}, 4000);
  ASSERT_EQ(result.reason, sim::StopReason::CallReturned) << "the call waited for the port";
  EXPECT_EQ(handleBytes(), before);
  EXPECT_TRUE(sent_.empty());
}

// The one long test: a transmitter that never raises its flags costs each byte just over
// 65.5 s, after which the handle is ready and the next byte goes out.
TEST_F(SerialOutputTest, StalledTransmitterTimesOutAfter65536TicksThenTheNextByteIsTried) {
  runToReadyPort();
  // Interrupt enables set before the call: the time-out clears exactly TXEIE, RXNEIE, PEIE
  // and EIE. Nothing enables USART1's interrupt in the NVIC, so none is taken.
  constexpr std::uint32_t kPeie = 1u << 8;
  constexpr std::uint32_t kTxeie = 1u << 7;
  constexpr std::uint32_t kTcie = 1u << 6;
  constexpr std::uint32_t kRxneie = 1u << 5;
  constexpr std::uint32_t kIdleie = 1u << 4;
  constexpr std::uint32_t kEie = 1u << 0;  // CR3
  const std::uint32_t cr1 = board_.read32(kUsart1Cr1);
  const std::uint32_t cr3 = board_.read32(kUsart1Cr3);
  board_.write32(kUsart1Cr1, cr1 | kTxeie | kTcie | kRxneie | kIdleie | kPeie);
  board_.write32(kUsart1Cr3, cr3 | kEie);
  board_.usart1().setStalled(true);
  const auto stalled =
      board_.call("uartx_write_text", {handle_, putText({'A', 0})}, 70ull * 16'000'000);
  ASSERT_EQ(stalled.reason, sim::StopReason::CallReturned);
  const double ms = static_cast<double>(stalled.cycles) / static_cast<double>(kCyclesPerMs);
  EXPECT_GT(ms, 65535.0);
  EXPECT_LE(ms, 65536.05);
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kGState), uart_handle::kStateReady);
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kRxState), uart_handle::kStateReady);
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kLock), 0u);
  EXPECT_EQ(board_.read32(handle_ + uart_handle::kErrorCode), 0u);
  // The byte went into the data register before the wait for completion timed out.
  EXPECT_EQ(board_.read16(handle_ + uart_handle::kTxXferSize), 1u);
  EXPECT_EQ(board_.read16(handle_ + uart_handle::kTxXferCount), 0u);
  EXPECT_EQ(cr1, 0x200Cu) << "port enabled, no interrupt enables after set-up";
  EXPECT_EQ(board_.read32(kUsart1Cr1), cr1 | kTcie | kIdleie);
  EXPECT_EQ(board_.read32(kUsart1Cr3), cr3);
  EXPECT_TRUE(sent_.empty());

  board_.usart1().setStalled(false);
  sent_.clear();
  // The stalled byte still sits in the data register and leaves first once released.
  const auto next =
      board_.call("uartx_write_text", {handle_, putText({'B', 0})}, 100 * kCyclesPerMs);
  ASSERT_EQ(next.reason, sim::StopReason::CallReturned);
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().byte, 'B');
}

// The tick is moved on by 65000 ms during the banner's second byte, so that its time-out
// comes within a second of simulated time.
TEST_F(SerialOutputTest, LaterBytesOfATextAreStillSentAfterOneTimesOut) {
  ASSERT_EQ(board_.runUntil([this] { return sent_.size() == 1; }, 50 * kCyclesPerMs),
            sim::StopReason::PredicateMet);
  board_.runCycles(kFrameCycles / 2);
  board_.usart1().setStalled(true);
  const std::uint32_t tick = sym("uwTick");
  board_.write32(tick, board_.read32(tick) + 65000);
  board_.runFor(0.6);
  EXPECT_EQ(output(), "I");
  // TXE low: the third byte has been written and waits behind the stalled frame.
  EXPECT_EQ(board_.read32(kUsart1) & 0x80u, 0u) << "the text never moved past its second byte";

  board_.usart1().setStalled(false);
  ASSERT_TRUE(runUntilSent("INICIANDO\r\n", 0.05));
  // Released, the transmitter sends its frozen frame again, then the rest.
  EXPECT_EQ(output(), "INICIANDO\r\n");
}

// What a receiver on the PA9 pin sees, rather than what the USART believes it sent.
class SerialLineTest : public SerialOutputTest {
 protected:
  void SetUp() override {
    SerialOutputTest::SetUp();
    board_.gpioA().observe([this](unsigned pin, bool level, std::uint64_t cycle) {
      if (pin == 9) tx_pin_.emplace_back(level, cycle);
    });
  }
  std::vector<std::pair<bool, std::uint64_t>> tx_pin_;
};

TEST_F(SerialLineTest, Pa9IdlesHighAndCarriesTheBannerFrames) {
  runToReadyPort();
  EXPECT_TRUE(board_.gpioA().level(9))
      << "PA9 in AF7 with the transmitter enabled must idle high before the first frame";
  ASSERT_TRUE(runUntilSent("INICIANDO\r\n", 0.05));
  const std::vector<std::uint8_t> banner = {'I', 'N', 'I', 'C',  'I', 'A',
                                            'N', 'D', 'O', '\r', '\n'};
  EXPECT_EQ(decodeUart(tx_pin_, kBitCycles), banner) << "the frames as decoded from PA9's edges";
}

// The board's serial output is what the adapter's receiver decodes from PA9: on the
// firmware's own set-up that is every byte USART1 sent, at the cycle its stop bit ended.
TEST_F(SerialLineTest, ReceiverOnPa9GetsEveryByteAtTheCycleUsart1EndedIt) {
  std::vector<std::pair<std::uint8_t, std::uint64_t>> received;
  board_.serialReceiver().onByte(
      [&received](std::uint8_t b, std::uint64_t cycle) { received.emplace_back(b, cycle); });
  board_.runFor(2.0);
  ASSERT_GE(sent_.size(), 11u + 3 * 2 * 17) << output();  // the banner and three pairs
  std::vector<std::pair<std::uint8_t, std::uint64_t>> usart(sent_.size());
  std::transform(sent_.begin(), sent_.end(), usart.begin(), [](const SentByte& b) {
    return std::pair{b.byte, b.cycle};
  });
  EXPECT_EQ(received, usart);
  EXPECT_EQ(board_.log().count(sim::EventKind::Note), 0u);
}

}  // namespace
}  // namespace quenza::test
