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

// Reset and clock control of RM0368, chapter 6 (Reset and clock control, RCC): the clocks
// of its section 6.2 (HSI, HSE, the main PLL and PLLI2S, the system clock switch and the bus
// prescalers) and the registers of section 6.3, of which the bus clock enables gate the
// other blocks. Low-power enables, reset registers, BDCR and SSCGR are plain storage.
//
// Oscillators become ready some time after they are switched on, and the system clock
// switch completes a few cycles after its target is ready, all through Clock events. HCLK
// is the board clock's rate: every change of it is handed to Clock::setFrequency.
class Rcc : public RegisterPeripheral<Rcc> {
 public:
  static constexpr std::uint32_t kBase = 0x4002'3800;
  static constexpr std::uint32_t kSize = 0x400;

  // Register offsets
  static constexpr std::uint32_t kCr = 0x00;
  static constexpr std::uint32_t kPllCfgr = 0x04;
  static constexpr std::uint32_t kCfgr = 0x08;
  static constexpr std::uint32_t kCir = 0x0C;
  static constexpr std::uint32_t kAhb1Rstr = 0x10;
  static constexpr std::uint32_t kAhb2Rstr = 0x14;
  static constexpr std::uint32_t kApb1Rstr = 0x20;
  static constexpr std::uint32_t kApb2Rstr = 0x24;
  static constexpr std::uint32_t kAhb1Enr = 0x30;
  static constexpr std::uint32_t kAhb2Enr = 0x34;
  static constexpr std::uint32_t kApb1Enr = 0x40;
  static constexpr std::uint32_t kApb2Enr = 0x44;
  static constexpr std::uint32_t kAhb1LpEnr = 0x50;
  static constexpr std::uint32_t kAhb2LpEnr = 0x54;
  static constexpr std::uint32_t kApb1LpEnr = 0x60;
  static constexpr std::uint32_t kApb2LpEnr = 0x64;
  static constexpr std::uint32_t kBdcr = 0x70;
  static constexpr std::uint32_t kCsr = 0x74;
  static constexpr std::uint32_t kSscgr = 0x80;
  static constexpr std::uint32_t kPllI2sCfgr = 0x84;
  static constexpr std::uint32_t kDckCfgr = 0x8C;

  // CR
  static constexpr std::uint32_t kHsiOn = 1U << 0;
  static constexpr std::uint32_t kHsiRdy = 1U << 1;
  static constexpr std::uint32_t kHsiTrim = 0x1FU << 3;
  static constexpr std::uint32_t kHsiCalField = 0xFFU << 8;
  static constexpr std::uint32_t kHseOn = 1U << 16;
  static constexpr std::uint32_t kHseRdy = 1U << 17;
  static constexpr std::uint32_t kHseByp = 1U << 18;
  static constexpr std::uint32_t kCssOn = 1U << 19;
  static constexpr std::uint32_t kPllOn = 1U << 24;
  static constexpr std::uint32_t kPllRdy = 1U << 25;
  static constexpr std::uint32_t kPllI2sOn = 1U << 26;
  static constexpr std::uint32_t kPllI2sRdy = 1U << 27;
  // PLLCFGR: M 5:0, N 14:6, P 17:16, SRC 22, Q 27:24
  static constexpr std::uint32_t kPllSrcHse = 1U << 22;
  // CFGR: SW 1:0, SWS 3:2, HPRE 7:4, PPRE1 12:10, PPRE2 15:13
  static constexpr std::uint32_t kSw = 3U << 0;
  static constexpr std::uint32_t kSws = 3U << 2;
  // CIR: ready flags 7, 5:0; their enables 8 higher; their clear bits 16 higher
  static constexpr std::uint32_t kCirFlags = 0xBF;
  static constexpr std::uint32_t kCirEnables = 0x3F00;
  static constexpr std::uint32_t kCirClears = 0xBFU << 16;
  // CSR
  static constexpr std::uint32_t kLsiOn = 1U << 0;
  static constexpr std::uint32_t kLsiRdy = 1U << 1;
  static constexpr std::uint32_t kRmvf = 1U << 24;
  static constexpr std::uint32_t kResetFlags = 0xFE00'0000;
  // Enable bits the board's blocks are gated by
  static constexpr std::uint32_t kGpioAEn = 1U << 0;   // AHB1ENR
  static constexpr std::uint32_t kGpioBEn = 1U << 1;   // AHB1ENR
  static constexpr std::uint32_t kPwrEn = 1U << 28;    // APB1ENR
  static constexpr std::uint32_t kUsart1En = 1U << 4;  // APB2ENR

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
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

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

  using Row = RegisterDef<Rcc>;
  static std::span<const Row> registers();

  bool allSet(std::uint32_t offset, std::uint32_t mask) const {
    return (bank_.at(offset) & mask) == mask;
  }
  std::uint32_t cr() const { return bank_.at(kCr); }
  unsigned systemSource() const { return (bank_.at(kCfgr) >> 2) & 3U; }
  bool pllFromHse() const { return (bank_.at(kPllCfgr) & kPllSrcHse) != 0; }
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

  void writeCr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writePllCfgr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                    std::uint32_t lanes);
  std::uint32_t readCfgr(const Row& row, std::uint32_t stored);
  void writeCfgr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeCir(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeCsr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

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
