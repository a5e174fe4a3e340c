#include "sim/core/thumb_access.h"

namespace quenza::sim {
namespace {

std::optional<DataAccess> single(std::uint32_t address, unsigned size, bool unalign_trap) {
  if (!unalign_trap || size == 1) return std::nullopt;
  return DataAccess{address, size};
}

std::optional<DataAccess> access16(std::uint16_t h, std::uint32_t pc, bool trap,
                                   const std::function<std::uint32_t(unsigned)>& reg) {
  const unsigned rn = (h >> 3) & 7;
  switch (h >> 12) {
    case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      return single(reg(rn) + reg((h >> 6) & 7), kSize[(h >> 9) & 7], trap);
    }
    case 0x6:
      return single(reg(rn) + ((h >> 6) & 0x1F) * 4U, 4, trap);
    case 0x8:
      return single(reg(rn) + ((h >> 6) & 0x1F) * 2U, 2, trap);
    case 0x9:
      return single(reg(13) + (h & 0xFF) * 4U, 4, trap);
    case 0xC:  // LDM/STM
      return DataAccess{reg((h >> 8) & 7), 4};
    default:
      (void)pc;
      return std::nullopt;
  }
}

std::optional<DataAccess> access32(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc, bool trap,
                                   const std::function<std::uint32_t(unsigned)>& reg) {
  const unsigned rn = h1 & 0xF;
  const std::uint32_t base = rn == 15 ? (pc + 4) & ~3U : reg(rn);
  if ((h1 & 0xFFC0) == 0xE880 || (h1 & 0xFFC0) == 0xE900)  // LDM/STM, increment after or
    return DataAccess{base, 4};                            // decrement before
  if ((h1 & 0xFE40) == 0xE840 && (h1 & 0x0120) != 0) {     // LDRD/STRD (immediate, literal)
    const std::uint32_t offset = (h2 & 0xFF) * 4U;
    const std::uint32_t indexed = (h1 & 0x0080) ? base + offset : base - offset;
    return DataAccess{(h1 & 0x0100) ? indexed : base, 4};
  }
  if ((h1 & 0xFE00) != 0xF800) return std::nullopt;
  if (((h1 >> 5) & 3) == 3) return std::nullopt;  // not a load or store
  const unsigned size = 1U << ((h1 >> 5) & 3);
  if (rn == 15) {  // literal: U is bit 7
    const std::uint32_t offset = h2 & 0xFFF;
    return single((h1 & 0x0080) ? base + offset : base - offset, size, trap);
  }
  if (h1 & 0x0080) return single(base + (h2 & 0xFFF), size, trap);  // imm12
  if (h2 & 0x0800) {                                                // imm8: P U W
    const std::uint32_t offset = h2 & 0xFF;
    const std::uint32_t indexed = (h2 & 0x0200) ? base + offset : base - offset;
    return single((h2 & 0x0400) ? indexed : base, size, trap);
  }
  if ((h2 & 0x0FC0) == 0)  // register, shifted left by 0..3
    return single(base + (reg(h2 & 0xF) << ((h2 >> 4) & 3)), size, trap);
  return std::nullopt;
}

}  // namespace

std::optional<DataAccess> dataAccess(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                                     bool unalign_trap,
                                     const std::function<std::uint32_t(unsigned)>& reg) {
  if ((h1 >> 11) >= 0x1D) return access32(h1, h2, pc, unalign_trap, reg);
  return access16(h1, pc, unalign_trap, reg);
}

}  // namespace quenza::sim
