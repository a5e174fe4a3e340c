#include "sim/parts/sensor_setting.h"

#include <gtest/gtest.h>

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
  } catch (const SensorValueError& e) {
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

}  // namespace
}  // namespace quenza::sim
