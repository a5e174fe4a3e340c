#include "sim/periph/usart.h"

#include <bit>

namespace quenza::sim {

std::span<const Usart::Row> Usart::registers() {
  using U = Usart;
  static const Row kRegisters[] = {
      // SR: TXE and TC set at reset; TC is also cleared by a read of SR followed by a write
      // of DR.
      {kSr, "SR", kTxe | kTc, byFields(kSrFields), &U::readSr, &U::afterSrWrite},
      // DR: a write fills the transmit data register (TXE falls), a read gives the
      // receiver's register, which nothing fills (0).
      {kDr, "DR", 0, byFields(kDrFields), nullptr, nullptr, &U::writeDr},
      {kBrr, "BRR", 0, byFields(kBrrFields), nullptr, &U::afterBrrWrite},
      // CR1: setting TE (with UE) first sends an idle frame; clearing TE loses the frame in
      // progress; clearing UE stops after it.
      {kCr1, "CR1", 0, byFields(kCr1Fields), nullptr, &U::afterCr1Write},
      {kCr2, "CR2", 0, byFields(kCr2Fields)},
      {kCr3, "CR3", 0, byFields(kCr3Fields)},
      {kGtpr, "GTPR", 0, byFields(kGtprFields)},
  };
  return kRegisters;
}

Usart::Usart(std::string name, std::uint32_t base, Clock& clock,
             std::function<std::uint32_t()> pclk)
    : RegisterPeripheral(std::move(name), base, kSize, registers()),
      clock_(clock),
      pclk_(std::move(pclk)) {}

void Usart::reset() {
  frame_event_.cancel();
  load_event_.cancel();
  bank_.reset();
  tdr_ = 0;
  tdr_full_ = tc_clear_armed_ = frame_active_ = frame_frozen_ = deferred_ = false;
  irq_.set(false, clock_.now());
  setLevel(true, clock_.now());
}

std::optional<Usart::Frame> Usart::buildFrame(std::uint16_t data, bool idle) const {
  const std::uint32_t brr = bank_.at(kBrr);
  const std::uint32_t control = cr1();
  // Bus clock cycles per bit: 16 x USARTDIV, or 8 x USARTDIV with OVER8 (BRR[3] unused).
  const std::uint64_t per_bit =
      (control & kOver8) ? ((brr >> 4) << 3) + (brr & 7U) : std::uint64_t{brr & 0xFFFFU};
  const std::uint64_t pclk = pclk_ ? pclk_() : 0;
  if (per_bit == 0 || pclk == 0) return std::nullopt;
  const std::uint64_t hclk = clock_.frequency();
  const auto at_half_bit = [&](unsigned half_bits) -> Clock::Cycles {
    return half_bits * per_bit * hclk / (2 * pclk);
  };

  static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  const unsigned data_bits = (control & kM) ? 9 : 8;
  const unsigned stop = kStopHalfBits[(bank_.at(kCr2) >> 12) & 3U];
  const unsigned payload_bits = (control & kPce) ? data_bits - 1 : data_bits;
  const std::uint32_t payload = data & ((1U << payload_bits) - 1);

  Frame frame;
  frame.idle = idle;
  frame.byte = static_cast<std::uint8_t>(payload);
  frame.length = at_half_bit(2 * (1 + data_bits) + stop);
  if (idle) return frame;

  // The parity bit takes the place of the last data bit; odd parity with PS.
  std::uint32_t word = payload;
  if (control & kPce) {
    const std::uint32_t parity = (std::popcount(payload) & 1U) ^ ((control & kPs) ? 1U : 0U);
    word |= parity << payload_bits;
  }
  // Start bit low, data LSB first, stop bits high.
  bool level = true;
  for (unsigned bit = 0; bit <= data_bits + 1; ++bit) {
    const bool next = bit == 0 ? false : bit > data_bits ? true : ((word >> (bit - 1)) & 1U) != 0;
    if (next == level) continue;
    frame.steps[frame.count++] = Step{at_half_bit(2 * bit), next};
    level = next;
  }
  return frame;
}

Clock::Cycles Usart::frameCycles() const {
  const auto frame = buildFrame(0, true);
  return frame ? frame->length : 0;
}

void Usart::scheduleLoad() {
  if (load_event_.pending()) return;
  // The shift register takes the data at once when it is free.
  load_event_.scheduleIn(0, [this] { loadIfFree(); });
}

void Usart::loadIfFree() {
  if (transmitterOn() && !stalled_ && !frame_active_ && tdr_full_) loadShiftRegister(clock_.now());
}

void Usart::loadShiftRegister(Clock::Cycles start) {
  const auto frame = buildFrame(tdr_, false);
  if (!frame) return;  // no baud clock: the data waits in the register
  tdr_full_ = false;
  setStatus(kTxe, true);
  startFrame(*frame, start);
}

void Usart::startFrame(const Frame& frame, Clock::Cycles start) {
  frame_ = frame;
  frame_start_ = start;
  next_step_ = 0;
  frame_active_ = true;
  deferred_ = unwatched_ && unwatched_();
  if (deferred_)
    frame_event_.schedule(frame_start_ + frame_.length, [this] { endDeferredFrame(); });
  else
    scheduleStep();
}

void Usart::catchUp(Clock::Cycles upto) {
  if (!frame_active_ || !deferred_) return;
  putEdgesUpTo(upto);
  if (unwatched_()) return;
  deferred_ = false;  // from here on an event an edge, as the watcher sees them
  scheduleStep();
}

void Usart::putEdgesUpTo(Clock::Cycles upto) {
  while (next_step_ < frame_.count && frame_start_ + frame_.steps[next_step_].offset <= upto) {
    const Step& s = frame_.steps[next_step_++];
    setLevel(s.level, frame_start_ + s.offset);
  }
}

void Usart::endDeferredFrame() {
  putEdgesUpTo(frame_start_ + frame_.length);
  finishFrame(frame_start_ + frame_.length);
}

void Usart::scheduleStep() {
  const Clock::Cycles offset =
      next_step_ < frame_.count ? frame_.steps[next_step_].offset : frame_.length;
  frame_event_.schedule(frame_start_ + offset, [this] { step(); });
}

void Usart::step() {
  if (next_step_ < frame_.count) {
    const Step& s = frame_.steps[next_step_++];
    setLevel(s.level, frame_start_ + s.offset);
    scheduleStep();
    return;
  }
  finishFrame(frame_start_ + frame_.length);
}

void Usart::finishFrame(Clock::Cycles end) {
  frame_active_ = deferred_ = false;
  if (!frame_.idle)
    for (const auto& listener : byte_listeners_) listener(frame_.byte, end);
  // Back to back: the next frame's start bit follows the stop bit without a gap.
  if (transmitterOn() && tdr_full_) {
    loadShiftRegister(end);
    if (frame_active_) return;
  }
  // TC only rises when a data frame ends with nothing queued.
  if (!frame_.idle && !tdr_full_) setStatus(kTc, true);
}

void Usart::abortFrame() {
  frame_event_.cancel();
  frame_active_ = frame_frozen_ = deferred_ = false;
  setLevel(true, clock_.now());
}

void Usart::setStalled(bool stalled) {
  if (stalled == stalled_) return;
  catchUp(clock_.now());  // a fault comes between instructions or at an event
  stalled_ = stalled;
  if (stalled) {
    if (frame_active_) {
      frame_event_.cancel();
      frame_frozen_ = true;
      deferred_ = false;
    }
    return;
  }
  if (frame_frozen_) {
    frame_frozen_ = false;
    startFrame(frame_, clock_.now());
  } else if (tdr_full_) {
    scheduleLoad();
  }
}

void Usart::setLevel(bool level, Clock::Cycles cycle) {
  tx_.set(level, cycle);
}

void Usart::setStatus(std::uint32_t bits, bool on) {
  std::uint32_t& sr = bank_.at(kSr);
  sr = on ? (sr | bits) : (sr & ~bits);
  updateInterrupt();
}

void Usart::updateInterrupt() {
  const std::uint32_t sr = bank_.at(kSr);
  irq_.set(((cr1() & kTxeie) && (sr & kTxe)) || ((cr1() & kTcie) && (sr & kTc)), clock_.now());
}

std::uint32_t Usart::readSr(const Row&, std::uint32_t stored) {
  if (stored & kTc) tc_clear_armed_ = true;
  return stored;
}

void Usart::afterSrWrite(const Row&, std::uint32_t&, const RegisterWrite&) {
  updateInterrupt();  // a cleared TC may drop the request
}

void Usart::writeDr(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  // A write while TXE=0 replaces the byte still waiting.
  tdr_ = static_cast<std::uint16_t>(row.plainWrite(tdr_, value, lanes));
  tdr_full_ = true;
  std::uint32_t& sr = bank_.at(kSr);
  sr &= ~kTxe;
  if (tc_clear_armed_) sr &= ~kTc;
  tc_clear_armed_ = false;
  updateInterrupt();
  if (!frame_active_ && !frame_frozen_) scheduleLoad();
}

void Usart::afterBrrWrite(const Row&, std::uint32_t&, const RegisterWrite&) {
  // Data left waiting for a baud clock goes now.
  if (tdr_full_ && !frame_active_) scheduleLoad();
}

// cppcheck-suppress constParameter ; the hook type lets every hook amend the stored word
void Usart::afterCr1Write(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  const std::uint32_t old = write.old;
  const bool was_on = (old & (kUe | kTe)) == (kUe | kTe);
  if ((old & kTe) && !(stored & kTe) && (frame_active_ || frame_frozen_)) abortFrame();
  if (!was_on && transmitterOn() && !frame_active_ && !frame_frozen_) {
    if (auto idle = buildFrame(0, true)) {
      if (stalled_) {
        frame_ = *idle;
        frame_frozen_ = true;
      } else {
        startFrame(*idle, clock_.now());
      }
    }
  }
  if (transmitterOn() && tdr_full_ && !frame_active_ && !frame_frozen_) scheduleLoad();
  updateInterrupt();
}

void Usart::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.u16(tdr_);
  for (bool b : {tdr_full_, tc_clear_armed_, frame_active_, frame_frozen_, stalled_, deferred_})
    w.boolean(b);
  for (const Step& s : frame_.steps) {
    w.u64(s.offset);
    w.boolean(s.level);
  }
  w.u32(frame_.count);
  w.u64(frame_.length);
  w.u8(frame_.byte);
  w.boolean(frame_.idle);
  w.u64(frame_start_);
  w.u32(next_step_);
  frame_event_.save(w);
  load_event_.save(w);
  w.boolean(tx_.level());
  w.boolean(irq_.level());
}

void Usart::load(StateReader& r) {
  RegisterPeripheral::load(r);
  tdr_ = r.u16();
  for (bool* b :
       {&tdr_full_, &tc_clear_armed_, &frame_active_, &frame_frozen_, &stalled_, &deferred_})
    *b = r.boolean();
  for (Step& s : frame_.steps) {
    s.offset = r.u64();
    s.level = r.boolean();
  }
  frame_.count = r.below(static_cast<std::uint32_t>(frame_.steps.size() + 1), "a frame's steps");
  frame_.length = r.u64();
  frame_.byte = r.u8();
  frame_.idle = r.boolean();
  frame_start_ = r.u64();
  next_step_ = r.below(frame_.count + 1, "a frame's next step");
  if (deferred_)
    frame_event_.load(r, [this] { endDeferredFrame(); });
  else
    frame_event_.load(r, [this] { step(); });
  load_event_.load(r, [this] { loadIfFree(); });
  tx_.restore(r.boolean());
  irq_.restore(r.boolean());
}

}  // namespace quenza::sim
