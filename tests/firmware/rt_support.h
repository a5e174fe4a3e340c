#pragma once

// What the start-up, handler and system-call tests share: fixed addresses of the core and
// the memory image, the exception entries the board took, newlib's errno, snapshots of the
// firmware's variables and a check of where the firmware stopped.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/event_log.h"
#include "tests/firmware/firmware_fixture.h"

namespace quenza::test {

inline constexpr std::uint32_t kSramStart = 0x20000000;
inline constexpr std::uint32_t kSramEnd = 0x20010000;    // _estack
inline constexpr std::uint32_t kHeapLimit = 0x2000FC00;  // _estack - _Min_Stack_Size

inline constexpr std::uint32_t kSysTickCtrl = 0xE000E010;
inline constexpr std::uint32_t kSysTickLoad = 0xE000E014;
inline constexpr std::uint32_t kShcsr = 0xE000ED24;
inline constexpr std::uint32_t kShpr3 = 0xE000ED20;
inline constexpr std::uint32_t kCfsr = 0xE000ED28;
inline constexpr std::uint32_t kHfsr = 0xE000ED2C;
inline constexpr std::uint32_t kCpacr = 0xE000ED88;
inline constexpr std::uint32_t kGpioB = 0x40020400;

inline constexpr std::uint32_t kEinval = 22;
inline constexpr std::uint32_t kEnomem = 12;

inline std::string hex32(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Where two snapshots of memory from `base` first differ, as a message; "" if they do not.
inline std::string firstChange(const std::vector<std::uint8_t>& before,
                               const std::vector<std::uint8_t>& after, std::uint32_t base) {
  if (before.size() != after.size()) return "snapshots of different sizes";
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    char line[96];
    std::snprintf(line, sizeof line, "byte at 0x%08zx changed from 0x%02x to 0x%02x", base + i,
                  before[i], after[i]);
    return line;
  }
  return "";
}

// Test names from the `name` field of a table of cases.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

struct ExceptionEntry {
  unsigned number;
  std::uint64_t cycle;
};

class RuntimeTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    board_.log().subscribe([this](const sim::Event& e) {
      if (e.kind == sim::EventKind::ExceptionEntry) entries_.push_back({e.address, e.cycle});
    });
  }

  // HAL_Init has run, so the 1 ms tick is live; nothing after it has started yet.
  void runPastHalInit() { runToSymbol("delay_us_dwt_init"); }
  // Clock, pins and serial port are set up; the banner is about to leave.
  void runPastSetUp() { runToSymbol("uartx_write_text"); }

  // A firmware call that must return within the budget; gives r0.
  std::uint32_t call(std::string_view function, std::initializer_list<sim::CallArg> args = {},
                     std::uint64_t max_cycles = kCyclesPerMs) {
    const sim::CallResult r = board_.call(function, args, max_cycles);
    EXPECT_EQ(r.reason, sim::StopReason::CallReturned) << function << " did not return";
    return r.r0;
  }

  std::uint32_t errnoAddress() { return call("__errno"); }
  std::uint32_t errnoValue() { return board_.read32(errnoAddress()); }
  void setErrno(std::uint32_t value) { board_.write32(errnoAddress(), value); }

  std::uint32_t tick() { return readU32("uwTick"); }

  // Every byte of .data and .bss, with uwTick blanked: the tick may change it at any time.
  std::vector<std::uint8_t> variables() {
    const std::uint32_t start = sym("_sdata");
    auto bytes = board_.readBytes(start, sym("_ebss") - start);
    const std::uint32_t tick_at = sym("uwTick") - start;
    for (std::uint32_t i = 0; i < 4; ++i) bytes.at(tick_at + i) = 0;
    return bytes;
  }

  // Argument memory for calls: heap space, which nothing uses before the first conversion.
  std::uint32_t scratch() { return sym("_end") + 0x100; }

  bool inFunction(std::uint32_t pc, std::string_view function) const {
    const sim::Symbol s = board_.symbol(function);
    if (s.size == 0) return pc == s.address;
    return pc >= s.address && pc < s.address + s.size;
  }

  // The board reported a halt, and its PC lies inside `function`.
  ::testing::AssertionResult haltedIn(std::string_view function) {
    const auto& halt = board_.halt();
    if (!halt) return ::testing::AssertionFailure() << "the board reported no halt";
    if (!inFunction(halt->pc, function)) {
      const auto faults = board_.log().of(sim::EventKind::Fault);
      return ::testing::AssertionFailure()
             << "halted at " << hex32(halt->pc) << " (" << halt->symbol << ", " << halt->reason
             << "), not in " << function
             << (faults.empty() ? ""
                                : "; last fault: " + faults.back().text + " (pc " +
                                      hex32(faults.back().pc) + ")");
    }
    return ::testing::AssertionSuccess();
  }

  unsigned activeException() { return board_.reg(sim::CoreReg::XPSR) & 0x1FFU; }

  unsigned entriesOf(unsigned number, std::size_t from = 0) const {
    unsigned n = 0;
    for (std::size_t i = from; i < entries_.size(); ++i) n += entries_[i].number == number;
    return n;
  }

  std::vector<ExceptionEntry> entries_;
};

}  // namespace quenza::test
