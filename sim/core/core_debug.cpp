#include "sim/core/core_debug.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kDbgKey = 0xA05F;

}  // namespace

const CoreDebug::Row CoreDebug::kRegisters[] = {
    {kDhcsr, "DHCSR", 0, byFields(kDhcsrFields), nullptr, &CoreDebug::afterDhcsrWrite},
    {kDcrsr, "DCRSR", 0, byFields(kDcrsrFields)},
    {kDcrdr, "DCRDR", 0, byFields(kDcrdrFields)},
    {kDemcr, "DEMCR", 0, byFields(kDemcrFields), nullptr, &CoreDebug::afterDemcrWrite},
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

void CoreDebug::afterDhcsrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  if (!write.wholeWord() || write.value >> 16 != kDbgKey) stored = write.old;
}

void CoreDebug::afterDemcrWrite(const Row&, std::uint32_t&, const RegisterWrite& write) {
  notifyIfChanged((write.old & kTrcEna) != 0);
}

void CoreDebug::notifyIfChanged(bool was) {
  if (trcena() != was)
    for (const auto& listener : listeners_) listener();
}

}  // namespace quenza::sim
