#include "sim/cli/flame_graph.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace quenza::sim {
namespace {

struct Box {
  double x, y, width;
};

// Each frame's box, by the text of its tooltip.
std::map<std::string, Box> boxes(const std::string& svg) {
  std::map<std::string, Box> out;
  const std::regex frame(
      R"re(<g class="frame"><title>([^<]*)</title><rect x="([0-9.]+)" y="([0-9.]+)" width="([0-9.]+)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), frame); it != std::sregex_iterator();
       ++it)
    out[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])};
  return out;
}

// Callers under their callees, each as wide as its share, the same name in two contexts two
// boxes, and the shares in each box's tooltip.
TEST(FlameGraph, EachContextIsABoxAsWideAsItsShare) {
  const std::string svg = flameGraphSvg(
      "main;read;pin 30\nmain;read 10\nmain;wait;pin 20\n"
      "SysTick_Handler 40\n",
      "t & co");
  const auto b = boxes(svg);
  ASSERT_EQ(b.size(), 6U) << svg;
  const Box& main = b.at("main (60 cycles, 60.00%)");
  const Box& read = b.at("read (40 cycles, 40.00%)");
  const Box& tick = b.at("SysTick_Handler (40 cycles, 40.00%)");
  EXPECT_NEAR(main.width, 1180 * 0.6, 0.1);
  EXPECT_NEAR(read.width, 1180 * 0.4, 0.1);
  EXPECT_NEAR(b.at("pin (30 cycles, 30.00%)").width, 1180 * 0.3, 0.1);
  EXPECT_NEAR(b.at("pin (20 cycles, 20.00%)").width, 1180 * 0.2, 0.1);
  EXPECT_LT(read.y, main.y);  // a callee above its caller
  EXPECT_DOUBLE_EQ(tick.y, main.y);
  EXPECT_NEAR(main.x, tick.x + tick.width, 0.1);  // side by side, in the order of their names
  EXPECT_NE(svg.find("t &amp; co (100 cycles)"), std::string::npos);
}

TEST(FlameGraph, ALineThatIsNoFoldedStackIsNamedByNumber) {
  for (const char* bad : {"main 12x", "main", ";main 3", "main;;read 3", "main "}) {
    try {
      flameGraphSvg(std::string("ok 1\n") + bad + "\n", "t");
      ADD_FAILURE() << bad;
    } catch (const FoldedStackError& e) {
      EXPECT_EQ(e.line(), 2U) << bad;
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quenza::sim
