#pragma once

// A logic analyser on the bench's pins: every edge of each pin the bench wires (on the standard
// bench PB0, PB1, PB2, PA9 and PA10) as a Value Change Dump (IEEE 1364 §18), for GTKWave,
// PulseView, Surfer or sigrok-cli.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/bench_layout.h"

#include "sim/instruments/instrument.h"

namespace quenza::sim {

class Board;

// One wire of a bench's waveforms: its pin, a one-letter id and its name.
struct BenchWire {
  PinId pin;
  char id;
  std::string name;
};
// Every pin the bench wires, named by pin and role as on its wiring table: each trigger pin
// once, at its first sensor ("PB0_trigger" when sensors share it, else "PB5_sensor4_trigger"),
// each echo ("PA0_sensor3_echo"), each pin of the other parts by its role ("PA3_start_pin"),
// then USART1's two pins to the serial adapter. The standard bench keeps its historic names.
std::vector<BenchWire> benchWires(const BenchLayout& bench);

// The largest VCD time unit (1, 10 or 100 of s, ms, us, ns, ps, fs) in which one cycle at
// `hz` lasts a whole number of units; 1 fs if none does.
struct VcdTimescale {
  std::string text;                   // "100 ps"
  std::uint64_t femtoseconds = 1;     // one unit
  std::uint64_t units_per_cycle = 0;  // 0: a cycle is no whole number of units
};
VcdTimescale vcdTimescale(std::uint32_t hz);

class VcdWriter final : public Instrument {
 public:
  // Creates (truncates) `path` and writes the header with the pins' levels now; from then
  // on each edge is recorded at its own cycle. Throws std::runtime_error naming the file.
  VcdWriter(const std::string& path, Board& board);
  // Writes the board's time as the dump's end and closes the file. Returns the first write
  // error, "" if none.
  std::string close();
  // The first write error so far ("cannot write PATH: CAUSE"), "" if none.
  const std::string& error() const { return error_; }
  ~VcdWriter() override;

  // As an instrument of a run (--vcd): its errors by the flag, closed at the end.
  std::string writeError() const override { return error_.empty() ? error_ : "--vcd: " + error_; }
  void finish() override { close(); }

 private:
  void edge(char id, bool level, std::uint64_t cycle);
  void timestamp(std::uint64_t cycle);
  std::uint64_t unitsAt(std::uint64_t cycle) const;
  bool madeAgain(std::uint64_t cycle);
  void drain();

  Board& board_;
  std::shared_ptr<VcdWriter*> self_ = std::make_shared<VcdWriter*>(this);
  std::FILE* file_ = nullptr;
  std::string path_;
  VcdTimescale scale_;
  std::uint32_t hz_ = 0;  // the frequency the cycles are counted at exactly
  std::uint64_t last_units_ = 0;
  // A board that went back (a debugger's reverse step, a snapshot loaded) makes again the
  // edges the dump holds: those before the last time written, and at that time as many as
  // were written there. The instruction count tells that it went back.
  std::uint64_t instructions_seen_ = 0;
  unsigned at_last_seen_ = 0;
  unsigned at_last_written_ = 0;
  std::string buffer_;  // written out in large pieces: edges must cost the run nothing
  std::string error_;
};

}  // namespace quenza::sim
