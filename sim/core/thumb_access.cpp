#include "sim/core/thumb_access.h"

#include <bit>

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

namespace {

std::uint32_t words(std::uint32_t list) {
  return 4U * static_cast<std::uint32_t>(std::popcount(list));
}

std::optional<DataSpan> span16(std::uint16_t h, std::uint32_t pc,
                               const std::function<std::uint32_t(unsigned)>& reg) {
  const unsigned rn = (h >> 3) & 7;
  if ((h >> 11) == 0x09)  // LDR (literal)
    return DataSpan{((pc + 4) & ~3U) + (h & 0xFFU) * 4U, 4, false};
  switch (h >> 12) {
    case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      static constexpr std::uint32_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (h >> 9) & 7;
      return DataSpan{reg(rn) + reg((h >> 6) & 7), kSize[op], op < 3};
    }
    case 0x6:  // STR/LDR immediate
      return DataSpan{reg(rn) + ((h >> 6) & 0x1FU) * 4U, 4, !(h & 0x0800)};
    case 0x7:  // STRB/LDRB immediate
      return DataSpan{reg(rn) + ((h >> 6) & 0x1FU), 1, !(h & 0x0800)};
    case 0x8:  // STRH/LDRH immediate
      return DataSpan{reg(rn) + ((h >> 6) & 0x1FU) * 2U, 2, !(h & 0x0800)};
    case 0x9:  // SP-relative
      return DataSpan{reg(13) + (h & 0xFFU) * 4U, 4, !(h & 0x0800)};
    case 0xB:
      if ((h & 0x0E00) == 0x0400) {  // PUSH
        const std::uint32_t n = words((h & 0xFFU) | ((h & 0x0100U) << 6));
        return DataSpan{reg(13) - n, n, true};
      }
      if ((h & 0x0E00) == 0x0C00)  // POP
        return DataSpan{reg(13), words((h & 0xFFU) | ((h & 0x0100U) << 7)), false};
      return std::nullopt;
    case 0xC:  // STM/LDM
      return DataSpan{reg((h >> 8) & 7), words(h & 0xFFU), !(h & 0x0800)};
    default:
      return std::nullopt;
  }
}

std::optional<DataSpan> span32(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                               const std::function<std::uint32_t(unsigned)>& reg) {
  const unsigned rn = h1 & 0xF;
  const std::uint32_t base = rn == 15 ? (pc + 4) & ~3U : reg(rn);
  const bool load = h1 & 0x0010;
  if ((h1 & 0xFFC0) == 0xE880 || (h1 & 0xFFC0) == 0xE900) {  // LDM/STM IA, DB
    const std::uint32_t n = words(h2);
    return DataSpan{(h1 & 0x0100) ? base - n : base, n, !load};
  }
  if ((h1 & 0xFFE0) == 0xE840)  // STREX, LDREX
    return DataSpan{base + (h2 & 0xFFU) * 4U, 4, !load};
  if ((h1 & 0xFFE0) == 0xE8C0) {  // STREXB/H, LDREXB/H, TBB, TBH
    const unsigned op = (h2 >> 4) & 0xF;
    if (op == 4 || op == 5) return DataSpan{base, op == 4 ? 1U : 2U, !load};
    if (load && (op == 0 || op == 1))
      return DataSpan{base + (reg(h2 & 0xF) << op), op == 0 ? 1U : 2U, false};
    return std::nullopt;
  }
  if ((h1 & 0xFE40) == 0xE840 && (h1 & 0x0120) != 0) {  // LDRD/STRD
    const std::uint32_t offset = (h2 & 0xFFU) * 4U;
    const std::uint32_t indexed = (h1 & 0x0080) ? base + offset : base - offset;
    return DataSpan{(h1 & 0x0100) ? indexed : base, 8, !load};
  }
  if ((h1 & 0xFE00) == 0xEC00 && (h2 & 0x0E00) == 0x0A00 && (h1 & 0x01A0) != 0) {
    const std::uint32_t n = (h2 & 0xFFU) * 4U;  // VLDR/VSTR, VLDM/VSTM, VPUSH/VPOP
    if (h1 & 0x0100 && !(h1 & 0x0020)) {        // VLDR/VSTR: one register
      const std::uint32_t size = (h2 & 0x0100) ? 8 : 4;
      return DataSpan{(h1 & 0x0080) ? base + n : base - n, size, !load};
    }
    return DataSpan{(h1 & 0x0100) ? base - n : base, n, !load};
  }
  if ((h1 & 0xFE00) != 0xF800 || ((h1 >> 5) & 3) == 3) return std::nullopt;
  const std::uint32_t size = 1U << ((h1 >> 5) & 3);
  const unsigned rt = (h2 >> 12) & 0xF;
  if (load && rt == 15 && size < 4) return std::nullopt;  // PLD, PLI: hints, no access
  if (rn == 15) {                                         // literal: U is bit 7
    const std::uint32_t offset = h2 & 0xFFFU;
    return DataSpan{(h1 & 0x0080) ? base + offset : base - offset, size, false};
  }
  if (h1 & 0x0080) return DataSpan{base + (h2 & 0xFFFU), size, !load};  // imm12
  if (h2 & 0x0800) {                                                    // imm8: P U W
    const std::uint32_t offset = h2 & 0xFFU;
    const std::uint32_t indexed = (h2 & 0x0200) ? base + offset : base - offset;
    return DataSpan{(h2 & 0x0400) ? indexed : base, size, !load};
  }
  if ((h2 & 0x0FC0) == 0)  // register, shifted left by 0..3
    return DataSpan{base + (reg(h2 & 0xF) << ((h2 >> 4) & 3)), size, !load};
  return std::nullopt;
}

}  // namespace

std::optional<DataSpan> dataSpan(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                                 const std::function<std::uint32_t(unsigned)>& reg) {
  if ((h1 >> 11) >= 0x1D) return span32(h1, h2, pc, reg);
  return span16(h1, pc, reg);
}

}  // namespace quenza::sim
