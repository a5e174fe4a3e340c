#pragma once

// The virtual board's public face: the test API that GoogleTest tests and the quenza-sim
// command use. It loads the real firmware ELF, runs it instruction by instruction on
// Unicorn's Cortex-M4 with the board's own exception model, and exposes memory, registers,
// symbols, time, the event log and every peripheral model.
//
// (Interface fixed first so that the command-line tool and the firmware tests can be
// written against it; the implementation lives in board.cpp and the files beside it.)

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/bench_layout.h"
#include "sim/board/faults.h"
#include "sim/board/block_info.h"
#include "sim/core/clock.h"
#include "sim/core/core_types.h"
#include "sim/core/event_log.h"
#include "sim/core/host_times.h"
#include "sim/core/state_io.h"

namespace quenza::sim {

class Nvic;
class RetireListener;
class Scb;
class FpuControl;
class SysTick;
class Dwt;
class CoreDebug;
class Rcc;
class Pwr;
class FlashInterface;
class Gpio;
class Usart;
class UltrasonicSensor;
class Peripheral;
class SerialReceiver;

// One peripheral register access by the firmware.
struct IoAccess {
  std::uint64_t cycle = 0;
  double seconds = 0.0;
  std::uint32_t pc = 0;  // the instruction that made it
  std::uint32_t address = 0;
  unsigned size = 4;
  std::uint32_t value = 0;  // read or written, in the low bits
  bool write = false;
  const Peripheral* block = nullptr;  // nullptr: no model at that address
};

// One argument of a firmware call under the AAPCS hard-float convention: integers and
// pointers go to r0-r3 (then the stack), floats to s0-s15.
struct CallArg {
  enum class Kind { Int, Float };
  Kind kind;
  std::uint32_t bits;
  CallArg(std::uint32_t v) : kind(Kind::Int), bits(v) {}  // NOLINT(google-explicit-constructor)
  CallArg(int v) : kind(Kind::Int), bits(static_cast<std::uint32_t>(v)) {}  // NOLINT
  CallArg(float v);                                                         // NOLINT
};

struct CallResult {
  StopReason reason;
  std::uint32_t r0 = 0;
  float s0 = 0.0f;
  std::uint64_t cycles = 0;  // how long the call took on the board clock
};

class Board {
 public:
  struct Options {
    // An unmodelled peripheral access, or a write that sets a bit no model implements, throws
    // instead of only being logged.
    bool strict = false;
    // The parts beside the chip and their wires; throws std::invalid_argument for a wiring
    // that wiringFault refuses.
    BenchLayout bench = BenchLayout::standard();
  };

  Board();
  explicit Board(Options options);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loads the image (throws LoadError) and resets the board.
  void load(const std::string& elf_path);

  // Snapshots, between two runs: everything that makes the board's future (the clock and
  // its events, the chip's blocks and core, memory, the parts, the serial receiver, the
  // event log). The breakpoints and watchpoints are the debugger's and stay as they are.
  // The image's identity: a hash of the memory the image loaded.
  std::uint64_t imageHash() const;
  // A writer whose header names the image and the time now; save() then writes the board,
  // and whoever judges the board from outside may add its own parts after it.
  StateWriter stateWriter() const;
  void save(StateWriter& w) const;
  // Throws StateImageError for a snapshot of another image, StateError for another bench
  // or a corrupt one (the board is then to be reset or loaded again).
  void load(StateReader& r);
  // What watches the board from outside and shapes what a run does next (the command's
  // output and judges): saved after the board's own parts and loaded in the same order.
  struct StatePart {
    std::function<void(StateWriter&)> save;
    std::function<void(StateReader&)> load;
  };
  void addStatePart(StatePart part);
  // The whole board, with the parts added, in one snapshot file's bytes, and back. A file
  // that cannot be loaded leaves the board as it was.
  std::vector<std::uint8_t> saveState(StateUse use = StateUse::File) const;
  void loadState(std::span<const std::uint8_t> file, StateUse use = StateUse::File);
  // Runs on to the point where instructions() is `count` (runs end only between
  // instructions, and an IT block may run as one: the first such point at or after it).
  // The debugger's breakpoints and watchpoints do not end it: each one met on the way is
  // told to `met` (with the board stopped there) and the run goes on.
  StopReason runToInstruction(std::uint64_t count, const std::function<void(StopReason)>& met = {});
  // System reset: models to reset state, MSP and PC from the vector table at address 0.
  void reset();

  StopReason runCycles(std::uint64_t cycles);
  StopReason runFor(double seconds);
  StopReason runUntilSymbol(std::string_view symbol, std::uint64_t max_cycles);
  StopReason runUntil(const std::function<bool()>& done, std::uint64_t max_cycles);
  // Makes the current run return StopReason::Stopped at the next instruction boundary.
  void requestStop();
  // Exact reference mode: every instruction runs, no loop pass is skipped. The fast mode
  // (the default) gives the same run.
  void setExact(bool exact);
  // Whole translated blocks without the per-instruction hook where that is exact (the
  // default); false runs every instruction through the hook, the reference for the tests.
  void setBlockRuns(bool on);
  // Exception returns made in the engine's run, without a new start (the default); false
  // ends the run at each return, the reference for the tests.
  void setReturnsInRun(bool on);
  std::uint64_t blockInstructions() const;  // of instructions(), those run in whole blocks
  // Loop passes skipped so far.
  std::uint64_t skippedPasses() const;
  // Whole periods of a periodic interrupt skipped so far (Cpu::skippedPeriods).
  std::uint64_t skippedPeriods() const;
  // Of instructions(), those skipped (Cpu::skippedInstructions).
  std::uint64_t skippedInstructions() const;
  // Instructions run since the board was made, those of skipped passes included.
  std::uint64_t instructions() const;
  // The core moves to a fresh Unicorn engine after this many runs that ended at an address
  // (Cpu::setEngineRenewal: what bounds the engine's memory); how often it has moved.
  void setEngineRenewal(unsigned runs);
  std::uint32_t engineRenewals() const;
  // What the core's work was made of so far.
  CoreWorkCounts workCounts() const;
  // Where the host's wall time goes while the board runs, by the core's phase and by event
  // name: measured from the call with `on` true (the bench's table), not measured otherwise.
  void setHostTiming(bool on);
  const HostTimes& hostTimes() const;
  // Told of every instruction the core times, loop pass it skips and exception it takes
  // (a profiler; core/retire_listener.h); nullptr for none.
  void setRetireListener(RetireListener* listener);

