#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/core_types.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/event_log.h"
#include "sim/core/exceptions.h"
#include "sim/core/fpu_control.h"
#include "sim/core/host_times.h"
#include "sim/core/instruction_timing.h"
#include "sim/core/retire_listener.h"
#include "sim/core/scb.h"
#include "sim/core/state_io.h"

struct uc_struct;

namespace quenza::sim {

// The Cortex-M4F: Unicorn runs the instructions; this class counts their cycles on the
// board clock, performs ARMv7-M exception entry and return, and turns Unicorn's traps
// into the architecture's faults. Its members live by job in the files that
// cpu_internal.h lists.
class Cpu {
 public:
  Cpu(Clock& clock, Bus& bus, ExceptionController& exceptions, Scb& scb, FpuControl& fpu,
      EventLog& log);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Maps flash, SRAM and the bus's peripheral windows. Call once, after attaching models.
  void mapMemory();
  // Registers to their reset values, MSP and PC from the vector table at address 0.
  void reset();

  struct Target {
    std::uint64_t until_cycle = Clock::kNever;
    std::optional<std::uint32_t> stop_at;              // instruction address (no Thumb bit)
    const std::function<bool()>* predicate = nullptr;  // checked at least every 256 cycles
    // Stop before the second instruction: StopReason::Stepped. An exception entry is not an
    // instruction, so a step into a handler stops after the handler's first instruction.
    bool single_step = false;
  };
  // Runs until the target, a halt, or requestStop(). Throws StrictAccessError.
  StopReason run(const Target& target);
  void requestStop();

  std::uint32_t reg(CoreReg r) const;
  void setReg(CoreReg r, std::uint32_t value);
  std::uint32_t sregBits(unsigned n) const;
  void setSregBits(unsigned n, std::uint32_t bits);

  // Debugger support, halts the firmware cannot see (nothing is written into its code).
  // The core stops before an instruction at a breakpoint's address (the Thumb bit is
  // ignored), except the one a run starts at: StopReason::Breakpoint. The same address
  // given twice needs two removals; removing what is not there is harmless.
  void addBreakpoint(std::uint32_t address);
  void removeBreakpoint(std::uint32_t address);
  struct DataWatch {
    std::uint32_t address;
    std::uint32_t size;  // at least 1
    bool read;
    bool write;
    bool operator==(const DataWatch&) const = default;
  };
  // The core stops before an instruction whose load or store will touch a watched range
  // (decoded from the instruction and its registers; after it, for the rare one that the
  // decoder does not know): StopReason::Watchpoint. Exception stacking and the debugger's
  // own accesses do not count. While any range is watched every instruction is looked at
  // and the engine's accesses take its slow path; each range has an engine hook of its own
  // that is called only for accesses inside it. Repeats need as many removals.
  void addDataWatch(const DataWatch& watch);
  void removeDataWatch(const DataWatch& watch);
  // The access that ended the latest run with StopReason::Watchpoint.
  const std::optional<WatchHit>& watchHit() const { return watch_hit_; }

  // Code at [address, address + size) changed: drop decoded and translated copies.
  void invalidateCode(std::uint32_t address, std::uint32_t size);

