// The run loop: the per-instruction hook and its cycle count, the stop conditions checked
// between instructions, and what the loop does with each way the engine's run ended.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"
#include "sim/core/thumb_access.h"

#include <algorithm>

namespace quenza::sim {

// Instructions a skippable loop pass may not hold: stores, FP (its registers are not
// compared), and what touches the exception model or the IT state.
constexpr std::uint16_t kUncleanInLoop = InstructionCost::kStore | InstructionCost::kWrite |
                                         InstructionCost::kFp | InstructionCost::kSystem |
                                         InstructionCost::kMaskWrite | InstructionCost::kExclusive |
                                         InstructionCost::kIt | InstructionCost::kWfi;
// Instructions the hook does more for than count their cycles.
constexpr std::uint16_t kSpecial = InstructionCost::kFp | InstructionCost::kDivide |
                                   InstructionCost::kMaskWrite | InstructionCost::kIt |
                                   InstructionCost::kSystem | InstructionCost::kExclusive |
                                   InstructionCost::kAligned;

// Called by the engine before each instruction. The common case costs a few host
// instructions: a decoded flash instruction of no special kind, after one that did not jump
// to itself or back in a loop (but to the head of a loop the detector backs off from), with
// no check due, nothing watched or debugged, no IT block and no listener; a pass the loop
// detector records takes it too. Everything else goes to
// stepChecked(), which decides afresh: nothing here has changed any state by then.
[[gnu::always_inline]] inline void Cpu::step(std::uint32_t address, std::uint32_t size) {
  if (const std::uint32_t offset = address - memory::kFlashBase; offset < memory::kFlashSize) {
    const InstructionCost& c = flash_costs_[offset / 2];
    unsigned refill = 0;
    bool looping = false;
    if (address != expected_next_) {
      looping = address == current_pc_ ||
                ((current_flags_ & InstructionCost::kLocalBranch) && address < current_pc_);
      refill = refillBefore(address, size);
    }
    const std::uint64_t start = clock_.now() + refill;
    const bool busy = attention_ | debugging_ | unalign_trap_ | (itstate_ != 0) |
                      (listener_ != nullptr) | (!c.plain);
    // A loop's head goes the short way only while the detector backs off from the loop.
    if (!busy && start < check_at_ && address != loop_.head && address != watch_ &&
        (!looping || (flash_loops_[offset / 2].wait != 0 && address != current_pc_ &&
                      passBackedOffHead(flash_loops_[offset / 2])))) [[likely]] {
      const unsigned cycles = pipelined(c);
      ignore_watch_at_ = 1;
      ++instructions_;
      boundary_ = start;
      clock_.advance(refill + cycles);
      retire(c, address, size);  // a plain instruction is never a conditional one
      current_itstate_ = 0;
      if (loop_.recording) recordInPass(address, c.flags);
      return;
    }
  }
  stepChecked(address, size);
}

// An instruction of the pass the loop detector records, with no watch or breakpoint at it,
// as stepChecked() records it. Out of line, so that step() needs no registers of its own.
[[gnu::noinline]] void Cpu::recordInPass(std::uint32_t address, std::uint16_t flags) {
  if (loop_.path.size() < kMaxLoopPass)
    loop_.path.push_back(address);
  else
    loop_.clean = false;
  if (flags & kUncleanInLoop) loop_.clean = false;
}

void CpuHooks::code(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->step(static_cast<std::uint32_t>(address), size);
}

InstructionCost& Cpu::costAt(std::uint32_t address) {
  InstructionCost* slot = &scratch_cost_;
  if (std::uint32_t o = address - memory::kFlashBase; o < memory::kFlashSize)
    slot = &flash_costs_[o / 2];
  else if (address < memory::kFlashSize)
    slot = &flash_costs_[address / 2];
  else if (std::uint32_t s = address - memory::kSramBase; s < memory::kSramSize) {
    slot = &sram_costs_[s / 2];
    sram_code_run_ = true;
  } else
    *slot = {};
  if (slot->cycles == 0) {
    const std::uint16_t first = fetch16(address);
    *slot = decodeThumb(first, thumbSize(first) == 4 ? fetch16(address + 2) : 0);
    slot->plain = !(slot->flags & kSpecial) && !(slot->refill & InstructionCost::kToNextIf);
  }
  return *slot;
}

// Every case of an instruction, the rare ones included.
void Cpu::stepChecked(std::uint32_t address, std::uint32_t size) {
  if (attention_) [[unlikely]] {
    if (in_stub_) return;
    if (probe_.active) {
      probeStep(address, size);
      return;
    }
    finishSystemInstruction();
  }
  bool branched = false;
  if (address != expected_next_) {
    if (itstate::inBlock(itstate_)) skipFailedInBlock(address);
    if (address != expected_next_) {
      clock_.advance(refillBefore(address, size));  // the previous instruction branched
      if (address == current_pc_ && (current_flags_ & InstructionCost::kBranch)) selfLoop(address);
      branched = true;
    }
  }
  if (clock_.now() >= check_at_ || (address == watch_ && address != ignore_watch_at_) ||
      (debugging_ && debugPointAt(address))) {
    if (slowPath(address)) return;
  }
  if (branched && (current_flags_ & InstructionCost::kLocalBranch) && address < current_pc_ &&
      address != loop_.head) [[unlikely]] {
    enterLoop(address);  // a backward jump: the head of a loop, perhaps
  }
  if (address == loop_.head) [[unlikely]] {
    if (atLoopHead()) return;
    // A loop the detector does not watch now: its passes may run as whole blocks.
    if (!loop_.recording && blocksWanted()) {
      stopBefore(address, Stop::Blocks);
      return;
    }
  } else if (loop_.recording) {
    // A pass through a watch or a breakpoint is never skipped: the stop must come.
    if (loop_.path.size() < kMaxLoopPass && address != watch_ &&
        !(debugging_ && breakpointAt(address)))
      loop_.path.push_back(address);
    else
      loop_.clean = false;
  }
  const std::uint32_t offset = address - memory::kFlashBase;
  const InstructionCost& c = offset < memory::kFlashSize && flash_costs_[offset / 2].cycles
                                 ? flash_costs_[offset / 2]  // costAt() without the call
                                 : costAt(address);
  if (loop_.recording && (c.flags & kUncleanInLoop)) loop_.clean = false;
  unsigned cycles = pipelined(c);
  constexpr std::uint16_t kSingle = InstructionCost::kMemory | InstructionCost::kStore;
  if ((c.flags & kSpecial) || (unalign_trap_ && (c.flags & kSingle))) [[unlikely]] {
    if ((c.flags & (InstructionCost::kAligned | kSingle)) && misaligned(address, c.flags)) {
      trapBefore(address, Scb::kUnaligned, "unaligned access at " + hex32(address));
      return;
    }
    if (c.flags & InstructionCost::kFp) {
      if (period_probe_.active) {  // a period with FP state is never skipped
        failPeriodProbe();
        return;
      }
      ++period_unclean_;
      if (!scb_.fpAccessEnabled()) {
        trapBefore(address, Scb::kNoCoprocessor,
                   "FP instruction at " + hex32(address) + " with CP10/CP11 access denied");
        return;
      }
      cycles += checkFpContext();
      if (fpu_busy_until_ > clock_.now())
        cycles += static_cast<unsigned>(fpu_busy_until_ - clock_.now());
      if (c.a) fpu_busy_until_ = clock_.now() + cycles + c.a;  // VDIV, VSQRT
    }
    if (c.flags & InstructionCost::kSystem) startSystemInstruction(address, c.a);
    if (c.flags & InstructionCost::kExclusive) {
      monitor_open_ = c.a == InstructionCost::kOpens;
      if (monitor_open_) noteMonitorAddress(address);
    }
    if (c.flags & InstructionCost::kDivide) {
      const std::uint32_t divisor = ucRead(UC_ARM_REG_R0 + (c.a >> 4));
      if (divisor == 0 && scb_.divideByZeroTrap()) {  // the engine just returns 0
        trapBefore(address, Scb::kDivideByZero, "division by zero at " + hex32(address));
        return;
      }
      cycles = timing::divideCycles(ucRead(UC_ARM_REG_R0 + (c.a & 0xF)), divisor,
                                    c.flags & InstructionCost::kSigned);
    }
    if (c.flags & InstructionCost::kMaskWrite) check_at_ = 0;  // look again after it
    // The engine runs an IT block as one instruction and ignores stops inside it. Where
    // something may happen inside the block (a trap the board raises, an event, a stop),
    // the block is run again one instruction at a time, each run ending at an exit address.
    if ((c.flags & InstructionCost::kIt) && precise_target_ == 0 &&
        blockNeedsSteps(address + size, c.a, cycles)) {
      precise_target_ = address + size;
      stopBefore(address, Stop::Reissue);
      return;
    }
  }
  ignore_watch_at_ = 1;
  ++instructions_;
  boundary_ = clock_.now();
  clock_.advance(cycles);
  retire(c, address, size);
  if (listener_) [[unlikely]]
    listener_->retired(address, size, cycles, c.flags);
  current_itstate_ = itstate_;
  if (itstate_ || (c.flags & InstructionCost::kIt)) [[unlikely]]
    itstate_ = (c.flags & InstructionCost::kIt) ? c.a : itstate::advance(itstate_);
}

bool Cpu::misaligned(std::uint32_t address, std::uint16_t flags) {
  const bool trap = unalign_trap_;
  if (!(flags & InstructionCost::kAligned) && !trap) return false;
  const std::uint16_t h1 = fetch16(address);
  const std::uint16_t h2 = thumbSize(h1) == 4 ? fetch16(address + 2) : 0;
  const auto access = dataAccess(h1, h2, address, trap, [this](unsigned n) {
    return ucRead(n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + static_cast<int>(n));
  });
  return access && (access->address % access->alignment) != 0;
}

bool Cpu::stopBefore(std::uint32_t address, Stop why) {
  stop_ = why;
  resume_pc_ = address;
  expected_next_ = address;  // the refill, if any, is already counted
  // Only a stop request: a PC write here would make the engine drop the request. The next
  // run starts at resume_pc_ anyway.
  uc_emu_stop(uc_);
  return true;
}

// A trap the board finds before the instruction at `address` runs: a UsageFault.
void Cpu::trapBefore(std::uint32_t address, std::uint32_t ufsr, std::string text) {
  trapped(Trap::usage(address, ufsr, std::move(text)));
  stopBefore(address, Stop::Trap);
}

std::uint64_t Cpu::nextCheck() {
  std::uint64_t at = std::min(clock_.nextEvent(), until_);
  if (predicate_) at = std::min(at, clock_.now() + kPredicatePeriod);
  if (stepping_) at = 0;  // every instruction: the second one ends the step
  return at;
}

bool Cpu::slowPath(std::uint32_t address) {
  if (!flash_undo_.empty()) undoFlashStores();
  // A look-ahead period ends where its source fires, before the firing.
  if (!period_probe_.active) clock_.runDue();
  unalign_trap_ = scb_.unalignedTrap();  // CCR changes only by an access, which ends here
  // The engine runs an IT block as one instruction and ignores a stop inside it, so every
  // stop, like every exception, waits for the block's end: look again at each instruction.
  if (itstate::inBlock(itstate_)) {
    check_at_ = 0;
    return false;
  }
  if (period_probe_.active) [[unlikely]] {
    if (clock_.now() >= period_probe_.end) return stopBefore(address, Stop::PeriodEnd);
    if (takeable()) return stopBefore(address, Stop::Exception);
    check_at_ = nextCheck();
    return false;
  }
  if (halt_pending_) return stopBefore(address, Stop::Halt);
  if (stop_requested_.load(std::memory_order_relaxed)) return stopBefore(address, Stop::Requested);
  if (bus_.violationPending()) return stopBefore(address, Stop::Violation);
  if (debugging_) debugPointAt(address);  // step() may have come here for another reason
  if (auto why = debugStopAt(address)) return stopBefore(address, *why);
  if (address == watch_ && address != ignore_watch_at_) return stopBefore(address, Stop::Watch);
  if (predicate_ && (*predicate_)()) return stopBefore(address, Stop::Predicate);
  if (takeable()) return stopBefore(address, Stop::Exception);
  if (clock_.now() >= until_) return stopBefore(address, Stop::Limit);
  check_at_ = nextCheck();
  if (blocksWanted()) return stopBefore(address, Stop::Blocks);
  return false;
}

StopReason Cpu::run(const Target& target) {
  const HostTimes::Scope phase(host_times_, HostPhase::Instructions);
  until_ = target.until_cycle;
  watch_ = target.stop_at ? *target.stop_at & ~kThumbBit : 1;
  predicate_ = target.predicate;
  ignore_watch_at_ = resume_pc_;
  stepping_ = target.single_step;
  if (!watch_hit_pending_) watch_hit_.reset();
  for (;;) {
    clock_.runDue();
    if (halt_pending_) {
      halt_pending_ = false;
      return StopReason::Halted;
    }
    if (stop_requested_.exchange(false)) return StopReason::Stopped;
    if (watch_hit_pending_) {  // reported once, whatever ended the engine's run
      watch_hit_pending_ = false;
      return StopReason::Watchpoint;
    }
    if (auto v = bus_.takeViolation()) throw StrictAccessError(*v);
    if (predicate_ && (*predicate_)()) return StopReason::PredicateMet;
    if (clock_.now() >= until_) return StopReason::Elapsed;
    if (locked_up_ || sleeping_) {
      // WFI wakes for an exception that would pre-empt were PRIMASK clear.
      if (!locked_up_ &&
          exc_.pendingToTake(exc_.executionPriority(false, ucRead(UC_ARM_REG_FAULTMASK) & 1,
                                                    ucRead(UC_ARM_REG_BASEPRI) & 0xFF))) {
        sleeping_ = false;
      } else {
        const std::uint64_t next = clock_.nextEvent();
        if (next == Clock::kNever && !halt_)
          recordHalt(resume_pc_, "WFI with nothing that can wake it");
        else if (std::min(next, until_) == Clock::kNever)
          return StopReason::Halted;
        else
          clock_.advanceTo(std::min(next, until_));
        continue;
      }
    }
    // Between two runs the engine's ITSTATE is exact, so an exception may be taken even
    // inside an IT block (its state is stacked).
    {
      if (auto n = takeable()) {
        periodBoundary(*n);  // may move the core to a later boundary of a repeating period
        enterException(*n, resume_pc_);
        continue;
      }
    }
    if (ended_runs_ >= ended_runs_per_engine_ && mayRenewEngine()) renewEngine();
    check_at_ = nextCheck();
    stop_ = Stop::None;
    const std::uint64_t end = precise_target_ ? precise_target_ : kNoUntil;
    auto err = static_cast<uc_err>(precise_target_ ? runToTarget() : startEngine(resume_pc_, end));
    // Between the two engines nothing else runs: the hooked one goes on where the block
    // engine left, with the same check pending, as if it had run every instruction itself.
    while (stop_ == Stop::Blocks) {
      runBlocks();
      if (stop_ == Stop::Trap) break;  // taken below, as the hooked engine's would be
      stop_ = Stop::None;
      err = static_cast<uc_err>(startEngine(resume_pc_, end));
    }
    if (!flash_undo_.empty()) undoFlashStores();
    if (after_.pending) finishSystemInstruction();
    switch (stop_) {
      case Stop::None:
        resume_pc_ = ucRead(UC_ARM_REG_PC) & ~kThumbBit;
        if (precise_target_ && resume_pc_ == precise_target_ && err == UC_ERR_OK) {
          if (stepInBlock(resume_pc_)) return StopReason::SymbolReached;
          if (debugging_ && itstate::passes(itstate_, ucRead(UC_ARM_REG_APSR_NZCV)))
            debugPointAt(resume_pc_);
          if (auto why = debugStopAt(resume_pc_); why && *why != Stop::DataWatch)
            return *why == Stop::Step ? StopReason::Stepped : StopReason::Breakpoint;
          break;
        }
        expected_next_ = resume_pc_;
        if (err != UC_ERR_OK) {
          recordHalt(current_pc_, std::string("emulator stopped: ") + uc_strerror(err));
          locked_up_ = true;
        } else if (current_flags_ & InstructionCost::kWfi) {
          sleeping_ = true;
          ++period_unclean_;
        }
        break;
      case Stop::Watch:
        return StopReason::SymbolReached;
      case Stop::DebugBreak:
        return StopReason::Breakpoint;
      case Stop::Step:
        return StopReason::Stepped;
      case Stop::Sleep:
        sleeping_ = true;
        ++period_unclean_;
        break;
      case Stop::Trap:
        if (trap_.kind != Trap::Kind::ExceptionReturn) ++period_unclean_;
        takeTrap(trap_);
        break;
      case Stop::CountedLoop:
        ++period_unclean_;
        countedLoop();
        break;
      case Stop::Reissue:
        ++period_unclean_;
        break;
      default:  // the loop's checks report it
        break;
    }
  }
}

void Cpu::requestStop() {
  stop_requested_ = true;
  check_at_ = 0;
}

}  // namespace quenza::sim
