#pragma once

#include <cstdint>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// Floating-point context control: lazy-stacking switches, the reserved frame address and
// the FPSCR defaults used on exception entry.
class FpuControl : public RegisterPeripheral<FpuControl> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'EF30;
  static constexpr std::uint32_t kSize = 0x10;

  FpuControl();

  void reset() override { bank_.reset(); }

  // Automatic state preservation: FP instructions set CONTROL.FPCA.
  bool aspen() const;
  // Lazy preservation: entry reserves the FP frame without writing it.
  bool lspen() const;
  std::uint32_t fpdscr() const;
  void setFpcar(std::uint32_t address);
  // A lazily reserved FP frame is still to be written (FPCCR.LSPACT).
  bool lspact() const;
  void setLspact(bool on);

 private:
  static const RegisterDef<FpuControl> kRegisters[];
};

}  // namespace quenza::sim
