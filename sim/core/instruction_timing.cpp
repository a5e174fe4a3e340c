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

// Register `r` as a dependency; the PC never is one (a write to it is a branch).
constexpr std::uint16_t reg(unsigned r) {
  return r == 15 ? 0 : static_cast<std::uint16_t>(1U << r);
}

// What the neighbours of an instruction depend on: the registers its address is formed
// from, those it writes (see `results`), and its refill when it writes the PC.
constexpr InstructionCost uses(InstructionCost c, unsigned address_regs, unsigned results = 0,
                               unsigned refill = 0) {
  c.address_regs = static_cast<std::uint16_t>(address_regs);
  c.results = static_cast<std::uint16_t>(results);
  c.refill = static_cast<std::uint8_t>(refill);
  return c;
}

constexpr InstructionCost writes(InstructionCost c, unsigned results) {
  return uses(c, 0, results);
}

// A direct branch: its target is in the instruction, fetched early.
constexpr InstructionCost directBranch(unsigned flags, bool always, bool to_next, unsigned cond) {
  InstructionCost c = cost(1, F::kBranch | flags, cond << 4);
  c.refill = static_cast<std::uint8_t>(timing::kRefillDirect | (always ? F::kAlways : 0) |
                                       (!always && to_next ? F::kToNextIf : 0));
  return c;
}

// The address phase only: the data phase overlaps the next instruction, so there is
// nothing left for a preceding load to save.
constexpr InstructionCost storeImmediate(unsigned address_regs) {
  return uses(cost(1, F::kStore), address_regs);
}

InstructionCost decode16(std::uint16_t h) {
  const unsigned low = h & 7;                        // Rd, Rt or Rdn in bits 2:0
  const unsigned high = (h >> 8) & 7;                // in bits 10:8
  if (h < 0x2000) return writes(cost(1), reg(low));  // shifts, add/sub register or imm3
  if (h < 0x4000)                                    // mov/cmp/add/sub imm8: CMP writes none
    return writes(cost(1), (h >> 11) == 5 ? 0 : reg(high));
  if (h < 0x4400) {  // ALU (MULS included): TST, CMP, CMN write none
    const unsigned op = (h >> 6) & 0xF;
    return writes(cost(1), op == 8 || op == 10 || op == 11 ? 0 : reg(low));
  }
  if (h < 0x4800) {
    // ADD/MOV to PC and BX/BLX change the flow; CMP does not.
    const bool to_pc = (h & 0xFF00) == 0x4700 || ((h & 0xFC87) == 0x4487 && (h & 0x0300) != 0x0100);
    if (to_pc) return uses(cost(1, F::kBranch), 0, 0, timing::kRefillRegister | F::kAlways);
    const unsigned op = (h >> 8) & 3;
    return writes(cost(1), op == 1 ? 0 : reg(((h >> 4) & 8) | low));
  }
  if (h < 0xA000) {  // LDR literal and every single load/store
    unsigned address = reg((h >> 3) & 7);
    unsigned rt = low;
    if (h < 0x5000) {  // LDR literal: PC-relative
      address = 0;
      rt = high;
    } else if (h < 0x6000) {
      address |= reg((h >> 6) & 7);  // register offset
    } else if (h >= 0x9000) {
      address = reg(13);  // SP-relative
      rt = high;
    }
    // Register offset: opB (11:9) 3..7 load; the rest: bit 11 loads.
    const bool load = h < 0x5000 || (h < 0x6000 ? ((h >> 9) & 7) >= 3 : (h & 0x0800) != 0);
    if (load) return uses(cost(2, F::kMemory | F::kLoad), address, reg(rt));
    return h < 0x6000 ? uses(cost(2, F::kMemory | F::kWrite), address) : storeImmediate(address);
  }
  if (h < 0xB000) return writes(cost(1), reg(high));  // ADR, ADD rd, SP, #imm
  if (h < 0xC000) {
    const unsigned list = std::popcount(static_cast<unsigned>(h & 0x1FF));
    if ((h & 0xFF00) == 0xB000) return writes(cost(1), reg(13));  // ADD/SUB SP, SP, #imm
    if ((h & 0xFE00) == 0xB400) return uses(cost(1 + list, F::kWrite), reg(13));  // PUSH
    if ((h & 0xFE00) == 0xBC00) {  // POP, with PC a branch
      if (h & 0x100)
        return uses(cost(1 + list, F::kBranch), reg(13), 0, timing::kRefillLoaded | F::kAlways);
      return uses(cost(1 + list), reg(13));
    }
    if ((h & 0xF500) == 0xB100)  // CBZ/CBNZ: never to the next instruction
      return directBranch(F::kLocalBranch, false, false, 0xE);
    if ((h & 0xFFE8) == 0xB660) return cost(1, F::kMaskWrite | F::kSystem, F::kCps);
    if ((h & 0xFF00) == 0xBF00) {
      if (h & 0x000F)  // IT: firstcond:mask is the ITSTATE of the first instruction it covers
        return cost(1, F::kIt, h & 0xFF);
      if (h == 0xBF30 || h == 0xBF20) return cost(1, F::kWfi);
    }
    if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00)  // extend, reverse
      return writes(cost(1), reg(low));
    return cost(1);
  }
  if (h < 0xD000)  // LDM/STM
    return uses(cost(1 + std::popcount(static_cast<unsigned>(h & 0xFF)),
                     F::kAligned | ((h & 0x0800) ? 0 : F::kWrite)),
                reg(high));
  if ((h & 0xFE00) == 0xDE00) return cost(1, F::kBranch);  // UDF, SVC: the exception's cost
  if (h < 0xE000)                                          // B<c>: offset -2 is the next one
    return directBranch(F::kLocalBranch, false, (h & 0xFF) == 0xFF, (h >> 8) & 0xF);
  return directBranch(F::kLocalBranch, true, false, 0xE);  // B
}

