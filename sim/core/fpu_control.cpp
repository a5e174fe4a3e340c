#include "sim/core/fpu_control.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kFpccr = 0x4;
constexpr std::uint32_t kFpcar = 0x8;
constexpr std::uint32_t kFpdscr = 0xC;
constexpr std::uint32_t kLspAct = 1U << 0;
constexpr std::uint32_t kLspEn = 1U << 30;
constexpr std::uint32_t kAspEn = 1U << 31;

}  // namespace

const RegisterDef<FpuControl> FpuControl::kRegisters[] = {
    // FPCCR: ASPEN and LSPEN set at reset; LSPACT, USER, THREAD, *RDY record the lazy frame.
    {kFpccr, "FPCCR", kAspEn | kLspEn, 0xC000'017B},
    // FPCAR: address of the reserved FP area, bits 31:3.
    {kFpcar, "FPCAR", 0, 0xFFFF'FFF8},
    // FPDSCR: AHP, DN, FZ and RMode copied into FPSCR on exception entry.
    {kFpdscr, "FPDSCR", 0, 0x07C0'0000},
};

FpuControl::FpuControl() : RegisterPeripheral("FPU", kBase, kSize, kRegisters) {}

bool FpuControl::aspen() const {
  return (bank_.at(kFpccr) & kAspEn) != 0;
}
bool FpuControl::lspen() const {
  return (bank_.at(kFpccr) & kLspEn) != 0;
}
std::uint32_t FpuControl::fpdscr() const {
  return bank_.at(kFpdscr);
}
void FpuControl::setFpcar(std::uint32_t address) {
  bank_.at(kFpcar) = address & ~7U;
}
bool FpuControl::lspact() const {
  return (bank_.at(kFpccr) & kLspAct) != 0;
}

void FpuControl::setLspact(bool on) {
  auto& fpccr = bank_.at(kFpccr);
  fpccr = on ? fpccr | kLspAct : fpccr & ~kLspAct;
}

}  // namespace quenza::sim
