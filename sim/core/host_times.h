#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenza::sim {

// What the core's work was made of, counted as it runs (always: each is an increment).
struct CoreWorkCounts {
  std::uint64_t engine_starts = 0;      // runs of the engine, look-aheads' included
  std::uint64_t look_ahead_starts = 0;  // of those, trying loop passes and periods ahead
  std::uint64_t exception_entries = 0;  // handlers started, but not in a look-ahead
  std::uint64_t period_trials = 0;      // periods tried ahead before skipping some
  std::uint64_t loop_state_reads = 0;   // the loop detector's reads of the core registers
  std::uint64_t loop_entries = 0;       // loop heads the detector took up (a backward branch)
  std::uint64_t loop_head_visits = 0;   // visits of a loop's head the detector looked at
  std::uint64_t loop_heads_passed = 0;  // visits the hook let go by while the detector backs off
  // Runs that ended at a mapped address: the engine then drops its translated code there.
  std::uint64_t step_runs = 0;        // IT-block steps on the step engine, which holds no other
  std::uint64_t core_ended_runs = 0;  // on the core's own engine, which retranslates its code
};

// What the host was doing for the board, by the core's phase of work.
enum class HostPhase : std::uint8_t {
  Board,         // outside the core's run: the board's own loop, the caller
  Instructions,  // the engine running the firmware, with its per-instruction hook
  Exceptions,    // exception entry and return, traps turned into faults
  PeriodSkip,    // finding, trying and skipping repeating periods of an interrupt
  LoopSkip,      // loop heads: comparing passes, skipping them, counted-loop look-ahead
  Events,        // the board's scheduled events (their names in HostTimes::events())
};
inline constexpr std::size_t kHostPhases = 6;

// Where the host's wall time goes while the board runs, measured only while switched on
// (the bench's table of phases): otherwise each switch of phase is a test of one flag.
class HostTimes {
 public:
  using Clock = std::chrono::steady_clock;

  void setEnabled(bool on) {
    enabled_ = on;
    since_ = Clock::now();
  }
  bool enabled() const { return enabled_; }

  // Makes `phase` the current one; returns the one before.
  HostPhase enter(HostPhase phase) {
    const HostPhase before = current_;
    if (!enabled_ || phase == before) return before;
    const Clock::time_point now = Clock::now();
    spent_[static_cast<std::size_t>(before)] += now - since_;
    since_ = now;
    current_ = phase;
    return before;
  }

  // A phase for the lifetime of the scope, then the one before again.
  class Scope {
   public:
    Scope(HostTimes* times, HostPhase phase)
        : times_(times != nullptr && times->enabled() ? times : nullptr),
          before_(times_ != nullptr ? times_->enter(phase) : phase) {}
    ~Scope() {
      if (times_ != nullptr) times_->enter(before_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HostTimes* times_;
    HostPhase before_;
  };

  // Seconds spent in `phase`, up to the latest switch.
  double seconds(HostPhase phase) const {
    return std::chrono::duration<double>(spent_[static_cast<std::size_t>(phase)]).count();
  }

  // The board's events by name (the names are the clock's, kept as pointers).
  struct EventTime {
    const char* name;
    std::uint64_t runs;
    Clock::duration spent;
  };
  void addEvent(const char* name, Clock::duration spent) {
    const auto e = std::find_if(events_.begin(), events_.end(),
                                [name](const EventTime& t) { return t.name == name; });
    if (e == events_.end()) {
      events_.push_back({name, 1, spent});
      return;
    }
    ++e->runs;
    e->spent += spent;
  }
  const std::vector<EventTime>& events() const { return events_; }

 private:
  bool enabled_ = false;
  HostPhase current_ = HostPhase::Board;
  Clock::time_point since_{};
  std::array<Clock::duration, kHostPhases> spent_{};
  std::vector<EventTime> events_;
};

}  // namespace quenza::sim
