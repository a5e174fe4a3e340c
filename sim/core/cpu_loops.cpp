// Loop skipping: passes of a loop that change nothing but time are skipped, exactly
// (sim/README.md, "Skipping loops, exactly").

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"

#include <algorithm>
#include <array>

namespace quenza::sim {
namespace {

constexpr unsigned kMissesBeforeBackoff = 4;

// The registers of a loop's state, in its order (the last word, the pipeline's, is the board's).
constexpr std::array<int, 16> kLoopStateIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_APSR_NZCV};

constexpr unsigned kLongestBackoff = 14;

// Passes not watched after `misses` in a row that did not repeat: up to 2^14 for a loop that
// never does.
unsigned backoffAfter(unsigned misses) {
  return 1U << std::min(misses - kMissesBeforeBackoff, kLongestBackoff);
}

}  // namespace

// At the head of a loop. A pass that wrote nothing, read only what stays put until the next
// board event (RAM, flash, stable registers), ran no event and ended in the state it began
// in will be repeated exactly, pass after pass, until something acts: so whole passes are
// skipped, up to the last one that ends before the next event, stop or time limit. Time
// advances by their cycles; nothing else changes. A pass that also read the cycle counter
// changes its registers by the same amount each time; how many such passes stay the same
// is found by looking ahead (countedLoop()). Returns true to stop before the head for that.
bool Cpu::atLoopHead() {
  // A step is one instruction. Watched ranges need no exception: a skipped pass makes the
  // accesses of the recorded one, which touched no watched range (or it would have halted).
  if (exact_ || stepping_) return false;
  const HostTimes::Scope phase(host_times_, HostPhase::LoopSkip);
  ++work_.loop_head_visits;
  const bool whole = loop_.recording && loop_.clean && clock_.eventsRun() == loop_.events;
  bool stop = false;
  if (whole && loop_.backoff_left == 0) {
    std::array<std::uint32_t, kLoopState> state;
    readLoopState(state);
    const std::uint64_t pass = clock_.now() - loop_.start;
    bool repeats = false;
    if (!loop_.timed && state == loop_.state) {
      repeats = true;
      const std::uint64_t limit = nextCheck();
      if (freeToSkip() && pass > 0 && limit > clock_.now() + pass) {
        const std::uint64_t passes = (limit - clock_.now() - 1) / pass;
        clock_.advance(passes * pass);
        skipped_passes_ += passes;
        instructions_ += passes * (loop_.path.size() + 1);
        if (listener_) listener_->skipped(passes, pass, loop_.path.size() + 1);
        skipped_instructions_ += passes * (loop_.path.size() + 1);
      }
    } else if (loop_.timed && loop_.have_previous && pass == loop_.previous_cycles &&
               loop_.path == loop_.previous_path &&
               difference(state, loop_.state) == difference(loop_.state, loop_.previous_state)) {
      repeats = true;
      counted_ = {difference(state, loop_.state), state, pass};
      stop = stopBefore(loop_.head, Stop::CountedLoop);
    }
    if (repeats) {
      loop_.misses = 0;
    } else if (++loop_.misses >= kMissesBeforeBackoff) {
      // Passes that differ: look again only now and then, ever more rarely.
      loop_.backoff_left = backoffAfter(loop_.misses);
    }
    if (loop_.backoff_left > 0) {  // stop is false: the pass did not repeat
      setAsideLoop();
      return false;
    }
    keepLoopRecord(loop_.head, loop_.misses, 0);
    loop_.previous_state = loop_.state;
    loop_.previous_cycles = pass;
    loop_.previous_path.swap(loop_.path);
    loop_.have_previous = true;
    loop_.state = state;
  } else if (loop_.backoff_left > 0) {  // no pass is watched while backing off
    if (--loop_.backoff_left > 0) {
      setAsideLoop();
      return false;
    }
    loop_.have_previous = false;
    loop_.recording = false;
    return false;
  } else {
    // A pass that could not be skipped for what it holds (a store, a peripheral write or a
    // changing read, too many instructions) counts as one that did not repeat.
    if (loop_.recording && !loop_.clean && ++loop_.misses >= kMissesBeforeBackoff) {
      loop_.backoff_left = backoffAfter(loop_.misses);
      setAsideLoop();
      return false;
    }
    loop_.have_previous = false;
    readLoopState(loop_.state);
  }
  loop_.recording = !stop;
  loop_.clean = true;
  loop_.timed = false;
  loop_.start = clock_.now();
  loop_.events = clock_.eventsRun();
  loop_.path.clear();
  return stop;
}

