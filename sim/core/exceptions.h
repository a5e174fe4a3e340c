#pragma once

// The exception controller of the ARMv7-M core: which exceptions are enabled, pending and
// active, their priorities under AIRCR.PRIGROUP, and which pending one the core takes next.
// Unicorn has none of this; the CPU wrapper asks this object at instruction boundaries and
// performs entry and return itself. The NVIC and SCB register models are views onto it.

#include <array>
#include <cstdint>
#include <optional>

#include "sim/core/signal.h"

namespace quenza::sim {

class StateReader;
class StateWriter;

namespace exc {
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstIrq = 16;
inline constexpr unsigned kIrqCount = 85;  // STM32F401: IRQ 0..84
inline constexpr unsigned kCount = kFirstIrq + kIrqCount;
}  // namespace exc

class ExceptionController {
 public:
  // Priority of Thread mode with nothing active and no mask: lower than any exception.
  static constexpr int kThreadPriority = 256;

  ExceptionController() { reset(); }
  void reset();

  void setPending(unsigned number);
  void clearPending(unsigned number);
  bool pending(unsigned number) const;
  bool anyPending() const { return pending_count_ != 0; }
  bool active(unsigned number) const;
  // Any device interrupt pending, enabled or not (ICSR.ISRPENDING).
  bool anyIrqPending() const;

  // Device interrupts: the NVIC enable bit. MemManage/BusFault/UsageFault: the SHCSR
  // enable bits. Every other system exception is always enabled.
  bool enabled(unsigned number) const;
  void setIrqEnabled(unsigned irq, bool on);
  void setFaultEnabled(unsigned number, bool on);  // 4, 5 or 6

  // Priority byte as stored (only bits 7:4 are implemented). Reset, NMI and HardFault
  // have the fixed priorities -3, -2, -1.
  int priority(unsigned number) const;
  std::uint8_t priorityByte(unsigned number) const;
  void setPriorityByte(unsigned number, std::uint8_t value);
  unsigned prigroup() const { return prigroup_; }
  void setPrigroup(unsigned group) {
    prigroup_ = group & 7U;
    changed_ = true;
    best_known_ = false;
  }
  // The pre-emption (group) part of a priority under PRIGROUP.
  int groupPriority(int priority) const;

  // Current execution priority from the active exceptions and the mask registers.
  int executionPriority(bool primask, bool faultmask, std::uint8_t basepri) const;
  // The exception the core would take now, if any: enabled, pending, and of a group
  // priority strictly higher (numerically lower) than `execution_priority`. Among several,
  // the lowest group priority, then the lowest sub-priority, then the lowest number.
  std::optional<unsigned> pendingToTake(int execution_priority) const;
  // The highest-priority pending and enabled exception whatever the execution priority
  // (ICSR.VECTPENDING), if any.
  std::optional<unsigned> highestPending() const;

  // Whether an exception of `priority` pre-empts what runs at `execution_priority` (B1.5.4):
  // by group priority, the fixed negative ones as they are; Thread mode yields to anything.
  bool preempts(int priority, int execution_priority) const;
  // Exception `number` is enabled and would pre-empt now.
  bool canPreempt(unsigned number, int execution_priority) const {
    return enabled(number) && preempts(priority(number), execution_priority);
  }
  // Could anything that arrives on its own (SysTick, a device interrupt) pre-empt now?
  bool asynchronousCanPreempt(int execution_priority) const;

  // Where a synchronous exception goes: `fault` (4, 5, 6, or SVCall 11) itself, or HardFault
  // when it is disabled or cannot pre-empt the current execution priority. Others stay.
  unsigned escalate(unsigned fault, int execution_priority) const;

  // A device's interrupt request, as a level (ARMv7-M B3.4.1): the line is pended when the
  // request rises, and again when its handler returns while the request is still high.
  void connectIrqLine(unsigned irq, Signal& request);

  // Entry: pending cleared, active set. Return: active cleared, a held level pended anew.
  void activate(unsigned number);
  void deactivate(unsigned number);
  unsigned activeCount() const { return active_count_; }

  // True once after any change that could make a pending exception takeable; the CPU
  // checks for pre-emption only then (and after mask changes it sees itself).
  // Pending, active, enabled and priorities; the request lines stay as wired.
  void save(StateWriter& w) const;
  void load(StateReader& r);

  bool takeChanged() {
    const bool c = changed_;
    changed_ = false;
    return c;
  }

 private:
  std::array<bool, exc::kCount> pending_{};
  unsigned pending_count_ = 0;  // how many of pending_ are set: most checks find none
  std::array<bool, exc::kCount> active_{};
  unsigned active_count_ = 0;  // how many of active_ are set: Thread mode has none
  std::array<bool, exc::kCount> enabled_{};
  std::array<std::uint8_t, exc::kCount> priority_{};
  unsigned prigroup_ = 0;
  bool changed_ = true;
  // highestPending(), kept until pending, enabled or priorities change.
  mutable bool best_known_ = false;
  mutable std::optional<unsigned> best_;
  // The wiring, which a reset leaves as it is.
  std::array<const Signal*, exc::kCount> requests_{};
};

}  // namespace quenza::sim
