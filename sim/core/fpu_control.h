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
  // The registers' fields (B3.2). FPCCR: LSPACT, USER, THREAD and the *RDY
  // bits record the lazy frame.
  static constexpr Field kFpccrFields[] = {
      field::rw("LSPACT", 0), field::rw("USER", 1),   field::rw("THREAD", 3),
      field::rw("HFRDY", 4),  field::rw("MMRDY", 5),  field::rw("BFRDY", 6),
      field::rw("MONRDY", 8), field::rw("LSPEN", 30), field::rw("ASPEN", 31)};
  // FPCAR: the address of the reserved FP area.
  static constexpr Field kFpcarFields[] = {field::rw("ADDRESS", 3, 29)};
  // FPDSCR: copied into FPSCR on exception entry.
  static constexpr Field kFpdscrFields[] = {field::rw("RMode", 22, 2), field::rw("FZ", 24),
                                            field::rw("DN", 25), field::rw("AHP", 26)};
  static constexpr std::uint32_t kLspAct = fieldMask(kFpccrFields, "LSPACT");
  static constexpr std::uint32_t kUser = fieldMask(kFpccrFields, "USER");
  static constexpr std::uint32_t kThread = fieldMask(kFpccrFields, "THREAD");
  static constexpr std::uint32_t kHfRdy = fieldMask(kFpccrFields, "HFRDY");
  static constexpr std::uint32_t kMmRdy = fieldMask(kFpccrFields, "MMRDY");
  static constexpr std::uint32_t kBfRdy = fieldMask(kFpccrFields, "BFRDY");
  static constexpr std::uint32_t kMonRdy = fieldMask(kFpccrFields, "MONRDY");
  static constexpr std::uint32_t kLspEn = fieldMask(kFpccrFields, "LSPEN");
  static constexpr std::uint32_t kAspEn = fieldMask(kFpccrFields, "ASPEN");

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