  const std::optional<HaltInfo>& halt() const { return halt_; }
  void setSymbolizer(std::function<std::string(std::uint32_t)> symbol_at) {
    symbol_at_ = std::move(symbol_at);
  }
  // Something outside the run (a test, an observer) pended an exception: look at once.
  void recheck() { check_at_ = 0; }
  // The instruction being executed (for logging from models).
  std::uint32_t currentPc() const { return current_pc_; }
  bool sleeping() const { return sleeping_; }
  void setExact(bool exact) { exact_ = exact; }
  bool exact() const { return exact_; }
  // Whole translated blocks may run without the per-instruction hook where that is exact
  // (cpu_blocks.cpp; sim/README.md, "Blocks without the per-instruction hook"); false runs
  // every instruction through the hook, the reference the block runs are tested against.
  void setBlockRuns(bool on) { block_runs_ = on; }
  // Exception returns made inside the engine's run, which goes on at the return address
  // without a new start; false ends the run at each return, the reference for tests.
  void setReturnsInRun(bool on) { returns_in_run_ = on; }
  // Instructions run in whole blocks so far (of instructions()).
  std::uint64_t blockInstructions() const { return block_instructions_; }
  // Loop passes skipped so far (they changed nothing but time).
  std::uint64_t skippedPasses() const { return skipped_passes_; }
  // Whole periods of a periodic interrupt skipped so far (sim/README.md, "Skipping loops,
  // exactly"): each left the state that running it leaves.
  std::uint64_t skippedPeriods() const { return skipped_periods_; }
  // Of instructions(), those of skipped loop passes and periods: they took no host time.
  std::uint64_t skippedInstructions() const { return skipped_instructions_; }
  // Instructions the core has run, those of skipped passes included.
  std::uint64_t instructions() const { return instructions_; }
  // The engine never reuses the space of translated code it drops (around the address a run
  // was told to end at, after each such run) until its gigabyte of code buffer is full, and
  // flushing that buffer writes all of it; so after `runs` such runs the Cpu moves the core
  // to a fresh engine, between two runs, with every register as it was (kEndedRunsPerEngine
  // by default; fewer for tests).
  void setEngineRenewal(unsigned runs) { ended_runs_per_engine_ = runs; }
  // Engines the core has been moved to since it was made.
  std::uint32_t engineRenewals() const { return engine_renewals_; }
  // What the core's work was made of so far, counted as it runs.
  const CoreWorkCounts& workCounts() const { return work_; }
  // Where the host's time goes, by phase, while `times` is switched on; nullptr for
  // nowhere (the default).
  void setHostTimes(HostTimes* times) { host_times_ = times; }
  void setSleeping(bool sleeping) { sleeping_ = sleeping; }
  // The profiler's view of the core (retire_listener.h); nullptr for none, the default.
  void setRetireListener(RetireListener* listener) {
    listener_ = listener;
    listener_refused_periods_ = false;
  }

  // Between two runs: every register (FP ones too) and what the board keeps beside the
  // engine (ITSTATE, the exclusive monitor, the lazy FP state, the pipeline's view of the
  // instruction before, the halt, the instruction count). A load moves the core to a fresh
  // engine with those registers; the loop being watched is looked for again (skipping is
  // exact), and skippedPasses() stays this process's own figure.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  // Why the engine's latest run ended, as the run loop acts on it.
  enum class Stop {
    None,         // it reached its end address, or stopped on its own
    Limit,        // the run's time limit (Target::until_cycle)
    Watch,        // Target::stop_at
    Predicate,    // Target::predicate holds
    Requested,    // requestStop()
    Exception,    // a pending exception can be taken
    Violation,    // the strict bus recorded an access violation
    Halt,         // a halt was recorded
    Sleep,        // WFE
    Trap,         // an architectural trap: trap_ says which
    Reissue,      // run again, to end exactly at precise_target_
    CountedLoop,  // at the head of a loop over the cycle counter: look ahead, skip
    DebugBreak,   // a debugger's breakpoint (addBreakpoint)
    Step,         // Target::single_step: one instruction has run
    DataWatch,    // a watched access (addDataWatch) by the instruction before
    PeriodEnd,    // a look-ahead period (probePeriod()) reached its next boundary
    Blocks,       // move to the block engine (cpu_blocks.cpp): nothing near needs the hook
    Hooked,       // the block engine left a block to the hooked engine, at resume_pc_
  };
  // An architectural trap: reported by the engine, or found by the board before the
  // instruction runs. The run loop turns it into its exception (takeTrap()).
  struct Trap {
    enum class Kind {
      BusFault,             // a precise data access fault
      InstructionBusFault,  // a fetch from unmapped memory
      MemManage,            // a fetch from execute-never memory
      UsageFault,
      SvCall,
      Breakpoint,       // BKPT
      ExceptionReturn,  // a branch to an EXC_RETURN value in Handler mode
    };
    Kind kind = Kind::UsageFault;
    std::uint32_t return_address = 0;      // where the handler returns to (not for a return)
    std::optional<std::uint32_t> address;  // the data or fetch address; the EXC_RETURN value
    std::uint32_t ufsr = 0;                // UsageFault: its UFSR bits
    std::string text;                      // what happened, for the fault log

