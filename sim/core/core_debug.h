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
  static constexpr std::uint32_t kMonEn = 1U << 16;
  static constexpr std::uint32_t kTrcEna = 1U << 24;

  CoreDebug();

  void reset() override;

  bool trcena() const;
  // Called after every change of TRCENA (listeners are kept in the order added).
  void onTraceEnableChange(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
  }

 private:
  using Row = RegisterDef<CoreDebug>;
  void writeDhcsr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeDemcr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void notifyIfChanged(bool trcena_before);

  static const Row kRegisters[];
  std::vector<std::function<void()>> listeners_;
};

}  // namespace quenza::sim
