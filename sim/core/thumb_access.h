#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace quenza::sim {

// The data access of a Thumb load or store, for the alignment rules the engine does not
// apply itself (ARMv7-M A3.2: CCR.UNALIGN_TRP for halfwords and words; LDRD, STRD, LDM and
// STM always need word alignment).
struct DataAccess {
  std::uint32_t address;
  unsigned alignment;  // bytes the address must be a multiple of
};

// `reg(n)` reads core register n. For LDM/STM the base register is returned, whose
// alignment decides for every word. Returns nothing for other instructions and for single
// accesses that CCR.UNALIGN_TRP does not govern (bytes) when `unalign_trap` is clear.
std::optional<DataAccess> dataAccess(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                                     bool unalign_trap,
                                     const std::function<std::uint32_t(unsigned)>& reg);

// Every byte a Thumb load or store will touch, for a debugger's watchpoints: one span from
// the lowest to the highest address (LDM, STM, PUSH, POP, VLDM, VSTM: the whole list).
// Returns nothing for instructions that access no data, and for the few loads and stores
// it does not know (the core's engine hook covers those).
struct DataSpan {
  std::uint32_t address;
  std::uint32_t size;
  bool write;
};
std::optional<DataSpan> dataSpan(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                                 const std::function<std::uint32_t(unsigned)>& reg);

}  // namespace quenza::sim
