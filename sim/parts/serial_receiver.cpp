#include "sim/parts/serial_receiver.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "sim/core/state_io.h"

namespace quenza::sim {

SerialReceiver::SerialReceiver(Clock& clock, std::uint32_t baud) : clock_(clock), baud_(baud) {
  if (baud == 0) throw std::invalid_argument("a serial receiver needs a baud rate above 0");
}

Clock::Cycles SerialReceiver::bitCycles() const {
  return (clock_.frequency() + baud_ / 2) / baud_;
}

void SerialReceiver::reset(bool level) {
  sample_event_.cancel();
  deliver_event_.cancel();
  receiving_ = false;
  edges_.clear();
  level_ = level;
  armed_ = level;
}

void SerialReceiver::lineChanged(bool level, Clock::Cycles cycle) {
  if (level == level_) return;
  level_ = level;
  // The samples before this edge saw the line without it; taking them now keeps the list
  // of edges short. The stop bit's sample waits for its own event, which hands the byte on.
  while (receiving_ && next_sample_ < kStopSample && sampleTime(next_sample_) < cycle) sample();
  if (receiving_)
    edges_.push_back({cycle, level});
  else
    hunt(level, cycle);
}

void SerialReceiver::hunt(bool level, Clock::Cycles cycle) {
  if (level)
    armed_ = true;
  else if (armed_)
    startFrame(cycle);
}

// The frame ended at the sample at `t` with the line at `level`; edges that came after it
// (a sample runs at the instruction boundary after its cycle) belong to the idle line.
void SerialReceiver::endFrame(Clock::Cycles t, bool level) {
  receiving_ = false;
  armed_ = level;
  std::vector<Edge> later;
  std::copy_if(edges_.begin(), edges_.end(), std::back_inserter(later),
               [t](const Edge& e) { return e.cycle > t; });
  edges_.clear();
  for (const Edge& e : later) {
    if (receiving_)
      edges_.push_back(e);
    else
      hunt(e.level, e.cycle);
  }
}

void SerialReceiver::startFrame(Clock::Cycles edge) {
  receiving_ = true;
  armed_ = false;
  frame_start_ = edge;
  bit_ = bitCycles();
  next_sample_ = 0;
  data_ = 0;
  edges_.assign(1, {edge, false});
  scheduleSample();
}

Clock::Cycles SerialReceiver::sampleTime(unsigned index) const {
  return frame_start_ + bit_ / 2 + index * bit_;
}

// One event a frame, at the stop bit's sample: the line's edges up to there are all in, so
// every sample the frame still owes is taken then (a false start there may begin a frame
// from a later edge, whose own samples are still ahead).
void SerialReceiver::scheduleSample() {
  sample_event_.schedule(sampleTime(kStopSample), [this] { sampleDue(); });
}

void SerialReceiver::sampleDue() {
  while (receiving_ && sampleTime(next_sample_) <= clock_.now()) sample();
}

// The level at `t`, from the edges since the frame began; the ones before the last edge at
// or before `t` are no longer needed, as samples only move forward.
bool SerialReceiver::levelAt(Clock::Cycles t) {
  auto last =
      std::find_if(edges_.rbegin(), edges_.rend(), [t](const Edge& e) { return e.cycle <= t; });
  if (last == edges_.rend()) return !edges_.front().level;  // before the first change
  const bool level = last->level;
  edges_.erase(edges_.begin(), last.base() - 1);
  return level;
}

void SerialReceiver::sample() {
  const unsigned index = next_sample_++;
  const Clock::Cycles at = sampleTime(index);
  const bool high = levelAt(at);
  if (index == 0 && high) {  // too short for a start bit
    sample_event_.cancel();
    endFrame(at, high);
    return;
  }
  if (index > 0 && index < kStopSample && high)
    data_ = static_cast<std::uint8_t>(data_ | (1U << (index - 1)));
  if (index < kStopSample) return;
  // The next frame may begin while this one is handed on.
  const std::uint8_t data = data_;
  const Clock::Cycles end = frame_start_ + (kStopSample + 1) * bit_;
  // A stop bit read low leaves the line low: no start bit until it has been high again.
  endFrame(at, high);
  if (!high) {
    for (const auto& listener : error_listeners_) listener(data, at);
    return;
  }
  deliver(data, end);
}

void SerialReceiver::deliver(std::uint8_t byte, Clock::Cycles end) {
  delivering_ = byte;
  deliver_event_.schedule(end, [this] { handOn(); });
}

// The byte is handed on at the end of its frame, the slot's time.
void SerialReceiver::handOn() {
  for (const auto& listener : byte_listeners_) listener(delivering_, deliver_event_.due());
}

void SerialReceiver::save(StateWriter& w) const {
  w.part("serial receiver");
  for (bool b : {level_, armed_, receiving_}) w.boolean(b);
  w.u64(frame_start_);
  w.u64(bit_);
  w.u32(next_sample_);
  w.u8(data_);
  w.u8(delivering_);
  w.u32(static_cast<std::uint32_t>(edges_.size()));
  for (const Edge& e : edges_) {
    w.u64(e.cycle);
    w.boolean(e.level);
  }
  sample_event_.save(w);
  deliver_event_.save(w);
}

void SerialReceiver::load(StateReader& r) {
  r.part("serial receiver");
  for (bool* b : {&level_, &armed_, &receiving_}) *b = r.boolean();
  frame_start_ = r.u64();
  bit_ = r.u64();
  next_sample_ = r.below(kStopSample + 2, "a sample");
  data_ = r.u8();
  delivering_ = r.u8();
  edges_.resize(r.count(9));
  for (Edge& e : edges_) {
    e.cycle = r.u64();
    e.level = r.boolean();
  }
  if (receiving_ && edges_.empty()) throw StateError("corrupt snapshot: a frame without edges");
  sample_event_.load(r, [this] { sampleDue(); });
  // The frame's end is the slot's time, known once the slot is loaded.
  deliver_event_.load(r, [this] { handOn(); });
}

}  // namespace quenza::sim
