#pragma once

#include <cstdint>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// Floating-point context control of the ARMv7-M Architecture Reference Manual, B3.2
// (System Control Space: FPCCR, FPCAR and FPDSCR of the floating-point extension), for the
// lazy context preservation of exception entry (B1.5): the lazy-stacking switches, the
// reserved frame address and the FPSCR defaults used on exception entry.
class FpuControl : public RegisterPeripheral<FpuControl> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'EF30;
  static constexpr std::uint32_t kSize = 0x10;

  // Register offsets
  static constexpr std::uint32_t kFpccr = 0x4;
  static constexpr std::uint32_t kFpcar = 0x8;
  static constexpr std::uint32_t kFpdscr = 0xC;
  // FPCCR
  static constexpr std::uint32_t kLspAct = 1U << 0;
  static constexpr std::uint32_t kUser = 1U << 1;
  static constexpr std::uint32_t kThread = 1U << 3;
  static constexpr std::uint32_t kHfRdy = 1U << 4;
  static constexpr std::uint32_t kMmRdy = 1U << 5;
  static constexpr std::uint32_t kBfRdy = 1U << 6;
  static constexpr std::uint32_t kMonRdy = 1U << 8;
  static constexpr std::uint32_t kLspEn = 1U << 30;
  static constexpr std::uint32_t kAspEn = 1U << 31;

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
  // FPCCR and FPCAR together, for a look ahead that puts them back.
  struct LazyState {
    std::uint32_t fpccr = 0;
    std::uint32_t fpcar = 0;
    bool operator==(const LazyState&) const = default;
  };
  LazyState lazyState() const { return {bank_.at(kFpccr), bank_.at(kFpcar)}; }
  void setLazyState(const LazyState& state) {
    bank_.at(kFpccr) = state.fpccr;
    bank_.at(kFpcar) = state.fpcar;
  }

 private:
  static const RegisterDef<FpuControl> kRegisters[];
};

}  // namespace quenza::sim
