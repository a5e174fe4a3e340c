/*
 * Keeps the PLL state passed to setPllRunning, mirrors it into VOSRDY in CSR, and uses it to
 * decide whether a CR write may change VOS.
 */
#include "sim/periph/pwr.h"

namespace quenza::sim {

std::span<const Pwr::Row> Pwr::registers() {
  static const Row kRegisters[] = {
      // CR: reset in scale 2; VOS can only change while the PLL is off.
      {kCr, "CR", 0x0000'8000, byFields(kCrFields), nullptr, &Pwr::afterCrWrite},
      {kCsr, "CSR", 0, byFields(kCsrFields)},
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

void Pwr::afterCrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  // With the PLL running and VOS at 0b10, writing 0x4000 still leaves 0x8000 stored; the write's
  // other bits are unaffected.
  if (pll_running_) stored = (stored & ~kVosMask) | (write.old & kVosMask);
  std::uint32_t& csr = bank_.at(kCsr);
  if (write.sets(kCwuf)) csr &= ~kWuf;
  if (write.sets(kCsbf)) csr &= ~kSbf;
}

void Pwr::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.boolean(pll_running_);
}

void Pwr::load(StateReader& r) {
  RegisterPeripheral::load(r);
  // Must follow the base class's data, in the order save wrote them.
  pll_running_ = r.boolean();
}

}  // namespace quenza::sim
