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

  // The registers' fields (B3.2). CPUID: ARM Cortex-M4 r0p1.
  static constexpr Field kCpuidFields[] = {
      field::r("Revision", 0, 4), field::r("PartNo", 4, 12), field::r("Architecture", 16, 4),
      field::r("Variant", 20, 4), field::r("Implementer", 24, 8)};
  // ICSR: the SET bits pend NMI, PendSV and SysTick and read their pending state; the w CLR
  // bits remove it; set wins when both are written. The rest r, the core's state.
  static constexpr Field kIcsrFields[] = {
      field::r("VECTACTIVE", 0, 9), field::r("RETTOBASE", 11),  field::r("VECTPENDING", 12, 9),
      field::r("ISRPENDING", 22),   field::w("PENDSTCLR", 25),  field::rw("PENDSTSET", 26),
      field::w("PENDSVCLR", 27),    field::rw("PENDSVSET", 28), field::rw("NMIPENDSET", 31)};
  static constexpr Field kVtorFields[] = {field::rw("TBLOFF", 7, 23)};
  // AIRCR: a write counts only with VECTKEY 0x05FA (w); reads show VECTKEYSTAT 0xFA05.
  // ENDIANNESS r (0, little-endian). VECTRESET and VECTCLRACTIVE are for debuggers and not
  // modelled.
  static constexpr Field kAircrFields[] = {field::w("SYSRESETREQ", 2), field::rw("PRIGROUP", 8, 3),
                                           field::r("ENDIANNESS", 15), field::w("VECTKEY", 16, 16)};
  static constexpr Field kScrFields[] = {field::rw("SLEEPONEXIT", 1), field::rw("SLEEPDEEP", 2),
                                         field::rw("SEVONPEND", 4)};
  // CCR: STKALIGN set at reset on the M4.
  static constexpr Field kCcrFields[] = {
      field::rw("NONBASETHRDENA", 0), field::rw("USERSETMPEND", 1), field::rw("UNALIGN_TRP", 3),
      field::rw("DIV_0_TRP", 4),      field::rw("BFHFNMIGN", 8),    field::rw("STKALIGN", 9)};
  // SHCSR: fault enables and pended bits rw. The active bits are the core's: rewriting them
  // under a running handler would corrupt its nesting, so writes leave them (r).
  static constexpr Field kShcsrFields[] = {
      field::r("MEMFAULTACT", 0),      field::r("BUSFAULTACT", 1),
      field::r("USGFAULTACT", 3),      field::r("SVCALLACT", 7),
      field::r("MONITORACT", 8),       field::r("PENDSVACT", 10),
      field::r("SYSTICKACT", 11),      field::rw("USGFAULTPENDED", 12),
      field::rw("MEMFAULTPENDED", 13), field::rw("BUSFAULTPENDED", 14),
      field::rw("SVCALLPENDED", 15),   field::rw("MEMFAULTENA", 16),
      field::rw("BUSFAULTENA", 17),    field::rw("USGFAULTENA", 18)};
  // CFSR (MMFSR, BFSR, UFSR), HFSR, DFSR: status bits rc_w1, set by the core.
  static constexpr Field kCfsrFields[] = {
      field::rc_w1("IACCVIOL", 0),     field::rc_w1("DACCVIOL", 1),
      field::rc_w1("MUNSTKERR", 3),    field::rc_w1("MSTKERR", 4),
      field::rc_w1("MLSPERR", 5),      field::rc_w1("MMARVALID", 7),
      field::rc_w1("IBUSERR", 8),      field::rc_w1("PRECISERR", 9),
      field::rc_w1("IMPRECISERR", 10), field::rc_w1("UNSTKERR", 11),
      field::rc_w1("STKERR", 12),      field::rc_w1("LSPERR", 13),
      field::rc_w1("BFARVALID", 15),   field::rc_w1("UNDEFINSTR", 16),
      field::rc_w1("INVSTATE", 17),    field::rc_w1("INVPC", 18),
      field::rc_w1("NOCP", 19),        field::rc_w1("UNALIGNED", 24),
      field::rc_w1("DIVBYZERO", 25)};
  static constexpr Field kHfsrFields[] = {field::rc_w1("VECTTBL", 1), field::rc_w1("FORCED", 30),
                                          field::rc_w1("DEBUGEVT", 31)};
  static constexpr Field kDfsrFields[] = {field::rc_w1("HALTED", 0), field::rc_w1("BKPT", 1),
                                          field::rc_w1("DWTTRAP", 2), field::rc_w1("VCATCH", 3),
                                          field::rc_w1("EXTERNAL", 4)};
  // MMFAR, BFAR: valid only while MMARVALID / BFARVALID are set.
  static constexpr Field kFaultAddressFields[] = {field::rw("ADDRESS", 0, 32)};
  // AFSR: implementation defined; this core records no auxiliary faults.
  static constexpr Field kAfsrFields[] = {field::rc_w1("IMPDEF", 0, 32)};
  // CPACR: the other coprocessors do not exist.
  static constexpr Field kCpacrFields[] = {field::rw("CP10", 20, 2), field::rw("CP11", 22, 2)};

  // ICSR
  static constexpr std::uint32_t kVectActive = fieldMask(kIcsrFields, "VECTACTIVE");
  static constexpr std::uint32_t kRetToBase = fieldMask(kIcsrFields, "RETTOBASE");
  static constexpr std::uint32_t kVectPending = fieldMask(kIcsrFields, "VECTPENDING");
  static constexpr std::uint32_t kIsrPending = fieldMask(kIcsrFields, "ISRPENDING");
  static constexpr std::uint32_t kPendStClear = fieldMask(kIcsrFields, "PENDSTCLR");
  static constexpr std::uint32_t kPendStSet = fieldMask(kIcsrFields, "PENDSTSET");
  static constexpr std::uint32_t kPendSvClear = fieldMask(kIcsrFields, "PENDSVCLR");
  static constexpr std::uint32_t kPendSvSet = fieldMask(kIcsrFields, "PENDSVSET");
  static constexpr std::uint32_t kNmiPendSet = fieldMask(kIcsrFields, "NMIPENDSET");
  // AIRCR
  static constexpr std::uint32_t kVectKey = 0x05FA;
  static constexpr std::uint32_t kVectKeyStat = 0xFA05'0000;
  static constexpr std::uint32_t kSysResetReq = fieldMask(kAircrFields, "SYSRESETREQ");
  static constexpr std::uint32_t kPriGroup = fieldMask(kAircrFields, "PRIGROUP");
  static constexpr std::uint32_t kEndianness = fieldMask(kAircrFields, "ENDIANNESS");
  // SCR
  static constexpr std::uint32_t kSleepOnExit = fieldMask(kScrFields, "SLEEPONEXIT");
  static constexpr std::uint32_t kSleepDeep = fieldMask(kScrFields, "SLEEPDEEP");
  static constexpr std::uint32_t kSevOnPend = fieldMask(kScrFields, "SEVONPEND");
  // CCR
  static constexpr std::uint32_t kNonBaseThrdEna = fieldMask(kCcrFields, "NONBASETHRDENA");
  static constexpr std::uint32_t kUserSetMPend = fieldMask(kCcrFields, "USERSETMPEND");
  static constexpr std::uint32_t kUnalignTrap = fieldMask(kCcrFields, "UNALIGN_TRP");
  static constexpr std::uint32_t kDiv0Trap = fieldMask(kCcrFields, "DIV_0_TRP");
  static constexpr std::uint32_t kBfHfNmIgn = fieldMask(kCcrFields, "BFHFNMIGN");
  static constexpr std::uint32_t kStkAlign = fieldMask(kCcrFields, "STKALIGN");
  // SHCSR
  static constexpr std::uint32_t kMemFaultEna = fieldMask(kShcsrFields, "MEMFAULTENA");
  static constexpr std::uint32_t kBusFaultEna = fieldMask(kShcsrFields, "BUSFAULTENA");
  static constexpr std::uint32_t kUsgFaultEna = fieldMask(kShcsrFields, "USGFAULTENA");
  // CFSR.MMFSR (memory management fault status) for recordMemManageFault
  static constexpr std::uint32_t kInstructionAccessViolation = fieldMask(kCfsrFields, "IACCVIOL");
  static constexpr std::uint32_t kDataAccessViolation = fieldMask(kCfsrFields, "DACCVIOL");
  static constexpr std::uint32_t kMemManageBits =
      kInstructionAccessViolation | kDataAccessViolation | fieldMask(kCfsrFields, "MUNSTKERR") |
      fieldMask(kCfsrFields, "MSTKERR") | fieldMask(kCfsrFields, "MLSPERR");
  static constexpr std::uint32_t kMmarValid = fieldMask(kCfsrFields, "MMARVALID");
  // CFSR.BFSR (bus fault status)
  static constexpr std::uint32_t kInstructionBusErr = fieldMask(kCfsrFields, "IBUSERR");
  static constexpr std::uint32_t kPreciseErr = fieldMask(kCfsrFields, "PRECISERR");
  static constexpr std::uint32_t kImpreciseErr = fieldMask(kCfsrFields, "IMPRECISERR");
  static constexpr std::uint32_t kBusFaultBits = 0x3F00;  // IBUSERR .. LSPERR
  static constexpr std::uint32_t kBfarValid = fieldMask(kCfsrFields, "BFARVALID");
  // CFSR.UFSR (usage fault status) for recordUsageFault
  static constexpr std::uint32_t kUndefinedInstruction = fieldMask(kCfsrFields, "UNDEFINSTR");
  static constexpr std::uint32_t kInvalidState = fieldMask(kCfsrFields, "INVSTATE");
  static constexpr std::uint32_t kInvalidPc = fieldMask(kCfsrFields, "INVPC");
  static constexpr std::uint32_t kNoCoprocessor = fieldMask(kCfsrFields, "NOCP");
  static constexpr std::uint32_t kUnaligned = fieldMask(kCfsrFields, "UNALIGNED");
  static constexpr std::uint32_t kDivideByZero = fieldMask(kCfsrFields, "DIVBYZERO");
  static constexpr std::uint32_t kUsageFaultBits = 0x030F'0000;  // UNDEFINSTR .. DIVBYZERO
  // HFSR
  static constexpr std::uint32_t kVectTbl = fieldMask(kHfsrFields, "VECTTBL");
  static constexpr std::uint32_t kForced = fieldMask(kHfsrFields, "FORCED");
  static constexpr std::uint32_t kDebugEvt = fieldMask(kHfsrFields, "DEBUGEVT");
  // DFSR
  static constexpr std::uint32_t kDfsrBkpt = fieldMask(kDfsrFields, "BKPT");
  static constexpr std::uint32_t kDfsrBits = byFields(kDfsrFields).w1c;
  // CPACR: CP10 and CP11
  static constexpr std::uint32_t kCp10Cp11 = byFields(kCpacrFields).rw;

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
