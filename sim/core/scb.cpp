#include "sim/core/scb.h"

namespace quenza::sim {

namespace {

constexpr std::uint32_t kIcsr = 0x04;
constexpr std::uint32_t kVtor = 0x08;
constexpr std::uint32_t kScr = 0x10;
constexpr std::uint32_t kCcr = 0x14;
constexpr std::uint32_t kCfsr = 0x28;
constexpr std::uint32_t kHfsr = 0x2C;
constexpr std::uint32_t kDfsr = 0x30;
constexpr std::uint32_t kBfar = 0x38;
constexpr std::uint32_t kCpacr = 0x88;

// ICSR
constexpr std::uint32_t kRetToBase = 1U << 11;
constexpr std::uint32_t kIsrPending = 1U << 22;
constexpr std::uint32_t kPendStClear = 1U << 25;
constexpr std::uint32_t kPendStSet = 1U << 26;
constexpr std::uint32_t kPendSvClear = 1U << 27;
constexpr std::uint32_t kPendSvSet = 1U << 28;
constexpr std::uint32_t kNmiPendSet = 1U << 31;
// AIRCR
constexpr std::uint32_t kVectKey = 0x05FA;
constexpr std::uint32_t kVectKeyStat = 0xFA05'0000;
constexpr std::uint32_t kSysResetReq = 1U << 2;
// SCR, CCR
constexpr std::uint32_t kSleepOnExit = 1U << 1;
constexpr std::uint32_t kSleepDeep = 1U << 2;
constexpr std::uint32_t kNonBaseThrdEna = 1U << 0;
constexpr std::uint32_t kUnalignTrap = 1U << 3;
constexpr std::uint32_t kDiv0Trap = 1U << 4;
constexpr std::uint32_t kStkAlign = 1U << 9;
constexpr std::uint32_t kMmfar = 0x34;
// CFSR.MMFSR, CFSR.BFSR, HFSR
constexpr std::uint32_t kMemManageBits = 0x3B;
constexpr std::uint32_t kMmarValid = 1U << 7;
constexpr std::uint32_t kInstructionBusErr = 1U << 8;
constexpr std::uint32_t kPreciseErr = 1U << 9;
constexpr std::uint32_t kImpreciseErr = 1U << 10;
constexpr std::uint32_t kBfarValid = 1U << 15;
constexpr std::uint32_t kUsageFaultBits = 0x030F'0000;
constexpr std::uint32_t kVectTbl = 1U << 1;
constexpr std::uint32_t kForced = 1U << 30;
constexpr std::uint32_t kDebugEvt = 1U << 31;
constexpr std::uint32_t kDfsrBkpt = 1U << 1;

// SHCSR bit of each exception's active, pended and enable state (-1: none).
struct HandlerBits {
  unsigned number;
  int active;
  int pended;
  int enable;
};
constexpr HandlerBits kHandlerBits[] = {
    {exc::kMemManage, 0, 13, 16}, {exc::kBusFault, 1, 14, 17},     {exc::kUsageFault, 3, 12, 18},
    {exc::kSvCall, 7, 15, -1},    {exc::kDebugMonitor, 8, -1, -1}, {exc::kPendSv, 10, -1, -1},
    {exc::kSysTick, 11, -1, -1},
};

bool hasPriorityByte(unsigned number) {
  return (number >= exc::kMemManage && number <= exc::kUsageFault) || number == exc::kSvCall ||
         number == exc::kDebugMonitor || number == exc::kPendSv || number == exc::kSysTick;
}

}  // namespace

const RegisterDef<Scb> Scb::kRegisters[] = {
    // CPUID: ARM Cortex-M4 r0p1, read-only.
    {0x00, "CPUID", 0x410F'C241, 0},
    // ICSR: set/clear bits pend PendSV, SysTick and NMI; the rest shows the core's state.
    {kIcsr, "ICSR", 0, 0, &Scb::readIcsr, &Scb::writeIcsr},
    // VTOR: TBLOFF bits 29:7.
    {kVtor, "VTOR", 0, 0x3FFF'FF80},
    // AIRCR: writes without VECTKEY 0x05FA are ignored; reads show 0xFA05.
    {0x0C, "AIRCR", kVectKeyStat, 0, &Scb::readAircr, &Scb::writeAircr},
    // SCR: SLEEPONEXIT, SLEEPDEEP, SEVONPEND.
    {kScr, "SCR", 0, 0x16},
    // CCR: STKALIGN set at reset on the M4.
    {kCcr, "CCR", kStkAlign, 0x31B},
    // SHPR1-3: priority bytes of exceptions 4..15; reserved bytes read 0.
    {0x18, "SHPR1", 0, 0, &Scb::readShpr, &Scb::writeShpr},
    {0x1C, "SHPR2", 0, 0, &Scb::readShpr, &Scb::writeShpr},
    {0x20, "SHPR3", 0, 0, &Scb::readShpr, &Scb::writeShpr},
    // SHCSR: fault enables, pended and active bits of the system handlers.
    {0x24, "SHCSR", 0, 0, &Scb::readShcsr, &Scb::writeShcsr},
    // CFSR, HFSR, DFSR: status bits are cleared by writing 1.
    {kCfsr, "CFSR", 0, 0, nullptr, &Scb::writeOneToClear},
    {kHfsr, "HFSR", 0, 0, nullptr, &Scb::writeOneToClear},
    {kDfsr, "DFSR", 0, 0, nullptr, &Scb::writeOneToClear},
    // MMFAR, BFAR: valid only while MMARVALID / BFARVALID are set.
    {kMmfar, "MMFAR", 0, 0xFFFF'FFFF},
    {kBfar, "BFAR", 0, 0xFFFF'FFFF},
    // AFSR: no auxiliary faults on this core.
    {0x3C, "AFSR", 0, 0},
    // CPACR: only CP10 and CP11 (bits 23:20) are implemented.
    {kCpacr, "CPACR", 0, 0x00F0'0000},
};

Scb::Scb(ExceptionController& controller)
    : RegisterPeripheral("SCB", kBase, kSize, kRegisters), controller_(controller) {}

void Scb::reset() {
  bank_.reset();
  active_vector_ = 0;
}

std::optional<std::uint32_t> Scb::read(std::uint32_t offset, unsigned size) {
  offset_ = offset & ~3U;
  return bank_.read(model(), offset, size);
}

bool Scb::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  offset_ = offset & ~3U;
  return bank_.write(model(), offset, size, value);
}

std::uint32_t Scb::vtor() const {
  return bank_.at(kVtor);
}

bool Scb::fpAccessEnabled() const {
  const std::uint32_t cpacr = bank_.at(kCpacr);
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

void Scb::recordBusFault(std::uint32_t address, bool precise) {
  if (precise) {
    bank_.at(kCfsr) |= kPreciseErr | kBfarValid;
    bank_.at(kBfar) = address;
  } else {
    // An imprecise fault has no address to report.
    bank_.at(kCfsr) |= kImpreciseErr;
  }
}

void Scb::recordUsageFault(std::uint32_t cfsr_bits) {
  bank_.at(kCfsr) |= cfsr_bits & kUsageFaultBits;
}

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

std::uint32_t Scb::readIcsr(std::uint32_t) {
  std::uint32_t v = active_vector_ & 0x1FFU;
  // RETTOBASE: in a handler, no pre-empted exception under it (unknown in Thread mode).
  if (active_vector_ != 0 && controller_.activeCount() <= 1) v |= kRetToBase;
  if (auto n = controller_.highestPending()) v |= (*n & 0x7FU) << 12;
  if (controller_.anyIrqPending()) v |= kIsrPending;
  if (controller_.pending(exc::kSysTick)) v |= kPendStSet;
  if (controller_.pending(exc::kPendSv)) v |= kPendSvSet;
  if (controller_.pending(exc::kNmi)) v |= kNmiPendSet;
  return v;
}

void Scb::writeIcsr(std::uint32_t&, std::uint32_t value, std::uint32_t) {
  // Writing 0 to any of these bits has no effect; set wins if both are written.
  if (value & kNmiPendSet) controller_.setPending(exc::kNmi);
  if (value & kPendSvSet)
    controller_.setPending(exc::kPendSv);
  else if (value & kPendSvClear)
    controller_.clearPending(exc::kPendSv);
  if (value & kPendStSet)
    controller_.setPending(exc::kSysTick);
  else if (value & kPendStClear)
    controller_.clearPending(exc::kSysTick);
}

std::uint32_t Scb::readAircr(std::uint32_t) {
  // ENDIANNESS (bit 15) reads 0: little-endian.
  return kVectKeyStat | controller_.prigroup() << 8;
}

void Scb::writeAircr(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  // The key is in the upper half and PRIGROUP in the lower one: only a word write counts.
  if (lanes != 0xFFFF'FFFFU || value >> 16 != kVectKey) return;
  controller_.setPrigroup(value >> 8 & 7U);
  if ((value & kSysResetReq) && reset_request_) reset_request_();
}

std::uint32_t Scb::readShpr(std::uint32_t) {
  std::uint32_t v = 0;
  for (unsigned k = 0; k < 4; ++k)
    if (hasPriorityByte(shprException(k)))
      v |= static_cast<std::uint32_t>(controller_.priorityByte(shprException(k))) << (8 * k);
  return v;
}

void Scb::writeShpr(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  for (unsigned k = 0; k < 4; ++k)
    if ((lanes >> (8 * k) & 0xFFU) && hasPriorityByte(shprException(k)))
      controller_.setPriorityByte(shprException(k), static_cast<std::uint8_t>(value >> (8 * k)));
}

std::uint32_t Scb::readShcsr(std::uint32_t) {
  std::uint32_t v = 0;
  for (const auto& h : kHandlerBits) {
    if (controller_.active(h.number)) v |= 1U << h.active;
    if (h.pended >= 0 && controller_.pending(h.number)) v |= 1U << h.pended;
    if (h.enable >= 0 && controller_.enabled(h.number)) v |= 1U << h.enable;
  }
  return v;
}

void Scb::writeShcsr(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  // Enable and pended bits are writable. Active bits are left to the core's own entry and
  // return: rewriting them under a running handler would corrupt its nesting.
  for (const auto& h : kHandlerBits) {
    if (h.enable >= 0 && (lanes >> h.enable & 1U))
      controller_.setFaultEnabled(h.number, value >> h.enable & 1U);
    if (h.pended >= 0 && (lanes >> h.pended & 1U)) {
      if (value >> h.pended & 1U)
        controller_.setPending(h.number);
      else
        controller_.clearPending(h.number);
    }
  }
}

void Scb::writeOneToClear(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  stored &= ~(value & lanes);
}

}  // namespace quenza::sim
