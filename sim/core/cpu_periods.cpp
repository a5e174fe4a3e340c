// Skipping whole periods of a periodic interrupt, exactly (sim/README.md, "Skipping loops,
// exactly"). While Thread mode polls what only a handler changes (HAL_Delay and the tick),
// each period - the interrupt's entry, its handler, the return and the polling up to the
// source's next firing - is the period a group before it (the phase of the polling repeats
// after a few periods) but for what it adds to the registers and to a few SRAM words.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"

#include <algorithm>
#include <cstring>

namespace quenza::sim {
namespace {

// The registers a period may change, CONTROL apart (its view of nPRIV and FPCA is the
// board's).
constexpr std::array<int, 20> kPeriodRegIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12,     UC_ARM_REG_LR,      UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
constexpr std::size_t kXpsrSlot = 16;
constexpr std::size_t kControlSlot = kPeriodRegIds.size();
constexpr std::uint64_t kMostPeriodsAtOnce = std::uint64_t{1} << 24;
constexpr std::size_t kWordsABlock = 16;  // SRAM is compared a block at a time
constexpr std::size_t kChunk = 1024;      // bytes: a first, coarse comparison
static_assert(memory::kSramSize % kChunk == 0 && kChunk % (4 * kWordsABlock) == 0);

}  // namespace

void Cpu::readPeriodRegs(PeriodRegs& regs) const {
  const auto values = readRegisters(uc_, kPeriodRegIds);
  for (std::size_t i = 0; i < values.size(); ++i) regs[i] = static_cast<std::uint32_t>(values[i]);
  regs[kXpsrSlot] &= ~kXpsrIt;  // the board owns ITSTATE (0 at a boundary)
  regs[kControlSlot] = (ucRead(UC_ARM_REG_CONTROL) & kControlSpsel) | (npriv_ ? kControlNpriv : 0) |
                       (fpca_ ? kControlFpca : 0);
}

// As the engine's renewal does: Thread mode first, where the engine takes CONTROL.SPSEL and
// banks MSP and PSP by it.
void Cpu::writePeriodRegs(const PeriodRegs& regs) {
  setIpsr(0);
  ucWrite(UC_ARM_REG_CONTROL, (regs[kControlSlot] & kControlSpsel) | kControlFpca);
  npriv_ = regs[kControlSlot] & kControlNpriv;
  fpca_ = regs[kControlSlot] & kControlFpca;
  for (std::size_t i = 0; i < kPeriodRegIds.size(); ++i)
    if (i != kXpsrSlot) ucWrite(kPeriodRegIds[i], regs[i]);
  const std::uint32_t xpsr = regs[kXpsrSlot];
  ucWrite(UC_ARM_REG_XPSR_NZCVQG, xpsr);
  ucWrite(UC_ARM_REG_EPSR, xpsr & (kXpsrThumb | kXpsrIt));
  setIpsr(xpsr & 0x1FF);
  itstate_ = current_itstate_ = 0;
}

Cpu::PeriodMark Cpu::periodMark(unsigned number) const {
  PeriodMark m;
  m.number = number;
  m.at = clock_.now();
  m.next_event = clock_.nextEvent();
  m.instructions = instructions_;
  m.events = clock_.eventsRun();
  m.unclean = period_unclean_;
  m.entries = exception_entries_;
  m.pc = resume_pc_;
  m.current_pc = current_pc_;
  m.pipeline = previousState();
  m.refill = current_refill_;
  m.fp_lazy = fpu_.lazyState();
  readPeriodRegs(m.regs);
  for (std::size_t i = 0; i < period_hint_.size(); ++i)
    std::memcpy(&m.hint[i], bus_.sram().data() + std::size_t{4} * period_hint_[i], 4);
  return m;
}

// Only a device interrupt or SysTick taken from Thread mode, with nothing of the core half
// done, no debugger, no listener that could not count skipped periods and no stop but the
// time limit.
bool Cpu::periodEligible(unsigned number) const {
  return !exact_ && !debugging_ && !listener_refused_periods_ && !stepping_ &&
         predicate_ == nullptr && watch_ == 1 &&
         (number == exc::kSysTick || number >= exc::kFirstIrq) && exc_.activeCount() == 0 &&
         (ucRead(UC_ARM_REG_IPSR) & 0x1FF) == 0 && !fpu_.lspact() && itstate_ == 0 &&
         current_itstate_ == 0 && !after_.pending && precise_target_ == 0 && !monitor_open_ &&
         !stack_arm_state_ && fpu_busy_until_ <= clock_.now() && !sleeping_ && !locked_up_ &&
         !halt_pending_ && flash_undo_.empty() && expected_next_ == resume_pc_ && !in_stub_ &&
         !probe_.active && !period_probe_.active && clock_.nextEvent() != Clock::kNever;
}

// The latest std::size_t{2} * group periods (the ring's newest mark is the boundary the core is at)
// were each one entry of the same interrupt and one event, and held nothing unclean; each boundary
// of the latest group is the one a group before moved by the same span of cycles and instructions,
// at the same place of the code; the registers of the newest moved by the same amount in both
// groups.
bool Cpu::groupRepeats(unsigned group) const {
  const std::size_t periods = std::size_t{2} * group;
  if (period_marks_ <= periods) return false;
  const std::size_t newest = period_marks_ - 1;
  const auto ring = [this](std::size_t k) -> const PeriodMark& { return ringMark(k); };
  const std::uint64_t interval = ring(newest).next_event - ring(newest - 1).next_event;
  for (std::size_t k = newest + 1 - periods; k <= newest; ++k) {
    const PeriodMark& a = ring(k - 1);
    const PeriodMark& b = ring(k);
    if (b.number != ring(newest).number || b.events != a.events + 1 || b.unclean != a.unclean ||
        b.entries != a.entries + 1 || b.next_event - a.next_event != interval)
      return false;
  }
  const std::uint64_t span = ring(newest).at - ring(newest - group).at;
  const std::uint64_t span_instructions =
      ring(newest).instructions - ring(newest - group).instructions;
  if (span == 0 || span != interval * group) return false;
  for (std::size_t j = 0; j <= group; ++j) {
    const PeriodMark& a = ring(newest - j - group);
    const PeriodMark& b = ring(newest - j);
    if (b.pc != a.pc || b.current_pc != a.current_pc || b.pipeline != a.pipeline ||
        b.refill != a.refill || b.fp_lazy != a.fp_lazy || b.at - a.at != span ||
        b.instructions - a.instructions != span_instructions)
      return false;
  }
  const PeriodRegs& r0 = ring(newest - std::size_t{2} * group).regs;
  const PeriodRegs& r1 = ring(newest - group).regs;
  const PeriodRegs& r2 = ring(newest).regs;
  for (std::size_t i = 0; i < kPeriodRegs; ++i)
    if (r2[i] - r1[i] != r1[i] - r0[i]) return false;
  return true;
}

// Called at each boundary, before the entry: finds a group of repeating periods, learns
// what each of its boundaries adds to the state, and skips the periods that run the same.
void Cpu::periodBoundary(unsigned number) {
  const HostTimes::Scope phase(host_times_, HostPhase::PeriodSkip);
  const bool eligible = periodEligible(number);
  if (listener_) listener_->periodStarted(eligible);
  if (!eligible) {
    period_marks_ = 0;
    period_group_seen_ = 0;
    period_.valid = false;
    return;
  }
  if (period_.valid) {
    if (atPredicted(period_.position + 1)) {
      ++period_.position;
      period_.last = periodMark(number);
      skipPeriods();
      return;
    }
    period_.valid = false;
    period_marks_ = 0;
  }
  if (period_backoff_ > 0) {
    --period_backoff_;
    period_marks_ = 0;
    return;
  }
  if (period_marks_ == period_ring_.size()) {
    period_ring_first_ = (period_ring_first_ + 1) % period_ring_.size();
    --period_marks_;
  }
  ringMark(period_marks_++) = periodMark(number);
  if (period_group_seen_ == 0) {
    for (unsigned g = 1; g <= kMaxPeriodGroup; ++g)
      if (groupRepeats(g)) {
        if (!period_hint_.empty()) {
          learnPeriodsFromHint(g);
          skipPeriods();
          return;
        }
        period_group_seen_ = g;
        period_snapshots_ = 0;
        break;
      }
    return;
  }
  // SRAM at each boundary of the next two groups tells which words a period changes.
  const unsigned group = period_group_seen_;
  if (!groupRepeats(group)) {
    period_group_seen_ = 0;
    return;
  }
  if (period_sram_.size() < std::size_t{2} * group) period_sram_.resize(std::size_t{2} * group);
  period_sram_[period_snapshots_++] = bus_.sram();
  if (period_snapshots_ < std::size_t{2} * group) return;
  period_group_seen_ = 0;
  learnPeriods(group);
  skipPeriods();
}

// What both ways of learning share: the group's timing and what each of its boundaries adds
// to the registers.
void Cpu::learnPeriodTiming(unsigned group) {
  const std::size_t newest = period_marks_ - 1;
  PeriodPattern& p = period_;
  p.group = group;
  p.interval = ringMark(newest).next_event - ringMark(newest - 1).next_event;
  p.span = ringMark(newest).at - ringMark(newest - group).at;
  p.span_instructions = ringMark(newest).instructions - ringMark(newest - group).instructions;
  for (unsigned r = 0; r < group; ++r) {
    const PeriodMark& now = ringMark(newest - (group - 1) + r);
    const PeriodMark& before = ringMark(newest - (group - 1) + r - group);
    p.base[r] = now;
    for (std::size_t i = 0; i < kPeriodRegs; ++i) p.delta[r][i] = now.regs[i] - before.regs[i];
  }
}

void Cpu::learnPeriods(unsigned group) {
  learnPeriodTiming(group);
  PeriodPattern& p = period_;
  // Snapshot k was taken at boundary newest - (std::size_t{2} * group - 1) + k.
  const auto word = [this](unsigned k, std::size_t w) {
    std::uint32_t v = 0;
    std::memcpy(&v, period_sram_[k].data() + 4 * w, 4);
    return v;
  };
  p.words.clear();
  const std::size_t words = bus_.sram().size() / 4;
  for (unsigned k = 1; k < std::size_t{2} * group; ++k)
    for (std::size_t w = 0; w < words; w += kWordsABlock) {
      if (std::memcmp(period_sram_[k].data() + 4 * w, period_sram_[0].data() + 4 * w,
                      4 * kWordsABlock) == 0)
        continue;
      for (std::size_t v = w; v < w + kWordsABlock; ++v)
        if (word(k, v) != word(0, v)) p.words.push_back(static_cast<std::uint32_t>(v));
    }
  std::sort(p.words.begin(), p.words.end());
  p.words.erase(std::unique(p.words.begin(), p.words.end()), p.words.end());
  p.word_base.resize(group * p.words.size());
  p.word_delta.resize(group * p.words.size());
  for (unsigned r = 0; r < group; ++r)
    for (std::size_t i = 0; i < p.words.size(); ++i) {
      p.word_base[r * p.words.size() + i] = word(group + r, p.words[i]);
      p.word_delta[r * p.words.size() + i] = word(group + r, p.words[i]) - word(r, p.words[i]);
    }
  startPattern(false);
  if (p.words.size() <= kPeriodHintWords) period_hint_ = p.words;
}

// As learnPeriods(), with the words of the latest pattern learned from snapshots, read at
// each boundary of the ring.
void Cpu::learnPeriodsFromHint(unsigned group) {
  learnPeriodTiming(group);
  const std::size_t newest = period_marks_ - 1;
  PeriodPattern& p = period_;
  p.words = period_hint_;
  p.word_base.resize(group * p.words.size());
  p.word_delta.resize(group * p.words.size());
  for (unsigned r = 0; r < group; ++r) {
    const PeriodMark& now = ringMark(newest - (group - 1) + r);
    const PeriodMark& before = ringMark(newest - (group - 1) + r - group);
    for (std::size_t i = 0; i < p.words.size(); ++i) {
      p.word_base[r * p.words.size() + i] = now.hint[i];
      p.word_delta[r * p.words.size() + i] = now.hint[i] - before.hint[i];
    }
  }
  startPattern(true);
}

// A pattern just learned: its position is the newest boundary, and nothing is tried yet.
void Cpu::startPattern(bool from_hint) {
  PeriodPattern& p = period_;
  p.position = p.group - 1;
  p.last = ringMark(period_marks_ - 1);
  p.valid = true;
  p.from_hint = from_hint;
  p.skipped = false;
  p.trials_known = false;
  p.first_skip = 0;
  p.expected_end = 0;
}

Cpu::PeriodMark Cpu::predictedMark(std::uint64_t position) const {
  const PeriodPattern& p = period_;
  const std::uint64_t m = position / p.group;
  PeriodMark mark = p.base[position % p.group];
  const auto times = static_cast<std::uint32_t>(m);
  mark.at += m * p.span;
  mark.next_event += m * p.span;
  mark.instructions += m * p.span_instructions;
  for (std::size_t i = 0; i < kPeriodRegs; ++i)
    mark.regs[i] += times * p.delta[position % p.group][i];
  return mark;
}

std::uint32_t Cpu::predictedWord(std::uint64_t position, std::size_t w) const {
  const PeriodPattern& p = period_;
  const std::size_t slot = (position % p.group) * p.words.size() + w;
  return p.word_base[slot] + static_cast<std::uint32_t>(position / p.group) * p.word_delta[slot];
}

// The core is at the boundary the pattern predicts, after a period that was clean.
bool Cpu::atPredicted(std::uint64_t position) const {
  const PeriodMark live = periodMark(period_.base[0].number);
  const PeriodMark& last = period_.last;
  if (live.events != last.events + 1 || live.unclean != last.unclean ||
      live.entries != last.entries + 1)
    return false;
  const PeriodMark want = predictedMark(position);
  if (live.at != want.at || live.next_event != want.next_event ||
      live.instructions != want.instructions || live.pc != want.pc ||
      live.current_pc != want.current_pc || live.pipeline != want.pipeline ||
      live.refill != want.refill || live.fp_lazy != want.fp_lazy || live.regs != want.regs)
    return false;
  const std::vector<std::uint8_t>& sram = bus_.sram();
  for (std::size_t i = 0; i < period_.words.size(); ++i) {
    std::uint32_t v = 0;
    std::memcpy(&v, sram.data() + std::size_t{4} * period_.words[i], 4);
    if (v != predictedWord(position, i)) return false;
  }
  return true;
}

// At a boundary that the pattern predicted. The periods ahead are tried on the board (each
// from the state the pattern predicts for its boundary, nothing kept), and the last one that
// still ends where the pattern says is found by bisection: what makes a period run
// differently (the polled count reaching its goal) does not come undone later, as with the
// counted loops. Every period up to it is then skipped; its events run at their own times.
void Cpu::skipPeriods() {
  if (!freeToSkip() || clock_.nextEvent() != predictedEvent(period_.position)) return;
  if (listener_ != nullptr &&
      !listener_->periodsRepeatable(period_.group, period_.span, period_.span_instructions))
    return;
  const std::uint64_t p0 = period_.position;
  const std::uint64_t limit = std::min(until_, clock_.eventAfterNext());
  const auto reachable = [&](std::uint64_t s) { return predictedAt(p0 + s) < limit; };
  // The last boundary ahead before the limit.
  std::uint64_t ok = 0, beyond = 1;
  while (beyond <= kMostPeriodsAtOnce && reachable(beyond)) {
    ok = beyond;
    beyond *= 2;
  }
  beyond = std::min(beyond, kMostPeriodsAtOnce + 1);
  while (beyond - ok > 1) {
    const std::uint64_t mid = ok + (beyond - ok) / 2;
    (reachable(mid) ? ok : beyond) = mid;
  }
  if (ok == 0) return;
  // What the trials of the skip before of this pattern found still holds if nothing but the
  // pattern's words changed in SRAM since (a wait the time limit cut, run in slices): the
  // periods up to the last one found as predicted run so still, those from the first found
  // otherwise do not. SRAM as it is now is what each trial starts from and is put back to.
  const bool known = period_.trials_known && sramAsSavedButWords();
  if (known) {
    for (const std::uint32_t w : period_.words)
      std::memcpy(period_saved_sram_.data() + std::size_t{4} * w,
                  bus_.sram().data() + std::size_t{4} * w, 4);
  } else {
    period_saved_sram_ = bus_.sram();
    period_.same_through = period_.differs_from = 0;
  }
  // One past the last position found as predicted and one past the first found otherwise
  // (0: none). Trials keep them, beyond the time limit too: a wait the limit cuts into slices
  // is tried where it ends once, not in every slice.
  std::uint64_t& same_to = period_.same_through;
  std::uint64_t& differs_from = period_.differs_from;
  // The wait went on past a period found otherwise (it ran otherwise only for a while): what
  // the trials found says nothing of the periods ahead.
  if (differs_from != 0 && differs_from <= p0) same_to = differs_from = 0;
  const auto unknown = [&](std::uint64_t at) {
    return at >= same_to && (differs_from == 0 || at + 1 < differs_from);
  };
  const auto trial = [&](std::uint64_t at) {
    if (probePeriod(at))
      same_to = at + 1;
    else
      differs_from = at + 1;
  };
  // Of the periods from p0 before the limit: those known as predicted, and where the
  // unknown ones end (the first known otherwise, or the limit).
  const auto knownGood = [&]() -> std::uint64_t {
    return same_to > p0 ? std::min(same_to - p0, ok) : 0;
  };
  const auto unknownEnd = [&]() -> std::uint64_t {
    return differs_from != 0 && differs_from - 1 < p0 + ok ? differs_from - 1 : p0 + ok;
  };
  // The first period that runs otherwise is looked for where the latest wait's was first
  // (the same wait again needs two tries); a skip after the first of a wait, where the first
  // expected it.
  const bool first = !period_.skipped;
  const auto guess =
      first ? period_guess_ : (period_.expected_end > p0 ? period_.expected_end - p0 : 0);
  bool tried = false;
  if (guess > 0) {
    const std::uint64_t end = p0 + guess;
    if (unknown(end - 1)) {
      trial(end - 1);
      tried = true;
    }
    if (same_to >= end && unknown(end)) {
      trial(end);
      tried = true;
    }
  } else if (!first && period_.expected_end == p0 && unknown(p0)) {
    trial(p0);
    tried = true;
  }
  if (!tried && unknownEnd() > p0 + knownGood() && unknown(p0 + ok - 1)) trial(p0 + ok - 1);
  // Bisection over what is still unknown: once a period runs otherwise, no later one runs as
  // predicted again.
  for (std::uint64_t lo = p0 + knownGood(), hi = unknownEnd(); hi > lo;
       lo = p0 + knownGood(), hi = unknownEnd())
    trial(lo - 1 + (hi - lo + 1) / 2);
  const std::uint64_t good = knownGood();  // periods from p0 as predicted
  period_.trials_known = true;
  if (first) {
    period_.first_skip = p0;
    period_.expected_end = guess > 0 ? p0 + guess : 0;
  }
  // The wait's length, from its first skip, once its end is known (before the limit, or
  // beyond it by the trials): where the next wait's first skip looks.
  if (good < ok)
    period_guess_ = p0 + good - period_.first_skip;
  else if (differs_from != 0 && same_to + 1 == differs_from)
    period_guess_ = differs_from - 1 - period_.first_skip;
  if (good == 0) {
    // A pattern from the hint that never held: learn the words again from snapshots.
    if (period_.from_hint && !period_.skipped) period_hint_.clear();
    period_.valid = false;
    period_marks_ = 0;
    period_backoff_ = 1U << std::min(period_misses_++, 10U);
    return;
  }
  period_misses_ = 0;
  moveToBoundary(p0 + good);
}

// From the boundary at period_.position to the one at `position`: the entries' records and
// the source's firings as the periods between would have made them, then the state there.
void Cpu::moveToBoundary(std::uint64_t position) {
  const std::uint64_t from_cycle = clock_.now();
  for (std::uint64_t p = period_.position; p < position; ++p) {
    const PeriodMark& base = period_.base[p % period_.group];
    const std::uint64_t fires = predictedEvent(p);
    logEntry(predictedAt(p) + timing::kExceptionEntry, base.pc, base.number, "");
    clock_.advanceTo(fires);
    const std::uint64_t events = clock_.eventsRun();
    clock_.runDue();
    // Before the last boundary the source fires again first; after it, another event may.
    const std::uint64_t next = clock_.nextEvent();
    if (clock_.eventsRun() != events + 1 ||
        (p + 1 < position ? next != predictedEvent(p + 1) : next <= predictedAt(position)))
      throw std::logic_error("a skipped period's interrupt source did not fire as it did before (" +
                             std::to_string(clock_.eventsRun() - events) + " events at " +
                             std::to_string(fires) + ", the next at " + std::to_string(next) + ")");
  }
  const PeriodMark to = predictedMark(position);
  clock_.advanceTo(to.at);
  placeAtBoundary(position);
  if (listener_ != nullptr &&
      !listener_->periodsSkipped(position - period_.position, period_.group, to.at - from_cycle,
                                 to.instructions - instructions_))
    listener_refused_periods_ = true;
  skipped_instructions_ += to.instructions - instructions_;
  instructions_ = to.instructions;
  exception_entries_ += position - period_.position;
  skipped_periods_ += position - period_.position;
  period_.skipped = true;
  period_.position = position;
  period_.last = periodMark(to.number);
}

// The core's state at the boundary at `position` as the pattern predicts it, but the time
// and the instruction count.
void Cpu::placeAtBoundary(std::uint64_t position) {
  const PeriodMark at = predictedMark(position);
  writePeriodRegs(at.regs);
  fpu_.setLazyState(at.fp_lazy);
  std::uint8_t* const sram = bus_.sram().data();
  for (std::size_t i = 0; i < period_.words.size(); ++i) {
    const std::uint32_t v = predictedWord(position, i);
    std::memcpy(sram + std::size_t{4} * period_.words[i], &v, 4);
  }
  resume_pc_ = at.pc;
  ucWrite(UC_ARM_REG_PC, at.pc | kThumbBit);
  expected_next_ = at.pc;
  current_pc_ = at.current_pc;
  setPreviousState(at.pipeline);
  current_refill_ = at.refill;
}

// Runs the period from the boundary at `position`, as the pattern predicts it, up to the
// next firing of its source (which it does not run), and compares where it ends with the
// boundary after. Everything it changed is put back.
bool Cpu::probePeriod(std::uint64_t position) {
  ++work_.period_trials;
  const PeriodMark from = predictedMark(position);
  const std::uint64_t end = clock_.nextEvent();
  const std::uint64_t now = clock_.now();
  PeriodRegs live_regs;
  readPeriodRegs(live_regs);
  const ExceptionController live_exc = exc_;
  const FpuControl::LazyState live_fp = fpu_.lazyState();
  const auto saved_current_pc = current_pc_;
  const auto saved_pipeline = previousState();
  const auto saved_refill = current_refill_;
  const auto saved_resume = resume_pc_;
  const auto saved_expected = expected_next_;
  const auto saved_instructions = instructions_;
  const auto saved_passes = skipped_passes_;
  const auto saved_skipped = skipped_instructions_;
  const auto saved_entries = exception_entries_;
  const auto saved_unclean = period_unclean_;
  const auto saved_until = until_;
  const auto saved_fault_address = fault_address_;
  const auto saved_ended_runs = ended_runs_;
  const auto saved_ignore = ignore_watch_at_;
  const auto saved_unalign = unalign_trap_;
  Trap saved_trap = std::move(trap_);
  std::swap(loop_, look_ahead_loop_);
  forgetLoop();
  RetireListener* const saved_listener = listener_;
  listener_ = nullptr;  // a look-ahead period is not the run's

  clock_.setNowForProbe(end - (from.next_event - from.at));
  placeAtBoundary(position);
  until_ = Clock::kNever;
  period_probe_ = {true, false, from.number, end};

  enterException(from.number, from.pc);
  bool same = false;
  for (int starts = 0; starts < 64 && !period_probe_.failed; ++starts) {
    check_at_ = nextCheck();
    stop_ = Stop::None;
    const auto err = static_cast<uc_err>(startEngine(resume_pc_, kNoUntil));
    if (!flash_undo_.empty()) undoFlashStores();
    if (after_.pending) finishSystemInstruction();
    if (period_probe_.failed || err != UC_ERR_OK) break;
    if (stop_ == Stop::PeriodEnd) {
      same = periodEndMatches(position + 1, saved_instructions);
      break;
    }
    if (stop_ == Stop::Trap && trap_.kind == Trap::Kind::ExceptionReturn) {
      const std::uint32_t exc_return = *trap_.address;
      const std::uint32_t number = ucRead(UC_ARM_REG_IPSR) & 0x1FF;
      const std::uint32_t kind = exc_return & 0xF;
      if ((exc_return & kExcReturnBase) != kExcReturnBase || number == 0 || !exc_.active(number) ||
          exc_.activeCount() != 1 || (kind != 0x9 && kind != 0xD))
        break;
      exceptionReturn(exc_return);
      continue;
    }
    if (stop_ == Stop::None && !(current_flags_ & InstructionCost::kWfi)) {
      resume_pc_ = ucRead(UC_ARM_REG_PC) & ~kThumbBit;
      expected_next_ = resume_pc_;
      continue;
    }
    break;
  }

  period_probe_ = {};
  same = restoreSram(position + 1, same);
  clock_.setNowForProbe(now);
  exc_ = live_exc;
  fpu_.setLazyState(live_fp);
  writePeriodRegs(live_regs);
  current_pc_ = saved_current_pc;
  setPreviousState(saved_pipeline);
  current_refill_ = saved_refill;
  resume_pc_ = saved_resume;
  ucWrite(UC_ARM_REG_PC, saved_resume | kThumbBit);
  expected_next_ = saved_expected;
  instructions_ = saved_instructions;
  skipped_passes_ = saved_passes;
  skipped_instructions_ = saved_skipped;
  exception_entries_ = saved_entries;
  period_unclean_ = saved_unclean;
  until_ = saved_until;
  fault_address_ = saved_fault_address;
  ended_runs_ = saved_ended_runs;
  ignore_watch_at_ = saved_ignore;
  unalign_trap_ = saved_unalign;
  trap_ = std::move(saved_trap);
  std::swap(loop_, look_ahead_loop_);
  listener_ = saved_listener;
  monitor_open_ = false;
  precise_target_ = 0;
  sleeping_ = false;
  stop_ = Stop::None;
  check_at_ = 0;
  return same;
}

// Where a look-ahead period stopped, against the boundary at `position`, but for SRAM
// (restoreSram()).
bool Cpu::periodEndMatches(std::uint64_t position, std::uint64_t instructions_at_start) const {
  const PeriodMark to = predictedMark(position);
  const PeriodMark from = predictedMark(position - 1);
  if (resume_pc_ != to.pc || current_pc_ != to.current_pc || previousState() != to.pipeline ||
      current_refill_ != to.refill || fpu_.lazyState() != to.fp_lazy ||
      expected_next_ != resume_pc_ ||
      clock_.now() - period_probe_.end != to.at - (to.next_event - period_.interval) ||
      instructions_ - instructions_at_start != to.instructions - from.instructions)
    return false;
  if (itstate_ != 0 || current_itstate_ != 0 || monitor_open_ || precise_target_ != 0 ||
      after_.pending || stack_arm_state_ || fpu_busy_until_ > clock_.now() || sleeping_ ||
      exc_.anyPending() || exc_.activeCount() != 0 ||
      !exc_.canPreempt(period_probe_.number, executionPriority()))
    return false;
  PeriodRegs regs;
  readPeriodRegs(regs);
  return regs == to.regs;
}

// After a look-ahead period: SRAM back as it was before it. Returns whether `check` held and
// the period changed SRAM as the pattern predicts for the boundary at `position`: its words
// as predicted, every other one as it was.
bool Cpu::restoreSram(std::uint64_t position, bool check) {
  std::uint8_t* const sram = bus_.sram().data();
  const std::uint8_t* const saved = period_saved_sram_.data();
  const std::vector<std::uint32_t>& words = period_.words;
  for (std::size_t i = 0; check && i < words.size(); ++i) {
    std::uint32_t v = 0;
    std::memcpy(&v, sram + std::size_t{4} * words[i], 4);
    check = v == predictedWord(position, i);
  }
  constexpr std::size_t kBlock = 4 * kWordsABlock;
  const std::size_t size = bus_.sram().size();
  // A period changes a few stretches of SRAM (its stack, its words): most chunks compare
  // equal at once, and only the blocks of the others are looked at one by one.
  for (std::size_t chunk = 0; chunk < size; chunk += kChunk) {
    if (std::memcmp(sram + chunk, saved + chunk, kChunk) == 0) continue;
    for (std::size_t at = chunk; at < chunk + kChunk; at += kBlock) {
      if (std::memcmp(sram + at, saved + at, kBlock) == 0) continue;
      check = check && blockAsSavedButWords(at);
      std::memcpy(sram + at, saved + at, kBlock);
    }
  }
  return check;
}

// The SRAM block at byte `at` differs from the saved image only in words of the pattern.
bool Cpu::blockAsSavedButWords(std::size_t at) const {
  const std::uint8_t* const sram = bus_.sram().data();
  const std::uint8_t* const saved = period_saved_sram_.data();
  const std::vector<std::uint32_t>& words = period_.words;
  for (std::size_t w = at / 4; w < (at + 4 * kWordsABlock) / 4; ++w)
    if (std::memcmp(sram + 4 * w, saved + 4 * w, 4) != 0 &&
        !std::binary_search(words.begin(), words.end(), static_cast<std::uint32_t>(w)))
      return false;
  return true;
}

// Each stretch between two of the pattern's (sorted) words is compared whole.
bool Cpu::sramAsSavedButWords() const {
  const std::vector<std::uint8_t>& sram = bus_.sram();
  if (period_saved_sram_.size() != sram.size()) return false;
  const std::uint8_t* const saved = period_saved_sram_.data();
  std::size_t from = 0;
  for (const std::uint32_t w : period_.words) {
    const std::size_t at = std::size_t{4} * w;
    if (at > from && std::memcmp(sram.data() + from, saved + from, at - from) != 0) return false;
    from = std::max(from, at + 4);
  }
  return from >= sram.size() ||
         std::memcmp(sram.data() + from, saved + from, sram.size() - from) == 0;
}

void Cpu::failPeriodProbe() {
  period_probe_.failed = true;
  uc_emu_stop(uc_);
}

void Cpu::note(Event event) {
  if (!period_probe_.active) log_.add(std::move(event));
}

// Once a period for the tick: the plain entry's text is made once per exception number.
void Cpu::logEntry(std::uint64_t cycle, std::uint32_t return_address, unsigned number,
                   const char* how) {
  if (period_probe_.active) return;
  if (*how != '\0') {
    log_.add({EventKind::ExceptionEntry, cycle, clock_.secondsAt(cycle), return_address, number,
              "exception " + std::to_string(number) + how});
    return;
  }
  if (number != entry_text_number_) {
    entry_text_ = "exception " + std::to_string(number);
    entry_text_number_ = number;
  }
  log_.add({EventKind::ExceptionEntry, cycle, clock_.secondsAt(cycle), return_address, number,
            entry_text_});
}

}  // namespace quenza::sim
