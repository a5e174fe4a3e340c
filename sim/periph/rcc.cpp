#include "sim/periph/rcc.h"

namespace quenza::sim {

namespace {

struct OscBits {
  std::uint32_t on;
  std::uint32_t ready;
  std::uint32_t ready_flag;  // RCC_CIR flag; its enable is 8 bits higher
};
constexpr OscBits kOscBits[] = {
    {1U << 0, 1U << 1, 1U << 2},    // HSI
    {1U << 16, 1U << 17, 1U << 3},  // HSE
    {1U << 24, 1U << 25, 1U << 4},  // main PLL
    {1U << 26, 1U << 27, 1U << 5},  // PLLI2S
};

constexpr std::uint32_t kCrHseByp = 1U << 18;
constexpr std::uint32_t kCrWritable =
    0x050D'00F9;  // HSION HSITRIM HSEON HSEBYP CSSON PLLON PLLI2SON
constexpr std::uint32_t kCrReset = (Rcc::kHsiCal << 8) | (16U << 3) | 0x3U;  // HSI on and ready
constexpr std::uint32_t kPllCfgrWritable = 0x0F43'7FFF;                      // M N P SRC Q
constexpr std::uint32_t kCfgrWritable = 0xFFFF'FCF3;  // all but SWS and bits 9:8
constexpr std::uint32_t kCirFlags = 0xBF;
constexpr std::uint32_t kCirEnables = 0x3F00;
constexpr std::uint32_t kCsrResetFlags = 0xFE00'0000;
constexpr std::uint32_t kCsrRmvf = 1U << 24;

unsigned ahbDivider(std::uint32_t cfgr) {
  static constexpr unsigned kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  const unsigned code = (cfgr >> 4) & 0xFU;
  return code < 8 ? 1 : kDividers[code - 8];
}

unsigned apbDivider(std::uint32_t cfgr, unsigned shift) {
  const unsigned code = (cfgr >> shift) & 7U;
  return code < 4 ? 1 : 1U << (code - 3);
}

}  // namespace

// Writable masks list the bits that exist on the F401; reserved bits read 0.
std::span<const RegisterDef<Rcc>> Rcc::registers() {
  static const RegisterDef<Rcc> kRegisters[] = {
      // HSIRDY/HSERDY/PLLRDY are set by hardware after start-up; HSICAL is factory data.
      {kCr, "CR", kCrReset, kCrWritable, nullptr, &Rcc::writeCr},
      // PLL factors can only be written while the PLL is off; bit 29 reads 1.
      {kPllCfgr, "PLLCFGR", 0x2400'3010, kPllCfgrWritable, nullptr, &Rcc::writePllCfgr},
      // SWS follows SW once the selected source is ready.
      {kCfgr, "CFGR", 0, kCfgrWritable, &Rcc::readCfgr, &Rcc::writeCfgr},
      // Ready flags are cleared by writing 1 to the clear bits 16 higher.
      {kCir, "CIR", 0, kCirEnables, nullptr, &Rcc::writeCir},
      {0x10, "AHB1RSTR", 0, 0x0060'109F},
      {0x14, "AHB2RSTR", 0, 0x0000'0080},
      {0x20, "APB1RSTR", 0, 0x10E2'C80F},
      {0x24, "APB2RSTR", 0, 0x0007'7931},
      {kAhb1Enr, "AHB1ENR", 0, 0x0060'109F},
      {0x34, "AHB2ENR", 0, 0x0000'0080},
      {kApb1Enr, "APB1ENR", 0, 0x10E2'C80F},
      {kApb2Enr, "APB2ENR", 0, 0x0007'7931},
      {0x50, "AHB1LPENR", 0x7E67'91FF, 0x7E67'91FF},
      {0x54, "AHB2LPENR", 0x0000'00F1, 0x0000'00F1},
      {0x60, "APB1LPENR", 0x36FE'C9FF, 0x36FE'C9FF},
      {0x64, "APB2LPENR", 0x0007'5F33, 0x0007'5F33},
      {0x70, "BDCR", 0, 0x0001'8305},
      // RMVF clears the reset flags; LSIRDY follows LSION.
      {kCsr, "CSR", 0x0E00'0000, 0x1, nullptr, &Rcc::writeCsr},
      {0x80, "SSCGR", 0, 0xCFFF'FFFF},
      {0x84, "PLLI2SCFGR", 0x2000'3000, 0x7000'7FC0},
      {0x8C, "DCKCFGR", 0, 0x0100'0000},
  };
  return kRegisters;
}

Rcc::Rcc(Clock& clock) : RegisterPeripheral("RCC", kBase, kSize, registers()), clock_(clock) {}

void Rcc::reset() {
  for (auto& event : osc_event_) event.cancel();
  switch_event_.cancel();
  bank_.reset();
  pll_locked_.set(false, clock_.now());
  clockChanged();
}

bool Rcc::ready(Osc osc) const {
  return (cr() & kOscBits[osc].ready) != 0;
}

std::uint32_t Rcc::systemClockEnables() const {
  switch (systemSource()) {
    case 0:
      return kOscBits[kHsi].on;
    case 1:
      return kOscBits[kHse].on;
    case 2:
      return kOscBits[kPll].on | kOscBits[pllFromHse() ? kHse : kHsi].on;
    default:
      return 0;
  }
}

std::uint32_t Rcc::pllOutput() const {
  const std::uint32_t cfg = bank_.at(kPllCfgr);
  const std::uint64_t m = cfg & 0x3FU;
  const std::uint64_t n = (cfg >> 6) & 0x1FFU;
  const std::uint64_t p = 2 * (std::uint64_t{(cfg >> 16) & 3U} + 1);
  // M and N of 0 or 1 are reserved codes: no usable output.
  if (m < 2 || n < 2) return 0;
  const std::uint64_t input = pllFromHse() ? kHseHz : kHsiHz;
  return static_cast<std::uint32_t>(input * n / (m * p));
}

std::uint32_t Rcc::sysclk() const {
  switch (systemSource()) {
    case 0:
      return kHsiHz;
    case 1:
      return kHseHz;
    case 2:
      return pllOutput();
    default:
      return 0;
  }
}

std::uint32_t Rcc::hclk() const {
  return sysclk() / ahbDivider(bank_.at(kCfgr));
}
std::uint32_t Rcc::pclk1() const {
  return hclk() / apbDivider(bank_.at(kCfgr), 10);
}
std::uint32_t Rcc::pclk2() const {
  return hclk() / apbDivider(bank_.at(kCfgr), 13);
}

void Rcc::setClockSwitchStuck(bool stuck) {
  switch_stuck_ = stuck;
  if (stuck) {
    switch_event_.cancel();
  } else {
    trySwitch();
  }
}

void Rcc::startOscillator(Osc osc) {
  if (ready(osc) || osc_event_[osc].pending()) return;
  double startup_us = kPllLockUs;
  if (osc == kHsi) startup_us = kHsiStartupUs;
  if (osc == kHse) startup_us = kHseStartupUs;
  // Both PLLs lock only once their input runs.
  if ((osc == kPll || osc == kPllI2s) && !ready(pllFromHse() ? kHse : kHsi)) return;
  osc_event_[osc].scheduleIn(clock_.cyclesForMicroseconds(startup_us),
                             [this, osc] { oscillatorReady(osc); });
}

void Rcc::stopOscillator(Osc osc) {
  osc_event_[osc].cancel();
  bank_.at(kCr) &= ~kOscBits[osc].ready;
  // A PLL whose input stops loses its lock (PLLON stays set).
  if (osc == (pllFromHse() ? kHse : kHsi)) {
    stopOscillator(kPllI2s);
    stopOscillator(kPll);
  }
  if (osc == kPll) pll_locked_.set(false, clock_.now());
}

void Rcc::oscillatorReady(Osc osc) {
  bank_.at(kCr) |= kOscBits[osc].ready;
  // A ready flag is raised only while its interrupt is enabled.
  std::uint32_t& cir = bank_.at(kCir);
  if (cir & (kOscBits[osc].ready_flag << 8)) cir |= kOscBits[osc].ready_flag;
  if (osc == (pllFromHse() ? kHse : kHsi)) {
    startPllIfWaiting(kPll);
    startPllIfWaiting(kPllI2s);
  }
  if (osc == kPll) pll_locked_.set(true, clock_.now());
  trySwitch();
}

void Rcc::startPllIfWaiting(Osc pll) {
  if (cr() & kOscBits[pll].on) startOscillator(pll);
}

void Rcc::trySwitch() {
  const unsigned target = bank_.at(kCfgr) & 3U;
  static constexpr Osc kSources[3] = {kHsi, kHse, kPll};
  // A switch to a source that is not ready waits until it is; code 3 selects nothing.
  if (switch_stuck_ || switch_event_.pending() || target == systemSource() || target > 2 ||
      !ready(kSources[target]))
    return;
  switch_event_.scheduleIn(kSwitchCycles, [this] { completeSwitch(); });
}

void Rcc::completeSwitch() {
  const unsigned target = bank_.at(kCfgr) & 3U;
  static constexpr Osc kSources[3] = {kHsi, kHse, kPll};
  if (target > 2 || !ready(kSources[target])) return;
  std::uint32_t& cfgr = bank_.at(kCfgr);
  cfgr = (cfgr & ~0xCU) | (target << 2);
  clockChanged();
}

void Rcc::clockChanged() {
  const std::uint32_t hz = hclk();
  if (hz != 0) clock_.setFrequency(hz);
}

void Rcc::writeCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t old = stored;
  std::uint32_t next = mergeWrite(old, value, lanes, kCrWritable);
  // HSEBYP can only be changed while the HSE is off.
  if (old & kOscBits[kHse].on) next = (next & ~kCrHseByp) | (old & kCrHseByp);
  // A clock that drives the system, directly or through the PLL, cannot be stopped.
  next |= systemClockEnables();
  stored = next;
  for (unsigned i = 0; i < kOscCount; ++i) {
    const auto osc = static_cast<Osc>(i);
    const std::uint32_t on = kOscBits[i].on;
    if ((next & on) && !(old & on)) startOscillator(osc);
    if (!(next & on) && (old & on)) stopOscillator(osc);
  }
}

void Rcc::writePllCfgr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  if (cr() & (kOscBits[kPll].on | kOscBits[kPllI2s].on)) return;
  stored = mergeWrite(stored, value, lanes, kPllCfgrWritable);
}

std::uint32_t Rcc::readCfgr(std::uint32_t stored) {
  // A stuck switch reports 0b11, a status no source gives, so every switch wait times out.
  return switch_stuck_ ? stored | 0xCU : stored;
}

void Rcc::writeCfgr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  stored = mergeWrite(stored, value, lanes, kCfgrWritable);
  // The prescalers apply at once; the source switch goes through trySwitch.
  clockChanged();
  trySwitch();
}

void Rcc::writeCir(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  const std::uint32_t clear = (value & lanes) >> 16;
  stored = mergeWrite(stored, value, lanes, kCirEnables) & ~(clear & kCirFlags);
}

void Rcc::writeCsr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  std::uint32_t next = mergeWrite(stored, value, lanes, 0x1);
  if (value & lanes & kCsrRmvf) next &= ~kCsrResetFlags;
  // The LSI starts within a few of its own cycles; modelled as immediate.
  next = (next & ~0x2U) | ((next & 1U) << 1);
  stored = next;
}

}  // namespace quenza::sim
