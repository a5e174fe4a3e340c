#include "sim/periph/gpio.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace quenza::sim {
namespace {

constexpr std::uint32_t kPinMask = fieldMask(Gpio::kOdrFields, "ODRy");

// Port index on AHB1: A..E follow each other, H sits at index 7.
int portIndex(char port) {
  switch (port) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'E':
      return port - 'A';
    case 'H':
      return 7;
    default:
      return -1;
  }
}

char checkedPort(char port) {
  if (portIndex(port) < 0) throw std::invalid_argument(std::string("no GPIO port ") + port);
  return port;
}

}  // namespace

std::uint32_t Gpio::baseOf(char port) {
  return kPortABase + kSize * static_cast<std::uint32_t>(portIndex(checkedPort(port)));
}

std::span<const Gpio::Row> Gpio::registerTable(char port) {
  struct Resets {
    std::uint32_t moder, ospeedr, pupdr;
  };
  constexpr auto table = [](Resets r) {
    return std::array<Row, 10>{{
        // The configuration registers are rw; writes leave the fields of pins locked
        // through LCKR alone.
        {kModer, "MODER", r.moder, byFields(kModerFields), nullptr, &Gpio::afterConfigWrite},
        {kOtyper, "OTYPER", 0, byFields(kOtyperFields), nullptr, &Gpio::afterConfigWrite},
        {kOspeedr, "OSPEEDR", r.ospeedr, byFields(kOspeedrFields), nullptr,
         &Gpio::afterConfigWrite},
        {kPupdr, "PUPDR", r.pupdr, byFields(kPupdrFields), nullptr, &Gpio::afterConfigWrite},
        // IDR: the level of every pin, sampled from the pads.
        {kIdr, "IDR", 0, byFields(kIdrFields), &Gpio::readIdr},
        {kOdr, "ODR", 0, byFields(kOdrFields), nullptr, &Gpio::afterOdrWrite},
        // BSRR: reads 0. BSy sets ODRy, BRy clears it, BSy wins when both are 1.
        {kBsrr, "BSRR", 0, byFields(kBsrrFields), nullptr, &Gpio::afterBsrrWrite},
        // LCKR: LCKK 1+mask, 0+mask, 1+mask (word writes), then a read, freezes the
        // configuration of the pins in the mask and LCKR itself until reset; LCKK reads 1
        // from then on.
        {kLckr, "LCKR", 0, byFields(kLckrFields), &Gpio::readLckr, &Gpio::afterLckrWrite},
        {kAfrl, "AFRL", 0, byFields(kAfrlFields), nullptr, &Gpio::afterConfigWrite},
        {kAfrh, "AFRH", 0, byFields(kAfrhFields), nullptr, &Gpio::afterConfigWrite},
    }};
  };
  // PA13/PA14/PA15 and PB3/PB4 come out of reset as the debug port's pins.
  static constexpr auto kPortA = table({0xA800'0000, 0x0C00'0000, 0x6400'0000});
  static constexpr auto kPortB = table({0x0000'0280, 0x0000'00C0, 0x0000'0100});
  static constexpr auto kOtherPorts = table({0, 0, 0});
  if (port == 'A') return kPortA;
  if (port == 'B') return kPortB;
  return kOtherPorts;
}

Gpio::Gpio(char port, Clock& clock)
    : RegisterPeripheral(std::string("GPIO") + port, baseOf(port), kSize, registerTable(port)),
      clock_(clock) {
  levels_ = computeLevels();
  for (unsigned p = 0; p < kPins; ++p) {
    pin_names_[p] = std::string("P") + port + std::to_string(p);
    pins_.emplace_back(pin_names_[p].c_str(), ((levels_ >> p) & 1U) != 0);
  }
}

Signal& Gpio::line(unsigned pin) {
  checkPin(pin);
  return pins_[pin];
}

void Gpio::observe(const PinObserver& observer) {
  for (unsigned p = 0; p < kPins; ++p)
    pins_[p].connect([observer, p](bool level, std::uint64_t cycle) { observer(p, level, cycle); });
}

void Gpio::reset() {
  bank_.reset();
  lock_step_ = LockStep::Idle;
  lock_sequence_mask_ = 0;
  last_change_ = 0;  // the board clock may have started again
  update();
}

void Gpio::checkPin(unsigned pin) {
  if (pin >= kPins) throw std::out_of_range("GPIO pin " + std::to_string(pin));
}

bool Gpio::level(unsigned pin) const {
  checkPin(pin);
  return (levels_ >> pin) & 1U;
}

void Gpio::Drive::set(unsigned pin, bool high) {
  const auto bit = static_cast<std::uint16_t>(1U << pin);
  driven |= bit;
  level = static_cast<std::uint16_t>(high ? level | bit : level & ~bit);
}

void Gpio::setInput(unsigned pin, bool level) {
  setInput(pin, level, clock_.now());
}

void Gpio::setInput(unsigned pin, bool level, Clock::Cycles at) {
  checkPin(pin);
  outside_.set(pin, level);
  update(std::min(at, clock_.now()));
}

void Gpio::releaseInput(unsigned pin) {
  checkPin(pin);
  outside_.driven = static_cast<std::uint16_t>(outside_.driven & ~(1U << pin));
  update();
}

void Gpio::setAlternateOutput(unsigned pin, unsigned af, bool level) {
  setAlternateOutput(pin, af, level, clock_.now());
}

void Gpio::setAlternateOutput(unsigned pin, unsigned af, bool level, Clock::Cycles at) {
  checkPin(pin);
  if (af >= kAlternateFunctions)
    throw std::out_of_range("alternate function " + std::to_string(af));
  peripherals_[af].set(pin, level);
  update(std::min(at, clock_.now()));
}

unsigned Gpio::mode(unsigned pin) const {
  checkPin(pin);
  return (bank_.at(kModer) >> (2 * pin)) & 3U;
}

unsigned Gpio::alternateFunction(unsigned pin) const {
  checkPin(pin);
  const std::uint32_t afr = bank_.at(pin < 8 ? kAfrl : kAfrh);
  return (afr >> (4 * (pin % 8))) & 0xFU;
}

bool Gpio::locked(unsigned pin) const {
  checkPin(pin);
  return (lockedPins() >> pin) & 1U;
}

std::uint32_t Gpio::lockedPins() const {
  const std::uint32_t lckr = bank_.at(kLckr);
  return (lckr & kLockKey) ? lckr & kPinMask : 0;
}

std::uint16_t Gpio::computeLevels() const {
  const std::uint32_t moder = bank_.at(kModer);
  const std::uint32_t otyper = bank_.at(kOtyper);
  const std::uint32_t pupdr = bank_.at(kPupdr);
  const std::uint32_t odr = bank_.at(kOdr);
  const std::uint64_t afr = (static_cast<std::uint64_t>(bank_.at(kAfrh)) << 32) | bank_.at(kAfrl);
  std::uint16_t levels = 0;
  for (unsigned pin = 0; pin < kPins; ++pin) {
    const auto bit = [pin](std::uint32_t word) { return ((word >> pin) & 1U) != 0; };
    const unsigned pull = (pupdr >> (2 * pin)) & 3U;
    // Undriven from inside: the outside world, else the pull-up (a floating pin reads low).
    const bool outside = bit(outside_.driven) ? bit(outside_.level) : pull == 1;
    const bool open_drain = bit(otyper);
    bool high = false;
    switch ((moder >> (2 * pin)) & 3U) {
      case kInput:
        high = outside;
        break;
      case kOutput:
        high = open_drain ? bit(odr) && outside : bit(odr);
        break;
      case kAlternate: {
        const Drive& selected = peripherals_[(afr >> (4 * pin)) & 0xFU];
        if (!bit(selected.driven))
          high = outside;
        else
          high = open_drain ? bit(selected.level) && outside : bit(selected.level);
        break;
      }
      default:  // analog: the digital input is switched off
        break;
    }
    if (high) levels = static_cast<std::uint16_t>(levels | (1U << pin));
  }
  return levels;
}

void Gpio::update(Clock::Cycles at) {
  const std::uint16_t now = computeLevels();
  const std::uint16_t changed = now ^ levels_;
  levels_ = now;
  if (changed != 0) last_change_ = std::max(last_change_, at);
  for (unsigned pin = 0; pin < kPins; ++pin)
    if ((changed >> pin) & 1U)
      pending_changes_.push_back({pin, ((now >> pin) & 1U) != 0, last_change_});
  // An observer may change pins again; those changes queue behind the current ones.
  if (notifying_) return;
  notifying_ = true;
  while (!pending_changes_.empty()) {
    const Change change = pending_changes_.front();
    pending_changes_.pop_front();
    pins_[change.pin].set(change.level, change.cycle);
  }
  notifying_ = false;
}

std::uint32_t Gpio::readIdr(const Row&, std::uint32_t) {
  return levels_;
}

std::uint32_t Gpio::readLckr(const Row&, std::uint32_t stored) {
  // The read that completes the key sequence activates the lock.
  if (lock_step_ == LockStep::SecondSet) {
    lock_step_ = LockStep::Idle;
    bank_.at(kLckr) = stored | kLockKey;
  }
  return bank_.at(kLckr);
}

void Gpio::afterLckrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  if (write.old & kLockKey) {  // frozen until reset
    stored = write.old;
    return;
  }
  const bool key = write.sets(kLockKey) != 0;
  const std::uint32_t mask = write.value & kPinMask;
  // The key sequence needs word writes with the same pin mask each time; anything else
  // starts it over.
  const bool word = write.wholeWord();
  const bool same = mask == lock_sequence_mask_;
  LockStep next = word && key ? LockStep::FirstSet : LockStep::Idle;
  if (word && same && lock_step_ == LockStep::FirstSet && !key) next = LockStep::Cleared;
  if (word && same && lock_step_ == LockStep::Cleared && key) next = LockStep::SecondSet;
  lock_step_ = next;
  lock_sequence_mask_ = mask;
  // LCKK itself reads 0 until the sequence completes (it is w: the write left it).
}

void Gpio::afterConfigWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write) {
  // A pin's field: one bit in OTYPER, two in MODER, OSPEEDR and PUPDR, four in AFRL (pins
  // 0-7) and AFRH (pins 8-15).
  const Field& pin_field = row.rules.fields.front();
  const unsigned first_pin = row.offset == kAfrh ? kPins / 2 : 0;
  const std::uint32_t locked_pins = lockedPins();
  std::uint32_t frozen = 0;
  for (unsigned i = 0; i < pin_field.count; ++i)
    if ((locked_pins >> (first_pin + i)) & 1U) frozen |= pin_field.maskOf(i);
  // The fields of locked pins keep what they held.
  stored = (stored & ~frozen) | (write.old & frozen);
  update();
}

void Gpio::afterOdrWrite(const Row&, std::uint32_t&, const RegisterWrite&) {
  update();
}

void Gpio::afterBsrrWrite(const Row&, std::uint32_t&, const RegisterWrite& write) {
  // Value is already confined to the lanes written: a half-word write at +2 only resets.
  const std::uint32_t set = write.value & kPinMask;
  const std::uint32_t clear = write.value >> 16;
  std::uint32_t& odr = bank_.at(kOdr);
  odr = ((odr & ~clear) | set) & kPinMask;
  update();
}

void Gpio::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.u16(outside_.driven);
  w.u16(outside_.level);
  for (const Drive& d : peripherals_) {
    w.u16(d.driven);
    w.u16(d.level);
  }
  w.u16(levels_);
  w.u32(static_cast<std::uint32_t>(lock_step_));
  w.u32(lock_sequence_mask_);
  for (const Signal& pin : pins_) w.boolean(pin.level());
  w.u32(static_cast<std::uint32_t>(pending_changes_.size()));
  for (const Change& c : pending_changes_) {
    w.u32(c.pin);
    w.boolean(c.level);
    w.u64(c.cycle);
  }
  w.u64(last_change_);
}

void Gpio::load(StateReader& r) {
  RegisterPeripheral::load(r);
  outside_.driven = r.u16();
  outside_.level = r.u16();
  for (Drive& d : peripherals_) {
    d.driven = r.u16();
    d.level = r.u16();
  }
  levels_ = r.u16();
  lock_step_ = static_cast<LockStep>(r.below(4, "a lock step"));
  lock_sequence_mask_ = r.u32();
  for (Signal& pin : pins_) pin.restore(r.boolean());
  pending_changes_.resize(r.count(13));
  for (Change& c : pending_changes_) {
    c.pin = r.below(kPins, "a pin");
    c.level = r.boolean();
    c.cycle = r.u64();
  }
  last_change_ = r.u64();
  notifying_ = false;
}

}  // namespace quenza::sim
