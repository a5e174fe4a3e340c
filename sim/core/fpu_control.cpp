#include "sim/core/fpu_control.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kFpccr = 0x4;
constexpr std::uint32_t kFpcar = 0x8;
constexpr std::uint32_t kFpdscr = 0xC;
constexpr std::uint32_t kLspAct = 1U << 0;
constexpr std::uint32_t kUser = 1U << 1;
constexpr std::uint32_t kThread = 1U << 3;
constexpr std::uint32_t kHfRdy = 1U << 4;
constexpr std::uint32_t kMmRdy = 1U << 5;
constexpr std::uint32_t kBfRdy = 1U << 6;
constexpr std::uint32_t kMonRdy = 1U << 8;
constexpr std::uint32_t kFrameFlags =
    kLspAct | kUser | kThread | kHfRdy | kMmRdy | kBfRdy | kMonRdy;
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