InstructionCost decodeCoprocessor(std::uint16_t h1, std::uint16_t h2) {
  const bool fp = ((h2 >> 8) & 0xE) == 0xA;
  const unsigned flags = fp ? F::kFp : 0;
  const unsigned rn = reg(h1 & 0xF);
  const unsigned rt = reg(h2 >> 12);
  const bool to_core = h1 & 0x0010;
  if ((h1 & 0xFE00) == 0xEC00) {  // 0xEC/0xED: coprocessor loads, stores and transfers
    if ((h1 & 0xFFE0) == 0xEC40)  // VMOV two core registers
      return writes(cost(2, flags), to_core ? rt | reg(h1 & 0xF) : 0);
    if ((h1 & 0xFF20) == 0xED00)  // VLDR/VSTR: .F64 moves two words
      return uses(cost(((h2 >> 8) & 1) ? 3 : 2, flags | F::kMemory | (to_core ? F::kLoad : 0)), rn);
    return uses(cost(1 + (h2 & 0xFF), flags), rn);  // VLDM/VSTM/VPUSH/VPOP: one per word
  }
  if (!fp || (h2 & 0x10))  // VMOV core<->single, VMRS/VMSR
    return writes(cost(1, flags), to_core ? rt : 0);
  const unsigned opc = h1 & 0xFFB0;
  if (opc == 0xEE80 || ((h1 & 0xFFBF) == 0xEEB1 && (h2 & 0x00C0) == 0x00C0))  // VDIV, VSQRT
    return cost(1, flags, timing::kFpDivideBusy);
  if (opc == 0xEE00 || opc == 0xEE10 || opc == 0xEE90 || opc == 0xEEA0)
    return cost(3, flags);  // multiply-accumulate, fused or not
  return cost(1, flags);
}

