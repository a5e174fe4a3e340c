// Privilege and FP-context fix-ups: the engine runs privileged with FPCA set, the board
// keeps CONTROL.nPRIV and CONTROL.FPCA and gives MRS, MSR, CPS and the PPB's privilege
// rule (B3.2.1) their architectural effect.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"

namespace quenza::sim {
namespace {

constexpr std::uint32_t kPpbBase = 0xE000'0000;  // Private Peripheral Bus: privileged only
constexpr std::uint32_t kPpbSize = 0x0010'0000;
// Special-register numbers (SYSm) of MRS and MSR.
constexpr unsigned kSysMsp = 8;
constexpr unsigned kSysPsp = 9;
constexpr unsigned kSysPrimask = 16;
constexpr unsigned kSysFaultmask = 19;
constexpr unsigned kSysControl = 20;

}  // namespace

bool Cpu::unprivileged() const {
  return npriv_ && (ucRead(UC_ARM_REG_IPSR) & 0x1FF) == 0;
}

// B3.2.1: unprivileged code that touches the PPB gets a precise BusFault, and the access
// never reaches the model.
bool Cpu::deniedToThread(std::uint32_t address) {
  if (!npriv_ || address - kPpbBase >= kPpbSize || !unprivileged()) return false;
  trapped(Trap::access(Trap::Kind::BusFault, current_pc_, address,
                       "unprivileged access to " + hex32(address)));
  uc_emu_stop(uc_);
  return true;
}

// The engine runs with CONTROL.nPRIV clear and FPCA set, so that its register interface
// always answers and it never starts FP context itself; the board keeps both bits and
// gives MRS, MSR and CPS their architectural effect around the instruction.
void Cpu::startSystemInstruction(std::uint32_t address, unsigned kind) {
  const bool user = unprivileged();
  if (kind == InstructionCost::kCps) {
    if (user) {  // ignored without privilege
      after_ = {};
      after_.pending = attention_ = true;
      after_.restore[0] = {UC_ARM_REG_PRIMASK, ucRead(UC_ARM_REG_PRIMASK)};
      after_.restore[1] = {UC_ARM_REG_FAULTMASK, ucRead(UC_ARM_REG_FAULTMASK)};
      after_.restores = 2;
    }
    return;
  }
  const std::uint16_t h1 = fetch16(address);
  const std::uint16_t h2 = fetch16(address + 2);
  const unsigned sysm = h2 & 0xFF;
  const bool privileged_reg =
      sysm == kSysMsp || sysm == kSysPsp || (sysm >= kSysPrimask && sysm <= kSysFaultmask);
  if (kind == InstructionCost::kMrs) {
    const int rd = UC_ARM_REG_R0 + ((h2 >> 8) & 0xF);
    if (sysm == kSysControl) {
      after_ = {};
      after_.pending = attention_ = true;
      after_.control_to = rd;
    } else if (user && privileged_reg) {  // reads as zero without privilege
      after_ = {};
      after_.pending = attention_ = true;
      after_.restore[0] = {rd, 0};
      after_.restores = 1;
    }
    return;
  }
  // MSR: the engine writes what Rn holds, so Rn is set to the value the register must get
  // and put back afterwards.
  const int rn = UC_ARM_REG_R0 + (h1 & 0xF);
  const std::uint32_t value = ucRead(rn);
  std::uint32_t effective = value;
  if (sysm == kSysControl) {
    if (!user) {
      npriv_ = value & kControlNpriv;
      fpca_ = value & kControlFpca;
    }
    effective = (user ? ucRead(UC_ARM_REG_CONTROL) : value & ~kControlNpriv) | kControlFpca;
  } else if (user && privileged_reg) {
    const int id = sysm == kSysMsp         ? UC_ARM_REG_MSP
                   : sysm == kSysPsp       ? UC_ARM_REG_PSP
                   : sysm == kSysFaultmask ? UC_ARM_REG_FAULTMASK
                   : sysm == kSysPrimask   ? UC_ARM_REG_PRIMASK
                                           : UC_ARM_REG_BASEPRI;
    effective = ucRead(id);  // ignored without privilege
  } else {
    return;
  }
  ucWrite(rn, effective);
  after_ = {};
  after_.pending = attention_ = true;
  after_.restore[0] = {rn, value};
  after_.restores = 1;
}

void Cpu::finishSystemInstruction() {
  for (unsigned i = 0; i < after_.restores; ++i)
    ucWrite(after_.restore[i].id, after_.restore[i].value);
  if (after_.control_to >= 0) {
    const std::uint32_t v = ucRead(after_.control_to) & ~(kControlNpriv | kControlFpca);
    ucWrite(after_.control_to, v | (npriv_ ? kControlNpriv : 0) | (fpca_ ? kControlFpca : 0));
  }
  after_ = {};
  attention_ = false;
}

}  // namespace quenza::sim
