/*
 * Models the Cortex-M system control block as a table of register rows, plus the calls by which
 * the CPU model queries settings and records faults. Plain rows live in bank_, which the query
 * methods and record* calls access directly. ICSR, AIRCR, SHPR1-3 and SHCSR instead have handlers
 * that ignore the stored word and turn each access into ExceptionController calls, so there is no
 * second copy to keep in step. active_vector_ sits beside the bank, so reset, save and load must
 * each handle it as well.
 */
#include "sim/core/scb.h"

namespace quenza::sim {

namespace {

// SHCSR bit of each exception's active, pended and enable state (-1: none).
struct HandlerBits {
  unsigned number;
  int active;
  int pended;
  int enable;
};
// Pended bits do not follow exception order: UsageFault uses 12, below MemManage at 13 and
// BusFault at 14. Every row needs a real active bit, because readShcsr shifts by it without
// testing for -1.
constexpr HandlerBits kHandlerBits[] = {
    {exc::kMemManage, 0, 13, 16}, {exc::kBusFault, 1, 14, 17},     {exc::kUsageFault, 3, 12, 18},
    {exc::kSvCall, 7, 15, -1},    {exc::kDebugMonitor, 8, -1, -1}, {exc::kPendSv, 10, -1, -1},
    {exc::kSysTick, 11, -1, -1},
};

// Accepts 4-6, 11, 12, 14 and 15; the other numbers in 4..15 have no byte, and the SHPR handlers
// skip them.
constexpr bool hasPriorityByte(unsigned number) {
  return (number >= exc::kMemManage && number <= exc::kUsageFault) || number == exc::kSvCall ||
         number == exc::kDebugMonitor || number == exc::kPendSv || number == exc::kSysTick;
}

// Exception number of byte `k` of the SHPR register at `offset`.
constexpr unsigned shprException(std::uint32_t offset, unsigned k) {
  // SHPR3 at 0x20, byte 3: 4 + (0x20 - 0x18) + 3 = 15, SysTick.
  return 4 + (offset - Scb::kShpr1) + k;
}

// SHPRn: a priority byte per system handler, of which bits 7:4 are implemented and bits 3:0
// read as zero (RAZ/WI); the bytes of reserved exception numbers are reserved.
constexpr FieldRules shprRules(std::uint32_t offset) {
  FieldRules rules;
  for (unsigned k = 0; k < 4; ++k)
    if (hasPriorityByte(shprException(offset, k))) {
      // For SHPR3, bytes 0, 2 and 3 qualify (12, 14, 15), giving rw 0xF0F000F0 and ro 0x0F0F000F.
      rules.rw |= 0xF0U << (8 * k);
      rules.ro |= 0x0FU << (8 * k);
    }
  return rules;
}

}  // namespace

std::span<const Scb::Row> Scb::registers() {
  using S = Scb;
  // Static storage keeps the returned span valid after the call.
  static constexpr Row kRegisters[] = {
      {kCpuid, "CPUID", 0x410F'C241, byFields(kCpuidFields)},
      {kIcsr, "ICSR", 0, byFields(kIcsrFields), &S::readIcsr, nullptr, &S::writeIcsr},
      {kVtor, "VTOR", 0, byFields(kVtorFields)},
      {kAircr, "AIRCR", kVectKeyStat, byFields(kAircrFields), &S::readAircr, nullptr,
       &S::writeAircr},
      {kScr, "SCR", 0, byFields(kScrFields)},
      {kCcr, "CCR", kStkAlign, byFields(kCcrFields)},
      // SHPR1-3: priority bytes of exceptions 4..15.
      {kShpr1, "SHPR1", 0, shprRules(kShpr1), &S::readShpr, nullptr, &S::writeShpr},
      {kShpr2, "SHPR2", 0, shprRules(kShpr2), &S::readShpr, nullptr, &S::writeShpr},
      {kShpr3, "SHPR3", 0, shprRules(kShpr3), &S::readShpr, nullptr, &S::writeShpr},
      {kShcsr, "SHCSR", 0, byFields(kShcsrFields), &S::readShcsr, nullptr, &S::writeShcsr},
      {kCfsr, "CFSR", 0, byFields(kCfsrFields)},
      {kHfsr, "HFSR", 0, byFields(kHfsrFields)},
      {kDfsr, "DFSR", 0, byFields(kDfsrFields)},
      {kMmfar, "MMFAR", 0, byFields(kFaultAddressFields)},
      {kBfar, "BFAR", 0, byFields(kFaultAddressFields)},
      {kAfsr, "AFSR", 0, byFields(kAfsrFields)},
      {kCpacr, "CPACR", 0, byFields(kCpacrFields)},
  };
  return kRegisters;
}

// registers() is static, so it can run here before controller_ is bound. The controller is held by
// reference and must outlive this object.
Scb::Scb(ExceptionController& controller)
    : RegisterPeripheral("SCB", kBase, kSize, registers()), controller_(controller) {}

// reset_request_ is kept, so the board's callback stays connected across a reset.
void Scb::reset() {
  bank_.reset();
  active_vector_ = 0;
}

std::uint32_t Scb::vtor() const {
  return bank_.at(kVtor);
}

bool Scb::fpAccessEnabled() const {
  const std::uint32_t cpacr = bank_.at(kCpacr);
  // 0x00F00000 gives 3 and 3, so true; 0x00300000 leaves CP11 at 0, so false.
  return (cpacr >> 20 & 3U) != 0 && (cpacr >> 22 & 3U) != 0;
}

bool Scb::stackAlign8() const {
  return (bank_.at(kCcr) & kStkAlign) != 0;
}
bool Scb::nonBaseThreadEnable() const {
  return (bank_.at(kCcr) & kNonBaseThrdEna) != 0;
}
bool Scb::unalignedTrap() const {
  return (bank_.at(kCcr) & kUnalignTrap) != 0;
}
bool Scb::divideByZeroTrap() const {
  return (bank_.at(kCcr) & kDiv0Trap) != 0;
}
bool Scb::sleepOnExit() const {
  return (bank_.at(kScr) & kSleepOnExit) != 0;
}
bool Scb::sleepDeep() const {
  return (bank_.at(kScr) & kSleepDeep) != 0;
}

// Status bits accumulate until software clears them by writing 1. MMARVALID is outside
// kMemManageBits, so a caller cannot set it through mmfsr_bits; without an address, MMFAR and its
// valid flag stay as they were.
void Scb::recordMemManageFault(std::uint32_t mmfsr_bits, std::optional<std::uint32_t> address) {
  bank_.at(kCfsr) |= mmfsr_bits & kMemManageBits;
  if (address) {
    bank_.at(kCfsr) |= kMmarValid;
    bank_.at(kMmfar) = *address;
  }
}

void Scb::recordInstructionBusFault() {
  bank_.at(kCfsr) |= kInstructionBusErr;
}

// An imprecise fault ignores `address` and leaves BFAR and BFARVALID unchanged.
void Scb::recordBusFault(std::uint32_t address, bool precise) {
  if (precise) {
    bank_.at(kCfsr) |= kPreciseErr | kBfarValid;
    bank_.at(kBfar) = address;
  } else {
    // An imprecise fault has no address to report.
    bank_.at(kCfsr) |= kImpreciseErr;
  }
}

// The mask keeps a caller from touching the memory management and bus fault bits that share CFSR.
void Scb::recordUsageFault(std::uint32_t cfsr_bits) {
  bank_.at(kCfsr) |= cfsr_bits & kUsageFaultBits;
}

// Like the other record* calls, this only sets status; pending or entering the exception is left
// to the caller.
void Scb::recordForcedHardFault() {
  bank_.at(kHfsr) |= kForced;
}
void Scb::recordDebugEventHardFault() {
  bank_.at(kHfsr) |= kDebugEvt;
}
void Scb::recordBreakpoint() {
  bank_.at(kDfsr) |= kDfsrBkpt;
}
void Scb::recordVectorTableHardFault() {
  bank_.at(kHfsr) |= kVectTbl;
}

std::uint32_t Scb::readIcsr(const Row&, std::uint32_t) {
  std::uint32_t v = active_vector_ & 0x1FFU;
  // RETTOBASE: in a handler, no pre-empted exception under it (unknown in Thread mode).
  if (active_vector_ != 0 && controller_.activeCount() <= 1) v |= kRetToBase;
  // With SysTick (15) as the highest pending exception, this adds 15 << 12 = 0xF000.
  if (auto n = controller_.highestPending()) v |= (*n & 0x7FU) << 12;
  if (controller_.anyIrqPending()) v |= kIsrPending;
  if (controller_.pending(exc::kSysTick)) v |= kPendStSet;
  if (controller_.pending(exc::kPendSv)) v |= kPendSvSet;
  if (controller_.pending(exc::kNmi)) v |= kNmiPendSet;
  return v;
}

void Scb::writeIcsr(const Row&, std::uint32_t&, std::uint32_t value, std::uint32_t) {
  // Writing 0 to any of these bits has no effect; set wins if both are written.
  if (value & kNmiPendSet) controller_.setPending(exc::kNmi);
  // Writing 0x18000000 sets both PENDSVSET and PENDSVCLR, and PendSV ends up pending.
  if (value & kPendSvSet)
    controller_.setPending(exc::kPendSv);
  else if (value & kPendSvClear)
    controller_.clearPending(exc::kPendSv);
  if (value & kPendStSet)
    controller_.setPending(exc::kSysTick);
  else if (value & kPendStClear)
    controller_.clearPending(exc::kSysTick);
}

// With PRIGROUP 3 this reads 0xFA050300. The upper half differs from the write key, so writing a
// read value straight back is ignored; software must put 0x05FA there first.
std::uint32_t Scb::readAircr(const Row&, std::uint32_t) {
  // ENDIANNESS (bit 15) reads 0: little-endian.
  return kVectKeyStat | controller_.prigroup() << 8;
}

void Scb::writeAircr(const Row&, std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  // The key is in the upper half and PRIGROUP in the lower one: only a word write counts.
  if (lanes != 0xFFFF'FFFFU || value >> 16 != kVectKey) return;
  // Writing 0x05FA0304 sets PRIGROUP to 3, then requests a reset through bit 2.
  controller_.setPrigroup(value >> 8 & 7U);
  // The callback runs inside this register write; if none is connected, the request is dropped.
  if ((value & kSysResetReq) && reset_request_) reset_request_();
}

// One handler serves all three registers: row.offset selects the four exception numbers. Reserved
// bytes read as zero.
std::uint32_t Scb::readShpr(const Row& row, std::uint32_t) {
  std::uint32_t v = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned number = shprException(row.offset, k);
    if (hasPriorityByte(number))
      v |= static_cast<std::uint32_t>(controller_.priorityByte(number)) << (8 * k);
  }
  return v;
}

void Scb::writeShpr(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned number = shprException(row.offset, k);
    // A byte store to SHPR3's top byte has lanes 0xFF000000, so only SysTick's priority changes.
    if ((lanes >> (8 * k) & 0xFFU) && hasPriorityByte(number))
      controller_.setPriorityByte(number, static_cast<std::uint8_t>(value >> (8 * k)));
  }
}

std::uint32_t Scb::readShcsr(const Row&, std::uint32_t) {
  std::uint32_t v = 0;
  for (const auto& h : kHandlerBits) {
    // SVCall active and UsageFault enabled, with nothing else set, read as 1 << 7 | 1 << 18 =
    // 0x40080.
    if (controller_.active(h.number)) v |= 1U << h.active;
    if (h.pended >= 0 && controller_.pending(h.number)) v |= 1U << h.pended;
    if (h.enable >= 0 && controller_.enabled(h.number)) v |= 1U << h.enable;
  }
  return v;
}

void Scb::writeShcsr(const Row&, std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  // Enable and pended bits are writable. Active bits are left to the core's own entry and
  // return: rewriting them under a running handler would corrupt its nesting.
  for (const auto& h : kHandlerBits) {
    // Lanes are tested per bit, so a byte write covering only bits 23:16 changes the enables and
    // leaves the pended bits alone.
    if (h.enable >= 0 && (lanes >> h.enable & 1U))
      controller_.setFaultEnabled(h.number, value >> h.enable & 1U);
    if (h.pended >= 0 && (lanes >> h.pended & 1U)) {
      // Unlike in ICSR, writing 0 here withdraws the pending state.
      if (value >> h.pended & 1U)
        controller_.setPending(h.number);
      else
        controller_.clearPending(h.number);
    }
  }
}

// Must write in the order load reads. The controller's state is not included here.
void Scb::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.u32(active_vector_);
}

void Scb::load(StateReader& r) {
  RegisterPeripheral::load(r);
  // A number outside the exception range throws StateError instead of becoming the active vector.
  active_vector_ = r.below(exc::kCount, "an active exception");
}

}  // namespace quenza::sim
