#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace quenza::sim {

class StateReader;
class StateWriter;

enum class EventKind {
  Fault,             // bus fault, usage fault, escalation to HardFault
  ExceptionEntry,    // the core took an exception (address = exception number)
  Halt,              // the firmware can make no more progress
  UnmodelledAccess,  // a peripheral register no model covers (once per address)
  ClockGatedAccess,  // an access to a peripheral whose bus clock is off
  FaultInjected,     // a hardware fault switched on by a scenario or a flag
  Note,              // anything else worth a line
};

const char* toString(EventKind kind);

struct Event {
  EventKind kind;
  std::uint64_t cycle;    // board clock when it happened
  double seconds;         // the same instant in simulated seconds
  std::uint32_t pc;       // address of the instruction that caused it (0 if none)
  std::uint32_t address;  // accessed address, exception number, ... (kind-specific)
  std::string text;       // one human-readable line
};

// The board's record of what happened. It keeps the most recent events (exception entries
// come every millisecond, so the record is bounded) and a count per kind that never drops.
// One event in a snapshot.
void saveEvent(StateWriter& w, const Event& e);
Event loadEvent(StateReader& r);

class EventLog {
 public:
  explicit EventLog(std::size_t capacity = 100'000) : capacity_(capacity) {}

  void add(Event event);
  const std::deque<Event>& events() const { return events_; }
  std::vector<Event> of(EventKind kind) const;
  std::uint64_t count(EventKind kind) const { return counts_[static_cast<std::size_t>(kind)]; }
  void clear();

  // The events kept and the counts; the listeners stay.
  void save(StateWriter& w) const;
  void load(StateReader& r);

  // Called for every event as it is added (the command-line tool prints from here).
  void subscribe(std::function<void(const Event&)> listener) {
    listeners_.push_back(std::move(listener));
  }

 private:
  std::size_t capacity_;
  std::deque<Event> events_;
  std::uint64_t added_ = 0;  // since the log was made or cleared
  std::uint64_t counts_[static_cast<std::size_t>(EventKind::Note) + 1] = {};
  std::vector<std::function<void(const Event&)>> listeners_;
};

}  // namespace quenza::sim
