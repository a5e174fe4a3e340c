#include "sim/core/clock.h"

#include <algorithm>
#include <cmath>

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

void Clock::cancel(EventId id) {
  if (id != 0 && id < next_id_ &&
      std::find(cancelled_.begin(), cancelled_.end(), id) == cancelled_.end())
    cancelled_.push_back(id);
}

void Clock::dropCancelled() {
  while (!heap_.empty()) {
    auto it = std::find(cancelled_.begin(), cancelled_.end(), heap_.front().id);
    if (it == cancelled_.end()) return;
    *it = cancelled_.back();
    cancelled_.pop_back();
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    heap_.pop_back();
  }
}

Clock::Cycles Clock::nextEvent() {
  dropCancelled();
  return heap_.empty() ? kNever : heap_.front().at;
}

Clock::Cycles Clock::eventAfterNext() {
  dropCancelled();
  Cycles at = kNever;
  for (std::size_t i = 1; i < heap_.size(); ++i)  // a cancelled one only makes it earlier
    at = std::min(at, heap_[i].at);
  return at;
}

std::vector<Clock::PendingEvent> Clock::pending() {
  std::vector<const Pending*> order(heap_.size());
  std::transform(heap_.begin(), heap_.end(), order.begin(), [](const Pending& p) { return &p; });
  std::erase_if(order, [this](const Pending* p) {
    return std::find(cancelled_.begin(), cancelled_.end(), p->id) != cancelled_.end();
  });
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) { return *b > *a; });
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
    // Take it out before running: the action may schedule more events. One scheduled in
    // the past runs now, not before the event that made it.
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    at = std::max(at, heap_.back().at);
    auto action = std::move(heap_.back().action);
    heap_.pop_back();
    ++events_run_;
    now_ = at;
    action();
  }
  now_ = reached;
}

void Clock::reset(std::uint32_t hz) {
  now_ = 0;
  hz_ = hz;
  anchor_cycle_ = 0;
  anchor_seconds_ = 0.0;
  heap_.clear();
  cancelled_.clear();
}

}  // namespace quenza::sim
