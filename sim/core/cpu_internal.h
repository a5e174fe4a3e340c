#pragma once

// What the files of the Cpu share and nothing else includes: the architecture's bit
// positions, ITSTATE arithmetic, and the engine's C callbacks. The Cpu is one class whose
// members live by job in several files:
//   cpu_engine.cpp     Unicorn glue: mapping, the engine's hooks, registers, flash-store
//                      undo, reset
//   cpu_run.cpp        the run loop, the per-instruction hook and its timing, stop conditions
//   cpu_exceptions.cpp ARMv7-M exception entry and return, lazy FP state, fault escalation
//   cpu_it_block.cpp   IT blocks, which the engine runs as one instruction
//   cpu_privilege.cpp  CONTROL.nPRIV, the PPB's privilege rule, MRS/MSR/CPS fix-ups
//   cpu_halt.cpp       halt detection: endless loops, lockup records
//   cpu_loops.cpp      skipping loop passes that change nothing but time
//   cpu_debug.cpp      the debugger's breakpoints, data watches and single steps
//   cpu_state.cpp      the core's part of a snapshot

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/instruction_timing.h"

namespace quenza::sim {

inline constexpr std::uint32_t kThumbBit = 1;
inline constexpr std::uint32_t kXpsrAlign = 1U << 9;  // stacked xPSR: an aligner word was inserted
inline constexpr std::uint32_t kXpsrThumb = 1U << 24;
inline constexpr std::uint32_t kXpsrIt = (3U << 25) | (0x3FU << 10);
inline constexpr std::uint32_t kControlNpriv = 1U << 0;
inline constexpr std::uint32_t kControlSpsel = 1U << 1;
inline constexpr std::uint32_t kControlFpca = 1U << 2;
inline constexpr std::uint32_t kExcReturnBase = 0xFFFF'FFE0;
inline constexpr std::uint32_t kDemcr = 0xE000'EDFC;
inline constexpr std::uint32_t kDemcrMonEn = 1U << 16;
// The CLREX stub at the end of the return page (clrex; b .).
inline constexpr std::uint32_t kClrexStub = memory::kReturnPage + memory::kPageSize - 8;
// The LDREX stub before it (ldrex r12, [r12]; b .): a loaded snapshot's open monitor.
inline constexpr std::uint32_t kLdrexStub = kClrexStub - 8;
inline constexpr std::uint64_t kPredicatePeriod = 256;
// Odd, so the engine never stops there by itself, and unmapped: at every start the engine
// drops the translated code of the page that holds its `until` address, and at 1 that was
// the flash's boot alias.
inline constexpr std::uint64_t kNoUntil = 0x3000'0001;
// Runs ended at a mapped address (IT-block steps, the CLREX stub) before the core moves to a
// fresh engine: each leaves 1-3 KB of dropped translated code, so this bounds the engine's
// growth to a few megabytes; a move costs about a millisecond and the retranslation of the
// code in use.
inline constexpr unsigned kEndedRunsPerEngine = 1024;

// ITSTATE (ARMv7-M A7.3.3): firstcond and mask of the next instruction of an IT block.
namespace itstate {
constexpr bool inBlock(std::uint8_t s) {
  return (s & 0xF) != 0;
}
// ITAdvance(): the mask shifts up and the block ends when its last instruction has run.
constexpr std::uint8_t advance(std::uint8_t s) {
  return (s & 0x7) == 0 ? 0 : static_cast<std::uint8_t>((s & 0xE0) | ((s << 1) & 0x1F));
}
// xPSR holds ITSTATE[1:0] in bits 26:25 and ITSTATE[7:2] in bits 15:10.
constexpr std::uint32_t toXpsr(std::uint8_t s) {
  return ((s & 3U) << 25) | (static_cast<std::uint32_t>(s >> 2) << 10);
}
// Instructions left in the block, this one included.
constexpr unsigned left(std::uint8_t s) {
  return (s & 0xF) == 0 ? 0 : 4 - static_cast<unsigned>(std::countr_zero(s & 0xFU));
}
// ConditionPassed() (A7.3.1) for the instruction ITSTATE governs, on APSR's flags.
constexpr bool passes(std::uint8_t s, std::uint32_t apsr) {
  const unsigned cond = s >> 4;
  const bool n = apsr >> 31 & 1, z = apsr >> 30 & 1, c = apsr >> 29 & 1, v = apsr >> 28 & 1;
  bool r = true;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = !z && n == v;
      break;
    default:
      return true;
  }
  return (cond & 1) && cond != 0xF ? !r : r;
}
constexpr std::uint8_t fromXpsr(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 3U) | (((xpsr >> 10) & 0x3FU) << 2));
}
}  // namespace itstate

