#pragma once

// The one updating progress line of a run at full speed on a terminal.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace quenza::sim {

class ProgressLine {
 public:
  // Draws on `err`, which must be a terminal; `duration` gives the share done.
  ProgressLine(std::FILE* err, std::optional<double> duration);

  // Redraws the line: at most every kRedrawSeconds of wall-clock time while it is shown, at
  // once after an erase.
  void update(double simulated_seconds);
  // Takes the line off the screen before other output; the next update draws it again.
  void erase();
  // The final state, left on the screen.
  void finish(double simulated_seconds);

  // "quenza-sim: 3.210 s simulated (32% of 10 s), 8.4x real time"
  static std::string text(double simulated_seconds, std::optional<double> duration,
                          double wall_seconds);

  static constexpr double kRedrawSeconds = 0.1;

 private:
  void draw(double simulated_seconds);
  double wallSeconds() const;

  std::FILE* err_;
  std::optional<double> duration_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> drawn_at_;
  bool visible_ = false;
};

}  // namespace quenza::sim
