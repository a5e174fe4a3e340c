#pragma once

// Table cases print by their name where GoogleTest shows a parameter (a failure's "where
// GetParam() = ..."), not as the struct's raw bytes. A test file brings it into the unnamed
// namespace of its cases with `using quenza::cases::PrintTo;`, where lookup by argument
// finds it.

#include <algorithm>
#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace quenza::cases {

template <typename Case>
concept NamedCase = requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

// A test name from a case's text: letters and digits kept, anything else an underscore
// ("100cm@-300C" is "100cm__300C"), "empty" for "".
inline std::string testName(std::string_view text) {
  if (text.empty()) return "empty";
  std::string name(text);
  std::replace_if(
      name.begin(), name.end(),
      [](char ch) {
        return !((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'));
      },
      '_');
  return name;
}

}  // namespace quenza::cases
