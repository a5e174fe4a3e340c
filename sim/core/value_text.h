#pragma once

// The pieces every small value language of the board is read with: whole numbers, unit
// suffixes, and the texts their messages quote.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quenza::sim::value_text {

inline std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// The whole of `text` as a finite number, or nothing.
inline std::optional<double> number(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Drops `suffix` from the end of `text` if it is there.
inline bool consumeSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// A bound as a message gives it: "10000", "1e+06".
inline std::string formatted(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace quenza::sim::value_text
