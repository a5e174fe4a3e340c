#include "sim/core/exceptions.h"

#include "sim/core/state_io.h"

#include <algorithm>

namespace quenza::sim {

namespace {

bool exists(unsigned number) {
  if (number >= exc::kCount) return false;
  // 0 is the initial stack pointer slot; 7-10 and 13 are reserved vectors.
  return number != 0 && !(number >= 7 && number <= 10) && number != 13;
}

bool configurable(unsigned number) {
  return exists(number) && number > exc::kHardFault;
}

bool isConfigurableFault(unsigned number) {
  return number == exc::kMemManage || number == exc::kBusFault || number == exc::kUsageFault;
}

}  // namespace

void ExceptionController::reset() {
  pending_.fill(false);
  pending_count_ = 0;
  active_.fill(false);
  active_count_ = 0;
  enabled_.fill(false);
  priority_.fill(0);
  prigroup_ = 0;
  changed_ = true;
  best_known_ = false;
}

void ExceptionController::setPending(unsigned number) {
  if (!exists(number) || number == exc::kReset) return;
  if (!pending_[number]) ++pending_count_;
  pending_[number] = true;
  changed_ = true;
  best_known_ = false;
}

void ExceptionController::clearPending(unsigned number) {
  if (number < exc::kCount && pending_[number]) {
    pending_[number] = false;
    --pending_count_;
    best_known_ = false;
  }
}

bool ExceptionController::pending(unsigned number) const {
  return number < exc::kCount && pending_[number];
}

bool ExceptionController::active(unsigned number) const {
  return number < exc::kCount && active_[number];
}

bool ExceptionController::anyIrqPending() const {
  return std::any_of(pending_.begin() + exc::kFirstIrq, pending_.end(), [](bool p) { return p; });
}

bool ExceptionController::enabled(unsigned number) const {
  if (!exists(number)) return false;
  if (number >= exc::kFirstIrq || isConfigurableFault(number)) return enabled_[number];
  return true;
}

void ExceptionController::setIrqEnabled(unsigned irq, bool on) {
  if (irq >= exc::kIrqCount) return;
  enabled_[exc::kFirstIrq + irq] = on;
  best_known_ = false;
  if (on) changed_ = true;
}

void ExceptionController::setFaultEnabled(unsigned number, bool on) {
  if (!isConfigurableFault(number)) return;
  enabled_[number] = on;
  best_known_ = false;
  if (on) changed_ = true;
}

int ExceptionController::priority(unsigned number) const {
  switch (number) {
    case exc::kReset:
      return -3;
    case exc::kNmi:
      return -2;
    case exc::kHardFault:
      return -1;
    default:
      return number < exc::kCount ? priority_[number] : kThreadPriority;
  }
}

std::uint8_t ExceptionController::priorityByte(unsigned number) const {
  return configurable(number) ? priority_[number] : 0;
}

void ExceptionController::setPriorityByte(unsigned number, std::uint8_t value) {
  if (!configurable(number)) return;
  // Only bits 7:4 are implemented; the low nibble reads 0.
  priority_[number] = value & 0xF0U;
  changed_ = true;
  best_known_ = false;
}

int ExceptionController::groupPriority(int priority) const {
  if (priority < 0 || priority >= kThreadPriority) return priority;
  // PRIGROUP n leaves bits n:0 to the sub-priority.
  const int sub_mask = (2 << prigroup_) - 1;
  return priority & ~sub_mask;
}

int ExceptionController::executionPriority(bool primask, bool faultmask,
                                           std::uint8_t basepri) const {
  int highest = kThreadPriority;
  for (unsigned n = 1, left = active_count_; left > 0 && n < exc::kCount; ++n)
    if (active_[n]) {
      highest = std::min(highest, groupPriority(priority(n)));
      --left;
    }
  int boosted = kThreadPriority;
  // BASEPRI 0 means no masking; its unimplemented low bits are ignored.
  const int base = basepri & 0xF0;
  if (base != 0) boosted = groupPriority(base);
  if (primask) boosted = 0;
  if (faultmask) boosted = -1;
  return std::min(highest, boosted);
}

std::optional<unsigned> ExceptionController::highestPending() const {
  if (best_known_) return best_;
  std::optional<unsigned> best;
  for (unsigned n = 1, left = pending_count_; left > 0 && n < exc::kCount; ++n) {
    if (!pending_[n]) continue;
    --left;
    if (!enabled(n)) continue;
    // Scanning upwards keeps the lowest number among equal priorities.
    if (!best || priority(n) < priority(*best)) best = n;
  }
  best_ = best;
  best_known_ = true;
  return best;
}

// The highest pending one is the one to take, if it can pre-empt: group priorities only grow
// with the full priority, so if it cannot, none can.
std::optional<unsigned> ExceptionController::pendingToTake(int execution_priority) const {
  const std::optional<unsigned> best = highestPending();
  if (!best || groupPriority(priority(*best)) >= execution_priority) return std::nullopt;
  return best;
}

bool ExceptionController::preempts(int priority, int execution_priority) const {
  if (execution_priority >= kThreadPriority) return true;
  if (priority < 0 || execution_priority < 0) return priority < execution_priority;
  return groupPriority(priority) < groupPriority(execution_priority);
}

bool ExceptionController::asynchronousCanPreempt(int execution_priority) const {
  for (unsigned n = exc::kSysTick; n < exc::kCount; ++n)
    if (canPreempt(n, execution_priority)) return true;
  return false;
}

unsigned ExceptionController::escalate(unsigned fault, int execution_priority) const {
  // An SVC that cannot pre-empt what runs now is a HardFault (SVCall cannot be disabled).
  if (fault == exc::kSvCall)
    return preempts(priority(exc::kSvCall), execution_priority) ? fault : exc::kHardFault;
  if (!isConfigurableFault(fault)) return fault;
  // A fault that is disabled, or that could not pre-empt what runs now, becomes HardFault.
  if (!enabled(fault) || groupPriority(priority(fault)) >= execution_priority)
    return exc::kHardFault;
  return fault;
}

void ExceptionController::activate(unsigned number) {
  if (!exists(number)) return;
  clearPending(number);
  if (!active_[number]) ++active_count_;
  active_[number] = true;
}

void ExceptionController::connectIrqLine(unsigned irq, Signal& request) {
  const unsigned number = exc::kFirstIrq + irq;
  if (!exists(number)) return;
  requests_[number] = &request;
  request.connect([this, number](bool level, std::uint64_t) {
    if (level) setPending(number);
  });
}

void ExceptionController::deactivate(unsigned number) {
  if (!exists(number) || !active_[number]) return;
  active_[number] = false;
  --active_count_;
  if (requests_[number] != nullptr && requests_[number]->level()) setPending(number);
  // The execution priority may drop, which can let a pending exception in.
  changed_ = true;
}

void ExceptionController::save(StateWriter& w) const {
  w.part("exceptions");
  w.u32(exc::kCount);
  for (unsigned n = 0; n < exc::kCount; ++n) {
    w.boolean(pending_[n]);
    w.boolean(active_[n]);
    w.boolean(enabled_[n]);
    w.u8(priority_[n]);
  }
  w.u32(prigroup_);
}

void ExceptionController::load(StateReader& r) {
  r.part("exceptions");
  if (r.u32() != exc::kCount) throw StateError("snapshot: another number of exceptions");
  pending_count_ = 0;
  active_count_ = 0;
  for (unsigned n = 0; n < exc::kCount; ++n) {
    pending_[n] = r.boolean();
    active_[n] = r.boolean();
    enabled_[n] = r.boolean();
    priority_[n] = r.u8();
    pending_count_ += pending_[n] ? 1 : 0;
    active_count_ += active_[n] ? 1 : 0;
  }
  prigroup_ = r.below(8, "a priority grouping");
  changed_ = true;
  best_known_ = false;
}

}  // namespace quenza::sim
