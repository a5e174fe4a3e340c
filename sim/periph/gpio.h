#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/peripheral.h"
#include "sim/core/signal.h"

namespace quenza::sim {

// One GPIO port (A, B, C, D, E or H) of the STM32F401, as RM0368's chapter 8
// (General-purpose I/Os, GPIO) describes it, its registers in section 8.4 and the locking
// sequence in section 8.3: 16 pins, each an input, an output, an alternate-function pin or
// an analog pin, with the port's own reset configuration.
//
// A pin's level is what IDR shows:
//  - output: push-pull drives the ODR bit; open-drain pulls low for ODR 0 and otherwise
//    leaves the line to the outside world or the pull resistor;
//  - input: the outside world's level (setInput), else the pull resistor;
//  - alternate function: the output of the on-chip peripheral whose function AFR selects
//    (setAlternateOutput), else as an input (a peripheral's input pin such as USART RX, or
//    an AF nothing drives); open-drain as for outputs;
//  - analog: the Schmitt trigger is off and the pin reads 0.
// A floating pin (no driver, no pull) reads low.
class Gpio : public RegisterPeripheral<Gpio> {
 public:
  using PinObserver = std::function<void(unsigned pin, bool level, std::uint64_t cycle)>;

  // Every register but LCKR (its reads step the lock sequence) changes only by a write or a
  // pin's edge.
  bool stableRead(std::uint32_t offset) const override {
    return offset != kLckr && !(offset == kIdr && late_edges_ && late_edges_());
  }
  // While `owed` holds, a driver has edges of a pin still to put on it, late at their own
  // cycles (Clock::catchUp): IDR may change with no event, so a loop polling it is not skipped.
  void lateEdgesWhile(std::function<bool()> owed) { late_edges_ = std::move(owed); }

  static constexpr unsigned kPins = 16;
  // Port A's block; the others follow on AHB1 at kSize apart (H is the eighth).
  static constexpr std::uint32_t kPortABase = 0x4002'0000;
  static constexpr std::uint32_t kSize = 0x400;
  // MODER codes
  static constexpr unsigned kInput = 0;
  static constexpr unsigned kOutput = 1;
  static constexpr unsigned kAlternate = 2;
  static constexpr unsigned kAnalog = 3;

  // Register offsets
  static constexpr std::uint32_t kModer = 0x00;
  static constexpr std::uint32_t kOtyper = 0x04;
  static constexpr std::uint32_t kOspeedr = 0x08;
  static constexpr std::uint32_t kPupdr = 0x0C;
  static constexpr std::uint32_t kIdr = 0x10;
  static constexpr std::uint32_t kOdr = 0x14;
  static constexpr std::uint32_t kBsrr = 0x18;
  static constexpr std::uint32_t kLckr = 0x1C;
  static constexpr std::uint32_t kAfrl = 0x20;
  static constexpr std::uint32_t kAfrh = 0x24;
  // The registers' fields (section 8.4), one per pin y.
  static constexpr Field kModerFields[] = {field::rw("MODERy", 0, 2, kPins)};
  static constexpr Field kOtyperFields[] = {field::rw("OTy", 0, 1, kPins)};
  static constexpr Field kOspeedrFields[] = {field::rw("OSPEEDRy", 0, 2, kPins)};
  static constexpr Field kPupdrFields[] = {field::rw("PUPDRy", 0, 2, kPins)};
  static constexpr Field kIdrFields[] = {field::r("IDRy", 0, 1, kPins)};
  static constexpr Field kOdrFields[] = {field::rw("ODRy", 0, 1, kPins)};
  static constexpr Field kBsrrFields[] = {field::w("BSy", 0, 1, kPins),
                                          field::w("BRy", 16, 1, kPins)};
  static constexpr Field kLckrFields[] = {field::rw("LCKy", 0, 1, kPins), field::w("LCKK", 16)};
  static constexpr Field kAfrlFields[] = {field::rw("AFRLy", 0, 4, kPins / 2)};
  static constexpr Field kAfrhFields[] = {field::rw("AFRHy", 0, 4, kPins / 2)};
  // LCKR
  static constexpr std::uint32_t kLockKey = fieldMask(kLckrFields, "LCKK");

  // Throws std::invalid_argument for a port the chip does not have.
  Gpio(char port, Clock& clock);

  static std::uint32_t baseOf(char port);

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

  bool level(unsigned pin) const;
  // The outside world drives the pin (effective while it is not an output).
  void setInput(unsigned pin, bool level);
  // The same for a change that was due at cycle `at` (at most now), as below.
  void setInput(unsigned pin, bool level, Clock::Cycles at);
  // Nothing outside drives the pin any more: the pull resistor decides.
  void releaseInput(unsigned pin);
  static constexpr unsigned kAlternateFunctions = 16;
  // The on-chip peripheral behind alternate function `af` of the pin drives it (effective
  // while the pin is in AF mode with AFR selecting `af`). Throws std::out_of_range for an
  // AF number above 15.
  void setAlternateOutput(unsigned pin, unsigned af, bool level);
  // The same for a change that was due at cycle `at` (at most now): a Clock event runs at
  // the next instruction boundary, and the observers should see the edge where it was.
  void setAlternateOutput(unsigned pin, unsigned af, bool level, Clock::Cycles at);

  unsigned mode(unsigned pin) const;
  unsigned alternateFunction(unsigned pin) const;
  bool locked(unsigned pin) const;

  // The pin's level as IDR shows it. Its changes come in order across the port, each with
  // its cycle: the clock's, or the one a driver gave. Cycles never go backwards, even if a
  // driver's change that was due earlier arrives after a register write of the same
  // instruction.
  Signal& line(unsigned pin);
  // Connects `observer` to every pin of the port.
  void observe(const PinObserver& observer);

 private:
  enum class LockStep { Idle, FirstSet, Cleared, SecondSet };
  // Who drives which pins from beyond the port's own output stage, and to what level.
  struct Drive {
    std::uint16_t driven = 0;
    std::uint16_t level = 0;
    void set(unsigned pin, bool high);
  };

  using Row = RegisterDef<Gpio>;
  static std::span<const Row> registerTable(char port);

  std::uint32_t readIdr(const Row& row, std::uint32_t stored);
  std::uint32_t readLckr(const Row& row, std::uint32_t stored);
  void afterOdrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterBsrrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterLckrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  // A configuration register write (MODER, OTYPER, OSPEEDR, PUPDR, AFRL, AFRH) that leaves
  // the fields of locked pins alone.
  void afterConfigWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  std::uint32_t lockedPins() const;
  std::uint16_t computeLevels() const;
  // Recomputes every pin's level and tells the observers about the ones that changed.
  void update() { update(clock_.now()); }
  void update(Clock::Cycles at);
  static void checkPin(unsigned pin);

  Clock& clock_;
  // The outside world and the peripherals are not part of the port: they survive its reset.
  Drive outside_;
  // Indexed by AF number: the peripherals behind each alternate function.
  std::array<Drive, kAlternateFunctions> peripherals_{};
  std::uint16_t levels_ = 0;
  LockStep lock_step_ = LockStep::Idle;
  std::uint32_t lock_sequence_mask_ = 0;
  std::array<std::string, kPins> pin_names_;
  std::deque<Signal> pins_;  // named from pin_names_; a deque, as a Signal stays in place
  struct Change {
    unsigned pin;
    bool level;
    Clock::Cycles cycle;
  };
  std::deque<Change> pending_changes_;
  Clock::Cycles last_change_ = 0;
  bool notifying_ = false;
  std::function<bool()> late_edges_;
};

}  // namespace quenza::sim
