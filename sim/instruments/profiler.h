#pragma once

// Where every cycle of the firmware goes: a profile in the board's own cycles, per function
// and per source line (the image's DWARF line table), with the calling context of each
// (calls and returns followed from the core; exception handlers are roots of their own).
// It is written in callgrind's format (callgrind_annotate, KCachegrind, gprof2dot) or as
// folded stacks (flamegraph.pl, inferno, speedscope). A skipped block of loop passes counts
// to that loop's instructions as running them would, and skipped periods of a periodic
// interrupt to the instructions of the periods they repeat, so a run's profile is the same
// with and without Board::setExact, and the cycles of all functions add up to the run's.
// Beside it, the memory over time: the stack's deepest point and the heap's break.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/retire_listener.h"

namespace quenza::sim {

class Board;
class Clock;

struct ProfileCost {
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
  bool operator==(const ProfileCost&) const = default;
};

class Profiler final : public RetireListener {
 public:
  // Reads the functions (symbol table) and lines (DWARF) of the image the board runs,
  // `image_path`, and listens to the board's core from now on, counting nothing until
  // start(). Throws std::runtime_error naming the file if it cannot be read.
  Profiler(Board& board, const std::string& image_path);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Counting from now on / no more from now on (what the clock gained up to now counted).
  void start();
  void stop();
  bool counting() const { return counting_; }

  // The cycles and instructions counted, and the clock time spent counting (equal cycles).
  ProfileCost total();
  std::uint64_t countedSpan();

  struct FunctionProfile {
    ProfileCost self;
    ProfileCost inclusive;    // with everything it called (once for a recursive call)
    std::uint64_t calls = 0;  // times entered (a handler: times taken)
    std::map<std::string, std::uint64_t> callers;  // calls from each caller
  };
  // By function name as the source spells it (C++ names demangled).
  std::map<std::string, FunctionProfile> functions();
  // By source file (as the line table names it) and line; "???" and 0 where it has none.
  std::map<std::pair<std::string, unsigned>, ProfileCost> lines();

  struct MemorySample {
    double seconds = 0.0;
    std::uint32_t stack_bytes = 0;  // the deepest the stack went since the sample before
    std::uint32_t heap_bytes = 0;   // the heap's break above its start, at the sample
  };
  struct Memory {
    std::uint32_t initial_sp = 0;  // the vector table's stack pointer
    std::uint32_t lowest_sp = 0;   // the lowest seen; initial_sp if none
    double lowest_at = 0.0;
    std::string lowest_in;    // the function that took it there
    bool heap_known = false;  // the image has the break symbol (__sbrk_heap_end) and _end
    std::uint32_t heap_start = 0;
    std::uint32_t heap_break = 0;  // at the latest sample
    std::uint32_t heap_peak_bytes = 0;
    std::vector<MemorySample> samples;  // at least every 10 ms, at most kMaxSamples
  };
  static constexpr std::size_t kMaxSamples = 2048;
  const Memory& memory();

  // The callgrind file and the folded stacks; false with the stream's error left set if a
  // write failed.
  bool writeCallgrind(std::FILE* out);
  bool writeCollapsed(std::FILE* out);
  // Skipped blocks whose pass did not match what the profiler saw run (their cycles went to
  // the loop's latest instruction); 0 on a correct core.
  std::uint64_t unmatchedSkips() const { return unmatched_skips_; }
  // Runs of skipped periods that did not repeat what the profiler saw run: their cycles
  // went to kUnrepeatedPeriods and the core skipped no more; 0 on a correct core.
  std::uint64_t unmatchedPeriodSkips() const { return unmatched_period_skips_; }
  static constexpr const char* kUnrepeatedPeriods = "[skipped periods not repeated]";

  // RetireListener.
  void retired(std::uint32_t address, std::uint32_t size, unsigned cycles,
               std::uint16_t flags) override;
  void skipped(std::uint64_t passes, std::uint64_t pass_cycles, std::size_t length) override;
  void handlerStarted(unsigned number, std::uint32_t address, bool chained) override;
  void exceptionReturned() override;
  void coreReset() override;
  void periodStarted(bool repeatable) override;
  bool periodsRepeatable(unsigned group, std::uint64_t group_cycles,
                         std::uint64_t group_instructions) override;
  bool periodsSkipped(std::uint64_t count, unsigned group, std::uint64_t cycles,
                      std::uint64_t instructions) override;

 private:
  struct Function {
    std::string name;
    std::uint32_t low = 0;
    std::uint32_t size = 0;  // bytes
  };
  // A function in one calling context: a node of the calling-context tree.
  struct Node {
    std::uint32_t function = 0;
    Node* parent = nullptr;       // nullptr: a root (the reset path or a handler)
    std::uint32_t call_site = 0;  // the caller's instruction that called it
    std::uint64_t calls = 0;
    std::vector<ProfileCost> costs;  // per half-word of the function
    std::vector<Node*> children;
  };
  struct Frame {
    Node* node;
    std::uint32_t return_address;  // where its return goes; 1 for none
    bool handler;                  // an exception's root: what it pre-empted is saved here
    std::uint32_t saved_expected = 1;
    std::uint32_t saved_last = 0;
    bool operator==(const Frame&) const = default;
  };
  // One retired instruction, for a skipped block to repeat.
  struct Retired {
    ProfileCost* cost = nullptr;
    Node* entered = nullptr;   // the call this instruction began, if it was a callee's first
    std::uint64_t cycles = 0;  // its own and what the clock gained until the next one
  };
  static constexpr std::size_t kRing = 128;  // more than a skippable pass's instructions