    // A fault at an address: BusFault, InstructionBusFault, MemManage.
    static Trap access(Kind kind, std::uint32_t return_address, std::uint32_t address,
                       std::string text) {
      return {kind, return_address, address, 0, std::move(text)};
    }
    static Trap usage(std::uint32_t return_address, std::uint32_t ufsr, std::string text) {
      return {Kind::UsageFault, return_address, std::nullopt, ufsr, std::move(text)};
    }
    // SVC, BKPT.
    static Trap instruction(Kind kind, std::uint32_t return_address) {
      return {kind, return_address, std::nullopt, 0, {}};
    }
    static Trap exceptionReturn(std::uint32_t exc_return) {
      return {Kind::ExceptionReturn, 0, exc_return, 0, {}};
    }
  };

  friend struct CpuHooks;

  // cpu_internal.h: small helpers that most files inline.
  std::uint32_t ucRead(int id) const;
  void ucWrite(int id, std::uint32_t value);
  int executionPriority() const;
  std::optional<unsigned> takeable() const;

  // cpu_engine.cpp: the engine's registers, memory and traps.
  void setIpsr(std::uint32_t ipsr);
  std::uint16_t fetch16(std::uint32_t address) const;
  void trapped(Trap trap);
  void fetchFailed(std::uint32_t address);
  void dropFlashStore(std::uint32_t address, unsigned size);
  void undoFlashStores();
  void clearLocalMonitor();
  void openEngine();
  void mapEngine();
  std::size_t hookWatch(const DataWatch& watch);  // the engine's hook over its range
  // uc_emu_start at `begin` (Thumb) to `until`, counting the runs the engine ends at a
  // mapped address; returns the engine's uc_err.
  int startEngine(std::uint32_t begin, std::uint64_t until);
  bool mayRenewEngine() const;  // after ended_runs_per_engine_ ended runs
  void renewEngine();
  static std::vector<int> engineRegisters();
  // Into a fresh engine, mapped and hooked like the first: `saved` of engineRegisters().
  void openFreshEngine(const std::vector<std::uint32_t>& saved);
  void reopenMonitor();
  void noteMonitorAddress(std::uint32_t ldrex);

  // cpu_run.cpp: the run loop, each instruction's cost, the stop conditions.
  void step(std::uint32_t address, std::uint32_t size);
  void stepChecked(std::uint32_t address, std::uint32_t size);
  void recordInPass(std::uint32_t address, std::uint16_t flags);
  InstructionCost& costAt(std::uint32_t address);
  unsigned refillBefore(std::uint32_t address, std::uint32_t size) const;
  unsigned pipelined(const InstructionCost& c) const;
  void retire(const InstructionCost& c, std::uint32_t address, std::uint32_t size);
  bool misaligned(std::uint32_t address, std::uint16_t flags);
  bool stopBefore(std::uint32_t address, Stop why);
  void trapBefore(std::uint32_t address, std::uint32_t ufsr, std::string text);
  std::uint64_t nextCheck();
  bool slowPath(std::uint32_t address);