// A new loop head: the pass vectors keep their room, and a loop entered before goes on from
// its misses and its backing off as they were when it was left, so that a short loop entered
// again and again (an inner one each time its outer loop comes round) is watched ever more
// rarely though no single visit has enough passes for that.
void Cpu::enterLoop(std::uint32_t head) {
  static_assert(kLoopMissesBeforeBackoff == kMissesBeforeBackoff);
  ++work_.loop_entries;
  if (loop_.head != head && (loop_.head & 1) == 0) {
    unsigned misses = loop_.misses;
    unsigned backoff_left = loop_.backoff_left;
    // An inner loop cuts the pass being recorded: a loop with one inside is never skipped, so
    // the cut counts as a pass that did not repeat, and the outer loop backs off like any other.
    if (loop_.recording && ++misses >= kMissesBeforeBackoff) backoff_left = backoffAfter(misses);
    keepLoopRecord(loop_.head, misses, backoff_left);
  }
  // Only what the next visit of the head reads before it records a pass: with no pass under
  // way and none before it, atLoopHead() sets the rest itself (the vectors keep their room).
  if (loop_.recording) {
    loop_.recording = false;
    loop_.path.clear();
  }
  loop_.head = head;
  loop_.misses = 0;
  loop_.backoff_left = 0;
  loop_.have_previous = false;
  if (LoopMark* mark = loopSlot(head)) {  // the visits still to go by are counted here now
    loop_.misses = mark->misses;
    loop_.backoff_left = mark->wait;
    mark->wait = 0;
  }
}

void Cpu::keepLoopRecord(std::uint32_t head, unsigned misses, unsigned backoff_left) {
  LoopMark* mark = loopSlot(head);
  if (!mark) return;
  // Misses beyond these change no backing off.
  mark->misses =
      static_cast<std::uint8_t>(std::min(misses, kMissesBeforeBackoff + kLongestBackoff));
  mark->wait = static_cast<std::uint16_t>(backoff_left);
  if (!mark->listed) {
    mark->listed = true;
    loop_heads_.push_back(head);
  }
}

// The loop being backed off from is left, its count of passes to let go by kept by its head,
// where the hook counts them down the short way (passBackedOffHead()) until the detector is
// to look at a pass again: its head then costs the hook one test a visit, no detector, no
// register read.
void Cpu::setAsideLoop() {
  keepLoopRecord(loop_.head, loop_.misses, loop_.backoff_left);
  forgetLoop();
}

// A loop's head reached by its backward branch, while the detector backs off from that loop
// and watches no other pass: the visit is let go by as atLoopHead() lets it, unless the run
// moves to the block engine here, as it may at the head of any loop not watched.
bool Cpu::passBackedOffHead(LoopMark& mark) {
  if (loop_.recording || exact_ || blocksWanted()) return false;
  --mark.wait;
  ++work_.loop_heads_passed;
  return true;
}

// Code or memory changed from outside, or the core was reset or loaded: every loop may repeat
// now.
void Cpu::forgetLoopRecords() {
  for (const std::uint32_t head : loop_heads_)
    if (LoopMark* mark = loopSlot(head)) *mark = {};
  loop_heads_.clear();
}

// No loop: the pass vectors keep their room.
void Cpu::forgetLoop() {
  std::vector<std::uint32_t> path = std::move(loop_.path);
  std::vector<std::uint32_t> previous_path = std::move(loop_.previous_path);
  path.clear();
  previous_path.clear();
  loop_ = {};
  loop_.path = std::move(path);
  loop_.previous_path = std::move(previous_path);
}

void Cpu::noteLoopRead(std::uint32_t address) {
  if (bus_.stableRead(address)) return;
  if (bus_.countsCycles(address))
    loop_.timed = true;
  else
    loop_.clean = false;
}

bool Cpu::freeToSkip() const {
  return !stop_requested_.load(std::memory_order_relaxed) && !halt_pending_ &&
         !bus_.violationPending() && precise_target_ == 0 && !itstate::inBlock(itstate_);
}

std::array<std::uint32_t, Cpu::kLoopState> Cpu::difference(
    const std::array<std::uint32_t, kLoopState>& a,
    const std::array<std::uint32_t, kLoopState>& b) {
  std::array<std::uint32_t, kLoopState> d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

// The passes of a loop that reads the cycle counter differ only by what the count adds to
// its registers, until the count meets what the loop compares it with. Pass j ahead is
// tried on the engine (registers and time set as they would be then, nothing kept), and
// the last pass that still runs the same way is found by bisection: the count only grows,
// so once a pass runs differently every later one does. Those passes are skipped.
void Cpu::countedLoop() {
  const HostTimes::Scope phase(host_times_, HostPhase::LoopSkip);
  loop_.recording = false;
  const std::uint64_t pass = counted_.pass;
  const std::uint64_t limit = nextCheck();
  const std::uint64_t now = clock_.now();
  if (!freeToSkip() || pass == 0 || limit <= now + 2 * pass) return;
  const std::uint64_t most = (limit - now - 1) / pass - 1;  // the last pass that may be skipped
  std::uint64_t skip = most + 1;
  if (!probePass(most)) {
    std::int64_t same = -1;  // the last pass known to run the same way
    std::int64_t differs = static_cast<std::int64_t>(most);
    while (differs - same > 1) {
      const std::int64_t mid = same + (differs - same) / 2;
      (probePass(static_cast<std::uint64_t>(mid)) ? same : differs) = mid;
    }
    skip = static_cast<std::uint64_t>(same + 1);
  }
  if (skip == 0) return;
  writeLoopState(advanced(counted_.state, skip));
  clock_.advance(skip * pass);
  skipped_passes_ += skip;
  instructions_ += skip * (loop_.previous_path.size() + 1);
  if (listener_) listener_->skipped(skip, pass, loop_.previous_path.size() + 1);
  skipped_instructions_ += skip * (loop_.previous_path.size() + 1);
}

std::array<std::uint32_t, Cpu::kLoopState> Cpu::advanced(
    const std::array<std::uint32_t, kLoopState>& state, std::uint64_t passes) const {
  std::array<std::uint32_t, kLoopState> s = state;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)  // the last word is the flags of the branch
    s[i] += static_cast<std::uint32_t>(passes) * counted_.delta[i];
  return s;
}

