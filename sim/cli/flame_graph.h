#pragma once

// A flame graph of folded stacks ("main;ECOPING_READ;HAL_GPIO_ReadPin 123456" a line, as
// --profile-collapsed writes them): one box per function in each calling context, as wide
// as its share of the cycles, callers below their callees, as flamegraph.pl draws them.

#include <stdexcept>
#include <string>

namespace quenza::sim {

// A line that is not "FRAME;FRAME... COUNT": its number (from 1) and text.
class FoldedStackError : public std::runtime_error {
 public:
  FoldedStackError(std::size_t line, const std::string& text)
      : std::runtime_error("line " + std::to_string(line) + ": not a folded stack (FRAME;FRAME " +
                           "COUNT): '" + text + "'"),
        line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// The SVG picture of `folded`, titled `title`; throws FoldedStackError.
std::string flameGraphSvg(const std::string& folded, const std::string& title);

}  // namespace quenza::sim
