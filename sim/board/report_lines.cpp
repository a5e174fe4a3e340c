#include "sim/board/report_lines.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace quenza::sim {
namespace {

std::optional<double> number(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

ReportLineReader::ReportLineReader() : ReportLineReader({"Distancia1=", "Distancia2="}) {}

ReportLineReader::ReportLineReader(std::vector<std::string> sensor_lines)
    : sensor_lines_(std::move(sensor_lines)) {}

std::optional<ReportLine> ReportLineReader::feed(char byte, double seconds) {
  if (text_.empty()) first_seconds_ = seconds;
  if (byte != '\n') {
    text_ += byte;
    return std::nullopt;
  }
  ReportLine line;
  line.number = ++count_;
  line.seconds = first_seconds_;
  line.text = std::move(text_);
  text_.clear();
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  // Of two starts that both fit ("D=" and "D=2="), the longer is the line's.
  std::size_t matched = 0;
  for (std::size_t i = 0; i < sensor_lines_.size(); ++i) {
    const std::string& prefix = sensor_lines_[i];
    if (!line.text.starts_with(prefix) || prefix.size() <= matched) continue;
    matched = prefix.size();
    line.sensor = static_cast<unsigned>(i + 1);
    line.cm = number(std::string_view(line.text).substr(prefix.size()));
  }
  return line;
}

}  // namespace quenza::sim
