#pragma once

#include <cstdint>

namespace quenza::sim {

// Cortex-M4 cycle costs with zero-wait-state memory, per instruction class. The CPU adds
// kRefill whenever the next instruction is not the one after (a taken branch, a load to PC,
// ...), so the table holds the cost of the instruction itself.
namespace timing {
inline constexpr unsigned kRefill = 2;  // P: the usual 1..3, as GCC's M4 model takes it
inline constexpr unsigned kExceptionEntry = 12;
inline constexpr unsigned kExceptionReturn = 10;
inline constexpr unsigned kFpContext = 17;  // extra for the 18 FP words, either way
inline constexpr unsigned kTailChain = 6;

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
    kLoad = 1 << 7,          // single load: a following load/store overlaps it
    kSystem = 1 << 8,        // MRS, MSR or CPS (`a`: kMrs, kMsr, kCps): privilege and CONTROL
    kExclusive = 1 << 9,     // LDREX*, STREX* or CLREX (`a`: kOpens or kCloses the monitor)
    kAligned = 1 << 10,      // LDRD, STRD, LDM, STM: the address must be word-aligned
    kSigned = 1 << 11,       // with kDivide: SDIV
    kStore = 1 << 12,        // single store with an immediate offset (not kMemory: 1 cycle)
    kWrite = 1 << 13,        // any other store: register offset, PUSH, STM, STRD, STREX, VSTR...
    kLocalBranch = 1 << 14,  // B, B<c>, CBZ, CBNZ: may close a loop (not a call or return)
  };
  enum System : std::uint8_t { kMrs = 1, kMsr, kCps };
  enum Monitor : std::uint8_t { kOpens = 1, kCloses };
  std::uint8_t cycles = 0;  // 0: not decoded yet
  std::uint8_t a = 0;
  std::uint16_t flags = 0;
};

// Size in bytes of the Thumb instruction starting with `first`.
constexpr unsigned thumbSize(std::uint16_t first) {
  return (first >> 11) >= 0x1D ? 4 : 2;
}

// Cost of the Thumb instruction made of `first` (and `second` for 32-bit encodings).
InstructionCost decodeThumb(std::uint16_t first, std::uint16_t second);

}  // namespace quenza::sim
