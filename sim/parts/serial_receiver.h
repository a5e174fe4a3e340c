#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/core/clock.h"

namespace quenza::sim {

// The receive input of the serial adapter wired to the board's TX pin: a UART receiver set
// to 8N1 at a fixed baud rate. It knows nothing of the transmitter, only the line's edges.
//
// A falling edge on a line that has been high starts a frame. From that edge the line is
// sampled in the middle of each bit, the bit lasting the baud rate's period in whole board
// cycles: the start bit (a high level there was a glitch, and the receiver hunts again),
// eight data bits LSB first, then the stop bit. A high stop bit makes a byte, handed on when
// the stop bit ends; a low one is a framing error, and the receiver waits for the line to go
// high before it looks for the next start bit.
//
// The samples are taken late, with the same result: those before an edge when the edge comes
// (the edges before them are all in), the rest at one event at the stop bit's sample, so the
// line's receiver is not a Clock event a bit.
class SerialReceiver {
 public:
  using ByteListener = std::function<void(std::uint8_t byte, std::uint64_t cycle)>;
  using ErrorListener = std::function<void(std::uint8_t bits, std::uint64_t cycle)>;

  // Throws std::invalid_argument for a baud rate of 0.
  SerialReceiver(Clock& clock, std::uint32_t baud);

  // Idle, with nothing in progress, on a line now at `level`.
  void reset(bool level);
  // A frame under way, and a byte about to be handed on.
  void save(StateWriter& w) const;
  void load(StateReader& r);
  // The line changed to `level` at `cycle`. Changes come in order, at most a few cycles
  // after they happened (never after a sample that should have seen them).
  void lineChanged(bool level, Clock::Cycles cycle);

  // A byte received, at the end of its stop bit.
  void onByte(ByteListener listener) { byte_listeners_.push_back(std::move(listener)); }
  // A frame whose stop bit was low: the data bits as sampled, at the middle of the stop bit.
  void onFramingError(ErrorListener listener) { error_listeners_.push_back(std::move(listener)); }

  std::uint32_t baud() const { return baud_; }
  // Board cycles per bit at the clock's current frequency.
  Clock::Cycles bitCycles() const;

 private:
  struct Edge {
    Clock::Cycles cycle;
    bool level;
  };
  static constexpr unsigned kStopSample = 9;  // start bit 0, data 1..8, stop 9

  void hunt(bool level, Clock::Cycles cycle);
  void startFrame(Clock::Cycles edge);
  void endFrame(Clock::Cycles t, bool level);
  Clock::Cycles sampleTime(unsigned index) const;
  void scheduleSample();
  void sampleDue();
  void sample();
  bool levelAt(Clock::Cycles t);
  void deliver(std::uint8_t byte, Clock::Cycles end);
  void handOn();

  Clock& clock_;
  std::uint32_t baud_;
  bool level_ = false;
  bool armed_ = false;  // the line has been high since the last frame: an edge can start one
  bool receiving_ = false;
  Clock::Cycles frame_start_ = 0;
  Clock::Cycles bit_ = 0;
  unsigned next_sample_ = 0;
  std::uint8_t data_ = 0;
  std::uint8_t delivering_ = 0;  // the byte deliver_event_ hands on
  std::vector<Edge> edges_;      // the frame's edges not yet behind the latest sample
  Timer sample_event_{clock_, "serial receiver sample"};
  Timer deliver_event_{clock_, "serial receiver byte"};

  std::vector<ByteListener> byte_listeners_;
  std::vector<ErrorListener> error_listeners_;
};

}  // namespace quenza::sim
