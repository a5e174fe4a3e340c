#pragma once

#include <cstdint>
#include <span>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// Power controller: the regulator's voltage scale and the wake-up/standby flags. The scale
// set in VOS only applies while the main PLL runs; VOSRDY shows it has been reached.
class Pwr : public RegisterPeripheral<Pwr> {
 public:
  static constexpr std::uint32_t kBase = 0x4000'7000;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr std::uint32_t kCr = 0x00;
  static constexpr std::uint32_t kCsr = 0x04;
  static constexpr std::uint32_t kVosShift = 14;
  static constexpr std::uint32_t kVosMask = 3U << kVosShift;
  static constexpr std::uint32_t kVosRdy = 1U << 14;

  Pwr();

  void reset() override;

  // VOS field of CR (0b10 = scale 2, 0b01 = scale 3).
  unsigned voltageScale() const { return (bank_.at(kCr) & kVosMask) >> kVosShift; }
  // Wired to Rcc::pllLocked.
  void setPllRunning(bool running);

 private:
  static std::span<const RegisterDef<Pwr>> registers();
  void writeCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  bool pll_running_ = false;
};

}  // namespace quenza::sim
