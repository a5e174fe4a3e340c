#include "sim/cli/progress.h"

#include <algorithm>

namespace quenza::sim {

ProgressLine::ProgressLine(std::FILE* err, std::optional<double> duration)
    : err_(err), duration_(duration), start_(std::chrono::steady_clock::now()) {}

std::string ProgressLine::text(double simulated_seconds, std::optional<double> duration,
                               double wall_seconds) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, "quenza-sim: %.3f s simulated", simulated_seconds);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (duration && *duration > 0) {
    const double share = std::clamp(simulated_seconds / *duration, 0.0, 1.0);
    n = std::snprintf(buffer, sizeof buffer, " (%.0f%% of %g s)", share * 100.0, *duration);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (wall_seconds > 0) {
    n = std::snprintf(buffer, sizeof buffer, ", %.1fx real time", simulated_seconds / wall_seconds);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

double ProgressLine::wallSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressLine::draw(double simulated_seconds) {
  // Back to the line's start, the new text, and the rest of the old one cleared.
  std::fprintf(err_, "\r%s\033[K", text(simulated_seconds, duration_, wallSeconds()).c_str());
  std::fflush(err_);
  drawn_at_ = std::chrono::steady_clock::now();
  visible_ = true;
}

void ProgressLine::update(double simulated_seconds) {
  const auto now = std::chrono::steady_clock::now();
  // Rate-limited while on screen; back at once after other output took it off.
  if (visible_ && drawn_at_ &&
      std::chrono::duration<double>(now - *drawn_at_).count() < kRedrawSeconds)
    return;
  draw(simulated_seconds);
}

void ProgressLine::erase() {
  if (!visible_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  visible_ = false;
}

void ProgressLine::finish(double simulated_seconds) {
  draw(simulated_seconds);
  std::fputc('\n', err_);
  std::fflush(err_);
  visible_ = false;
}

}  // namespace quenza::sim
