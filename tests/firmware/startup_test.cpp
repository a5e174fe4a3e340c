// From reset to main and through main's start-up: the memory image the reset entry builds,
// the FPU switched on, the stack, the order of the set-up calls, and device interrupts, which
// all end in Default_Handler.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/firmware/rt_support.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

// Distinct per word and never 0, so both a missed zeroing and a stray copy show.
std::uint32_t fillPattern(std::uint32_t address) {
  return 0xC0DE0000U | (address & 0xFFFFU);
}

using WordAt = std::function<std::uint32_t(std::uint32_t address)>;

class StartupTest : public RuntimeTest {
 protected:
  // Before the reset entry runs: the whole SRAM holds the pattern, as left by an earlier run.
  void fillSram() {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kSramEnd - kSramStart);
    for (std::uint32_t a = kSramStart; a < kSramEnd; a += 4) {
      const std::uint32_t w = fillPattern(a);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    board_.writeBytes(kSramStart, bytes);
  }

  // First word in [from, to) that differs from `expected`, as a failure message; "" if none.
  std::string firstDifference(std::uint32_t from, std::uint32_t to, const char* what,
                              const WordAt& expected) {
    const auto bytes = board_.readBytes(from, to - from);
    for (std::uint32_t off = 0; off + 4 <= bytes.size(); off += 4) {
      const std::uint32_t got = bytes[off] | bytes[off + 1] << 8 | bytes[off + 2] << 16 |
                                static_cast<std::uint32_t>(bytes[off + 3]) << 24;
      if (got != expected(from + off)) {
        char line[160];
        std::snprintf(line, sizeof line, "%s: word at 0x%08x is 0x%08x, expected 0x%08x", what,
                      from + off, got, expected(from + off));
        return line;
      }
    }
    return "";
  }

  // Address of the one word in the 256 bytes from Reset_Handler on (the reset code and its
  // literals) that holds `value`: the bound the reset code loads. None if there is no such
  // word or more than one.
  std::optional<std::uint32_t> resetLiteral(std::uint32_t value) {
    const std::uint32_t from = board_.symbol("Reset_Handler").address & ~3U;
    const std::uint32_t to = from + 256;
    std::optional<std::uint32_t> found;
    for (std::uint32_t a = from; a < to; a += 4) {
      if (board_.read32(a) != value) continue;
      if (found) return std::nullopt;
      found = a;
    }
    return found;
  }
};

TEST_F(StartupTest, MainStartsOnHsiWithTheFpuOnAndTheStackAtTheTopOfSram) {
  const std::uint32_t cpacr_at_reset = board_.read32(kCpacr);
  // As after a jump from a boot loader: the reset entry must set the stack itself.
  board_.setReg(sim::CoreReg::SP, 0x2000C000);
  runToSymbol("main");

  EXPECT_EQ(readU32("SystemCoreClock"), 16'000'000U);
  EXPECT_EQ(board_.read32(kCpacr), cpacr_at_reset | 0x00F00000U)
      << "CP10 and CP11 full access, every other bit as at reset";
  const std::uint32_t sp = board_.reg(sim::CoreReg::SP);
  EXPECT_LE(sp, kSramEnd);
  EXPECT_GE(sp, kSramEnd - 64) << "main runs on a stack that does not start at _estack";
  EXPECT_EQ(board_.read32(0xE000ED08), 0U) << "VTOR must keep its reset value";
}

// Each start-up step is called by main itself once the previous one has returned: the
// return addresses lie in main, in the order of the steps.
TEST_F(StartupTest, MainMakesTheStartUpCallsInTheirFixedOrder) {
  runToSymbol("main");
  std::uint32_t previous = sym("main");
  for (const char* step : {"HAL_Init", "delay_us_dwt_init", "SystemClock_Config", "MX_GPIO_Init",
                           "MX_USART1_UART_Init", "uartx_write_text"}) {
    ASSERT_EQ(board_.runUntilSymbol(step, 50 * kCyclesPerMs), sim::StopReason::SymbolReached)
        << step << " not called after the step before it";
    const std::uint32_t back = board_.reg(sim::CoreReg::LR) & ~1U;
    EXPECT_TRUE(inFunction(back, "main")) << step << " called from " << board_.symbolAt(back);
    EXPECT_GT(back, previous) << step;
    previous = back;
  }
  EXPECT_EQ(output(), "") << "something was sent before the banner";
}

struct ImageCase {
  const char* name;
  bool empty_data;  // .data bounds made equal in the reset entry
  bool empty_bss;
};

