#pragma once

#include <cstdint>
#include <span>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// The power controller of RM0368, chapter 5 (Power controller, PWR), its registers in
// section 5.4: the regulator's voltage scale and the wake-up/standby flags. The scale set in
// VOS only applies while the main PLL runs; VOSRDY shows it has been reached. The low-power
// modes and the voltage detector are not modelled: their bits are plain storage.
class Pwr : public RegisterPeripheral<Pwr> {
 public:
  static constexpr std::uint32_t kBase = 0x4000'7000;
  static constexpr std::uint32_t kSize = 0x400;
  // Register offsets
  static constexpr std::uint32_t kCr = 0x00;
  static constexpr std::uint32_t kCsr = 0x04;
  // CR
  static constexpr std::uint32_t kCwuf = 1U << 2;
  static constexpr std::uint32_t kCsbf = 1U << 3;
  static constexpr std::uint32_t kDbp = 1U << 8;
  static constexpr std::uint32_t kVosShift = 14;
  static constexpr std::uint32_t kVosMask = 3U << kVosShift;
  // CSR
  static constexpr std::uint32_t kWuf = 1U << 0;
  static constexpr std::uint32_t kSbf = 1U << 1;
  static constexpr std::uint32_t kVosRdy = 1U << 14;

  Pwr();

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

  // VOS field of CR (0b10 = scale 2, 0b01 = scale 3).
  unsigned voltageScale() const { return (bank_.at(kCr) & kVosMask) >> kVosShift; }
  // Wired to Rcc::pllLocked.
  void setPllRunning(bool running);

 private:
  using Row = RegisterDef<Pwr>;
  static std::span<const Row> registers();
  void writeCr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  bool pll_running_ = false;
};

}  // namespace quenza::sim
