/*
 * Moves the board backwards by loading an earlier snapshot and running forward to an exact
 * instruction count. record() appends snapshots in instruction order; stepBack() and
 * continueBack() pick one through before() and replay from it. Restoring leaves the list alone, so
 * points ahead of the board's count stay usable until forgetAhead() drops them.
 */
#include "sim/instruments/history.h"

#include <algorithm>

namespace quenza::sim {

void History::record() {
  const std::uint64_t now = board_.instructions();
  if (!points_.empty() && points_.back().instructions >= now) return;  // the run ahead is kept
  if (!points_.empty() && board_.seconds() - points_.back().seconds < options_.interval_seconds)
    return;
  points_.push_back({now, board_.seconds(), board_.saveState(StateUse::History)});
  bytes_ += points_.back().state.size();
  // The newest point stays even when it alone exceeds the budget.
  while (points_.size() > 1 && bytes_ > options_.budget_bytes) {
    bytes_ -= points_.front().state.size();
    points_.pop_front();
  }
}

void History::forgetAhead() {
  const std::uint64_t now = board_.instructions();
  while (!points_.empty() && points_.back().instructions > now) {
    bytes_ -= points_.back().state.size();
    points_.pop_back();
  }
}

double History::reach() const {
  return points_.empty() ? 0.0 : points_.back().seconds - points_.front().seconds;
}

void History::restore(const Point& point) {
  board_.loadState(point.state, StateUse::History);
}

// Strictly below: a point at the current count cannot lead further back.
const History::Point* History::before(std::uint64_t instructions) const {
  const auto it = std::find_if(points_.rbegin(), points_.rend(), [instructions](const Point& p) {
    return p.instructions < instructions;
  });
  return it == points_.rend() ? nullptr : &*it;
}

History::Where History::stepBack() {
  const std::uint64_t now = board_.instructions();
  const Point* from = before(now);
  if (from == nullptr) return Where::Start;
  // The latest boundary before now: an IT block that runs as one may hide the one just
  // before, so further back until one is below now.
  for (std::uint64_t back = 1; back <= now - from->instructions; ++back) {
    // With now at 100, asks for 99; if the board still lands on 100, reloads and asks for 98.
    restore(*from);
    board_.runToInstruction(now - back);
    if (board_.instructions() < now) return Where::Moved;
  }
  restore(*from);
  return Where::Moved;
}

History::Found History::continueBack() {
  std::uint64_t end = board_.instructions();
  for (const Point* from = before(end); from != nullptr; from = before(end)) {
    restore(*from);
    Found found;
    std::optional<std::uint64_t> last;
    board_.runToInstruction(end, [&](StopReason r) {
      // Overwritten at each stop, so the last one before `end` remains.
      last = board_.instructions();
      found.reason = r;
      found.hit = r == StopReason::Watchpoint ? board_.watchHit() : std::nullopt;
    });
    if (last) {
      // The scan ran on past that stop, so a second replay lands on it.
      restore(*from);
      board_.runToInstruction(*last);
      found.where = Where::Moved;
      return found;
    }
    end = from->instructions;
  }
  if (!points_.empty()) restore(points_.front());
  return {};
}

}  // namespace quenza::sim
