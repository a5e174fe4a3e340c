#pragma once

// The types the core reports in and the layers above it pass on: core registers, why a run
// stopped, where the firmware halted, the image's symbols and its load errors.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quenza::sim {

// A refused image: the message names the file and the cause.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Symbol {
  std::string name;
  std::uint32_t address = 0;  // for functions: without the Thumb bit
  std::uint32_t size = 0;
};

enum class CoreReg {
  R0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  SP,
  LR,
  PC,
  XPSR,
  MSP,
  PSP,
  PRIMASK,
  BASEPRI,
  FAULTMASK,
  CONTROL,
  FPSCR,
};

enum class StopReason {
  Elapsed,        // the requested time or number of cycles has run
  SymbolReached,  // runUntilSymbol: the PC reached the symbol
  PredicateMet,   // runUntil: the predicate held
  CallReturned,   // call: the function returned
  Halted,         // the firmware can make no more progress (see halt())
  Stopped,        // requestStop() was called (from an observer or another thread)
  Breakpoint,     // before an instruction at a debugger's breakpoint
  Watchpoint,     // after an instruction that touched a watched range (see watchHit())
  Stepped,        // step(): one instruction has run
};

enum class WatchKind { Write, Read, Access };

// The data access that stopped a run with StopReason::Watchpoint.
struct WatchHit {
  std::uint32_t address = 0;  // the first watched byte the access touched
  bool write = false;
};

const char* toString(StopReason reason);

// Why and where the firmware stopped making progress; reported once.
struct HaltInfo {
  std::uint32_t pc = 0;
  std::string symbol;  // function the PC is in: "HardFault_Handler", "_exit", ...
  std::uint64_t cycle = 0;
  double seconds = 0.0;
  std::string reason;  // "endless loop in handler mode", "loop with interrupts masked", ...
};

}  // namespace quenza::sim
