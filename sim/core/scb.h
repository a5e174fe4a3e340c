#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/core/exceptions.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// System control block. Pending, active, priority and fault-enable state are views onto
// the exception controller (which the board resets with the core); the fault status
// registers are filled in by the CPU through the record* calls.
class Scb : public RegisterPeripheral<Scb> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'ED00;
  static constexpr std::uint32_t kSize = 0x90;

  // Memory management fault status bits (CFSR.MMFSR) for recordMemManageFault.
  static constexpr std::uint32_t kInstructionAccessViolation = 1U << 0;
  static constexpr std::uint32_t kDataAccessViolation = 1U << 1;
  // Usage fault status bits (CFSR.UFSR) for recordUsageFault.
  static constexpr std::uint32_t kUndefinedInstruction = 1U << 16;
  static constexpr std::uint32_t kInvalidState = 1U << 17;
  static constexpr std::uint32_t kInvalidPc = 1U << 18;
  static constexpr std::uint32_t kNoCoprocessor = 1U << 19;
  static constexpr std::uint32_t kUnaligned = 1U << 24;
  static constexpr std::uint32_t kDivideByZero = 1U << 25;

  explicit Scb(ExceptionController& controller);

  void reset() override;
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  std::uint32_t vtor() const;
  // CP10 and CP11 both grant at least privileged access.
  bool fpAccessEnabled() const;
  bool stackAlign8() const;
  // CCR.NONBASETHRDENA: thread mode may be entered with exceptions still active.
  bool nonBaseThreadEnable() const;
  bool unalignedTrap() const;
  bool divideByZeroTrap() const;
  bool sleepOnExit() const;
  bool sleepDeep() const;
  // The exception the core is handling now (0 in Thread mode), shown in ICSR.VECTACTIVE.
  void setActiveVector(unsigned n) { active_vector_ = n; }

  // MMFAR is set (MMARVALID) only with an address: never for an instruction fetch.
  void recordMemManageFault(std::uint32_t mmfsr_bits, std::optional<std::uint32_t> address);
  void recordBusFault(std::uint32_t address, bool precise);
  // IBUSERR: a fetch the bus did not answer; BFAR is not valid for it.
  void recordInstructionBusFault();
  void recordUsageFault(std::uint32_t cfsr_bits);
  void recordForcedHardFault();
  void recordVectorTableHardFault();
  // DEBUGEVT: a debug event (BKPT) that neither a debugger nor the monitor takes.
  void recordDebugEventHardFault();
  // DFSR.BKPT: the debug monitor takes a breakpoint.
  void recordBreakpoint();
  // Called when software writes AIRCR.SYSRESETREQ with the key; the board resets.
  void onResetRequest(std::function<void()> callback) { reset_request_ = std::move(callback); }

 private:
  std::uint32_t readIcsr(std::uint32_t stored);
  void writeIcsr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readAircr(std::uint32_t stored);
  void writeAircr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readShpr(std::uint32_t stored);
  void writeShpr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readShcsr(std::uint32_t stored);
  void writeShcsr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeOneToClear(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  // Exception number of byte `k` of the SHPR register being accessed.
  unsigned shprException(unsigned k) const { return 4 + (offset_ - 0x18) / 4 * 4 + k; }

  static const RegisterDef<Scb> kRegisters[];
  ExceptionController& controller_;
  std::function<void()> reset_request_;
  unsigned active_vector_ = 0;
  std::uint32_t offset_ = 0;  // word offset of the access in progress
};

}  // namespace quenza::sim
