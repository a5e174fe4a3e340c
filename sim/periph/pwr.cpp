#include "sim/periph/pwr.h"

namespace quenza::sim {

namespace {
constexpr std::uint32_t kCrWritable = 0xEFF3;  // all but CWUF/CSBF (actions) and bit 12
constexpr std::uint32_t kCwuf = 1U << 2;
constexpr std::uint32_t kCsbf = 1U << 3;
constexpr std::uint32_t kWuf = 1U << 0;
constexpr std::uint32_t kSbf = 1U << 1;
}  // namespace

std::span<const RegisterDef<Pwr>> Pwr::registers() {
  static const RegisterDef<Pwr> kRegisters[] = {
      // Reset in scale 2. VOS can only change while the PLL is off; CWUF and CSBF write 1
      // to clear WUF and SBF in CSR and read 0.
      {kCr, "CR", 0x0000'8000, kCrWritable, nullptr, &Pwr::writeCr},
      // EWUP and BRE are the only bits software writes; VOSRDY is set while the PLL runs.
      {kCsr, "CSR", 0, 0x0300},
  };
  return kRegisters;
}

Pwr::Pwr() : RegisterPeripheral("PWR", kBase, kSize, registers()) {}

void Pwr::reset() {
  bank_.reset();
  pll_running_ = false;
}

void Pwr::setPllRunning(bool running) {
  pll_running_ = running;
  std::uint32_t& csr = bank_.at(kCsr);
  csr = running ? (csr | kVosRdy) : (csr & ~kVosRdy);
}

void Pwr::writeCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t writable = pll_running_ ? (kCrWritable & ~kVosMask) : kCrWritable;
  stored = mergeWrite(stored, value, lanes, writable);
  std::uint32_t& csr = bank_.at(kCsr);
  if (value & lanes & kCwuf) csr &= ~kWuf;
  if (value & lanes & kCsbf) csr &= ~kSbf;
}

}  // namespace quenza::sim