  // cpu_blocks.cpp: whole blocks on a second engine without the per-instruction hook.
  // What an instruction leaves for the next one's cost (the hook's current_* members).
  struct BlockExit {
    std::uint32_t pc = 0;
    std::uint32_t next = 0;  // the address that follows without a branch; 1 after a PC write
    std::uint16_t flags = 0;
    std::uint16_t results = 0;
    std::uint8_t refill = 0;
    bool interworks = false;  // it wrote the PC from a register or memory: EPSR.T may be clear
  };
  struct BlockCost {
    std::uint32_t address = 1;  // odd: no block
    std::uint32_t size = 0;
    std::uint8_t keep = 0;  // kKeepAlways: never whole; kKeepIfSramCode: it stores
    std::uint8_t first_size = 0;
    std::uint16_t count = 0;  // instructions
    std::uint32_t rest = 0;   // cycles of all but the first, pipelined among themselves
    std::uint32_t again = 0;  // refill and cycles right after itself; 0: not on this path
    std::uint8_t again_refill = 0;
    InstructionCost first;
    BlockExit exit;  // of its last instruction
    // Its IT blocks' instructions that fail their condition, which the hook does not count:
    // by NZCV (a nibble each) at its start or at its end, whichever governs each IT block.
    std::uint64_t failed_by_start_flags = 0;
    std::uint64_t failed_by_end_flags = 0;
  };
  BlockExit currentExit() const;
  void setCurrent(const BlockExit& e);
  static void blockHook(uc_struct*, std::uint64_t address, std::uint32_t size, void* self);
  bool blockAside(const BlockCost& b, unsigned refill);
  const BlockCost& blockAt(std::uint32_t address, std::uint32_t size);
  BlockCost classify(std::uint32_t address, std::uint32_t size);
  bool blocksWanted();
  void openBlockEngine();
  void startBlockEngine();
  void runBlocks();
  void leaveBlocks(std::uint32_t address);
  std::optional<std::uint32_t> faultingAccess(const BlockCost& b, bool write, unsigned size,
                                              std::uint32_t address);
  void blockFault(std::optional<std::uint32_t> at, bool write, unsigned size,
                  std::uint32_t address);
  void rewindBlock(std::uint32_t to);
  void blockArmState(std::uint32_t target);
  void armStateTrap(std::uint32_t target);
  void dropBlocks();
  std::uint32_t blockFlags() const;
  void countConditionals(const BlockCost& b);
  void settleConditionals();
  std::uint64_t blockCounted(const BlockCost& b);

  // cpu_it_block.cpp: IT blocks.
  void setItState(std::uint8_t state);
  void skipFailedInBlock(std::uint32_t address);
  bool trapsHere(const InstructionCost& c) const;
  bool blockNeedsSteps(std::uint32_t address, std::uint8_t state, unsigned it_cycles);
  bool stepInBlock(std::uint32_t address);
  bool returnInRun();
  int runToTarget();
  bool stepEngineFits();
  void openStepEngine();
  void swapStepEngine();

  // cpu_exceptions.cpp: exception entry and return, synchronous faults.
  std::uint32_t readWord(std::uint32_t address, bool& ok) const;
  bool writeWord(std::uint32_t address, std::uint32_t value);
  void enterException(unsigned number, std::uint32_t return_address);
  void startHandler(unsigned number);
  std::uint32_t lazyFrameFlags(bool thread) const;
  unsigned checkFpContext();
  void exceptionReturn(std::uint32_t exc_return);
  void invalidReturn(std::uint32_t number, std::uint32_t exc_return);
  void takeTrap(const Trap& trap);
  void breakpoint(std::uint32_t pc);
  void raiseFault(unsigned fault, std::uint32_t return_address, const std::string& what);
  // A look-ahead period's entries and returns are part of trying the period.
  HostPhase exceptionPhase() const {
    return period_probe_.active ? HostPhase::PeriodSkip : HostPhase::Exceptions;
  }

  // cpu_privilege.cpp: privilege and FP-context fix-ups.
  bool unprivileged() const;
  bool deniedToThread(std::uint32_t address);
  void startSystemInstruction(std::uint32_t address, unsigned kind);
  void finishSystemInstruction();

  // cpu_halt.cpp: halt detection.
  void selfLoop(std::uint32_t address);
  void recordHalt(std::uint32_t pc, const std::string& reason);

