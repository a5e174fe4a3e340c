#pragma once

#include <cstddef>
#include <cstdint>

namespace quenza::sim {

// What a profiler hears of the core: each instruction as it is timed, each block of loop
// passes skipped, each handler started and each exception return, and the periods of a
// periodic interrupt (their starts, and whole runs of them skipped). The core calls nothing
// while no listener is set (Cpu::setRetireListener), so it costs nothing unless profiling.
// The clock (Clock::now()) is the listener's to read: every cycle the core adds to it lies
// between two of these calls.
class RetireListener {
 public:
  // The instruction at `address` is about to run; its own `cycles` are on the clock, and
  // what the clock gained before them (a branch's refill, a sleep, ...) belongs to the
  // instruction before it. `flags` are its InstructionCost::flags.
  virtual void retired(std::uint32_t address, std::uint32_t size, unsigned cycles,
                       std::uint16_t flags) = 0;
  // `passes` more passes of the loop whose last pass were the latest `length` instructions
  // retired, `pass_cycles` each, are on the clock; they repeat that pass exactly.
  virtual void skipped(std::uint64_t passes, std::uint64_t pass_cycles, std::size_t length) = 0;
  // An exception's handler starts at `address`, before the clock counts its entry. A
  // `chained` one replaces the handler that just returned (tail-chaining, or the UsageFault
  // of an invalid return) instead of pre-empting what ran.
  virtual void handlerStarted(unsigned number, std::uint32_t address, bool chained) = 0;
  // The latest handler has returned to what it pre-empted; its unstacking is on the clock.
  virtual void exceptionReturned() = 0;
  // The core was reset: nothing that was running will return.
  virtual void coreReset() = 0;

  // A period of a periodic interrupt begins: its handler is about to be entered (nothing
  // on the clock since the latest call belongs to the period). `repeatable`: the core may
  // skip periods here that repeat the latest ones; otherwise it skips none before a period
  // that is.
  virtual void periodStarted(bool repeatable) = 0;
  // Whether the listener can count periods that repeat the latest `group` ones in turn, as
  // their boundaries were seen, `group_cycles` and `group_instructions` in all.
  virtual bool periodsRepeatable(unsigned group, std::uint64_t group_cycles,
                                 std::uint64_t group_instructions) = 0;
  // `count` more periods are on the clock, each the period `group` before it (`cycles` and
  // `instructions` in all); the core is at the start of the next. false: the listener
  // counted them otherwise, and the core skips no more periods while it listens.
  virtual bool periodsSkipped(std::uint64_t count, unsigned group, std::uint64_t cycles,
                              std::uint64_t instructions) = 0;

 protected:
  ~RetireListener() = default;
};

}  // namespace quenza::sim
