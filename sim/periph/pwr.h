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
  // The registers' fields (section 5.4). CR: CWUF and CSBF are w, writing 1 clears WUF and
  // SBF in CSR (they read 0).
  static constexpr Field kCrFields[] = {
      field::rw("LPDS", 0),    field::rw("PDDS", 1),    field::w("CWUF", 2),
      field::w("CSBF", 3),     field::rw("PVDE", 4),    field::rw("PLS", 5, 3),
      field::rw("DBP", 8),     field::rw("FPDS", 9),    field::rw("LPLVDS", 10),
      field::rw("MRLVDS", 11), field::rw("ADCDC1", 13), field::rw("VOS", 14, 2),
  };
  // CSR: EWUP and BRE rw; the flags r, VOSRDY set while the PLL runs.
  static constexpr Field kCsrFields[] = {
      field::r("WUF", 0),   field::r("SBF", 1),  field::r("PVDO", 2),    field::r("BRR", 3),
      field::rw("EWUP", 8), field::rw("BRE", 9), field::r("VOSRDY", 14),
  };
  // CR
  static constexpr std::uint32_t kCwuf = fieldMask(kCrFields, "CWUF");
  static constexpr std::uint32_t kCsbf = fieldMask(kCrFields, "CSBF");
  static constexpr std::uint32_t kDbp = fieldMask(kCrFields, "DBP");
  static constexpr std::uint32_t kVosShift = 14;
  static constexpr std::uint32_t kVosMask = fieldMask(kCrFields, "VOS");
  // CSR
  static constexpr std::uint32_t kWuf = fieldMask(kCsrFields, "WUF");
  static constexpr std::uint32_t kSbf = fieldMask(kCsrFields, "SBF");
  static constexpr std::uint32_t kVosRdy = fieldMask(kCsrFields, "VOSRDY");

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
  void afterCrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);

  bool pll_running_ = false;
};

}  // namespace quenza::sim