bool Cpu::probePass(std::uint64_t j) {
  const std::uint64_t now = clock_.now();
  const std::uint32_t saved_pc = current_pc_;
  const std::uint32_t saved_previous = previousState();
  const std::uint8_t saved_refill = current_refill_;
  probe_.active = attention_ = true;
  probe_.index = 0;
  probe_.same = false;
  probe_.expected = advanced(counted_.state, j + 1);
  probe_.end = now + (j + 1) * counted_.pass;
  writeLoopState(advanced(counted_.state, j));
  clock_.setNowForProbe(now + j * counted_.pass);
  setPreviousState(counted_.state[kLoopState - 1]);
  expected_next_ = loop_.head;
  startEngine(loop_.head, kNoUntil);
  probe_.active = attention_ = false;
  clock_.setNowForProbe(now);
  writeLoopState(counted_.state);
  current_pc_ = saved_pc;
  setPreviousState(saved_previous);
  current_refill_ = saved_refill;
  expected_next_ = loop_.head;
  resume_pc_ = loop_.head;
  ucWrite(UC_ARM_REG_PC, loop_.head | kThumbBit);
  stop_ = Stop::None;
  check_at_ = 0;
  return probe_.same;
}

// One instruction of a look-ahead pass: timed as step() does, checked against the path.
void Cpu::probeStep(std::uint32_t address, std::uint32_t size) {
  if (address != expected_next_) clock_.advance(refillBefore(address, size));
  if (probe_.index > 0 && address == loop_.head) {
    std::array<std::uint32_t, kLoopState> state;
    readLoopState(state);
    probe_.same = state == probe_.expected && clock_.now() == probe_.end;
    uc_emu_stop(uc_);
    return;
  }
  const std::vector<std::uint32_t>& path = loop_.previous_path;
  if (probe_.index > path.size() || (probe_.index > 0 && path[probe_.index - 1] != address)) {
    uc_emu_stop(uc_);  // another way through: not the same pass
    return;
  }
  ++probe_.index;
  const InstructionCost& c = costAt(address);
  clock_.advance(cyclesOf(c));
  retire(c, address, size);
}

unsigned Cpu::cyclesOf(const InstructionCost& c) const {
  unsigned cycles = pipelined(c);
  if (c.flags & InstructionCost::kDivide)
    cycles = timing::divideCycles(ucRead(UC_ARM_REG_R0 + (c.a & 0xF)),
                                  ucRead(UC_ARM_REG_R0 + (c.a >> 4)),
                                  c.flags & InstructionCost::kSigned);
  return cycles;
}

void Cpu::writeLoopState(const std::array<std::uint32_t, kLoopState>& state) {
  static_assert(kLoopStateIds.size() == kLoopState - 1);
  std::array<std::uint64_t, kLoopStateIds.size()> values{};
  std::copy_n(state.begin(), values.size(), values.begin());
  writeRegisters(uc_, kLoopStateIds, values);
}

void Cpu::readLoopState(std::array<std::uint32_t, kLoopState>& state) {
  ++work_.loop_state_reads;
  const auto values = readRegisters(uc_, kLoopStateIds);
  for (std::size_t i = 0; i < values.size(); ++i) state[i] = static_cast<std::uint32_t>(values[i]);
  state[kLoopState - 1] = previousState();
}

// A pass's cost depends on the instruction before its head (the branch that closed the loop,
// or the one before on the way in): part of the state a repeating pass begins in.
std::uint32_t Cpu::previousState() const {
  return current_flags_ | (static_cast<std::uint32_t>(current_results_) << 16);
}

void Cpu::setPreviousState(std::uint32_t state) {
  current_flags_ = static_cast<std::uint16_t>(state);
  current_results_ = static_cast<std::uint16_t>(state >> 16);
}

}  // namespace quenza::sim
