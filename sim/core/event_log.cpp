#include "sim/core/event_log.h"

#include <algorithm>
#include <iterator>

#include "sim/core/state_io.h"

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
  ++added_;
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
  added_ = 0;
}

void EventLog::save(StateWriter& w) const {
  w.part("event log");
  w.u32(static_cast<std::uint32_t>(std::size(counts_)));
  for (std::uint64_t c : counts_) w.u64(c);
  w.u64(added_);
  if (w.use() == StateUse::History) return;
  w.u32(static_cast<std::uint32_t>(events_.size()));
  for (const Event& e : events_) saveEvent(w, e);
}

void EventLog::load(StateReader& r) {
  r.part("event log");
  if (r.u32() != std::size(counts_)) throw StateError("snapshot: another set of event kinds");
  std::generate(std::begin(counts_), std::end(counts_), [&r] { return r.u64(); });
  const std::uint64_t added = r.u64();
  if (r.use() == StateUse::History) {
    // Back to an earlier point of this run: the entries added since then go.
    if (added > added_) throw StateError("snapshot: a later point of the run's history");
    for (; added_ > added && !events_.empty(); --added_) events_.pop_back();
    added_ = added;
    return;
  }
  added_ = added;
  const std::size_t n = r.count(32);
  if (n > capacity_) throw StateError("corrupt snapshot: more events than the log keeps");
  events_.clear();
  for (std::size_t i = 0; i < n; ++i) events_.push_back(loadEvent(r));
}

void saveEvent(StateWriter& w, const Event& e) {
  w.u32(static_cast<std::uint32_t>(e.kind));
  w.u64(e.cycle);
  w.f64(e.seconds);
  w.u32(e.pc);
  w.u32(e.address);
  w.str(e.text);
}

Event loadEvent(StateReader& r) {
  Event e;
  e.kind = static_cast<EventKind>(
      r.below(static_cast<std::uint32_t>(EventKind::Note) + 1, "an event kind"));
  e.cycle = r.u64();
  e.seconds = r.f64();
  e.pc = r.u32();
  e.address = r.u32();
  e.text = r.str();
  return e;
}

}  // namespace quenza::sim
