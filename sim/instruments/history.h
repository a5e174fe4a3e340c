#pragma once

// The debugger's way back: snapshots of the whole board taken as it runs (one every
// `interval` of simulated time, the oldest dropped beyond a memory budget) and, between
// two of them, the board run again from the earlier one to an exact instruction count
// (Board::runToInstruction). The board is deterministic, so the run again is the run.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/board/board.h"

namespace quenza::sim {

class History {
 public:
  struct Options {
    std::size_t budget_bytes = std::size_t{512} << 20;
    double interval_seconds = 0.25;
  };

  explicit History(Board& board) : History(board, Options{}) {}
  History(Board& board, Options options) : board_(board), options_(options) {}

  // Between two runs of the board: a snapshot if the latest is `interval` old (or older
  // than now's past: after going back, the points ahead stay, as the run ahead is the same).
  void record();
  // The board was changed from outside (memory, registers, a sensor, a load): the points
  // ahead of now are another run's.
  void forgetAhead();
  // History from now on only (after a load, or flash programmed).
  void restart() {
    points_.clear();
    bytes_ = 0;
    record();
  }

  enum class Where { Moved, Start };
  // To the point just before the latest instruction boundary; Start, not moving, at the
  // oldest point kept.
  Where stepBack();
  // To the latest debugger stop (breakpoint, watchpoint) before now, or to the oldest point
  // kept (Start). `reason` and `hit` say which stop.
  struct Found {
    Where where = Where::Start;
    StopReason reason = StopReason::Breakpoint;
    std::optional<WatchHit> hit;
  };
  Found continueBack();

  std::size_t points() const { return points_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Simulated seconds the kept points reach back from the latest.
  double reach() const;

 private:
  struct Point {
    std::uint64_t instructions;
    double seconds;
    std::vector<std::uint8_t> state;
  };
  void restore(const Point& point);
  // The latest point before `instructions`, or nullptr.
  const Point* before(std::uint64_t instructions) const;

  Board& board_;
  Options options_;
  std::deque<Point> points_;  // in instruction order
  std::size_t bytes_ = 0;
};

}  // namespace quenza::sim
