#include "sim/core/instruction_timing.h"

#include <algorithm>
#include <bit>

namespace quenza::sim {

unsigned timing::divideCycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  if (is_signed) {
    const auto n = static_cast<std::int32_t>(dividend);
    const auto d = static_cast<std::int32_t>(divisor);
    dividend = n < 0 ? 0U - dividend : dividend;
    divisor = d < 0 ? 0U - divisor : divisor;
  }
  if (dividend == 0 || divisor == 0) return 2;
  const int diff =
      static_cast<int>(std::bit_width(dividend)) - static_cast<int>(std::bit_width(divisor));
  if (diff < 0) return 3;
  return std::min(12U, 4U + static_cast<unsigned>(diff) / 4U);
}

namespace {

using F = InstructionCost;

constexpr InstructionCost cost(unsigned cycles, unsigned flags = 0, unsigned a = 0) {
  return {static_cast<std::uint8_t>(cycles), static_cast<std::uint8_t>(a),
          static_cast<std::uint16_t>(flags)};
}

// The address phase only: the data phase overlaps the next instruction, so there is
// nothing left for a preceding load to save.
constexpr InstructionCost storeImmediate() {
  return cost(1, F::kStore);
}

InstructionCost decode16(std::uint16_t h) {
  if (h < 0x4400) return cost(1);  // shifts, add/sub, mov/cmp imm, ALU (MULS included)
  if (h < 0x4800) {
    // ADD/MOV to PC and BX/BLX change the flow; CMP does not.
    const bool to_pc = (h & 0xFF00) == 0x4700 || ((h & 0xFC87) == 0x4487 && (h & 0x0300) != 0x0100);
    return cost(1, to_pc ? F::kBranch : 0);
  }
  if (h < 0xA000) {  // LDR literal and every single load/store
    // Register offset: opB (11:9) 3..7 load; the rest: bit 11 loads.
    const bool load = h < 0x5000 || (h < 0x6000 ? ((h >> 9) & 7) >= 3 : (h & 0x0800) != 0);
    if (load) return cost(2, F::kMemory | F::kLoad);
    return h < 0x6000 ? cost(2, F::kMemory | F::kWrite) : storeImmediate();
  }
  if (h < 0xB000) return cost(1);  // ADR, ADD rd, SP, #imm
  if (h < 0xC000) {
    if ((h & 0xFE00) == 0xB400)  // PUSH
      return cost(1 + std::popcount(static_cast<unsigned>(h & 0x1FF)), F::kWrite);
    if ((h & 0xFE00) == 0xBC00)  // POP, with PC a branch
      return cost(1 + std::popcount(static_cast<unsigned>(h & 0x1FF)), h & 0x100 ? F::kBranch : 0);
    if ((h & 0xF500) == 0xB100) return cost(1, F::kBranch | F::kLocalBranch);  // CBZ/CBNZ
    if ((h & 0xFFE8) == 0xB660) return cost(1, F::kMaskWrite | F::kSystem, F::kCps);
    if ((h & 0xFF00) == 0xBF00) {
      if (h & 0x000F)  // IT: firstcond:mask is the ITSTATE of the first instruction it covers
        return cost(1, F::kIt, h & 0xFF);
      if (h == 0xBF30 || h == 0xBF20) return cost(1, F::kWfi);
    }
    return cost(1);
  }
  if (h < 0xD000)  // LDM/STM
    return cost(1 + std::popcount(static_cast<unsigned>(h & 0xFF)),
                F::kAligned | ((h & 0x0800) ? 0 : F::kWrite));
  if ((h & 0xFE00) == 0xDE00) return cost(1, F::kBranch);  // UDF, SVC
  return cost(1, F::kBranch | F::kLocalBranch);            // B<c>, B
}

InstructionCost decodeCoprocessor(std::uint16_t h1, std::uint16_t h2) {
  const bool fp = ((h2 >> 8) & 0xE) == 0xA;
  const unsigned flags = fp ? F::kFp : 0;
  if ((h1 & 0xFE00) == 0xEC00) {  // 0xEC/0xED: coprocessor loads, stores and transfers
    if ((h1 & 0xFFE0) == 0xEC40) return cost(2, flags);  // VMOV two core registers
    if ((h1 & 0xFF20) == 0xED00)                         // VLDR/VSTR
      return cost(((h2 >> 8) & 1) ? 3 : 2, flags | F::kMemory | ((h1 & 0x0010) ? F::kLoad : 0));
    return cost(1 + (h2 & 0xFF), flags);  // VLDM/VSTM/VPUSH/VPOP: one per word
  }
  if (!fp || (h2 & 0x10)) return cost(1, flags);  // VMOV core<->single, VMRS/VMSR
  const unsigned opc = h1 & 0xFFB0;
  if (opc == 0xEE80) return cost(14, flags);                                       // VDIV
  if ((h1 & 0xFFBF) == 0xEEB1 && (h2 & 0x00C0) == 0x00C0) return cost(14, flags);  // VSQRT
  if (opc == 0xEE00 || opc == 0xEE10 || opc == 0xEE90 || opc == 0xEEA0)
    return cost(3, flags);  // multiply-accumulate, fused or not
  return cost(1, flags);
}

InstructionCost decode32(std::uint16_t h1, std::uint16_t h2) {
  if ((h1 & 0xEC00) == 0xEC00) return decodeCoprocessor(h1, h2);
  if ((h1 & 0xFE40) == 0xE800) {  // LDM/STM/PUSH.W/POP.W
    const bool load_pc = (h1 & 0x0010) && (h2 & 0x8000);
    const bool sp_base = (h1 & 0xF) == 13;  // SP is always word-aligned
    return cost(1 + std::popcount(static_cast<unsigned>(h2)), (sp_base ? 0 : F::kAligned) |
                                                                  (load_pc ? F::kBranch : 0) |
                                                                  ((h1 & 0x0010) ? 0 : F::kWrite));
  }
  if ((h1 & 0xFE40) == 0xE840) {
    if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) return cost(4, F::kBranch);  // TBB/TBH
    if ((h1 & 0xFFE0) == 0xE840 || (h1 & 0xFFF0) == 0xE8C0 || (h1 & 0xFFF0) == 0xE8D0) {
      const bool load = h1 & 0x0010;  // exclusives
      return cost(2, F::kMemory | F::kExclusive | (load ? F::kLoad : F::kWrite),
                  load ? F::kOpens : F::kCloses);
    }
    const bool aligned_base = (h1 & 0xF) == 13 || (h1 & 0xF) == 15;  // SP, or PC literal
    return cost(3,
                (aligned_base ? 0 : F::kAligned) | ((h1 & 0x0010) ? 0 : F::kWrite));  // LDRD/STRD
  }
  if ((h1 & 0xFE00) == 0xEA00) return cost(1);  // data processing, shifted register
  if ((h1 & 0xF800) == 0xF000) {
    if (!(h2 & 0x8000)) return cost(1);                 // data processing, immediate
    if ((h2 & 0x5000) != 0 || (h1 & 0x0380) != 0x0380)  // B, BL, B<c>
      return cost(1, F::kBranch | ((h2 & 0x4000) ? 0 : F::kLocalBranch));
    if ((h1 & 0xFFE0) == 0xF380) return cost(1, F::kMaskWrite | F::kSystem, F::kMsr);
    if (h1 == 0xF3EF) return cost(1, F::kSystem, F::kMrs);
    if (h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F20)
      return cost(1, F::kExclusive, F::kCloses);                                    // CLREX
    if (h1 == 0xF3AF && (h2 & 0xFFFE) == 0x8002) return cost(1, F::kWfi);           // WFE.W/WFI.W
    if (h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F60) return cost(1 + timing::kRefill);  // ISB
    return cost(1);  // MRS, DSB, DMB, hints
  }
  if ((h1 & 0xFE00) == 0xF800) {  // single loads and stores; LDR PC is a branch
    if (!(h1 & 0x0010))           // store: imm12 (bit 7) and imm8 (h2 bit 11) forms, or register
      return (h1 & 0x0080) || (h2 & 0x0800) ? storeImmediate() : cost(2, F::kMemory | F::kWrite);
    const bool load_pc = (h2 >> 12) == 0xF && (h1 & 0x0060) == 0x0040;
    return cost(2, F::kMemory | F::kLoad | (load_pc ? F::kBranch : 0));
  }
  if ((h1 & 0xFFD0) == 0xFB90 && (h2 & 0x00F0) == 0x00F0)  // SDIV 0xFB9x, UDIV 0xFBBx
    return cost(2, F::kDivide | ((h1 & 0x20) ? 0 : F::kSigned), (h1 & 0xF) | ((h2 & 0xF) << 4));
  return cost(1);  // data processing register, multiplies
}

}  // namespace

InstructionCost decodeThumb(std::uint16_t first, std::uint16_t second) {
  return thumbSize(first) == 2 ? decode16(first) : decode32(first, second);
}

}  // namespace quenza::sim
