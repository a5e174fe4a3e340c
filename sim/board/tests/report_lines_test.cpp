#include "sim/board/report_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenza::sim {
namespace {

std::vector<ReportLine> read(const std::string& bytes) {
  ReportLineReader reader;
  std::vector<ReportLine> lines;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (auto line = reader.feed(bytes[i], 0.001 * static_cast<double>(i))) lines.push_back(*line);
  return lines;
}

TEST(ReportLines, DistanceLinesAreReadAndOthersPassed) {
  const std::string stream =
      "INICIANDO\r\nDistancia1=25.01\r\nDistancia2=0.00\r\nDistancia1=abc\r\nDistancia3=1\r\n"
      "Distancia2=1e3\nDistancia1=nan\r\nDistancia2=";
  const auto lines = read(stream);
  const struct {
    const char* text;
    unsigned sensor;
    std::optional<double> cm;
  } want[] = {
      {"INICIANDO", 0, std::nullopt},      {"Distancia1=25.01", 1, 25.01},
      {"Distancia2=0.00", 2, 0.0},         {"Distancia1=abc", 1, std::nullopt},
      {"Distancia3=1", 0, std::nullopt},   {"Distancia2=1e3", 2, 1000.0},
      {"Distancia1=nan", 1, std::nullopt},
  };
  ASSERT_EQ(lines.size(), std::size(want));  // the unfinished last line is not one yet
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_EQ(lines[i].text, want[i].text);
    EXPECT_EQ(lines[i].sensor, want[i].sensor) << want[i].text;
    EXPECT_EQ(lines[i].cm, want[i].cm) << want[i].text;
    // Stamped with its first byte.
    EXPECT_DOUBLE_EQ(lines[i].seconds, 0.001 * static_cast<double>(stream.find(want[i].text)));
  }
}

}  // namespace
}  // namespace quenza::sim
