#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/peripheral.h"
#include "sim/core/signal.h"

namespace quenza::sim {

// Reset and clock control: the oscillators, the main PLL, the system clock switch and the
// bus prescalers, and the bus clock enables that gate the other blocks.
//
// Oscillators become ready some time after they are switched on, and the system clock
// switch completes a few cycles after its target is ready, all through Clock events. HCLK
// is the board clock's rate: every change of it is handed to Clock::setFrequency.
class Rcc : public RegisterPeripheral<Rcc> {
 public:
  static constexpr std::uint32_t kBase = 0x4002'3800;
  static constexpr std::uint32_t kSize = 0x400;

  static constexpr std::uint32_t kCr = 0x00;
  static constexpr std::uint32_t kPllCfgr = 0x04;
  static constexpr std::uint32_t kCfgr = 0x08;
  static constexpr std::uint32_t kCir = 0x0C;
  static constexpr std::uint32_t kAhb1Enr = 0x30;
  static constexpr std::uint32_t kApb1Enr = 0x40;
  static constexpr std::uint32_t kApb2Enr = 0x44;
  static constexpr std::uint32_t kCsr = 0x74;

  static constexpr std::uint32_t kHsiHz = 16'000'000;
  static constexpr std::uint32_t kHseHz = 25'000'000;  // the bench's crystal
  // Factory calibration of this board's HSI (device-specific on real parts).
  static constexpr std::uint32_t kHsiCal = 0x5C;

  // Start-up times (datasheet typical values).
  static constexpr double kHsiStartupUs = 2.0;
  static constexpr double kHseStartupUs = 2000.0;
  static constexpr double kPllLockUs = 100.0;
  // HCLK cycles from "target ready" to SWS showing the new source.
  static constexpr Clock::Cycles kSwitchCycles = 4;

  explicit Rcc(Clock& clock);

  void reset() override;

  std::uint32_t sysclk() const;
  std::uint32_t hclk() const;
  std::uint32_t pclk1() const;
  std::uint32_t pclk2() const;

  // True when every bit of `mask` is set in the enable register.
  bool ahb1Enabled(std::uint32_t mask) const { return allSet(kAhb1Enr, mask); }
  bool apb1Enabled(std::uint32_t mask) const { return allSet(kApb1Enr, mask); }
  bool apb2Enabled(std::uint32_t mask) const { return allSet(kApb2Enr, mask); }

  // Fault injection: SWS never follows SW. The system clock stays on its current source
  // while SWS reads 0b11, a status that matches no source.
  void setClockSwitchStuck(bool stuck);

  // High while the main PLL is locked (the regulator's scale only applies while it runs).
  Signal& pllLocked() { return pll_locked_; }

 private:
  enum Osc : unsigned { kHsi, kHse, kPll, kPllI2s, kOscCount };

  static std::span<const RegisterDef<Rcc>> registers();

  bool allSet(std::uint32_t offset, std::uint32_t mask) const {
    return (bank_.at(offset) & mask) == mask;
  }
  std::uint32_t cr() const { return bank_.at(kCr); }
  unsigned systemSource() const { return (bank_.at(kCfgr) >> 2) & 3U; }
  bool pllFromHse() const { return (bank_.at(kPllCfgr) >> 22) & 1U; }
  bool ready(Osc osc) const;
  std::uint32_t systemClockEnables() const;
  std::uint32_t pllOutput() const;

  void startOscillator(Osc osc);
  void stopOscillator(Osc osc);
  void oscillatorReady(Osc osc);
  void startPllIfWaiting(Osc pll);
  void trySwitch();
  void completeSwitch();
  void clockChanged();

  void writeCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writePllCfgr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readCfgr(std::uint32_t stored);
  void writeCfgr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeCir(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeCsr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  Clock& clock_;
  std::array<Timer, kOscCount> osc_event_{{{clock_, "RCC oscillator ready"},
                                           {clock_, "RCC oscillator ready"},
                                           {clock_, "RCC oscillator ready"},
                                           {clock_, "RCC oscillator ready"}}};
  Timer switch_event_{clock_, "RCC clock switch"};
  bool switch_stuck_ = false;
  Signal pll_locked_{"PLL locked"};
};

}  // namespace quenza::sim