  // cpu_loops.cpp: loop skipping.
  // R0-R12, SP, LR, APSR, and what the next instruction's cost depends on: the flags
  // (bits 15:0) and results (31:16) of the branch before the head.
  static constexpr std::size_t kLoopState = 17;
  static constexpr std::size_t kMaxLoopPass = 64;  // instructions
  using LoopState = std::array<std::uint32_t, kLoopState>;
  bool atLoopHead();
  void enterLoop(std::uint32_t head);
  // The record of the loop headed at `head`: what the loop detector keeps of it while it is
  // not the loop being watched, one a head where code runs from.
  struct LoopMark {
    std::uint16_t wait = 0;  // visits by its backward branch to let go by: it backs off
    std::uint8_t misses = 0;
    bool listed = false;  // in loop_heads_
  };
  LoopMark* loopSlot(std::uint32_t head);  // nullptr where no record is kept
  void keepLoopRecord(std::uint32_t head, unsigned misses, unsigned backoff_left);
  void setAsideLoop();
  void forgetLoopRecords();
  bool passBackedOffHead(LoopMark& mark);
  bool loopBacksOff(std::uint32_t head);  // the detector would let its next pass go by
  static constexpr unsigned kLoopMissesBeforeBackoff = 4;
  void forgetLoop();
  void noteLoopRead(std::uint32_t address);
  bool freeToSkip() const;
  static LoopState difference(const LoopState& a, const LoopState& b);
  void countedLoop();
  LoopState advanced(const LoopState& state, std::uint64_t passes) const;
  bool probePass(std::uint64_t j);
  void probeStep(std::uint32_t address, std::uint32_t size);
  unsigned cyclesOf(const InstructionCost& c) const;
  std::uint32_t previousState() const;
  void setPreviousState(std::uint32_t state);
  void readLoopState(LoopState& state);
  void writeLoopState(const LoopState& state);

  // cpu_periods.cpp: skipping whole periods of a periodic interrupt. A boundary is the
  // instant before the core enters the interrupt from Thread mode.
  static constexpr std::size_t kPeriodRegs = 21;   // cpu_periods.cpp: kPeriodRegIds and CONTROL
  static constexpr unsigned kMaxPeriodGroup = 16;  // periods before the phase repeats
  static constexpr std::size_t kPeriodHintWords = 32;
  using PeriodRegs = std::array<std::uint32_t, kPeriodRegs>;
  struct PeriodMark {
    unsigned number = 0;
    std::uint64_t at = 0;          // the boundary's cycle
    std::uint64_t next_event = 0;  // the cycle of the first event after it
    std::uint64_t instructions = 0;
    std::uint64_t events = 0;   // Clock::eventsRun()
    std::uint64_t unclean = 0;  // period_unclean_
    std::uint64_t entries = 0;  // exception_entries_
    std::uint32_t pc = 0;
    std::uint32_t current_pc = 0;
    std::uint32_t pipeline = 0;  // previousState()
    std::uint8_t refill = 0;
    FpuControl::LazyState fp_lazy;
    PeriodRegs regs{};
    std::array<std::uint32_t, kPeriodHintWords> hint{};  // the SRAM words of period_hint_
  };
  struct PeriodPattern {
    bool valid = false;
    unsigned group = 0;      // periods in a group: the phase of each repeats a group later
    std::uint64_t span = 0;  // cycles of a group
    std::uint64_t span_instructions = 0;
    std::uint64_t interval = 0;  // cycles between two firings of the interrupt's source
    std::uint64_t position = 0;  // of the boundary the core is at, base[0] being 0
    std::array<PeriodMark, kMaxPeriodGroup> base{};
    std::array<PeriodRegs, kMaxPeriodGroup> delta{};  // what a group adds to each register
    std::vector<std::uint32_t> words;                 // SRAM words a period changes
    std::vector<std::uint32_t> word_base;             // group x words
    std::vector<std::uint32_t> word_delta;
    PeriodMark last;  // the boundary before, for the counts of the period since
    bool from_hint = false;
    bool skipped = false;          // periods since it was learned
    std::uint64_t first_skip = 0;  // the position the first skip started at
    // What the trials of the skips so far found, while SRAM stays the saved image but for the
    // pattern's words: one past the last position found as predicted, and one past the first
    // found otherwise (0: none).
    bool trials_known = false;
    std::uint64_t same_through = 0;
    std::uint64_t differs_from = 0;
    std::uint64_t expected_end = 0;  // the position the first skip expected to run otherwise
  };
  struct PeriodProbe {
    bool active = false;
    bool failed = false;
    unsigned number = 0;
    std::uint64_t end = 0;
  };
  void periodBoundary(unsigned number);
  bool periodEligible(unsigned number) const;
  PeriodMark periodMark(unsigned number) const;
  bool groupRepeats(unsigned group) const;
  void learnPeriodTiming(unsigned group);
  void learnPeriods(unsigned group);
  void learnPeriodsFromHint(unsigned group);
  void startPattern(bool from_hint);
  PeriodMark& ringMark(std::size_t k) {
    return period_ring_[(period_ring_first_ + k) % period_ring_.size()];
  }
  const PeriodMark& ringMark(std::size_t k) const {
    return period_ring_[(period_ring_first_ + k) % period_ring_.size()];
  }
  PeriodMark predictedMark(std::uint64_t position) const;
  // Of predictedMark(position): the boundary's cycle, and that of the first event after it.
  std::uint64_t predictedAt(std::uint64_t position) const {
    return period_.base[position % period_.group].at + position / period_.group * period_.span;
  }
  std::uint64_t predictedEvent(std::uint64_t position) const {
    return period_.base[position % period_.group].next_event +
           position / period_.group * period_.span;
  }
  std::uint32_t predictedWord(std::uint64_t position, std::size_t w) const;
  bool atPredicted(std::uint64_t position) const;
  void skipPeriods();
  bool probePeriod(std::uint64_t position);
  bool periodEndMatches(std::uint64_t position, std::uint64_t instructions_before) const;
  bool restoreSram(std::uint64_t position, bool check);
  bool blockAsSavedButWords(std::size_t at) const;
  bool sramAsSavedButWords() const;
  void moveToBoundary(std::uint64_t position);
  void placeAtBoundary(std::uint64_t position);
  void readPeriodRegs(PeriodRegs& regs) const;
  void writePeriodRegs(const PeriodRegs& regs);
  void failPeriodProbe();
  void note(Event event);  // into the event log, but not from a look-ahead period
  void logEntry(std::uint64_t cycle, std::uint32_t return_address, unsigned number,
                const char* how);

