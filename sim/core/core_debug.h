#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// Core debug registers. The board has no debugger attached; what matters to the firmware
// is DEMCR.TRCENA, the switch that powers the DWT and its cycle counter.
class CoreDebug : public RegisterPeripheral<CoreDebug> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'EDF0;
  static constexpr std::uint32_t kSize = 0x10;

  CoreDebug();

  void reset() override;

  bool trcena() const;
  // Called after every change of TRCENA (listeners are kept in the order added).
  void onTraceEnableChange(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
  }

 private:
  void writeDhcsr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeDemcr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void notifyIfChanged(bool trcena_before);

  static const RegisterDef<CoreDebug> kRegisters[];
  std::vector<std::function<void()>> listeners_;
};

}  // namespace quenza::sim
