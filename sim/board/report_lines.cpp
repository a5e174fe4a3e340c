#include "sim/board/report_lines.h"

#include <charconv>
#include <cmath>
#include <string_view>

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
  for (unsigned sensor : {1U, 2U}) {
    const std::string prefix = "Distancia" + std::to_string(sensor) + "=";
    if (!line.text.starts_with(prefix)) continue;
    line.sensor = sensor;
    line.cm = number(std::string_view(line.text).substr(prefix.size()));
  }
  return line;
}

}  // namespace quenza::sim