InstructionCost decode32(std::uint16_t h1, std::uint16_t h2) {
  const unsigned rn = reg(h1 & 0xF);
  const unsigned rd = reg((h2 >> 8) & 0xF);  // data processing: 15 for the compares
  if ((h1 & 0xEC00) == 0xEC00) return decodeCoprocessor(h1, h2);
  if ((h1 & 0xFE40) == 0xE800) {  // LDM/STM/PUSH.W/POP.W
    const bool load_pc = (h1 & 0x0010) && (h2 & 0x8000);
    const bool sp_base = (h1 & 0xF) == 13;  // SP is always word-aligned
    return uses(cost(1 + std::popcount(static_cast<unsigned>(h2)),
                     (sp_base ? 0 : F::kAligned) | (load_pc ? F::kBranch : 0) |
                         ((h1 & 0x0010) ? 0 : F::kWrite)),
                rn, 0, load_pc ? timing::kRefillLoaded | F::kAlways : 0);
  }
  if ((h1 & 0xFE40) == 0xE840) {
    if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000)  // TBB/TBH: load 2, add 1, then P
      return uses(cost(3, F::kBranch), rn | reg(h2 & 0xF), 0, timing::kRefillLoaded | F::kAlways);
    if ((h1 & 0xFFE0) == 0xE840 || (h1 & 0xFFF0) == 0xE8C0 || (h1 & 0xFFF0) == 0xE8D0) {
      // Exclusives pipeline as LDR does, STREX too; STREX's result is its status register.
      const bool load = h1 & 0x0010;
      const unsigned status = (h1 & 0xFFF0) == 0xE840 ? (h2 >> 8) & 0xF : h2 & 0xF;
      return uses(cost(2, F::kMemory | F::kExclusive | F::kLoad | (load ? 0 : F::kWrite),
                       load ? F::kOpens : F::kCloses),
                  rn, load ? reg(h2 >> 12) : reg(status));
    }
    const bool aligned_base = (h1 & 0xF) == 13 || (h1 & 0xF) == 15;  // SP, or PC literal
    return uses(
        cost(3, (aligned_base ? 0 : F::kAligned) | ((h1 & 0x0010) ? 0 : F::kWrite)),  // LDRD/STRD
        rn);
  }
  if ((h1 & 0xFE00) == 0xEA00) return writes(cost(1), rd);  // data processing, shifted register
  if ((h1 & 0xF800) == 0xF000) {
    if (!(h2 & 0x8000)) return writes(cost(1), rd);  // data processing, immediate
    if ((h2 & 0x5000) != 0) {                        // B.W, BL: zero offset is the next one
      const bool call = h2 & 0x4000;
      return directBranch(call ? 0 : F::kLocalBranch, true, false, 0xE);
    }
    if ((h1 & 0x0380) != 0x0380)  // B<c>.W
      return directBranch(F::kLocalBranch, false, (h1 & 0xFC3F) == 0xF000 && h2 == 0x8000,
                          (h1 >> 6) & 0xF);
    if ((h1 & 0xFFE0) == 0xF380) return cost(1, F::kMaskWrite | F::kSystem, F::kMsr);
    if (h1 == 0xF3EF) return writes(cost(1, F::kSystem, F::kMrs), rd);
    if (h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F20)
      return cost(1, F::kExclusive, F::kCloses);                           // CLREX
    if (h1 == 0xF3AF && (h2 & 0xFFFE) == 0x8002) return cost(1, F::kWfi);  // WFE.W/WFI.W
    if (h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F60)
      return cost(1 + timing::kRefillRegister);  // ISB: B is at least a refill
    return cost(1);                              // DSB, DMB, hints
  }
  if ((h1 & 0xFE00) == 0xF800) {  // single loads and stores; LDR PC is a branch
    const bool register_offset = !(h1 & 0x0080) && (h2 & 0x0FC0) == 0;
    const unsigned address = rn | (register_offset ? reg(h2 & 0xF) : 0);
    if (!(h1 & 0x0010))  // store: imm12 (bit 7) and imm8 (h2 bit 11) forms, or register
      return (h1 & 0x0080) || (h2 & 0x0800) ? storeImmediate(address)
                                            : uses(cost(2, F::kMemory | F::kWrite), address);
    const bool load_pc = (h2 >> 12) == 0xF && (h1 & 0x0060) == 0x0040;
    if (load_pc)
      return uses(cost(2, F::kMemory | F::kLoad | F::kBranch), address, 0,
                  timing::kRefillLoaded | F::kAlways);
    return uses(cost(2, F::kMemory | F::kLoad), address, reg(h2 >> 12));  // Rt 15: PLD
  }
  if ((h1 & 0xFFD0) == 0xFB90 && (h2 & 0x00F0) == 0x00F0)  // SDIV 0xFB9x, UDIV 0xFBBx
    return writes(
        cost(2, F::kDivide | ((h1 & 0x20) ? 0 : F::kSigned), (h1 & 0xF) | ((h2 & 0xF) << 4)), rd);
  if ((h1 & 0xFF80) == 0xFB80) return writes(cost(1), rd | reg(h2 >> 12));  // 64-bit multiplies
  return writes(cost(1), rd);  // data processing register, 32-bit multiplies
}

}  // namespace

InstructionCost decodeThumb(std::uint16_t first, std::uint16_t second) {
  if (thumbSize(first) == 2) return decode16(first);
  InstructionCost c = decode32(first, second);
  c.flags |= InstructionCost::kWide;
  return c;
}

}  // namespace quenza::sim
