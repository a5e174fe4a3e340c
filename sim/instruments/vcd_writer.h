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
// each echo ("PA0_sensor3_echo"), then USART1's two pins to the serial adapter. The standard
// bench keeps its historic names.
std::vector<BenchWire> benchWires(const BenchLayout& bench);

// The largest VCD time unit (1, 10 or 100 of s, ms, us, ns, ps, fs) in which one cycle at
// `hz` lasts a whole number of units; 1 fs if none does.
struct VcdTimescale {
  std::string text;                   // "100 ps"
  std::uint64_t femtoseconds = 1;     // one unit
  std::uint64_t units_per_cycle = 0;  // 0: a cycle is no whole number of units
};
VcdTimescale vcdTimescale(std::uint32_t hz);

class VcdWriter {
 public:
  // Creates (truncates) `path` and writes the header with the pins' levels now; from then
  // on each edge is recorded at its own cycle. Throws std::runtime_error naming the file.
  VcdWriter(const std::string& path, Board& board);
  // Writes the board's time as the dump's end and closes the file. Returns the first write
  // error, "" if none.
  std::string close();
  // The first write error so far ("cannot write PATH: CAUSE"), "" if none.
  const std::string& error() const { return error_; }
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

 private:
  void edge(char id, bool level, std::uint64_t cycle);
  void timestamp(std::uint64_t cycle);
  void drain();

  Board& board_;
  std::shared_ptr<VcdWriter*> self_ = std::make_shared<VcdWriter*>(this);
  std::FILE* file_ = nullptr;
  std::string path_;
  VcdTimescale scale_;
  std::uint32_t hz_ = 0;  // the frequency the cycles are counted at exactly
  std::uint64_t last_units_ = 0;
  std::string buffer_;  // written out in large pieces: edges must cost the run nothing
  std::string error_;
};

}  // namespace quenza::sim
