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
  std::uint32_t fpcar() const;
  // FPCCR's USER, THREAD, HFRDY, MMRDY, BFRDY and MONRDY bits for a lazy frame.
  static std::uint32_t lazyFlags(bool user, bool thread, bool hardfault, bool memmanage,
                                 bool busfault, bool monitor);
  // An exception entry reserved the FP area at `fpcar`: LSPACT and `flags` are set.
  void reserveLazyFrame(std::uint32_t fpcar, std::uint32_t flags);
  // A lazily reserved FP frame is still to be written (FPCCR.LSPACT).
  bool lspact() const;
  void setLspact(bool on);

 private:
  static const RegisterDef<FpuControl> kRegisters[];
};

}  // namespace quenza::sim
