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

  // The registers' fields (section 6.3). A bit no field names is reserved.
  // CR: the ON bits, HSITRIM, HSEBYP and CSSON rw; the RDY bits r, set by hardware after
  // start-up; HSICAL r, factory data.
  static constexpr Field kCrFields[] = {
      field::rw("HSION", 0),    field::r("HSIRDY", 1),     field::rw("HSITRIM", 3, 5),
      field::r("HSICAL", 8, 8), field::rw("HSEON", 16),    field::r("HSERDY", 17),
      field::rw("HSEBYP", 18),  field::rw("CSSON", 19),    field::rw("PLLON", 24),
      field::r("PLLRDY", 25),   field::rw("PLLI2SON", 26), field::r("PLLI2SRDY", 27),
  };
  // PLLCFGR: the factors rw; bit 29 is reserved and reads 1.
  static constexpr Field kPllCfgrFields[] = {
      field::rw("PLLM", 0, 6), field::rw("PLLN", 6, 9),  field::rw("PLLP", 16, 2),
      field::rw("PLLSRC", 22), field::rw("PLLQ", 24, 4), field::r("reserved, reads 1", 29),
  };
  // CFGR: rw but SWS (r), which follows SW once the selected source is ready.
  static constexpr Field kCfgrFields[] = {
      field::rw("SW", 0, 2),       field::r("SWS", 2, 2),     field::rw("HPRE", 4, 4),
      field::rw("PPRE1", 10, 3),   field::rw("PPRE2", 13, 3), field::rw("RTCPRE", 16, 5),
      field::rw("MCO1", 21, 2),    field::rw("I2SSRC", 23),   field::rw("MCO1PRE", 24, 3),
      field::rw("MCO2PRE", 27, 3), field::rw("MCO2", 30, 2),
  };
  // CIR: the ready flags r, cleared through the clear bits 16 higher (w, writing 1
  // clears the flag); their enables rw.
  static constexpr Field kCirFields[] = {
      field::r("LSIRDYF", 0),       field::r("LSERDYF", 1),    field::r("HSIRDYF", 2),
      field::r("HSERDYF", 3),       field::r("PLLRDYF", 4),    field::r("PLLI2SRDYF", 5),
      field::r("CSSF", 7),          field::rw("LSIRDYIE", 8),  field::rw("LSERDYIE", 9),
      field::rw("HSIRDYIE", 10),    field::rw("HSERDYIE", 11), field::rw("PLLRDYIE", 12),
      field::rw("PLLI2SRDYIE", 13), field::w("LSIRDYC", 16),   field::w("LSERDYC", 17),
      field::w("HSIRDYC", 18),      field::w("HSERDYC", 19),   field::w("PLLRDYC", 20),
      field::w("PLLI2SRDYC", 21),   field::w("CSSC", 23),
  };
  // AHB1RSTR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kAhb1RstrFields[] = {
      field::rw("GPIOARST", 0), field::rw("GPIOBRST", 1), field::rw("GPIOCRST", 2),
      field::rw("GPIODRST", 3), field::rw("GPIOERST", 4), field::rw("GPIOHRST", 7),
      field::rw("CRCRST", 12),  field::rw("DMA1RST", 21), field::rw("DMA2RST", 22),
  };
  // AHB2RSTR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kAhb2RstrFields[] = {
      field::rw("OTGFSRST", 7),
  };
  // APB1RSTR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kApb1RstrFields[] = {
      field::rw("TIM2RST", 0),  field::rw("TIM3RST", 1),    field::rw("TIM4RST", 2),
      field::rw("TIM5RST", 3),  field::rw("WWDGRST", 11),   field::rw("SPI2RST", 14),
      field::rw("SPI3RST", 15), field::rw("USART2RST", 17), field::rw("I2C1RST", 21),
      field::rw("I2C2RST", 22), field::rw("I2C3RST", 23),   field::rw("PWRRST", 28),
  };
  // APB2RSTR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kApb2RstrFields[] = {
      field::rw("TIM1RST", 0),   field::rw("USART1RST", 4),  field::rw("USART6RST", 5),
      field::rw("ADC1RST", 8),   field::rw("SDIORST", 11),   field::rw("SPI1RST", 12),
      field::rw("SPI4RST", 13),  field::rw("SYSCFGRST", 14), field::rw("TIM9RST", 16),
      field::rw("TIM10RST", 17), field::rw("TIM11RST", 18),
  };
  // AHB1ENR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kAhb1EnrFields[] = {
      field::rw("GPIOAEN", 0), field::rw("GPIOBEN", 1), field::rw("GPIOCEN", 2),
      field::rw("GPIODEN", 3), field::rw("GPIOEEN", 4), field::rw("GPIOHEN", 7),
      field::rw("CRCEN", 12),  field::rw("DMA1EN", 21), field::rw("DMA2EN", 22),
  };
  // AHB2ENR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kAhb2EnrFields[] = {
      field::rw("OTGFSEN", 7),
  };
  // APB1ENR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kApb1EnrFields[] = {
      field::rw("TIM2EN", 0),  field::rw("TIM3EN", 1),    field::rw("TIM4EN", 2),
      field::rw("TIM5EN", 3),  field::rw("WWDGEN", 11),   field::rw("SPI2EN", 14),
      field::rw("SPI3EN", 15), field::rw("USART2EN", 17), field::rw("I2C1EN", 21),
      field::rw("I2C2EN", 22), field::rw("I2C3EN", 23),   field::rw("PWREN", 28),
  };
  // APB2ENR: one bit per block the F401 has on that bus, rw.
  static constexpr Field kApb2EnrFields[] = {
      field::rw("TIM1EN", 0),   field::rw("USART1EN", 4),  field::rw("USART6EN", 5),
      field::rw("ADC1EN", 8),   field::rw("SDIOEN", 11),   field::rw("SPI1EN", 12),
      field::rw("SPI4EN", 13),  field::rw("SYSCFGEN", 14), field::rw("TIM9EN", 16),
      field::rw("TIM10EN", 17), field::rw("TIM11EN", 18),
  };
  // BDCR: LSERDY r (no LSE is modelled).
  static constexpr Field kBdcrFields[] = {
      field::rw("LSEON", 0),     field::r("LSERDY", 1),  field::rw("LSEBYP", 2),
      field::rw("RTCSEL", 8, 2), field::rw("RTCEN", 15), field::rw("BDRST", 16),
  };
  // CSR: LSION rw; LSIRDY r, following LSION; the reset flags r, cleared by RMVF (w).
  static constexpr Field kCsrFields[] = {
      field::rw("LSION", 0),    field::r("LSIRDY", 1),    field::w("RMVF", 24),
      field::r("BORRSTF", 25),  field::r("PINRSTF", 26),  field::r("PORRSTF", 27),
      field::r("SFTRSTF", 28),  field::r("IWDGRSTF", 29), field::r("WWDGRSTF", 30),
      field::r("LPWRRSTF", 31),
  };
  // SSCGR
  static constexpr Field kSscgrFields[] = {
      field::rw("MODPER", 0, 13),
      field::rw("INCSTEP", 13, 15),
      field::rw("SPREADSEL", 30),
      field::rw("SSCGEN", 31),
  };
  // PLLI2SCFGR
  static constexpr Field kPllI2sCfgrFields[] = {
      field::rw("PLLI2SN", 6, 9),
      field::rw("PLLI2SR", 28, 3),
  };
  // DCKCFGR
  static constexpr Field kDckCfgrFields[] = {
      field::rw("TIMPRE", 24),
  };

  // CR
  static constexpr std::uint32_t kHsiOn = fieldMask(kCrFields, "HSION");
  static constexpr std::uint32_t kHsiRdy = fieldMask(kCrFields, "HSIRDY");
  static constexpr std::uint32_t kHseOn = fieldMask(kCrFields, "HSEON");
  static constexpr std::uint32_t kHseRdy = fieldMask(kCrFields, "HSERDY");
  static constexpr std::uint32_t kHseByp = fieldMask(kCrFields, "HSEBYP");
  static constexpr std::uint32_t kPllOn = fieldMask(kCrFields, "PLLON");
  static constexpr std::uint32_t kPllRdy = fieldMask(kCrFields, "PLLRDY");
  static constexpr std::uint32_t kPllI2sOn = fieldMask(kCrFields, "PLLI2SON");
  static constexpr std::uint32_t kPllI2sRdy = fieldMask(kCrFields, "PLLI2SRDY");
  // PLLCFGR
  static constexpr std::uint32_t kPllSrcHse = fieldMask(kPllCfgrFields, "PLLSRC");
  // CFGR
  static constexpr std::uint32_t kSw = fieldMask(kCfgrFields, "SW");
  static constexpr std::uint32_t kSws = fieldMask(kCfgrFields, "SWS");
  // CIR: the clear bits, 16 above their flags
  static constexpr std::uint32_t kCirClears = byFields(kCirFields).wo;
  // CSR
  static constexpr std::uint32_t kLsiOn = fieldMask(kCsrFields, "LSION");
  static constexpr std::uint32_t kLsiRdy = fieldMask(kCsrFields, "LSIRDY");
  static constexpr std::uint32_t kRmvf = fieldMask(kCsrFields, "RMVF");
  static constexpr std::uint32_t kResetFlags = byFields(kCsrFields).ro & ~kLsiRdy;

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

  void afterCrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterPllCfgrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  std::uint32_t readCfgr(const Row& row, std::uint32_t stored);
  void afterCfgrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterCirWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterCsrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);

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