  // A debugger's controls, which the firmware cannot see (nothing is written into its code).
  // A breakpoint halts the core before the instruction at its address, except where a run
  // starts; a watchpoint halts it after an instruction whose load or store touches
  // [address, address + size), as the Cortex-M4's DWT does. Removing what is not there is
  // harmless.
  void addBreakpoint(std::uint32_t address);
  void removeBreakpoint(std::uint32_t address);
  void addWatchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind);
  void removeWatchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind);
  std::optional<WatchHit> watchHit() const;
  // Runs one instruction (with an exception entry due before it): StopReason::Stepped, or
  // what came first (Breakpoint, Watchpoint, Halted, ...).
  StopReason step(std::uint64_t max_cycles = 16'000'000);
  // A system reset as AIRCR.SYSRESETREQ makes it: the chip's models and the core start
  // again from the vector table while time, the bench and the serial adapter go on. The
  // event log's note names who asked.
  void resetSystem(std::string_view by = "the debugger");

  // Calls a firmware function from thread mode and runs until it returns (exceptions such
  // as SysTick are taken meanwhile as usual). Returns r0 and s0.
  CallResult call(std::string_view function, std::initializer_list<CallArg> args = {},
                  std::uint64_t max_cycles = 160'000'000);

  // Memory through the board's bus (peripheral reads and writes have their side effects).
  std::uint8_t read8(std::uint32_t address);
  std::uint16_t read16(std::uint32_t address);
  std::uint32_t read32(std::uint32_t address);
  float readFloat(std::uint32_t address);
  std::vector<std::uint8_t> readBytes(std::uint32_t address, std::size_t count);
  void write8(std::uint32_t address, std::uint8_t value);
  void write16(std::uint32_t address, std::uint16_t value);
  void write32(std::uint32_t address, std::uint32_t value);
  void writeBytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

  std::uint32_t reg(CoreReg r);
  void setReg(CoreReg r, std::uint32_t value);
  float sreg(unsigned n);
  void setSreg(unsigned n, float value);

  std::optional<Symbol> findSymbol(std::string_view name) const;
  Symbol symbol(std::string_view name) const;         // throws std::out_of_range if missing
  std::string symbolAt(std::uint32_t address) const;  // "" if none

  // A fault switched on from now on (kFaults); `irq` is the line of Fault::Irq, which is
  // enabled and raised (throws std::out_of_range past the last line). Logged as
  // FaultInjected.
  void inject(Fault fault, unsigned irq = 0);

  // A device interrupt line asserted (pending in the NVIC); enable it with enableIrq.
  void raiseIrq(unsigned irq);
  void enableIrq(unsigned irq);
  // A system exception made pending: 2 NMI, 11 SVCall, 12 DebugMonitor, 14 PendSV, 15 SysTick.
  void pendException(unsigned number);

  Clock& clock();
  std::uint64_t cycles() const;
  double seconds() const;
  EventLog& log();
  const std::optional<HaltInfo>& halt() const;

  // Called for every peripheral access the firmware makes (the test API's reads and writes
  // are not reported). One listener; a new one replaces it.
  void onIoAccess(std::function<void(const IoAccess&)> listener);
  // Every register block on the bus, in address order.
  std::vector<const Peripheral*> blocks() const;
  // The memory map: the blocks on the bus and those the chip has but the board leaves out,
  // in address order.
  std::vector<BlockInfo> map() const;

  Nvic& nvic();
  Scb& scb();
  FpuControl& fpu();
  SysTick& systick();
  Dwt& dwt();
  CoreDebug& coreDebug();
  Rcc& rcc();
  Pwr& pwr();
  FlashInterface& flash();
  Gpio& gpioA();
  Gpio& gpioB();
  // A port on the board's bus, 'A' or 'B'; throws std::out_of_range for another.
  Gpio& gpio(char port);
  Usart& usart1();
  // The bench's parts, in its table's order; each starts at defaultSensorSetting.
  const BenchLayout& bench() const;
  std::size_t sensorCount() const;
  UltrasonicSensor& sensor(std::size_t index);  // throws std::out_of_range past the last
  // The bench's parts of the other kinds, in its table's order; each starts at its kind's
  // first setting.
  std::size_t benchPartCount() const;
  Part& benchPart(std::size_t index);  // throws std::out_of_range past the last
  // The serial adapter's receive input on PA9, at 9600 baud 8N1: the bytes it decodes from
  // the pin are the board's serial output. USART1 reaches it only through PA9 in AF7.
  SerialReceiver& serialReceiver();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenza::sim