inline std::string hex32(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// The registers `ids` of `uc`, read in one engine call (a call costs the engine about as much
// as a register it moves); `err`, if given, what the engine said.
template <std::size_t N>
std::array<std::uint64_t, N> readRegisters(uc_engine* uc, std::array<int, N> ids,
                                           uc_err* err = nullptr) {
  std::array<std::uint64_t, N> values{};
  std::array<void*, N> pointers{};
  for (std::size_t i = 0; i < N; ++i) pointers[i] = &values[i];
  const uc_err e = uc_reg_read_batch(uc, ids.data(), pointers.data(), static_cast<int>(N));
  if (err) *err = e;
  return values;
}

// The registers `ids` of `uc` set to `values` in one engine call.
template <std::size_t N>
uc_err writeRegisters(uc_engine* uc, std::array<int, N> ids, std::array<std::uint64_t, N> values) {
  std::array<void*, N> pointers{};
  for (std::size_t i = 0; i < N; ++i) pointers[i] = &values[i];
  return uc_reg_write_batch(uc, ids.data(), pointers.data(), static_cast<int>(N));
}

// Hands the registers `ids` (xPSR last) from one engine to another: of xPSR the flags, and
// with `it_state` the IT state; the mode stays the target's.
template <std::size_t N>
void copyRegisters(uc_engine* from, uc_engine* to, std::array<int, N> ids, bool it_state) {
  uc_err err = UC_ERR_OK;
  const std::array<std::uint64_t, N> v = readRegisters(from, ids, &err);
  check(err, "reading registers for the other engine");
  ids.back() = UC_ARM_REG_XPSR_NZCVQG;
  check(writeRegisters(to, ids, v), "writing registers from the other engine");
  if (it_state) {
    std::uint64_t epsr = v.back() & (kXpsrThumb | kXpsrIt);
    check(uc_reg_write(to, UC_ARM_REG_EPSR, &epsr), "writing the IT state for the other engine");
  }
}

// The Cpu's smallest helpers, used by most of its files and on their hot paths: defined
// here so that each file can inline them.
inline std::uint32_t Cpu::ucRead(int id) const {
  std::uint64_t v = 0;  // some registers are written as 64 bits
  uc_reg_read(uc_, id, &v);
  return static_cast<std::uint32_t>(v);
}

inline void Cpu::ucWrite(int id, std::uint32_t value) {
  std::uint64_t v = value;
  uc_reg_write(uc_, id, &v);
}

// ExecutionPriority() from the mask registers the engine holds (read in one engine call);
// the rules are the controller's.
inline int Cpu::executionPriority() const {
  const auto masks = readRegisters(
      uc_, std::array<int, 3>{UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI});
  return exc_.executionPriority(masks[0] & 1, masks[1] & 1, static_cast<std::uint8_t>(masks[2]));
}

inline int Cpu::startEngine(std::uint32_t begin, std::uint64_t until) {
  if (until != kNoUntil) {
    ++ended_runs_;
    ++(on_step_engine_ ? work_.step_runs : work_.core_ended_runs);
  }
  ++work_.engine_starts;
  if (probe_.active || period_probe_.active) ++work_.look_ahead_starts;
  return uc_emu_start(uc_, begin | kThumbBit, until, 0, 0);
}

// The mask registers are read only when an enabled exception is pending.
inline std::optional<unsigned> Cpu::takeable() const {
  if (!exc_.anyPending() || !exc_.highestPending()) return std::nullopt;
  return exc_.pendingToTake(executionPriority());
}

// The timing of each instruction, in the engine's hook and the loop look-ahead alike.
// The cost of `c` after the instruction that just ran (current_flags_, current_results_).
// The cost of `c` right after an instruction with `flags` and `results`.
inline unsigned pipelinedAfter(std::uint16_t flags, std::uint16_t results,
                               const InstructionCost& c) {
  unsigned cycles = c.cycles;
  if (c.address_regs & results) {
    if (!(flags & InstructionCost::kLoad)) ++cycles;  // no forwarding from the ALU
  } else if ((c.flags & InstructionCost::kMemory) && (flags & InstructionCost::kLoad)) {
    --cycles;  // overlaps the load before it
  }
  return cycles;
}

inline unsigned Cpu::pipelined(const InstructionCost& c) const {
  return pipelinedAfter(current_flags_, current_results_, c);
}

// P before the instruction at `address` (`size` bytes), which a write to the PC with
// InstructionCost::refill `refill` made the next.
inline unsigned refillAfter(std::uint8_t refill, std::uint32_t address, std::uint32_t size) {
  const unsigned p = refill & InstructionCost::kRefillP;
  if (p == 0) return timing::kRefillRegister;  // the PC was set some other way
  const bool split = (address & 2) && size == 4;
  return std::min(timing::kRefillMax, p + (split ? 1 : 0));
}

inline unsigned Cpu::refillBefore(std::uint32_t address, std::uint32_t size) const {
  return refillAfter(current_refill_, address, size);
}

// The next address after a write to the PC, which refills the pipeline even when its target
// is the next address: no address can match it.
inline constexpr std::uint32_t kAfterPcWrite = 1;

// What the instruction that just ran leaves for the next one.
inline void Cpu::retire(const InstructionCost& c, std::uint32_t address, std::uint32_t size) {
  current_pc_ = address;
  current_flags_ = c.flags;
  current_results_ = c.results;
  current_refill_ = c.refill;
  expected_next_ = address + size;
  if (c.refill & (InstructionCost::kAlways | InstructionCost::kToNextIf)) [[unlikely]] {
    if ((c.refill & InstructionCost::kAlways) || itstate::passes(c.a, ucRead(UC_ARM_REG_APSR_NZCV)))
      expected_next_ = kAfterPcWrite;
  }
}

inline Cpu::LoopMark* Cpu::loopSlot(std::uint32_t head) {
  if (const std::uint32_t o = head - memory::kFlashBase; o < memory::kFlashSize)
    return &flash_loops_[o / 2];
  if (head < memory::kFlashSize) return &flash_loops_[head / 2];  // the boot alias
  if (const std::uint32_t s = head - memory::kSramBase; s < memory::kSramSize)
    return &sram_loops_[s / 2];
  return nullptr;
}

inline bool Cpu::loopBacksOff(std::uint32_t head) {
  const LoopMark* mark = loopSlot(head);
  return mark && mark->misses >= kLoopMissesBeforeBackoff;
}

// Unicorn's C callbacks, forwarding to the Cpu. Each is defined beside what it serves.
struct CpuHooks {
  // cpu_run.cpp: before each instruction.
  static void code(uc_engine*, std::uint64_t address, std::uint32_t size, void* self);
  // cpu_engine.cpp: the engine's own traps.
  static bool unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                       void* self);
  static void interrupt(uc_engine* uc, std::uint32_t intno, void* self);
  static bool invalid(uc_engine* uc, void* self);
  static std::uint64_t ioRead(uc_engine*, std::uint64_t offset, unsigned size, void* window);
  static void ioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                      void* window);
  // cpu_debug.cpp: only while the debugger watches data (addDataWatch).
  static void watched(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                      void* self);
};

}  // namespace quenza::sim