  // cpu_debug.cpp: the debugger's halts.
  bool breakpointAt(std::uint32_t address) const;
  bool debugPointAt(std::uint32_t address);
  std::optional<Stop> debugStopAt(std::uint32_t address) const;
  void dataAccessed(std::uint32_t address, unsigned size, bool write);

  Clock& clock_;
  Bus& bus_;
  ExceptionController& exc_;
  Scb& scb_;
  FpuControl& fpu_;
  EventLog& log_;
  uc_struct* uc_ = nullptr;
  std::vector<std::uint8_t> return_page_;
  struct IoWindow {
    Cpu* cpu;
    std::uint32_t base;
    std::uint32_t size;
  };
  std::vector<IoWindow> windows_;

  // Flash bytes a store just overwrote: the engine cannot drop a store, so the board puts
  // them back before the next instruction.
  struct SavedByte {
    std::uint32_t offset;
    std::uint8_t value;
  };
  std::vector<SavedByte> flash_undo_;

  std::vector<InstructionCost> flash_costs_;
  std::vector<InstructionCost> sram_costs_;
  InstructionCost scratch_cost_;

  // Per-instruction state of the code hook.
  std::uint32_t expected_next_ = 0;
  std::uint32_t current_pc_ = 0;
  std::uint64_t boundary_ = 0;  // the cycle the latest timed instruction began at
  std::uint16_t current_flags_ = 0;
  std::uint16_t current_results_ = 0;  // InstructionCost::results of current_pc_'s
  std::uint8_t current_refill_ = 0;    // and its refill
  std::uint64_t fpu_busy_until_ = 0;   // a VDIV or VSQRT runs until this cycle
  // ITSTATE of the next instruction and of current_pc_'s. The engine keeps its own copy
  // exact only while it runs, so the board owns these and writes them back.
  std::uint8_t itstate_ = 0;
  std::uint8_t current_itstate_ = 0;
  // CONTROL.nPRIV and CONTROL.FPCA as the architecture sees them (the engine's stay 0 and 1).
  bool npriv_ = false;
  bool fpca_ = false;
  bool monitor_open_ = false;          // an LDREX since the last CLREX, STREX or exception
  std::uint32_t monitor_address_ = 0;  // and the address it marked
  bool in_stub_ = false;               // the engine runs the board's CLREX
  bool attention_ = false;             // in_stub_ or after_.pending: the hook has more to do
  bool stack_arm_state_ = false;       // the next frame records EPSR.T = 0
  // What an MRS, MSR or CPS needs put right once it has run.
  struct SystemFixup {
    struct Restore {
      int id;
      std::uint32_t value;
    };
    bool pending = false;
    unsigned restores = 0;
    Restore restore[2] = {};
    int control_to = -1;  // MRS of CONTROL into this register
  };
  SystemFixup after_;
  std::uint32_t precise_target_ = 0;  // an IT-block instruction the next run must end at
  bool unalign_trap_ = false;         // CCR.UNALIGN_TRP, as of the last peripheral access
  // Engine renewal (setEngineRenewal), its three members each where the layout had padding:
  // the runs ended at a mapped address on this engine, ...
  std::uint32_t ended_runs_ = 0;
  // The loop the core is in, if any, and the pass it is watching.
  struct LoopPass {
    std::uint32_t head = 1;  // odd: no loop
    bool recording = false;
    bool clean = false;
    std::uint64_t start = 0;          // the cycle the pass began at
    std::uint64_t events = 0;         // Clock::eventsRun() then
    bool timed = false;               // the pass read the cycle counter
    std::vector<std::uint32_t> path;  // the pass's addresses after the head
    unsigned misses = 0;              // passes in a row that did not repeat
    unsigned backoff_left = 0;
    std::array<std::uint32_t, kLoopState> state{};  // at the pass's start
    bool have_previous = false;                     // the pass before, also whole and clean
    std::uint64_t previous_cycles = 0;
    std::vector<std::uint32_t> previous_path;
    std::array<std::uint32_t, kLoopState> previous_state{};
  };
  LoopPass loop_;
  LoopPass look_ahead_loop_;  // the loop of a look-ahead period (probePeriod()), kept for its room
  // How often each loop's passes in a row did not repeat, and the passes its backing off still
  // lets go by, are kept by its head's address, beside its decoded cost: a loop entered again
  // (an inner loop each time its outer one comes round) goes on backing off where it left off
  // instead of reading the registers at every pass anew, and while it backs off the hook lets
  // its head go by the short way. The heads with a record, cleared when code or memory changes
  // from outside.
  std::vector<LoopMark> flash_loops_;
  std::vector<LoopMark> sram_loops_;
  std::vector<std::uint32_t> loop_heads_;
  bool exact_ = false;
  // A loop over the cycle counter, as found at its head.
  struct CountedPass {
    std::array<std::uint32_t, kLoopState> delta{};  // what one pass adds to each register
    std::array<std::uint32_t, kLoopState> state{};  // at the head now
    std::uint64_t pass = 0;                         // cycles
  };
  CountedPass counted_;
  // A look-ahead pass in progress (probePass()).
  struct Probe {
    bool active = false;
    bool same = false;
    std::size_t index = 0;
    std::array<std::uint32_t, kLoopState> expected{};
    std::uint64_t end = 0;
  };
  Probe probe_;
  std::uint64_t skipped_passes_ = 0;
  std::uint64_t instructions_ = 0;
  std::atomic<std::uint64_t> check_at_{0};  // requestStop() may come from another thread
  std::uint32_t watch_ = 1;                 // odd: matches no instruction
  std::uint64_t until_ = Clock::kNever;
  const std::function<bool()>* predicate_ = nullptr;

