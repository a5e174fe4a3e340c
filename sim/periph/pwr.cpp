#include "sim/periph/pwr.h"

namespace quenza::sim {

std::span<const Pwr::Row> Pwr::registers() {
  static const Row kRegisters[] = {
      // CR: rw, reset in scale 2; VOS can only change while the PLL is off. CWUF and CSBF
      // are w: writing 1 clears WUF and SBF in CSR; they read 0.
      {kCr, "CR", 0x0000'8000, {.rw = 0xEFF3, .wo = kCwuf | kCsbf}, nullptr, &Pwr::writeCr},
      // CSR: EWUP and BRE rw; WUF, SBF, PVDO, BRR and VOSRDY r, VOSRDY set while the PLL
      // runs.
      {kCsr, "CSR", 0, {.rw = 0x0300, .ro = kWuf | kSbf | 0xCU | kVosRdy}},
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

void Pwr::writeCr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  stored = row.plainWrite(stored, value, pll_running_ ? lanes & ~kVosMask : lanes);
  std::uint32_t& csr = bank_.at(kCsr);
  if (value & lanes & kCwuf) csr &= ~kWuf;
  if (value & lanes & kCsbf) csr &= ~kSbf;
}

void Pwr::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.boolean(pll_running_);
}

void Pwr::load(StateReader& r) {
  RegisterPeripheral::load(r);
  pll_running_ = r.boolean();
}

}  // namespace quenza::sim
