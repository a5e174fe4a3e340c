#include "sim/core/core_debug.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kDemcrWritable = 0x010F'07F1;  // VC_* 10:4 and 0, MON_* 19:16, TRCENA
constexpr std::uint32_t kDhcsrControl = 0x2F;          // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS,
                                                       // C_SNAPSTALL
constexpr std::uint32_t kDbgKey = 0xA05F;

}  // namespace

const CoreDebug::Row CoreDebug::kRegisters[] = {
    // DHCSR: writes without DBGKEY 0xA05F in bits 31:16 (w) are ignored; the control bits
    // are rw, the status bits 25:16 are not modelled.
    {kDhcsr, "DHCSR", 0, {.rw = kDhcsrControl, .wo = 0xFFFF'0000}, nullptr, &CoreDebug::writeDhcsr},
    // DCRSR: REGSEL and REGWnR, rw; no debugger transfers registers here.
    {kDcrsr, "DCRSR", 0, {.rw = 0x0001'007F}},
    {kDcrdr, "DCRDR", 0, {.rw = 0xFFFF'FFFF}},
    // DEMCR: rw; TRCENA (bit 24) enables the DWT.
    {kDemcr, "DEMCR", 0, {.rw = kDemcrWritable}, nullptr, &CoreDebug::writeDemcr},
};

CoreDebug::CoreDebug() : RegisterPeripheral("CoreDebug", kBase, kSize, kRegisters) {}

void CoreDebug::reset() {
  const bool was = trcena();
  bank_.reset();
  notifyIfChanged(was);
}

bool CoreDebug::trcena() const {
  return (bank_.at(kDemcr) & kTrcEna) != 0;
}

void CoreDebug::writeDhcsr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                           std::uint32_t lanes) {
  if (lanes != 0xFFFF'FFFFU || value >> 16 != kDbgKey) return;
  stored = row.plainWrite(stored, value, lanes);
}

void CoreDebug::writeDemcr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                           std::uint32_t lanes) {
  const bool was = trcena();
  stored = row.plainWrite(stored, value, lanes);
  notifyIfChanged(was);
}

void CoreDebug::notifyIfChanged(bool was) {
  if (trcena() != was)
    for (const auto& listener : listeners_) listener();
}

}  // namespace quenza::sim