  Stop stop_ = Stop::None;
  Trap trap_;  // when stop_ is Stop::Trap
  std::uint32_t resume_pc_ = 0;
  // The latest address any trap had, which the fault log reports (also for a trap without).
  std::uint32_t fault_address_ = 0;
  std::atomic<bool> stop_requested_{false};
  bool sleeping_ = false;
  bool locked_up_ = false;               // a fault the core cannot take: nothing runs any more
  std::uint32_t ignore_watch_at_ = 1;    // the address a run starts at does not count
  bool halt_pending_ = false;            // recorded in this run, not yet reported
  std::uint32_t ended_runs_per_engine_;  // ... how many make the core move, ...
  std::optional<HaltInfo> halt_;
  std::function<std::string(std::uint32_t)> symbol_at_;

  // Debugger state (addBreakpoint, addDataWatch, Target::single_step).
  void debuggingChanged();
  const DataWatch* watchOver(std::uint32_t address, unsigned size, bool write) const;
  void dropTranslatedCode();
  std::unordered_map<std::uint32_t, unsigned> breakpoints_;  // address -> times set
  std::vector<DataWatch> data_watches_;
  std::vector<std::size_t> watch_hooks_;  // the engine's hook of each of data_watches_
  std::optional<WatchHit> watch_hit_;
  bool watch_hit_pending_ = false;  // seen during the current instruction, not yet stopped at
  bool stepping_ = false;
  bool debugging_ = false;        // breakpoints or watched ranges: look before each instruction
  std::uint32_t decoded_pc_ = 1;  // the latest instruction whose access was decoded

