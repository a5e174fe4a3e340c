#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "sim/core/exceptions.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// The system control block of the ARMv7-M Architecture Reference Manual, B3.2 (System
// Control Space): CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR, the fault status and
// address registers (CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR) and CPACR, with the Cortex-M4's
// values. Pending, active, priority and fault-enable state are views onto the exception
// controller (which the board resets with the core); the fault status registers are filled
// in by the CPU through the record* calls.
class Scb : public RegisterPeripheral<Scb> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'ED00;
  static constexpr std::uint32_t kSize = 0x90;

  // Register offsets
  static constexpr std::uint32_t kCpuid = 0x00;
  static constexpr std::uint32_t kIcsr = 0x04;
  static constexpr std::uint32_t kVtor = 0x08;
  static constexpr std::uint32_t kAircr = 0x0C;
  static constexpr std::uint32_t kScr = 0x10;
  static constexpr std::uint32_t kCcr = 0x14;
  static constexpr std::uint32_t kShpr1 = 0x18;
  static constexpr std::uint32_t kShpr2 = 0x1C;
  static constexpr std::uint32_t kShpr3 = 0x20;
  static constexpr std::uint32_t kShcsr = 0x24;
  static constexpr std::uint32_t kCfsr = 0x28;
  static constexpr std::uint32_t kHfsr = 0x2C;
  static constexpr std::uint32_t kDfsr = 0x30;
  static constexpr std::uint32_t kMmfar = 0x34;
  static constexpr std::uint32_t kBfar = 0x38;
  static constexpr std::uint32_t kAfsr = 0x3C;
  static constexpr std::uint32_t kCpacr = 0x88;

  // ICSR
  static constexpr std::uint32_t kVectActive = 0x1FF;
  static constexpr std::uint32_t kRetToBase = 1U << 11;
  static constexpr std::uint32_t kVectPending = 0x1FFU << 12;
  static constexpr std::uint32_t kIsrPending = 1U << 22;
  static constexpr std::uint32_t kPendStClear = 1U << 25;
  static constexpr std::uint32_t kPendStSet = 1U << 26;
  static constexpr std::uint32_t kPendSvClear = 1U << 27;
  static constexpr std::uint32_t kPendSvSet = 1U << 28;
  static constexpr std::uint32_t kNmiPendSet = 1U << 31;
  // AIRCR
  static constexpr std::uint32_t kVectKey = 0x05FA;
  static constexpr std::uint32_t kVectKeyStat = 0xFA05'0000;
  static constexpr std::uint32_t kSysResetReq = 1U << 2;
  static constexpr std::uint32_t kPriGroup = 7U << 8;
  static constexpr std::uint32_t kEndianness = 1U << 15;
  // SCR
  static constexpr std::uint32_t kSleepOnExit = 1U << 1;
  static constexpr std::uint32_t kSleepDeep = 1U << 2;
  static constexpr std::uint32_t kSevOnPend = 1U << 4;
  // CCR
  static constexpr std::uint32_t kNonBaseThrdEna = 1U << 0;
  static constexpr std::uint32_t kUserSetMPend = 1U << 1;
  static constexpr std::uint32_t kUnalignTrap = 1U << 3;
  static constexpr std::uint32_t kDiv0Trap = 1U << 4;
  static constexpr std::uint32_t kBfHfNmIgn = 1U << 8;
  static constexpr std::uint32_t kStkAlign = 1U << 9;
  // SHCSR
  static constexpr std::uint32_t kMemFaultEna = 1U << 16;
  static constexpr std::uint32_t kBusFaultEna = 1U << 17;
  static constexpr std::uint32_t kUsgFaultEna = 1U << 18;
  // CFSR.MMFSR (memory management fault status) for recordMemManageFault
  static constexpr std::uint32_t kInstructionAccessViolation = 1U << 0;
  static constexpr std::uint32_t kDataAccessViolation = 1U << 1;
  static constexpr std::uint32_t kMemManageBits =
      0x3B;  // IACCVIOL DACCVIOL MUNSTKERR MSTKERR MLSPERR
  static constexpr std::uint32_t kMmarValid = 1U << 7;
  // CFSR.BFSR (bus fault status)
  static constexpr std::uint32_t kInstructionBusErr = 1U << 8;
  static constexpr std::uint32_t kPreciseErr = 1U << 9;
  static constexpr std::uint32_t kImpreciseErr = 1U << 10;
  static constexpr std::uint32_t kBusFaultBits = 0x3F00;  // IBUSERR .. LSPERR
  static constexpr std::uint32_t kBfarValid = 1U << 15;
  // CFSR.UFSR (usage fault status) for recordUsageFault
  static constexpr std::uint32_t kUndefinedInstruction = 1U << 16;
  static constexpr std::uint32_t kInvalidState = 1U << 17;
  static constexpr std::uint32_t kInvalidPc = 1U << 18;
  static constexpr std::uint32_t kNoCoprocessor = 1U << 19;
  static constexpr std::uint32_t kUnaligned = 1U << 24;
  static constexpr std::uint32_t kDivideByZero = 1U << 25;
  static constexpr std::uint32_t kUsageFaultBits = 0x030F'0000;
  // HFSR
  static constexpr std::uint32_t kVectTbl = 1U << 1;
  static constexpr std::uint32_t kForced = 1U << 30;
  static constexpr std::uint32_t kDebugEvt = 1U << 31;
  // DFSR: HALTED BKPT DWTTRAP VCATCH EXTERNAL
  static constexpr std::uint32_t kDfsrBkpt = 1U << 1;
  static constexpr std::uint32_t kDfsrBits = 0x1F;
  // CPACR: CP10 and CP11
  static constexpr std::uint32_t kCp10Cp11 = 0xFU << 20;

  explicit Scb(ExceptionController& controller);

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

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
  using Row = RegisterDef<Scb>;
  static std::span<const Row> registers();
  std::uint32_t readIcsr(const Row& row, std::uint32_t stored);
  void writeIcsr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readAircr(const Row& row, std::uint32_t stored);
  void writeAircr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readShpr(const Row& row, std::uint32_t stored);
  void writeShpr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  std::uint32_t readShcsr(const Row& row, std::uint32_t stored);
  void writeShcsr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  ExceptionController& controller_;
  std::function<void()> reset_request_;
  unsigned active_vector_ = 0;
};

}  // namespace quenza::sim
