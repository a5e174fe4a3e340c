#include "sim/cli/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

using Kind = SensorSetting::Kind;

struct SensorCase {
  const char* text;
  Kind kind;
  double value;
  std::optional<double> celsius;
};
void PrintTo(const SensorCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

auto byText = [](const auto& info) { return cases::testName(info.param.text); };

class SensorValue : public testing::TestWithParam<SensorCase> {};

TEST_P(SensorValue, ParsesToTheSetting) {
  const auto& c = GetParam();
  SensorSetting s = parseSensorValue(c.text);
  EXPECT_EQ(s.kind, c.kind);
  EXPECT_DOUBLE_EQ(s.value, c.value);
  EXPECT_EQ(s.air_celsius, c.celsius);
}

INSTANTIATE_TEST_SUITE_P(Table, SensorValue,
                         testing::Values(SensorCase{"25", Kind::Distance, 25, std::nullopt},
                                         SensorCase{"37.5cm", Kind::Distance, 37.5, std::nullopt},
                                         SensorCase{"400cm", Kind::Distance, 400, std::nullopt},
                                         SensorCase{"580us", Kind::EchoWidth, 580, std::nullopt},
                                         SensorCase{"1.5ms", Kind::EchoWidth, 1500, std::nullopt},
                                         SensorCase{"61ms", Kind::EchoWidth, 61000, std::nullopt},
                                         SensorCase{"100cm@30C", Kind::Distance, 100, 30.0},
                                         SensorCase{"100@-10.5C", Kind::Distance, 100, -10.5},
                                         SensorCase{"open", Kind::Open, 0, std::nullopt},
                                         SensorCase{"absent", Kind::Absent, 0, std::nullopt},
                                         SensorCase{"stuck", Kind::Stuck, 0, std::nullopt}),
                         byText);

struct BadCase {
  const char* text;
  const char* says;  // part of the message
};
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class BadSensorValue : public testing::TestWithParam<BadCase> {};

TEST_P(BadSensorValue, IsRefusedWithTheReason) {
  try {
    parseSensorValue(GetParam().text);
    FAIL() << "accepted '" << GetParam().text << "'";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadSensorValue,
    testing::Values(
        BadCase{"foo", "unknown sensor value 'foo'"}, BadCase{"", "unknown sensor value ''"},
        BadCase{"25 cm", "unknown sensor value"}, BadCase{"25km", "unknown sensor value"},
        BadCase{"cm", "unknown sensor value"}, BadCase{"nan", "unknown sensor value"},
        BadCase{"inf", "unknown sensor value"}, BadCase{"0", "must be above zero"},
        BadCase{"-3cm", "must be above zero"}, BadCase{"-580us", "must be above zero"},
        BadCase{"Open", "unknown sensor value"}, BadCase{"100cm@30", "air temperature"},
        BadCase{"100cm@C", "air temperature"}, BadCase{"100cm@-300C", "out of range"},
        BadCase{"100cm@1e308C", "out of range (-50C to 100C)"},
        BadCase{"580us@20C", "distances only"}, BadCase{"open@20C", "unknown sensor value"},
        BadCase{"1e308", "out of range (at most 10000 cm)"}, BadCase{"10000.5cm", "out of range"},
        BadCase{"1000001us", "out of range (at most 1e+06 us)"},
        BadCase{"1001ms", "out of range (at most 1000 ms)"}),
    byText);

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
