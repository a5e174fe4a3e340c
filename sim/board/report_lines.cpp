#include "sim/board/report_lines.h"

#include "sim/core/state_io.h"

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

void ReportLine::save(StateWriter& w) const {
  w.u64(number);
  w.str(text);
  w.f64(seconds);
  w.u32(sensor);
  w.optional(cm);
}

ReportLine ReportLine::load(StateReader& r) {
  ReportLine line;
  line.number = r.u64();
  line.text = r.str();
  line.seconds = r.f64();
  line.sensor = r.u32();
  line.cm = r.optional<double>();
  return line;
}

void ReportLineReader::save(StateWriter& w) const {
  w.part("report lines");
  w.str(text_);
  w.f64(first_seconds_);
  w.u64(count_);
}

void ReportLineReader::load(StateReader& r) {
  r.part("report lines");
  text_ = r.str();
  first_seconds_ = r.f64();
  count_ = r.u64();
}

}  // namespace quenza::sim
