#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// Core debug registers of the ARMv7-M Architecture Reference Manual, C1.6 (Debug system
// registers): DHCSR, DCRSR, DCRDR and DEMCR. The board has no debugger attached; what
// matters to the firmware is DEMCR.TRCENA, the switch that powers the DWT and its cycle
// counter.
class CoreDebug : public RegisterPeripheral<CoreDebug> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'EDF0;
  static constexpr std::uint32_t kSize = 0x10;

  // Register offsets
  static constexpr std::uint32_t kDhcsr = 0x0;
  static constexpr std::uint32_t kDcrsr = 0x4;
  static constexpr std::uint32_t kDcrdr = 0x8;
  static constexpr std::uint32_t kDemcr = 0xC;
  // DEMCR
  // The registers' fields (C1.6). DHCSR: writes without DBGKEY 0xA05F (w) are
  // ignored; the status bits 25:16 are not modelled.
  static constexpr Field kDhcsrFields[] = {field::rw("C_DEBUGEN", 0),   field::rw("C_HALT", 1),
                                           field::rw("C_STEP", 2),      field::rw("C_MASKINTS", 3),
                                           field::rw("C_SNAPSTALL", 5), field::w("DBGKEY", 16, 16)};
  // DCRSR: no debugger transfers registers here.
  static constexpr Field kDcrsrFields[] = {field::rw("REGSEL", 0, 7), field::rw("REGWnR", 16)};
  static constexpr Field kDcrdrFields[] = {field::rw("DBGTMP", 0, 32)};
  // DEMCR: TRCENA enables the DWT.
  static constexpr Field kDemcrFields[] = {
      field::rw("VC_CORERESET", 0), field::rw("VC_MMERR", 4),    field::rw("VC_NOCPERR", 5),
      field::rw("VC_CHKERR", 6),    field::rw("VC_STATERR", 7),  field::rw("VC_BUSERR", 8),
      field::rw("VC_INTERR", 9),    field::rw("VC_HARDERR", 10), field::rw("MON_EN", 16),
      field::rw("MON_PEND", 17),    field::rw("MON_STEP", 18),   field::rw("MON_REQ", 19),
      field::rw("TRCENA", 24)};
  static constexpr std::uint32_t kMonEn = fieldMask(kDemcrFields, "MON_EN");
  static constexpr std::uint32_t kTrcEna = fieldMask(kDemcrFields, "TRCENA");

  CoreDebug();

  void reset() override;

  bool trcena() const;
  // Called after every change of TRCENA (listeners are kept in the order added).
  void onTraceEnableChange(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
  }

 private:
  using Row = RegisterDef<CoreDebug>;
  void afterDhcsrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterDemcrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void notifyIfChanged(bool trcena_before);

  static const Row kRegisters[];
  std::vector<std::function<void()>> listeners_;
};

}  // namespace quenza::sim
