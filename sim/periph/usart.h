#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/peripheral.h"
#include "sim/core/signal.h"

namespace quenza::sim {

// A USART of RM0368, chapter 19 (Universal synchronous asynchronous receiver transmitter,
// USART): its registers (section 19.6) and its transmitter (section 19.3.2, character
// transmission; the baud rate generator of section 19.3.4), in real time: a frame lasts the bit
// time that BRR and OVER8 give on the bus clock times its length (start, data or parity, stop
// bits). The transmit data register and the shift register are modelled separately, so TXE and TC
// rise and fall as on the chip. Every level change of the TX line is scheduled as a Clock event.
// Nothing is wired to the receiver: RXNE never rises and DR reads 0.
class Usart : public RegisterPeripheral<Usart> {
 public:
  static constexpr std::uint32_t kUsart1Base = 0x4001'1000;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr unsigned kUsart1Irq = 37;

  // Register offsets
  static constexpr std::uint32_t kSr = 0x00;
  static constexpr std::uint32_t kDr = 0x04;
  static constexpr std::uint32_t kBrr = 0x08;
  static constexpr std::uint32_t kCr1 = 0x0C;
  static constexpr std::uint32_t kCr2 = 0x10;
  static constexpr std::uint32_t kCr3 = 0x14;
  static constexpr std::uint32_t kGtpr = 0x18;

  // SR's flags change at frame events; reading it only arms the TC clear, once. DR's read
  // is part of clearing sequences.
  bool stableRead(std::uint32_t offset) const override { return offset != kDr; }

  // SR: PE, FE, NF, ORE, IDLE are bits 4:0
  static constexpr std::uint32_t kReceiveErrors = 0x1F;
  static constexpr std::uint32_t kRxne = 1U << 5;
  static constexpr std::uint32_t kTc = 1U << 6;
  static constexpr std::uint32_t kTxe = 1U << 7;
  static constexpr std::uint32_t kLbd = 1U << 8;
  static constexpr std::uint32_t kCts = 1U << 9;
  // DR: DR[8:0]
  static constexpr std::uint32_t kDataMask = 0x1FF;
  // CR1
  static constexpr std::uint32_t kTe = 1U << 3;
  static constexpr std::uint32_t kTcie = 1U << 6;
  static constexpr std::uint32_t kTxeie = 1U << 7;
  static constexpr std::uint32_t kPs = 1U << 9;
  static constexpr std::uint32_t kPce = 1U << 10;
  static constexpr std::uint32_t kM = 1U << 12;
  static constexpr std::uint32_t kUe = 1U << 13;
  static constexpr std::uint32_t kOver8 = 1U << 15;

  Usart(std::string name, std::uint32_t base, Clock& clock, std::function<std::uint32_t()> pclk);

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

  // When a frame's stop bits end: its data bits (parity removed) and that cycle.
  void onByte(std::function<void(std::uint8_t byte, std::uint64_t cycle)> listener) {
    byte_listeners_.push_back(std::move(listener));
  }
  // The TX line, high while idle.
  Signal& tx() { return tx_; }

  // Fault injection: the transmitter stops shifting, so TXE and TC never rise. The frame
  // in progress is sent again from its start bit once released.
  void setStalled(bool stalled);

  // The interrupt request, a level: high while TXEIE with TXE, or TCIE with TC.
  Signal& irq() { return irq_; }

  // SR as the model holds it, without the read's side effect (arming TC's clear).
  std::uint32_t status() const { return bank_.at(kSr); }

  // HCLK cycles a frame lasts with the current settings; 0 without a baud clock.
  Clock::Cycles frameCycles() const;

 private:
  struct Step {
    Clock::Cycles offset;
    bool level;
  };
  struct Frame {
    std::array<Step, 12> steps{};
    unsigned count = 0;
    Clock::Cycles length = 0;
    std::uint8_t byte = 0;
    bool idle = false;
  };

  using Row = RegisterDef<Usart>;
  static std::span<const Row> registers();
  std::uint32_t cr1() const { return bank_.at(kCr1); }
  bool transmitterOn() const { return (cr1() & (kUe | kTe)) == (kUe | kTe); }
  std::optional<Frame> buildFrame(std::uint16_t data, bool idle) const;

  void scheduleLoad();
  void loadIfFree();
  void loadShiftRegister(Clock::Cycles start);
  void startFrame(const Frame& frame, Clock::Cycles start);
  void scheduleStep();
  void step();
  void finishFrame(Clock::Cycles end);
  void abortFrame();
  void setLevel(bool level, Clock::Cycles cycle);
  void setStatus(std::uint32_t bits, bool on);
  void updateInterrupt();

  std::uint32_t readSr(const Row& row, std::uint32_t stored);
  void writeSr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeDr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeBrr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeCr1(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  Clock& clock_;
  std::function<std::uint32_t()> pclk_;

  std::uint16_t tdr_ = 0;
  bool tdr_full_ = false;
  bool tc_clear_armed_ = false;  // SR was read with TC set; a DR write now clears TC
  bool frame_active_ = false;
  bool frame_frozen_ = false;
  bool stalled_ = false;
  Frame frame_;
  Clock::Cycles frame_start_ = 0;
  unsigned next_step_ = 0;
  Timer frame_event_{clock_, "USART frame step"};
  Timer load_event_{clock_, "USART shift register load"};

  std::vector<std::function<void(std::uint8_t, std::uint64_t)>> byte_listeners_;
  Signal tx_{"TX", true};
  Signal irq_{"interrupt request"};
};

}  // namespace quenza::sim
