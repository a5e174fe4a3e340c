#include "sim/cli/plot.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace quenza::sim {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The value of attribute `name` in each element that carries class `cls`.
std::vector<double> attribute(const std::string& svg, const std::string& cls,
                              const std::string& name) {
  std::vector<double> out;
  const std::regex element("<[a-z]+ class=\"" + cls + "\"[^>]*>");
  const std::regex value(" " + name + "=\"([-0-9.]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element);
       it != std::sregex_iterator(); ++it) {
    std::smatch m;
    const std::string text = it->str();
    if (std::regex_search(text, m, value)) out.push_back(std::stod(m[1]));
  }
  return out;
}

TEST(Plot, OnePanelPerSensorWithSettingReadingsAndFailures) {
  std::vector<PlotPanel> panels(2);
  panels[0] = {"Sensor 1 & co",
               {{0.0, SensorSetting::distance(25), false}},
               {{0.5, 25.0}, {1.0, 25.0}, {1.5, 0.0}, {2.0, std::nullopt}}};
  panels[1] = {"Sensor 2",
               {{0.0, SensorSetting::distance(150), false},
                {1.0, SensorSetting::distance(150), false},
                {2.0, SensorSetting::distance(20), true},
                {3.0, SensorSetting::open(), false}},
               {{0.5, 150.0}, {3.5, 655.17}}};
  const std::string svg = plotSvg("run <1>", panels, 4.0);

  EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("run &lt;1&gt;"), std::string::npos);
  EXPECT_NE(svg.find("Sensor 1 &amp; co"), std::string::npos);
  EXPECT_EQ(count(svg, "class=\"panel\""), 2U);
  EXPECT_EQ(count(svg, "class=\"reading\""), 4U);
  EXPECT_EQ(count(svg, "class=\"failed\""), 1U);
  EXPECT_EQ(count(svg, "class=\"garbled\""), 1U);
  EXPECT_EQ(count(svg, "class=\"no-distance\""), 1U);
  EXPECT_NE(svg.find(">open</text>"), std::string::npos);

  // A reading equal to its setting sits on the setting's line.
  const auto cy = attribute(svg, "reading", "cy");
  const std::regex points("class=\"setting\"[^>]*points=\"[-0-9.]+,([-0-9.]+) ");
  std::vector<double> line_y;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), points); it != std::sregex_iterator();
       ++it)
    line_y.push_back(std::stod((*it)[1]));
  ASSERT_EQ(line_y.size(), 2U);
  ASSERT_EQ(cy.size(), 4U);
  EXPECT_DOUBLE_EQ(cy[0], line_y[0]);
  EXPECT_DOUBLE_EQ(cy[2], line_y[1]);
  // Larger readings higher up; the failure on the time axis, below every reading.
  EXPECT_LT(cy[3], cy[2]);
  const auto failed = svg.find("class=\"failed\"");
  const std::regex cross_y("y1=\"([-0-9.]+)\"");
  std::smatch m;
  const std::string after = svg.substr(failed);
  ASSERT_TRUE(std::regex_search(after, m, cross_y));
  EXPECT_GT(std::stod(m[1]), cy[0]);
}

TEST(Plot, TheRampIsAStraightLineBetweenItsPoints) {
  std::vector<PlotPanel> panels(1);
  panels[0] = {
      "ramp", {{1.0, SensorSetting::echo(580), false}, {3.0, SensorSetting::echo(1160), true}}, {}};
  const std::string svg = plotSvg("ramp", panels, 4.0);
  const std::regex points("class=\"setting\"[^>]*points=\"([^\"]*)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, points));
  std::vector<std::pair<double, double>> xy;
  const std::string list = m[1];
  const std::regex pair("([-0-9.]+),([-0-9.]+)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), pair); it != std::sregex_iterator();
       ++it)
    xy.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  // Held before the first point, the ramp, held after the last: 10 cm, 10 to 20 cm, 20 cm.
  ASSERT_EQ(xy.size(), 6U);
  EXPECT_DOUBLE_EQ(xy[0].second, xy[1].second);
  EXPECT_DOUBLE_EQ(xy[1].second, xy[2].second);
  EXPECT_DOUBLE_EQ(xy[3].second, xy[4].second);
  EXPECT_DOUBLE_EQ(xy[4].second, xy[5].second);
  const double bottom = xy[0].second + (xy[0].second - xy[3].second);  // 0 cm
  EXPECT_NEAR(bottom - xy[3].second, 2 * (bottom - xy[0].second), 0.02);
  EXPECT_LT(xy[0].first, xy[2].first);
  EXPECT_LT(xy[2].first, xy[3].first);
}

// The profile's memory samples make a last panel: the stack and the heap, a point a sample,
// on an axis of bytes that holds the largest.
TEST(Plot, MemoryPanelDrawsTheStackAndTheHeapOverTime) {
  std::vector<PlotPanel> panels(1);
  panels[0] = {"Sensor 1", {{0.0, SensorSetting::distance(25), false}}, {}};
  const std::vector<PlotMemorySample> memory = {{0.5, 700, 0}, {1.0, 144, 232}, {1.5, 720, 232}};
  const std::string svg = plotSvg("memory", panels, 2.0, &memory);
  EXPECT_EQ(count(svg, "class=\"panel\""), 2U);
  EXPECT_EQ(count(plotSvg("none", panels, 2.0), "class=\"panel\""), 1U);
  EXPECT_NE(svg.find(">bytes</text>"), std::string::npos);
  for (const char* line : {"stack", "heap"}) {
    const std::regex points(std::string("class=\"") + line + "\"[^>]*points=\"([^\"]*)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, points)) << line;
    const std::string list = m[1];
    EXPECT_EQ(count(list, ","), memory.size()) << line;
  }
  // The axis reaches past the deepest stack, to the next grid line: 800 bytes.
  EXPECT_NE(svg.find(">800</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">1000</text>"), std::string::npos);
}

}  // namespace
}  // namespace quenza::sim
