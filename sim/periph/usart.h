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
// rise and fall as on the chip. Every level change of the TX line is scheduled as a Clock event,
// unless the owner lets a frame's edges go out late (deferEdgesWhile): then a frame is one event,
// at its end, and its edges reach the line, each with its own cycle, when the clock catches up
// (catchUp), before anything can see the line. Nothing is wired to the receiver: RXNE never rises
// and DR reads 0.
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

  // The registers' fields (section 19.6). A field a row does not name is reserved.
  // SR (19.6.1): TXE and the receive errors r; RXNE, TC, LBD and CTS rc_w0.
  static constexpr Field kSrFields[] = {
      field::r("PE", 0),      field::r("FE", 1),       field::r("NF", 2),     field::r("ORE", 3),
      field::r("IDLE", 4),    field::rc_w0("RXNE", 5), field::rc_w0("TC", 6), field::r("TXE", 7),
      field::rc_w0("LBD", 8), field::rc_w0("CTS", 9),
  };
  // DR (19.6.2)
  static constexpr Field kDrFields[] = {field::rw("DR", 0, 9)};
  // BRR (19.6.3)
  static constexpr Field kBrrFields[] = {field::rw("DIV_Fraction", 0, 4),
                                         field::rw("DIV_Mantissa", 4, 12)};
  // CR1 (19.6.4)
  static constexpr Field kCr1Fields[] = {
      field::rw("SBK", 0),    field::rw("RWU", 1),    field::rw("RE", 2),     field::rw("TE", 3),
      field::rw("IDLEIE", 4), field::rw("RXNEIE", 5), field::rw("TCIE", 6),   field::rw("TXEIE", 7),
      field::rw("PEIE", 8),   field::rw("PS", 9),     field::rw("PCE", 10),   field::rw("WAKE", 11),
      field::rw("M", 12),     field::rw("UE", 13),    field::rw("OVER8", 15),
  };
  // CR2 (19.6.5)
  static constexpr Field kCr2Fields[] = {
      field::rw("ADD", 0, 4), field::rw("LBDL", 5),     field::rw("LBDIE", 6),
      field::rw("LBCL", 8),   field::rw("CPHA", 9),     field::rw("CPOL", 10),
      field::rw("CLKEN", 11), field::rw("STOP", 12, 2), field::rw("LINEN", 14),
  };
  // CR3 (19.6.6)
  static constexpr Field kCr3Fields[] = {
      field::rw("EIE", 0),  field::rw("IREN", 1), field::rw("IRLP", 2),   field::rw("HDSEL", 3),
      field::rw("NACK", 4), field::rw("SCEN", 5), field::rw("DMAR", 6),   field::rw("DMAT", 7),
      field::rw("RTSE", 8), field::rw("CTSE", 9), field::rw("CTSIE", 10), field::rw("ONEBIT", 11),
  };
  // GTPR (19.6.7)
  static constexpr Field kGtprFields[] = {field::rw("PSC", 0, 8), field::rw("GT", 8, 8)};

  // SR
  static constexpr std::uint32_t kReceiveErrors =
      fieldMask(kSrFields, "PE") | fieldMask(kSrFields, "FE") | fieldMask(kSrFields, "NF") |
      fieldMask(kSrFields, "ORE") | fieldMask(kSrFields, "IDLE");
  static constexpr std::uint32_t kRxne = fieldMask(kSrFields, "RXNE");
  static constexpr std::uint32_t kTc = fieldMask(kSrFields, "TC");
  static constexpr std::uint32_t kTxe = fieldMask(kSrFields, "TXE");
  static constexpr std::uint32_t kLbd = fieldMask(kSrFields, "LBD");
  static constexpr std::uint32_t kCts = fieldMask(kSrFields, "CTS");
  // DR
  static constexpr std::uint32_t kDataMask = fieldMask(kDrFields, "DR");
  // CR1
  static constexpr std::uint32_t kTe = fieldMask(kCr1Fields, "TE");
  static constexpr std::uint32_t kTcie = fieldMask(kCr1Fields, "TCIE");
  static constexpr std::uint32_t kTxeie = fieldMask(kCr1Fields, "TXEIE");
  static constexpr std::uint32_t kPs = fieldMask(kCr1Fields, "PS");
  static constexpr std::uint32_t kPce = fieldMask(kCr1Fields, "PCE");
  static constexpr std::uint32_t kM = fieldMask(kCr1Fields, "M");
  static constexpr std::uint32_t kUe = fieldMask(kCr1Fields, "UE");
  static constexpr std::uint32_t kOver8 = fieldMask(kCr1Fields, "OVER8");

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

  // While `unwatched` holds (checked at each frame's start and each catch-up), the frame's edges
  // may go out late: nothing but what sees them only through the edges' cycles listens.
  void deferEdgesWhile(std::function<bool()> unwatched) { unwatched_ = std::move(unwatched); }
  // Puts on the line every edge of the frame due at or before `upto`; a frame whose edges
  // someone now watches goes on an event an edge.
  void catchUp(Clock::Cycles upto);
  // Edges of the frame under way are still to reach the line.
  bool edgesOwed() const { return frame_active_ && deferred_ && next_step_ < frame_.count; }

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
  void putEdgesUpTo(Clock::Cycles upto);
  void endDeferredFrame();
  void finishFrame(Clock::Cycles end);
  void abortFrame();
  void setLevel(bool level, Clock::Cycles cycle);
  void setStatus(std::uint32_t bits, bool on);
  void updateInterrupt();

  std::uint32_t readSr(const Row& row, std::uint32_t stored);
  void afterSrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void writeDr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void afterBrrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterCr1Write(const Row& row, std::uint32_t& stored, const RegisterWrite& write);

  Clock& clock_;
  std::function<std::uint32_t()> pclk_;

  std::uint16_t tdr_ = 0;
  bool tdr_full_ = false;
  bool tc_clear_armed_ = false;  // SR was read with TC set; a DR write now clears TC
  bool frame_active_ = false;
  bool frame_frozen_ = false;
  bool stalled_ = false;
  bool deferred_ = false;  // the frame's edges go out at catch-ups, its one event at its end
  std::function<bool()> unwatched_;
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