  // A period of a periodic interrupt as it ran, for skipped periods to repeat: what it added
  // to the costs and calls, and each instruction's time from its start with the SP read
  // there (the memory samples).
  struct Added {
    ProfileCost* cost = nullptr;
    Node* called = nullptr;
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t calls = 0;
  };
  struct Timed {
    std::uint64_t at = 0;  // cycles from the period's start
    std::uint32_t sp = 0;  // 0: not read there
    std::uint32_t function = 0;
  };
  // Where the profiler is at a period's start: a period repeats only from the same place.
  struct Standing {
    std::vector<Frame> stack;
    std::uint32_t expected_next = 1;
    std::uint32_t last_address = 0;
    Node* entered = nullptr;
    bool stack_due = false;
    std::uint32_t sp = 0;
    bool operator==(const Standing&) const = default;
  };
  struct Period {
    Standing start;
    std::uint64_t at = 0;  // the clock at its start
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::vector<Added> added;
    std::vector<Timed> timed;
    std::uint32_t lowest_sp = UINT32_MAX;  // of the SPs read
    std::uint32_t last_sp = 0;             // the latest read; 0 none
    bool whole = true;                     // all of it recorded
  };
  static constexpr std::size_t kMostPeriods = 17;      // the core's longest group, and one
  static constexpr std::size_t kMostTimed = 1U << 16;  // a longer period is not repeated

  Standing standing() const;
  void record(const Added& added);
  const Period* repeatingGroup(unsigned group, std::uint64_t& cycles,
                               std::uint64_t& instructions) const;
  void replayMemory(const Period& period, std::uint64_t at);
  void noteStackAt(std::uint32_t sp, std::uint64_t at, std::uint32_t function);

  class Lines;

  void readImage(const std::string& path);
  static ProfileCost selfCost(const Node& node);
  std::map<const Node*, ProfileCost> inclusiveCosts() const;
  std::uint32_t functionAt(std::uint32_t address);
  Node* child(Node* parent, std::uint32_t function, std::uint32_t call_site);
  Node* root(std::uint32_t function);
  void flow(std::uint32_t address);
  void enter(std::uint32_t function, std::uint32_t return_address);
  unsigned callSize(std::uint32_t address);  // of a BL or BLX there, else 0
  Frame popHandler();
  void charge(std::uint64_t cycles);
  void settle();
  void sample(std::uint64_t now);
  void addSample(std::uint64_t at, std::uint32_t sp);
  void noteStack();

  Board& board_;
  const Clock& clock_;
  std::string image_path_;
  std::vector<Function> functions_;
  std::vector<std::int32_t> flash_function_;  // per half-word of flash; -1 none yet
  std::vector<std::int32_t> sram_function_;
  std::map<std::uint32_t, std::uint32_t> other_function_;  // by 256-byte block elsewhere
  std::vector<std::int8_t>
      flash_call_;  // per half-word: a call's size (BL 4, BLX 2), 0, -1 unknown
  std::unique_ptr<Lines> lines_;
  std::deque<Node> nodes_;
  std::map<std::uint32_t, Node*> roots_;
  std::vector<Frame> stack_;

  bool counting_ = false;
  std::uint64_t last_now_ = 0;
  std::uint64_t span_start_ = 0;
  std::uint64_t span_ = 0;
  std::uint32_t expected_next_ = 1;
  std::uint32_t last_address_ = 0;
  Node* entered_ = nullptr;
  // Where the clock's gain since the latest instruction goes: that instruction (its refill,
  // a sleep) or, after an exception entry, the handler's first.
  ProfileCost* gap_cost_ = nullptr;
  std::uint64_t* gap_cycles_ = nullptr;
  std::uint64_t gap_sink_ = 0;
  Retired ring_[kRing];
  std::uint64_t retired_ = 0;
  std::uint64_t unmatched_skips_ = 0;
  std::deque<Period> periods_;  // the latest ones, the running one last
  bool recording_ = false;      // the running period is recorded from its start
  std::uint64_t unmatched_period_skips_ = 0;

  bool stack_due_ = true;
  Memory memory_;
  std::uint32_t heap_symbol_ = 0;  // the address of __sbrk_heap_end; 0 none
  std::uint32_t interval_lowest_sp_ = 0;
  std::uint32_t sp_ = 0;  // the latest SP read (a sample's next interval starts there)
  std::uint64_t sample_every_ = 0;
  std::uint64_t next_sample_ = 0;
};

}  // namespace quenza::sim
