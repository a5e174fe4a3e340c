#include "sim/core/fpu_control.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kFrameFlags = FpuControl::kLspAct | FpuControl::kUser |
                                      FpuControl::kThread | FpuControl::kHfRdy |
                                      FpuControl::kMmRdy | FpuControl::kBfRdy | FpuControl::kMonRdy;

}  // namespace

const RegisterDef<FpuControl> FpuControl::kRegisters[] = {
    // FPCCR: ASPEN and LSPEN set at reset.
    {kFpccr, "FPCCR", kAspEn | kLspEn, byFields(kFpccrFields)},
    {kFpcar, "FPCAR", 0, byFields(kFpcarFields)},
    {kFpdscr, "FPDSCR", 0, byFields(kFpdscrFields)},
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
std::uint32_t FpuControl::fpcar() const {
  return bank_.at(kFpcar);
}

std::uint32_t FpuControl::lazyFlags(bool user, bool thread, bool hardfault, bool memmanage,
                                    bool busfault, bool monitor) {
  return (user ? kUser : 0) | (thread ? kThread : 0) | (hardfault ? kHfRdy : 0) |
         (memmanage ? kMmRdy : 0) | (busfault ? kBfRdy : 0) | (monitor ? kMonRdy : 0);
}

void FpuControl::reserveLazyFrame(std::uint32_t fpcar, std::uint32_t flags) {
  setFpcar(fpcar);
  auto& fpccr = bank_.at(kFpccr);
  fpccr = (fpccr & ~kFrameFlags) | kLspAct | (flags & kFrameFlags);
}

bool FpuControl::lspact() const {
  return (bank_.at(kFpccr) & kLspAct) != 0;
}

void FpuControl::setLspact(bool on) {
  auto& fpccr = bank_.at(kFpccr);
  fpccr = on ? fpccr | kLspAct : fpccr & ~kLspAct;
}

}  // namespace quenza::sim
