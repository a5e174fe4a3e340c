#include "sim/core/clock.h"

#include <algorithm>
#include <cmath>

#include "sim/core/host_times.h"
#include "sim/core/state_io.h"

namespace quenza::sim {

void Clock::setFrequency(std::uint32_t hz) {
  if (hz == hz_ || hz == 0) return;
  anchor_seconds_ = secondsAt(now_);
  anchor_cycle_ = now_;
  hz_ = hz;
}

double Clock::secondsAt(Cycles t) const {
  // Before the anchor only happens for instants asked about after a frequency change;
  // they are counted at the current rate, which is exact while the rate never changed.
  const double delta = static_cast<double>(static_cast<std::int64_t>(t - anchor_cycle_));
  return anchor_seconds_ + delta / static_cast<double>(hz_);
}

Clock::Cycles Clock::cyclesFor(double seconds) const {
  if (seconds <= 0.0) return 0;
  return static_cast<Cycles>(std::llround(seconds * static_cast<double>(hz_)));
}

Clock::EventId Clock::schedule(Cycles at, const char* name, std::function<void()> action) {
  const EventId id = next_id_++;
  heap_.push_back(Pending{at, id, name, std::move(action)});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  return id;
}

// Out of the heap at once: the heap holds a few events, and the board asks for the next one
// far more often than it cancels one.
void Clock::cancel(EventId id) {
  const auto it =
      std::find_if(heap_.begin(), heap_.end(), [id](const Pending& p) { return p.id == id; });
  if (it == heap_.end()) return;
  *it = std::move(heap_.back());
  heap_.pop_back();
  std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
}

Clock::Cycles Clock::nextEvent() const {
  return heap_.empty() ? kNever : heap_.front().at;
}

Clock::Cycles Clock::eventAfterNext() const {
  Cycles at = kNever;
  for (std::size_t i = 1; i < heap_.size(); ++i) at = std::min(at, heap_[i].at);
  return at;
}

std::vector<const Clock::Pending*> Clock::inOrder() const {
  std::vector<const Pending*> order(heap_.size());
  std::transform(heap_.begin(), heap_.end(), order.begin(), [](const Pending& p) { return &p; });
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) { return *b > *a; });
  return order;
}

std::vector<Clock::PendingEvent> Clock::pending() const {
  const std::vector<const Pending*> order = inOrder();
  std::vector<PendingEvent> events(order.size());
  std::transform(order.begin(), order.end(), events.begin(), [](const Pending* p) {
    return PendingEvent{p->at, p->name};
  });
  return events;
}

void Clock::runDue() {
  const Cycles reached = now_;
  Cycles at = 0;
  while (nextEvent() <= reached) {
    // Changes worked out late come first; what they schedule may be due before this event.
    if (catch_up_) {
      const Cycles next = nextEvent();
      now_ = std::max(at, next);
      catch_up_(now_);
      if (nextEvent() != next) continue;
    }
    // Take it out before running: the action may schedule more events. One scheduled in
    // the past runs now, not before the event that made it.
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    at = std::max(at, heap_.back().at);
    auto action = std::move(heap_.back().action);
    const char* const name = heap_.back().name;
    heap_.pop_back();
    ++events_run_;
    now_ = at;
    if (host_times_ != nullptr && host_times_->enabled()) [[unlikely]] {
      const HostTimes::Scope phase(host_times_, HostPhase::Events);
      const auto start = HostTimes::Clock::now();
      action();
      host_times_->addEvent(name, HostTimes::Clock::now() - start);
    } else {
      action();
    }
  }
  now_ = reached;
}

void Clock::reset(std::uint32_t hz) {
  now_ = 0;
  hz_ = hz;
  anchor_cycle_ = 0;
  anchor_seconds_ = 0.0;
  heap_.clear();
}

void Clock::save(StateWriter& w) const {
  w.part("clock");
  w.u64(now_);
  w.u32(hz_);
  w.u64(anchor_cycle_);
  w.f64(anchor_seconds_);
  w.u64(next_id_);
  w.u64(events_run_);
  const std::vector<const Pending*> live = inOrder();
  w.u32(static_cast<std::uint32_t>(live.size()));
  for (const Pending* p : live) {
    w.u64(p->at);
    w.u64(p->id);
    w.str(p->name);
  }
}

void Clock::load(StateReader& r) {
  r.part("clock");
  now_ = r.u64();
  hz_ = r.u32();
  if (hz_ == 0) throw StateError("corrupt snapshot: a core clock of 0 Hz");
  anchor_cycle_ = r.u64();
  anchor_seconds_ = r.f64();
  next_id_ = r.u64();
  events_run_ = r.u64();
  heap_.clear();
  loading_.resize(r.count(20));
  for (SavedEvent& e : loading_) {
    e.at = r.u64();
    e.id = r.u64();
    e.name = r.str();
    if (e.id == 0 || e.id >= next_id_) throw StateError("corrupt snapshot: an event's order");
  }
}

Clock::EventId Clock::restore(Cycles at, EventId id, const char* name,
                              std::function<void()> action) {
  const auto saved = std::find_if(loading_.begin(), loading_.end(),
                                  [id](const SavedEvent& e) { return e.id == id; });
  if (saved == loading_.end() || saved->at != at || saved->name != name)
    throw StateError(std::string("corrupt snapshot: the event \"") + name +
                     "\" is not among its pending events");
  loading_.erase(saved);
  heap_.push_back(Pending{at, id, name, std::move(action)});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  return id;
}

void Clock::checkLoaded() {
  if (loading_.empty()) return;
  const std::string name = loading_.front().name;
  loading_.clear();
  throw StateError("snapshot: no model took back its pending event \"" + name + "\"");
}

void Timer::save(StateWriter& w) const {
  w.boolean(pending());
  if (!pending()) return;
  w.u64(at_);
  w.u64(id_);
}

Timer::Slot Timer::loadSlot(StateReader& r) {
  Slot s{r.boolean(), 0, 0};
  if (s.pending) {
    s.at = r.u64();
    s.id = r.u64();
  }
  return s;
}

}  // namespace quenza::sim
