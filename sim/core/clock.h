#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quenza::sim {

class HostTimes;
class StateReader;
class StateWriter;

// The board's one time base. It counts core clock (HCLK) cycles since reset; the CPU
// advances it by each instruction's cost, and every model reads it, so the cycle counter,
// SysTick, the USART and the sensors always agree on what time it is.
//
// Time in seconds follows the core clock piecewise: when the frequency changes, the
// current instant is anchored and later cycles count at the new rate.
class Clock {
 public:
  using Cycles = std::uint64_t;
  using EventId = std::uint64_t;
  static constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

  explicit Clock(std::uint32_t hz = 16'000'000) : hz_(hz) {}

  Cycles now() const { return now_; }
  void advance(Cycles n) { now_ += n; }
  // Moves time forward to `t` (never backwards).
  void advanceTo(Cycles t) {
    if (t > now_) now_ = t;
  }

  std::uint32_t frequency() const { return hz_; }
  void setFrequency(std::uint32_t hz);

  double seconds() const { return secondsAt(now_); }
  double secondsAt(Cycles t) const;
  // Cycles that a span of time lasts at the current frequency (rounded to nearest).
  Cycles cyclesFor(double seconds) const;
  Cycles cyclesForMicroseconds(double us) const { return cyclesFor(us * 1e-6); }

  // Runs `action` once time has reached `at`. Events due at the same cycle run in the
  // order they were scheduled. The name says what the event does, for whoever lists them.
  EventId schedule(Cycles at, const char* name, std::function<void()> action);
  EventId schedule(Cycles at, std::function<void()> action) {
    return schedule(at, "event", std::move(action));
  }
  EventId scheduleIn(Cycles delay, const char* name, std::function<void()> action) {
    return schedule(now_ + delay, name, std::move(action));
  }
  EventId scheduleIn(Cycles delay, std::function<void()> action) {
    return schedule(now_ + delay, std::move(action));
  }
  void cancel(EventId id);
  // Cycle of the earliest pending event, or kNever.
  Cycles nextEvent() const;
  // Cycle of the earliest pending event but the next one (the next one's own cycle when two
  // are due together), or kNever.
  Cycles eventAfterNext() const;
  struct PendingEvent {
    Cycles at;
    const char* name;
  };
  // The events still to run, earliest first.
  std::vector<PendingEvent> pending() const;
  // Runs every event due at or before now(), in time order; events may schedule more. Each
  // runs at its own time: now() is the cycle it was due at, so what it schedules relative to
  // now is not late by however far the caller overshot. now() is back where it was after.
  void runDue();
  // Sets the time, back or forth, for a look ahead at what the core would do then. No
  // event may fall between the two times; the caller puts the time back.
  void setNowForProbe(Cycles t) { now_ = t; }
  // A model that works some of its changes out late instead of as events (USART1's TX edges
  // inside a frame nothing else watches) gives the clock its catch-up, which makes every
  // change due at or before the cycle it is given. The clock catches up before each event;
  // whoever looks at what those changes touch calls catchUp() first, with the latest cycle
  // whose events have run (the instruction boundary for the core's own accesses).
  void setCatchUp(std::function<void(Cycles)> catch_up) { catch_up_ = std::move(catch_up); }
  void catchUp(Cycles upto) {
    if (catch_up_) catch_up_(upto);
  }
  // How many events have run: a change tells that something acted meanwhile.
  std::uint64_t eventsRun() const { return events_run_; }
  // Where the host time of each event goes, by its name, while `times` is switched on;
  // nullptr for nowhere (the default).
  void setHostTimes(HostTimes* times) { host_times_ = times; }

  // Back to cycle 0 with no events and the given frequency.
  void reset(std::uint32_t hz = 16'000'000);

  // A snapshot's time and its events by name, time and order. Loading drops every event;
  // each model then puts its own back (Timer::load), and checkLoaded() throws StateError
  // unless exactly the saved ones are pending again.
  void save(StateWriter& w) const;
  void load(StateReader& r);
  // An event of a snapshot, under its saved id (which keeps the order of events due at
  // the same cycle).
  EventId restore(Cycles at, EventId id, const char* name, std::function<void()> action);
  void checkLoaded();

 private:
  std::uint64_t events_run_ = 0;
  std::function<void(Cycles)> catch_up_;
  HostTimes* host_times_ = nullptr;
  struct Pending {
    Cycles at;
    EventId id;
    const char* name;
    std::function<void()> action;
    bool operator>(const Pending& other) const {
      return at != other.at ? at > other.at : id > other.id;
    }
  };

  Cycles now_ = 0;
  std::uint32_t hz_;
  Cycles anchor_cycle_ = 0;
  double anchor_seconds_ = 0.0;
  EventId next_id_ = 1;
  std::vector<const Pending*> inOrder() const;  // earliest first

  std::vector<Pending> heap_;  // min-heap on (at, id); a cancelled event leaves it at once
  struct SavedEvent {
    Cycles at;
    EventId id;
    std::string name;
  };
  std::vector<SavedEvent> loading_;  // the events of the snapshot being loaded
};

// A model's slot for one event of one kind (a frame's next step, an oscillator's start-up):
// at most one is pending, scheduling again replaces it, and the slot knows by itself when
// it has run, so no model keeps event ids. The clock must outlive the slot's events: a
// model that can go before its clock cancels its slots when it goes.
class Timer {
 public:
  Timer(Clock& clock, const char* name) : clock_(clock), name_(name) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  template <class Action>
  void schedule(Clock::Cycles at, Action action) {
    cancel();
    at_ = at;
    id_ = clock_.schedule(at, name_, [this, action = std::move(action)]() mutable {
      id_ = 0;
      action();
    });
  }
  template <class Action>
  void scheduleIn(Clock::Cycles delay, Action action) {
    schedule(clock_.now() + delay, std::move(action));
  }
  void cancel() {
    if (id_ == 0) return;
    clock_.cancel(id_);
    id_ = 0;
  }
  bool pending() const { return id_ != 0; }
  const char* name() const { return name_; }

  // Whether the slot's event is pending, when and in which order; load() takes the action
  // it runs from the model that owns the slot (the model knows what each slot does), after
  // the clock's own load.
  void save(StateWriter& w) const;
  template <class Action>
  void load(StateReader& r, Action action) {
    id_ = 0;  // the clock's load dropped it
    const Slot slot = loadSlot(r);
    if (!slot.pending) return;
    at_ = slot.at;
    id_ = clock_.restore(slot.at, slot.id, name_, [this, action = std::move(action)]() mutable {
      id_ = 0;
      action();
    });
  }
  // The cycle the pending event is due at.
  Clock::Cycles due() const { return at_; }

 private:
  struct Slot {
    bool pending;
    Clock::Cycles at;
    Clock::EventId id;
  };
  static Slot loadSlot(StateReader& r);

  Clock& clock_;
  const char* name_;
  Clock::EventId id_ = 0;
  Clock::Cycles at_ = 0;
};

}  // namespace quenza::sim
