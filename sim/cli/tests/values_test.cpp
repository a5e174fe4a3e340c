#include "sim/cli/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

TEST(Seconds, TakesUnitsAndRefusesNegativeOrJunk) {
  EXPECT_DOUBLE_EQ(parseSeconds("2"), 2.0);
  EXPECT_DOUBLE_EQ(parseSeconds("2.5s"), 2.5);
  EXPECT_DOUBLE_EQ(parseSeconds("250ms"), 0.25);
  EXPECT_DOUBLE_EQ(parseSeconds("0"), 0.0);
  EXPECT_FALSE(std::signbit(parseSeconds("-0")));
  EXPECT_DOUBLE_EQ(parseSeconds("1e6"), 1e6);
  for (const char* bad : {"", "-1", "s", "1h", "1 s", "nan", "1e300", "1000000001ms", "1e400"})
    EXPECT_THROW(parseSeconds(bad), UsageError) << bad;
}

// The tolerance is printed in the reading check's verdict: "more than 0 cm", never "-0".
TEST(Tolerance, TakesCmAndRefusesNegativeOrJunk) {
  EXPECT_DOUBLE_EQ(parseToleranceCm("0.05"), 0.05);
  EXPECT_DOUBLE_EQ(parseToleranceCm("0.1cm"), 0.1);
  for (const char* zero : {"0", "-0", "-0cm", "-0.0"}) {
    EXPECT_EQ(parseToleranceCm(zero), 0.0) << zero;
    EXPECT_FALSE(std::signbit(parseToleranceCm(zero))) << zero;
  }
  for (const char* bad : {"", "-1", "cm", "-1e-300", "nan", "inf", "1 cm"})
    EXPECT_THROW(parseToleranceCm(bad), UsageError) << bad;
}

TEST(Fault, NamesAndTimes) {
  using K = FaultSpec::Kind;
  const struct {
    const char* text;
    FaultSpec want;
  } cases[] = {
      {"clock-switch-stuck", {K::ClockSwitchStuck, 0, 0.0}},
      {"flash-latency-stuck@1.5", {K::FlashLatencyStuck, 0, 1.5}},
      {"usart-stalled@250ms", {K::UsartStalled, 0, 0.25}},
      {"irq:0", {K::Irq, 0, 0.0}},
      {"irq:84@3s", {K::Irq, 84, 3.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFault(c.text), c.want) << c.text;
    // What is logged names the fault the way the user wrote it.
    std::string name = c.text;
    EXPECT_EQ(describe(c.want), name.substr(0, name.find('@')));
  }
}

TEST(Fault, RefusesUnknownNamesIrqsAndTimes) {
  for (const char* bad : {"", "reset", "clock-switch-stuck@", "clock-switch-stuck@-1",
                          "irq:", "irq:85", "irq:-1", "irq:5x", "irq:0x10", "IRQ:5"})
    EXPECT_THROW(parseFault(bad), UsageError) << bad;
}

TEST(Escapes, TurnIntoTheirBytes) {
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"Distancia1=25.00\\r\\n", "Distancia1=25.00\r\n"},
      {"plain", "plain"},
      {"a\\tb\\\\c\\\"", "a\tb\\c\""},
      {"\\x41\\x0d\\x0A", "A\r\n"},
      {"nul\\0here", std::string("nul\0here", 8)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescape(c.text), c.want) << c.text;
    // Messages show the bytes so that they can be pasted back into a flag.
    EXPECT_EQ(unescape(escape(c.want)), c.want) << c.text;
  }
  EXPECT_EQ(escape("Distancia1=25.00\r\n"), "Distancia1=25.00\\r\\n");
  EXPECT_EQ(escape(std::string("\0\x7f\xe9", 3)), "\\x00\\x7f\\xe9");
}

TEST(Escapes, RefuseWhatTheyDoNotKnow) {
  for (const char* bad : {"ends in \\", "\\q", "\\x4", "\\xg0", "\\x"})
    EXPECT_THROW(unescape(bad), UsageError) << bad;
}

}  // namespace
}  // namespace quenza::sim
