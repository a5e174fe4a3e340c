#include "sim/cli/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quenza::sim {
namespace {

TEST(Progress, TextGivesTimeShareAndSpeed) {
  const struct {
    double simulated;
    std::optional<double> duration;
    double wall;
    const char* text;
  } cases[] = {
      {3.21, 10.0, 0.4, "quenza-sim: 3.210 s simulated (32% of 10 s), 8.0x real time"},
      {12.0, 10.0, 1.0, "quenza-sim: 12.000 s simulated (100% of 10 s), 12.0x real time"},
      {0.5, std::nullopt, 2.0, "quenza-sim: 0.500 s simulated, 0.2x real time"},
      {0.0, 2.5, 0.0, "quenza-sim: 0.000 s simulated (0% of 2.5 s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgressLine::text(c.simulated, c.duration, c.wall), c.text);
}

TEST(Progress, OneLineRedrawnInPlaceAndErasedForOtherOutput) {
  std::FILE* file = std::tmpfile();
  {
    ProgressLine line(file, 10.0);
    line.update(1.0);
    line.update(1.5);  // too soon after the last: not drawn
    line.erase();
    line.erase();  // nothing left to erase
    line.finish(10.0);
  }
  std::rewind(file);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  EXPECT_EQ(text.find("1.500"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("\rquenza-sim: 1.000 s simulated (10% of 10 s)", 0), 0U) << text;
  const std::string erased = "\033[K\r\033[K\rquenza-sim: 10.000 s simulated (100% of 10 s)";
  EXPECT_NE(text.find(erased), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("real time\033[K\n")) << text;
}

}  // namespace
}  // namespace quenza::sim
