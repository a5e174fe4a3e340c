#include "sim/core/event_log.h"

#include <algorithm>
#include <iterator>

namespace quenza::sim {

const char* toString(EventKind kind) {
  switch (kind) {
    case EventKind::Fault:
      return "fault";
    case EventKind::ExceptionEntry:
      return "exception";
    case EventKind::Halt:
      return "halt";
    case EventKind::UnmodelledAccess:
      return "unmodelled";
    case EventKind::ClockGatedAccess:
      return "clock-off";
    case EventKind::FaultInjected:
      return "injected";
    case EventKind::Note:
      return "note";
  }
  return "?";
}

void EventLog::add(Event event) {
  counts_[static_cast<std::size_t>(event.kind)]++;
  for (const auto& listener : listeners_) listener(event);
  events_.push_back(std::move(event));
  if (events_.size() > capacity_) events_.pop_front();
}

std::vector<Event> EventLog::of(EventKind kind) const {
  std::vector<Event> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [kind](const Event& e) { return e.kind == kind; });
  return out;
}

void EventLog::clear() {
  events_.clear();
  std::fill(std::begin(counts_), std::end(counts_), 0);
}

}  // namespace quenza::sim
