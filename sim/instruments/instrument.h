#pragma once

// What every instrument of a run has in common (a serial sink, the waveform writer, the
// register trace, the debugger): it attaches itself to the board when it is made and hears
// what the board reports from then on; the run hands it the board between slices, and
// finishes it at the end, however the run ends. A run holds its instruments in one list.

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sim/core/core_types.h"

namespace quenza::sim {

class Instrument {
 public:
  // What holding the board came to.
  enum class Hold {
    None,         // the instrument did not hold it
    Resumed,      // it held the board, which now runs on
    Kill,         // the run ends: killed from the instrument
    Interrupted,  // the run ends: interrupted while the board was held
  };

  Instrument() = default;
  virtual ~Instrument() = default;
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Before the first slice (`after` none) and after each slice (`after` why it stopped): an
  // instrument may hold the board there, its simulated time standing still (the debugger
  // serves its client while the board is halted). The wall-clock time it holds the board
  // does not count against the run's pace.
  virtual Hold hold(std::optional<StopReason> /*after*/, const std::atomic<bool>& /*interrupted*/) {
    return Hold::None;
  }
  // Hands on what it buffers; after every slice, and before the run says how it ended.
  virtual void flush() {}
  // The first write error that lost output, naming the instrument's flag and its file
  // ("--vcd: cannot write PATH: CAUSE"); "" while there is none. The run ends at the first.
  virtual std::string writeError() const { return {}; }
  // The end of the run: what is left written out and the instrument's files closed.
  virtual void finish() { flush(); }
};

class Board;

// An instrument that one flag of the command opens with its value (--vcd FILE): the command's
// option, its help and its file checks are made from this row, and the run opens it after
// the serial sink.
struct InstrumentFlag {
  const char* flag;        // "--vcd"
  const char* value_name;  // "FILE"
  const char* summary;     // its line in the list of options
  const char* help;        // its lines under "Bench instruments:" in the help
  bool writes_file;        // the value names a file the run writes
  // Throws std::runtime_error naming what could not be had.
  std::unique_ptr<Instrument> (*open)(const std::string& value, Board& board, std::FILE* err);
};

// Every instrument a flag opens, in the help's order (instrument_flags.cpp).
std::span<const InstrumentFlag> instrumentFlags();

}  // namespace quenza::sim
