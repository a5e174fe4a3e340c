// The five pins and USART1 as the set-up leaves them, with every other pin and clock
// left at its reset state.

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "tests/firmware/app_support.h"
#include "tests/firmware/firmware_fixture.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

using namespace app;

struct Change {
  std::uint32_t offset;
  std::uint32_t mask;
  std::uint32_t value;
};

struct PortSetup {
  const char* name;
  const char* stop;  // first instruction after the set-up step
  char port;
  std::uint32_t base;
  std::vector<Change> changes;  // everything else keeps its reset value
};

class PortSetupTest : public FirmwareTest, public ::testing::WithParamInterface<PortSetup> {};

TEST_P(PortSetupTest, OnlyTheFirmwarePinsLeaveTheirResetConfiguration) {
  const auto& p = GetParam();
  sim::Gpio& gpio = p.port == 'A' ? board_.gpioA() : board_.gpioB();
  // Reset values straight from the model: the port's clock is still off here.
  std::map<std::uint32_t, std::uint32_t> reset;
  for (auto off : kGpioConfigOffsets) reset[off] = gpio.read(off, 4).value();

  runToSymbol(p.stop);
  for (auto off : kGpioConfigOffsets) {
    std::uint32_t expected = reset[off];
    const auto change = std::find_if(p.changes.begin(), p.changes.end(),
                                     [off](const Change& c) { return c.offset == off; });
    if (change != p.changes.end()) expected = (expected & ~change->mask) | change->value;
    EXPECT_EQ(board_.read32(p.base + off), expected)
        << std::hex << "GPIO" << p.port << " offset 0x" << off << ", reset 0x" << reset[off];
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, PortSetupTest,
                         ::testing::Values(
                             // PB0 push-pull output, low speed, latch low; PB1/PB2 inputs without
                             // pull, their speed and alternate function untouched.
                             PortSetup{"RangingPinsOnPortB",
                                       "MX_USART1_UART_Init",
                                       'B',
                                       kGpioB,
                                       {{kModer, 0x3F, 0x01},
                                        {kPupdr, 0x3F, 0x00},
                                        {kOtyper, 0x1, 0x0},
                                        {kOspeedr, 0x3, 0x0},
                                        {kOdr, 0x1, 0x0}}},
                             // PA9/PA10 alternate function 7, push-pull, very high speed, no pull.
                             PortSetup{"SerialPinsOnPortA",
                                       "uartx_write_text",
                                       'A',
                                       kGpioA,
                                       {{kModer, 0xFu << 18, 0xAu << 18},
                                        {kOspeedr, 0xFu << 18, 0xFu << 18},
                                        {kPupdr, 0xFu << 18, 0x0},
                                        {kOtyper, 0x3u << 9, 0x0},
                                        {kAfrh, 0xFFu << 4, 0x77u << 4}}}),
                         [](const auto& info) { return info.param.name; });

class PinSetupTest : public FirmwareTest {};

TEST_F(PinSetupTest, OnlyPortsAAndBUsart1SyscfgAndPwrGetClocks) {
  const std::uint32_t ahb1 = board_.rcc().read(0x30, 4).value();
  const std::uint32_t apb1 = board_.rcc().read(0x40, 4).value();
  const std::uint32_t apb2 = board_.rcc().read(0x44, 4).value();
  runToSymbol("uartx_write_text");
  EXPECT_EQ(board_.read32(kRccAhb1enr), ahb1 | 0x3u) << "GPIOA and GPIOB only";
  EXPECT_EQ(board_.read32(kRccApb1enr), apb1 | (1u << 28)) << "PWR only";
  EXPECT_EQ(board_.read32(kRccApb2enr), apb2 | (1u << 4) | (1u << 14)) << "USART1, SYSCFG";
}

TEST_F(PinSetupTest, TriggerNeverRisesDuringSetUp) {
  runToSymbol("ECOPING_READ", 100 * kCyclesPerMs);
  for (const auto& e : edges_) EXPECT_NE(e.pin, 0u) << "PB0 edge at cycle " << e.cycle;
  EXPECT_EQ(board_.gpioB().mode(0), 1u);
  EXPECT_FALSE(board_.gpioB().level(0));
}

// With the latch left high from before, the pin must still come up low: the latch is
// cleared before the pin becomes an output, not after.
TEST_F(PinSetupTest, TriggerLatchIsClearedBeforeThePinBecomesAnOutput) {
  runToSymbol("MX_GPIO_Init");
  board_.write32(kRccAhb1enr, board_.read32(kRccAhb1enr) | 0x2u);
  board_.write32(kGpioB + kBsrr, 0x1u);
  ASSERT_EQ(board_.read32(kGpioB + kOdr) & 1u, 1u);
  ASSERT_FALSE(board_.gpioB().level(0));
  edges_.clear();

  ASSERT_EQ(board_.runUntilSymbol("MX_USART1_UART_Init", 10 * kCyclesPerMs),
            sim::StopReason::SymbolReached);
  for (const auto& e : edges_)
    EXPECT_NE(e.pin, 0u) << "PB0 went " << (e.level ? "high" : "low") << " at " << e.cycle;
  EXPECT_EQ(board_.read32(kGpioB + kOdr) & 1u, 0u);
  EXPECT_EQ(board_.gpioB().mode(0), 1u);
}

struct ForeignInstance {
  const char* name;
  std::uint32_t instance;
};

class UartMspForeignInstanceTest : public FirmwareTest,
                                   public ::testing::WithParamInterface<ForeignInstance> {};

TEST_P(UartMspForeignInstanceTest, EnablesNoClockAndTouchesNoPin) {
  runToSymbol("MX_USART1_UART_Init");
  // The callback looks only at Instance, the handle's first word; texto has room for it.
  const std::uint32_t handle = sym("texto");
  board_.write32(handle + uart_handle::kInstance, GetParam().instance);
  const auto watched = concat({rccAddresses(), gpioAddresses(kGpioA), gpioAddresses(kGpioB)});
  const Snapshot before = snapshot(board_, watched);
  ASSERT_EQ(board_.call("HAL_UART_MspInit", {handle}).reason, sim::StopReason::CallReturned);
  expectOnlyChanges(before, snapshot(board_, watched), unchanged);
}

INSTANTIATE_TEST_SUITE_P(Instances, UartMspForeignInstanceTest,
                         ::testing::Values(ForeignInstance{"Usart2", 0x40004400},
                                           ForeignInstance{"Usart6", 0x40011400},
                                           ForeignInstance{"NoInstance", 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PinSetupTest, SecondUartInitDoesNotRunTheMspCallbackAgain) {
  runToSymbol("uartx_write_text");
  // Undo what the callback did; if it runs again it shows.
  board_.write32(kRccApb2enr, board_.read32(kRccApb2enr) & ~(1u << 4));
  board_.write32(kGpioA + kModer, board_.read32(kGpioA + kModer) & ~(0xFu << 18));

  const auto result = board_.call("HAL_UART_Init", {sym("huart1")});
  ASSERT_EQ(result.reason, sim::StopReason::CallReturned);
  EXPECT_EQ(result.r0, 0u) << "HAL_OK";
  EXPECT_EQ(board_.read32(kRccApb2enr) & (1u << 4), 0u) << "USART1 clock enabled again";
  EXPECT_EQ(board_.read32(kGpioA + kModer) & (0xFu << 18), 0u) << "PA9/PA10 configured again";
  EXPECT_EQ(board_.read32(sym("huart1") + uart_handle::kGState), uart_handle::kStateReady);
}

// PA10 is wired to the serial adapter's TX, which idles high: the pin is high from reset on,
// and IDR reads it so once port A is clocked and the pin is USART1's RX.
TEST_F(PinSetupTest, ReceivePinReadsTheIdleAdapterHigh) {
  EXPECT_TRUE(board_.gpioA().level(10)) << "at reset";
  runToSymbol("uartx_write_text");
  EXPECT_EQ((board_.read32(kGpioA + kModer) >> 20) & 3u, 2u) << "PA10 in alternate function";
  EXPECT_NE(board_.read32(kGpioA + kIdr) & (1u << 10), 0u) << "as USART1's RX";
}

TEST_F(PinSetupTest, SerialPortAndHandleAfterUartInit) {
  runToSymbol("uartx_write_text");
  const std::uint32_t h = sym("huart1");
  struct Word {
    const char* what;
    std::uint32_t address;
    std::uint32_t expected;
  };
  const Word words[] = {
      {"BRR: mantissa 104, fraction 3", kUsart1Brr, 0x0683},
      {"CR1: exactly UE, TE, RE", kUsart1Cr1, 0x200C},
      {"CR2: one stop bit, no LIN, no clock", kUsart1Cr2, 0x0},
      {"CR3: no flow control, no smartcard/half-duplex/IrDA", kUsart1Cr3, 0x0},
      {"Instance", h + uart_handle::kInstance, kUsart1},
      {"Init.BaudRate", h + uart_handle::kInit + 0, 9600},
      {"Init.WordLength", h + uart_handle::kInit + 4, 0},
      {"Init.StopBits", h + uart_handle::kInit + 8, 0},
      {"Init.Parity", h + uart_handle::kInit + 12, 0},
      {"Init.Mode", h + uart_handle::kInit + 16, 0x0C},
      {"Init.HwFlowCtl", h + uart_handle::kInit + 20, 0},
      {"Init.OverSampling", h + uart_handle::kInit + 24, 0},
      {"gState", h + uart_handle::kGState, uart_handle::kStateReady},
      {"RxState", h + uart_handle::kRxState, uart_handle::kStateReady},
      {"ErrorCode", h + uart_handle::kErrorCode, 0},
      // Transmission is polled: no device interrupt is enabled, USART1's (37) included.
      {"NVIC ISER0", kNvicIser0, 0},
      {"NVIC ISER1", kNvicIser0 + 4, 0},
      {"NVIC ISER2", kNvicIser0 + 8, 0},
  };
  for (const auto& w : words)
    EXPECT_EQ(board_.read32(w.address), w.expected) << w.what << std::hex << " at 0x" << w.address;
  EXPECT_EQ(board_.read32(h + uart_handle::kLock), 0u) << "Lock";
}

}  // namespace
}  // namespace quenza::test
