#include "sim/core/core_debug.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kDemcr = 0xC;
constexpr std::uint32_t kTrcEna = 1U << 24;
constexpr std::uint32_t kDemcrWritable = 0x010F'07F1;  // VC_* 10:4 and 0, MON_* 19:16, TRCENA
constexpr std::uint32_t kDhcsrControl = 0x2F;          // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS,
                                                       // C_SNAPSTALL
constexpr std::uint32_t kDbgKey = 0xA05F;

}  // namespace

const RegisterDef<CoreDebug> CoreDebug::kRegisters[] = {
    // DHCSR: writes without DBGKEY 0xA05F in bits 31:16 are ignored; no status to show.
    {0x0, "DHCSR", 0, kDhcsrControl, nullptr, &CoreDebug::writeDhcsr},
    // DCRSR: REGSEL and REGWnR; no debugger transfers registers here.
    {0x4, "DCRSR", 0, 0x0001'007F},
    {0x8, "DCRDR", 0, 0xFFFF'FFFF},
    // DEMCR: TRCENA (bit 24) enables the DWT.
    {kDemcr, "DEMCR", 0, kDemcrWritable, nullptr, &CoreDebug::writeDemcr},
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

void CoreDebug::writeDhcsr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  if (lanes != 0xFFFF'FFFFU || value >> 16 != kDbgKey) return;
  stored = mergeWrite(stored, value, lanes, kDhcsrControl);
}

void CoreDebug::writeDemcr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  const bool was = trcena();
  stored = mergeWrite(stored, value, lanes, kDemcrWritable);
  notifyIfChanged(was);
}

void CoreDebug::notifyIfChanged(bool was) {
  if (trcena() != was)
    for (const auto& listener : listeners_) listener();
}

}  // namespace quenza::sim
