#pragma once

// The board running the small core test program (fixtures/core_fixture.S): each test points
// the PC at one routine and stops at its labels.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/tests/register_addresses.h"

namespace quenza::sim {

class CoreFixture : public testing::Test {
 protected:
  CoreFixture() { board.load(QUENZA_CORE_FIXTURE); }

  std::uint32_t addr(std::string_view symbol) const { return board.symbol(symbol).address; }
  void start(std::string_view routine) { board.setReg(CoreReg::PC, addr(routine)); }
  void runTo(std::string_view label, std::uint64_t max_cycles = 1'000'000) {
    ASSERT_EQ(board.runUntilSymbol(label, max_cycles), StopReason::SymbolReached) << label;
  }
  std::vector<std::uint32_t> words(std::uint32_t address, unsigned count) {
    std::vector<std::uint32_t> out;
    for (unsigned i = 0; i < count; ++i) out.push_back(board.read32(address + 4 * i));
    return out;
  }
  std::vector<std::uint8_t> irqLog() {
    return board.readBytes(addr("log_bytes"), board.read32(addr("log_count")));
  }
  void enableFpu() { board.write32(reg::kCpacr, Scb::kCp10Cp11); }
  std::uint32_t ipsr() { return board.reg(CoreReg::XPSR) & 0x1FF; }

  Board board;
};

}  // namespace quenza::sim
