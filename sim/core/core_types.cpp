#include "sim/core/core_types.h"

namespace quenza::sim {

const char* toString(StopReason reason) {
  switch (reason) {
    case StopReason::Elapsed:
      return "elapsed";
    case StopReason::SymbolReached:
      return "symbol reached";
    case StopReason::PredicateMet:
      return "predicate met";
    case StopReason::CallReturned:
      return "call returned";
    case StopReason::Halted:
      return "halted";
    case StopReason::Stopped:
      return "stopped";
    case StopReason::Breakpoint:
      return "breakpoint";
    case StopReason::Watchpoint:
      return "watchpoint";
    case StopReason::Stepped:
      return "stepped";
  }
  return "?";
}

}  // namespace quenza::sim
