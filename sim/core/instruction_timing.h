#pragma once

#include <cstdint>

namespace quenza::sim {

// Cortex-M4 cycle costs with zero-wait-state memory, per instruction class (Cortex-M4 TRM,
// Table 3-1, section 3.3.2, and Table 7-1 for the FPU). The table holds the cost of the
// instruction itself; the CPU adds what depends on its neighbours:
// - P, the pipeline refill after a write to the PC (a taken branch, a load to PC, ...), even
//   when the target is the next instruction. The TRM gives 1 to 3 "depending on the alignment
//   and width of the target instruction, and whether the processor manages to speculate the
//   address early": the board takes 1 for a branch whose target is in the instruction (B,
//   B<c>, BL, CBZ, CBNZ: fetched early), 2 for a register target (BX, BLX, MOV/ADD PC, known
//   only when it executes), 3 for a PC loaded from memory (LDR PC, POP/LDM with PC, TBB, TBH:
//   the TRM's own figure for those), and one more when the target is a 32-bit instruction
//   that is not word-aligned (two fetches), at most 3.
// - a load or store whose address register the instruction just before wrote with a
//   data-processing result waits one cycle: there is no forwarding into address generation.
// - a single load or register-offset store right after a single load overlaps it, one cycle
//   less, unless its address uses what that load loaded.
namespace timing {
inline constexpr unsigned kRefillDirect = 1;
inline constexpr unsigned kRefillRegister = 2;
inline constexpr unsigned kRefillLoaded = 3;
inline constexpr unsigned kRefillMax = 3;
inline constexpr unsigned kExceptionEntry = 12;
inline constexpr unsigned kExceptionReturn = 10;
inline constexpr unsigned kFpContext = 17;  // extra for the 18 FP words, either way
inline constexpr unsigned kTailChain = 6;
// VDIV and VSQRT take 14 cycles, but only the next FP instruction waits for them: integer
// instructions after them complete out of order (Table 7-1). The FPU stays busy this many
// cycles after the one the instruction issues in.
inline constexpr unsigned kFpDivideBusy = 13;

// UDIV/SDIV terminate early: modelled as 2 cycles when an operand is zero, 3 when the
// dividend is shorter than the divisor, otherwise 4 plus one per 4 bits of quotient,
// at most 12.
unsigned divideCycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);
}  // namespace timing

struct InstructionCost {
  enum Flag : std::uint16_t {
    kMemory = 1 << 0,        // 2-cycle single load/store: one cycle less right after a load
    kFp = 1 << 1,            // coprocessor 10/11: needs CPACR access
    kWfi = 1 << 2,           // WFI or WFE: sleeps
    kMaskWrite = 1 << 3,     // CPS or MSR: may unmask a pending exception
    kIt = 1 << 4,            // IT: `a` holds the ITSTATE it sets (firstcond:mask)
    kDivide = 1 << 5,        // UDIV/SDIV: `a` dividend register (bits 3:0) and divisor (7:4)
    kBranch = 1 << 6,        // may change the flow
    kLoad = 1 << 7,          // single load (or STREX): a following load/store overlaps it
    kSystem = 1 << 8,        // MRS, MSR or CPS (`a`: kMrs, kMsr, kCps): privilege and CONTROL
    kExclusive = 1 << 9,     // LDREX*, STREX* or CLREX (`a`: kOpens or kCloses the monitor)
    kAligned = 1 << 10,      // LDRD, STRD, LDM, STM: the address must be word-aligned
    kSigned = 1 << 11,       // with kDivide: SDIV
    kStore = 1 << 12,        // single store with an immediate offset (not kMemory: 1 cycle)
    kWrite = 1 << 13,        // any other store: register offset, PUSH, STM, STRD, STREX, VSTR...
    kLocalBranch = 1 << 14,  // B, B<c>, CBZ, CBNZ: may close a loop (not a call or return)
    kWide = 1 << 15,         // a 32-bit instruction
  };
  enum System : std::uint8_t { kMrs = 1, kMsr, kCps };
  enum Monitor : std::uint8_t { kOpens = 1, kCloses };
  // `refill`: P (bits 1:0) of a write to the PC, and when it refills even to the next address.
  enum Refill : std::uint8_t {
    kRefillP = 3,
    kAlways = 1 << 2,    // writes the PC whenever it runs
    kToNextIf = 1 << 3,  // B<c> to the next instruction: taken if `a` (cond << 4) passes
  };
  std::uint8_t cycles = 0;  // 0: not decoded yet
  std::uint8_t a = 0;
  std::uint16_t flags = 0;
  std::uint16_t address_regs = 0;  // core registers a load or store forms its address from
  // kLoad: the registers it loads; any other: those it writes with a data-processing result
  std::uint16_t results = 0;
  std::uint8_t refill = 0;
  // Set by the Cpu where it keeps the decoded cost: the per-instruction hook has nothing to do
  // for the instruction but count its cycles (sim/core/cpu_run.cpp).
  bool plain = false;
};

// Size in bytes of the Thumb instruction starting with `first`.
constexpr unsigned thumbSize(std::uint16_t first) {
  return (first >> 11) >= 0x1D ? 4 : 2;
}

// Cost of the Thumb instruction made of `first` (and `second` for 32-bit encodings).
InstructionCost decodeThumb(std::uint16_t first, std::uint16_t second);

}  // namespace quenza::sim
