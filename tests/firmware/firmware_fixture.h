#pragma once

// A board with the real firmware image loaded, and what the tests watch on it: the bytes
// USART1 sent and the edges on the sensor pins, each with its board cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/periph/gpio.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"

namespace quenza::test {

struct SentByte {
  std::uint8_t byte;
  std::uint64_t cycle;  // end of its stop bit
};

struct PinEdge {
  unsigned pin;
  bool level;
  std::uint64_t cycle;
};

class FirmwareTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kHz = 16'000'000;
  static constexpr std::uint64_t kCyclesPerMs = kHz / 1000;

  void SetUp() override {
    board_.load(QUENZA_FIRMWARE_ELF);
    board_.usart1().onByte([this](std::uint8_t b, std::uint64_t cycle) {
      sent_.push_back({b, cycle});
    });
    board_.gpioB().observe([this](unsigned pin, bool level, std::uint64_t cycle) {
      if (pin <= 2) edges_.push_back({pin, level, cycle});
    });
  }

  // From reset to the first instruction of `symbol`; fails the test if it is not reached.
  void runToSymbol(std::string_view symbol, std::uint64_t max_cycles = 50 * kCyclesPerMs) {
    ASSERT_EQ(board_.runUntilSymbol(symbol, max_cycles), sim::StopReason::SymbolReached)
        << "never reached " << symbol;
  }

  // Runs until `text` has been sent (or the budget ends); true if it was.
  bool runUntilSent(std::string_view text, double max_seconds) {
    const auto budget = static_cast<std::uint64_t>(max_seconds * kHz);
    board_.runUntil([&] { return output().find(text) != std::string::npos; }, budget);
    return output().find(text) != std::string::npos;
  }

  std::string output() const {
    std::string s(sent_.size(), '\0');
    std::transform(sent_.begin(), sent_.end(), s.begin(),
                   [](const SentByte& b) { return static_cast<char>(b.byte); });
    return s;
  }

  std::uint32_t sym(std::string_view name) const { return board_.symbol(name).address; }
  std::uint32_t readU32(std::string_view name) { return board_.read32(sym(name)); }

  sim::Board board_;
  std::vector<SentByte> sent_;
  std::vector<PinEdge> edges_;
};

}  // namespace quenza::test
