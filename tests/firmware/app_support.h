#pragma once

// Register addresses, the layout of the firmware's UART handle and small helpers shared by
// the tests of the application: set-up, ranging, serial output and the report stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/dwt.h"
#include "sim/periph/usart.h"

namespace quenza::test::app {

inline constexpr std::uint32_t kRcc = 0x40023800;
inline constexpr std::uint32_t kRccCr = kRcc + 0x00;
inline constexpr std::uint32_t kRccCfgr = kRcc + 0x08;
inline constexpr std::uint32_t kRccAhb1enr = kRcc + 0x30;
inline constexpr std::uint32_t kRccApb1enr = kRcc + 0x40;
inline constexpr std::uint32_t kRccApb2enr = kRcc + 0x44;
// Every RCC register of the F401, so that a diff shows any stray write.
inline constexpr std::uint32_t kRccOffsets[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x20,
                                                0x24, 0x30, 0x34, 0x40, 0x44, 0x50, 0x54,
                                                0x60, 0x64, 0x70, 0x74, 0x80, 0x84, 0x8C};

inline constexpr std::uint32_t kPwrCr = 0x40007000;
inline constexpr std::uint32_t kFlashAcr = 0x40023C00;

inline constexpr std::uint32_t kGpioA = 0x40020000;
inline constexpr std::uint32_t kGpioB = 0x40020400;
inline constexpr std::uint32_t kModer = 0x00;
inline constexpr std::uint32_t kOtyper = 0x04;
inline constexpr std::uint32_t kOspeedr = 0x08;
inline constexpr std::uint32_t kPupdr = 0x0C;
inline constexpr std::uint32_t kIdr = 0x10;
inline constexpr std::uint32_t kOdr = 0x14;
inline constexpr std::uint32_t kBsrr = 0x18;
inline constexpr std::uint32_t kLckr = 0x1C;
inline constexpr std::uint32_t kAfrl = 0x20;
inline constexpr std::uint32_t kAfrh = 0x24;
// The configuration and output registers (IDR follows the outside world, BSRR reads 0).
inline constexpr std::uint32_t kGpioConfigOffsets[] = {kModer, kOtyper, kOspeedr, kPupdr,
                                                       kOdr,   kLckr,   kAfrl,    kAfrh};

inline constexpr std::uint32_t kUsart1 = sim::Usart::kUsart1Base;
inline constexpr std::uint32_t kUsart1Brr = kUsart1 + 0x08;
inline constexpr std::uint32_t kUsart1Cr1 = kUsart1 + 0x0C;
inline constexpr std::uint32_t kUsart1Cr2 = kUsart1 + 0x10;
inline constexpr std::uint32_t kUsart1Cr3 = kUsart1 + 0x14;

inline constexpr std::uint32_t kScbAircr = 0xE000ED0C;
inline constexpr std::uint32_t kScbShpr1 = 0xE000ED18;
inline constexpr std::uint32_t kScbShpr3 = 0xE000ED20;
inline constexpr std::uint32_t kNvicIser0 = 0xE000E100;
inline constexpr std::uint32_t kNvicIpr0 = 0xE000E400;

inline constexpr std::uint32_t kDwtCtrlOffset = 0x0;
inline constexpr std::uint32_t kDwtCyccntOffset = 0x4;

// 9600 baud from BRR 0x0683 at 16 MHz: 104.1875 x 16 cycles per bit, 10 bits per 8N1 frame.
inline constexpr std::uint64_t kBitCycles = 1667;
inline constexpr std::uint64_t kFrameCycles = 10 * kBitCycles;

// UART_HandleTypeDef as the firmware's platform lays it out on the 32-bit core.
namespace uart_handle {
inline constexpr std::uint32_t kInstance = 0x00;
inline constexpr std::uint32_t kInit = 0x04;         // seven words: BaudRate .. OverSampling
inline constexpr std::uint32_t kTxXferSize = 0x24;   // 16-bit
inline constexpr std::uint32_t kTxXferCount = 0x26;  // 16-bit
// Lock and both states are 32-bit enumerations.
inline constexpr std::uint32_t kLock = 0x30;
inline constexpr std::uint32_t kGState = 0x34;
inline constexpr std::uint32_t kRxState = 0x38;
inline constexpr std::uint32_t kErrorCode = 0x3C;
inline constexpr std::uint32_t kSize = 0x40;
inline constexpr std::uint32_t kStateReady = 0x20;
inline constexpr std::uint32_t kStateBusyTx = 0x21;
}  // namespace uart_handle

// Stops the cycle counter `delay` cycles from now and sets it to `cycles`: a measurement
// whose echo ends after that reads exactly this count. The next measurement's set-up
// starts the counter again.
inline void freezeCycleCounterIn(sim::Board& board, std::uint64_t delay, std::uint32_t cycles) {
  board.clock().scheduleIn(delay, [&board, cycles] {
    sim::Dwt& dwt = board.dwt();
    dwt.write(kDwtCtrlOffset, 4, dwt.read(kDwtCtrlOffset, 4).value() & ~1u);
    dwt.write(kDwtCyccntOffset, 4, cycles);
  });
}

inline std::string formatCentimetres(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

inline std::string reportLine(int sensor, const std::string& number) {
  return "Distancia" + std::to_string(sensor) + "=" + number + "\r\n";
}

// Words read through the bus, for before/after comparisons.
using Snapshot = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline Snapshot snapshot(sim::Board& board, const std::vector<std::uint32_t>& addresses) {
  Snapshot s(addresses.size());
  std::transform(addresses.begin(), addresses.end(), s.begin(), [&board](std::uint32_t a) {
    return std::pair{a, board.read32(a)};
  });
  return s;
}

template <std::size_t N>
std::vector<std::uint32_t> registers(std::uint32_t base, const std::uint32_t (&offsets)[N]) {
  std::vector<std::uint32_t> v(N);
  std::transform(std::begin(offsets), std::end(offsets), v.begin(),
                 [base](std::uint32_t off) { return base + off; });
  return v;
}

inline std::vector<std::uint32_t> rccAddresses() {
  return registers(kRcc, kRccOffsets);
}

inline std::vector<std::uint32_t> gpioAddresses(std::uint32_t port) {
  return registers(port, kGpioConfigOffsets);
}

inline std::vector<std::uint32_t> concat(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Expects `after` to equal `before` except for the bits `changed(address)` says were set.
template <class Changed>
void expectOnlyChanges(const Snapshot& before, const Snapshot& after, Changed changed) {
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto [address, old_value] = before[i];
    const auto [mask, value] = changed(address);
    const std::uint32_t expected = (old_value & ~mask) | value;
    EXPECT_EQ(after[i].second, expected)
        << std::hex << "register 0x" << address << " was 0x" << old_value;
  }
}

inline std::pair<std::uint32_t, std::uint32_t> unchanged(std::uint32_t) {
  return {0, 0};
}

// Decodes 8N1 frames from the edges of a line that idles high.
inline std::vector<std::uint8_t> decodeUart(
    const std::vector<std::pair<bool, std::uint64_t>>& edges, std::uint64_t bit_cycles) {
  auto levelAt = [&](std::uint64_t t) {
    bool level = false;
    for (const auto& [l, c] : edges) {
      if (c > t) break;
      level = l;
    }
    return level;
  };
  std::vector<std::uint8_t> bytes;
  std::uint64_t not_before = 0;
  bool idle_high = false;
  for (const auto& [level, cycle] : edges) {
    if (level) idle_high = true;
    if (level || !idle_high || cycle < not_before) continue;
    std::uint8_t b = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (levelAt(cycle + bit_cycles * (2 * bit + 3) / 2))
        b |= static_cast<std::uint8_t>(1U << bit);
    const std::uint64_t stop_middle = cycle + bit_cycles * 19 / 2;
    if (!levelAt(stop_middle)) continue;  // framing error: not a byte
    bytes.push_back(b);
    not_before = stop_middle;
  }
  return bytes;
}

}  // namespace quenza::test::app