void PrintTo(const ImageCase& c, std::ostream* os) {
  *os << c.name;
}

class MemoryImageTest : public StartupTest, public ::testing::WithParamInterface<ImageCase> {};

// The reset entry writes exactly [_sdata, _edata) and [_sbss, _ebss), nothing past either end,
// and nothing of an empty range. Empty ranges are made by rewriting the bounds the reset entry
// loads from its literal pool.
TEST_P(MemoryImageTest, ResetEntryWritesExactlyTheDataAndBssRanges) {
  const ImageCase& c = GetParam();
  const std::uint32_t sdata = sym("_sdata"), edata = sym("_edata"), sidata = sym("_sidata");
  const std::uint32_t sbss = sym("_sbss"), ebss = sym("_ebss");
  ASSERT_EQ(sdata, kSramStart);
  ASSERT_LE(edata, sbss);
  ASSERT_LE(ebss, kHeapLimit);

  auto patch = [&](std::uint32_t bound, std::uint32_t replacement) {
    const auto at = resetLiteral(bound);
    if (!at) return false;
    board_.write32(*at, replacement);
    return board_.read32(*at) == replacement;
  };
  // An empty .data: start moved onto the end. An empty .bss: end moved onto the start. A
  // reset entry that no longer loads each bound from one literal of its own is a changed
  // image, and the case must be looked at again.
  if (c.empty_data) {
    ASSERT_TRUE(patch(sdata, edata)) << "no unique literal of _sdata in the reset entry";
  }
  if (c.empty_bss) {
    ASSERT_TRUE(patch(ebss, sbss)) << "no unique literal of _ebss in the reset entry";
  }

  fillSram();
  runToSymbol("main");

  const WordAt copied = [&](std::uint32_t a) { return board_.read32(sidata + (a - sdata)); };
  const WordAt zero = [](std::uint32_t) { return 0U; };
  const WordAt untouched = fillPattern;
  EXPECT_EQ(firstDifference(sdata, edata, ".data", c.empty_data ? untouched : copied), "");
  EXPECT_EQ(firstDifference(edata, sbss, "gap after .data", untouched), "");
  EXPECT_EQ(firstDifference(sbss, ebss, ".bss", c.empty_bss ? untouched : zero), "");
  EXPECT_EQ(firstDifference(ebss, kHeapLimit, "above .bss", untouched), "");
}

INSTANTIATE_TEST_SUITE_P(Ranges, MemoryImageTest,
                         ::testing::Values(ImageCase{"BothFilled", false, false},
                                           ImageCase{"EmptyData", true, false},
                                           ImageCase{"EmptyBss", false, true},
                                           ImageCase{"BothEmpty", true, true}),
                         CaseName());

struct IrqCase {
  const char* name;
  unsigned irq;
};

void PrintTo(const IrqCase& c, std::ostream* os) {
  *os << c.name;
}

class DeviceInterruptTest : public RuntimeTest, public ::testing::WithParamInterface<IrqCase> {};

// No firmware module serves a device interrupt: each one stops the firmware for good, and the
// tick with it, since the interrupt outranks SysTick.
TEST_P(DeviceInterruptTest, EnabledRaisedInterruptStopsInDefaultHandler) {
  const IrqCase& c = GetParam();
  runPastHalInit();
  board_.raiseIrq(c.irq);
  board_.enableIrq(c.irq);
  const auto vars_before = variables();

  EXPECT_EQ(board_.runFor(0.005), sim::StopReason::Halted);
  EXPECT_EQ(firstChange(vars_before, variables(), sym("_sdata")), "");
  EXPECT_TRUE(haltedIn("Default_Handler"));
  ASSERT_TRUE(board_.halt());
  EXPECT_EQ(board_.halt()->symbol, "Default_Handler") << "not one of its weak aliases";
  EXPECT_EQ(activeException(), 16 + c.irq);
  const std::uint32_t tick_at_halt = tick();
  board_.runFor(0.003);
  EXPECT_EQ(tick(), tick_at_halt) << "the tick went on after the interrupt";
}

INSTANTIATE_TEST_SUITE_P(Irqs, DeviceInterruptTest,
                         ::testing::Values(IrqCase{"Wwdg", 0}, IrqCase{"Exti0", 6},
                                           IrqCase{"Usart1", 37}, IrqCase{"Spi4", 84}),
                         CaseName());

}  // namespace
}  // namespace quenza::test