  std::uint32_t engine_renewals_ = 0;  // ... and how often it has moved

  // The step engine (cpu_it_block.cpp): runs that end inside an IT block, and its count of them.
  uc_struct* step_uc_ = nullptr;
  std::uint32_t step_ended_runs_ = 0;
  bool on_step_engine_ = false;  // uc_ is the step engine while a step runs
  bool returns_in_run_ = true;

  // The block engine (cpu_blocks.cpp).
  uc_struct* blocks_uc_ = nullptr;
  bool block_runs_ = true;
  bool sram_code_run_ = false;  // SRAM code ran: its translations on the hooked engine would miss
                                // the block engine's stores
  bool block_run_watched_ = false;  // it ended for a pass the loop detector watches
  unsigned blocks_pass_ = 0;        // chances to move to let pass after short block runs
  unsigned blocks_pass_next_ = 0;
  std::uint64_t block_instructions_ = 0;
  const BlockCost* block_ = nullptr;  // the block under way, ...
  std::uint64_t block_start_ = 0;     // ... the cycle it began at, ...
  BlockExit block_entry_;             // ... what the instruction before it left, ...
  BlockExit block_exit_;              // ... and what its last instruction leaves
  std::uint8_t block_keep_ = 0;       // BlockCost::keep bits that keep a block on the hook
  std::vector<BlockCost> block_costs_;
  // The latest block, if it may run again right after itself without asking the loop detector.
  const BlockCost* block_again_ = nullptr;
  // The block under way's failed conditional instructions by its end's flags, still counted;
  // the flags it began with.
  std::uint64_t block_failed_at_end_ = 0;
  std::uint32_t block_start_flags_ = 0;
  std::string block_error_;  // a block engine trap no rule explains
  RetireListener* listener_ = nullptr;
  bool listener_refused_periods_ = false;  // it could not count skipped periods: skip none

  // Period skipping (cpu_periods.cpp).
  std::uint64_t period_unclean_ = 0;     // what no skipped period may hold, counted as it runs
  std::uint64_t exception_entries_ = 0;  // handlers started
  std::array<PeriodMark, 2 * kMaxPeriodGroup + 1> period_ring_{};  // the latest boundaries
  std::size_t period_marks_ = 0;                                   // in the ring, newest last
  std::size_t period_ring_first_ = 0;
  // The SRAM words the latest pattern learned from snapshots changed: the next wait in the
  // same loop most likely changes the same, so its pattern is learned from the ring alone.
  std::vector<std::uint32_t> period_hint_;
  std::uint64_t period_guess_ = 0;  // the latest wait's periods from its first skip to its end
  unsigned period_snapshots_ = 0;   // of SRAM at the boundaries since a group was found
  unsigned period_group_seen_ = 0;
  unsigned period_backoff_ = 0;  // boundaries to let pass before trying again
  unsigned period_misses_ = 0;
  std::vector<std::vector<std::uint8_t>> period_sram_;  // one a boundary of two groups
  std::vector<std::uint8_t> period_saved_sram_;
  PeriodPattern period_;
  PeriodProbe period_probe_;
  std::uint64_t skipped_periods_ = 0;
  std::uint64_t skipped_instructions_ = 0;
  CoreWorkCounts work_;
  HostTimes* host_times_ = nullptr;
  unsigned entry_text_number_ = exc::kCount;  // logEntry()'s latest plain text, of that number
  std::string entry_text_;
};

}  // namespace quenza::sim
