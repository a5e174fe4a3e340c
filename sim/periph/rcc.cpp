#include "sim/periph/rcc.h"

namespace quenza::sim {

namespace {

struct OscBits {
  std::uint32_t on;
  std::uint32_t ready;
  std::uint32_t ready_flag;  // RCC_CIR flag; its enable is 8 bits higher
};
constexpr std::uint32_t cirFlag(const char* name) {
  return fieldMask(Rcc::kCirFields, name);
}
constexpr OscBits kOscBits[] = {
    {Rcc::kHsiOn, Rcc::kHsiRdy, cirFlag("HSIRDYF")},           // HSI
    {Rcc::kHseOn, Rcc::kHseRdy, cirFlag("HSERDYF")},           // HSE
    {Rcc::kPllOn, Rcc::kPllRdy, cirFlag("PLLRDYF")},           // main PLL
    {Rcc::kPllI2sOn, Rcc::kPllI2sRdy, cirFlag("PLLI2SRDYF")},  // PLLI2S
};

// HSI on and ready, HSITRIM 16, HSICAL the factory's.
constexpr std::uint32_t kCrReset = (Rcc::kHsiCal << 8) | (16U << 3) | Rcc::kHsiRdy | Rcc::kHsiOn;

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

std::span<const Rcc::Row> Rcc::registers() {
  using R = Rcc;
  static const Row kRegisters[] = {
      {kCr, "CR", kCrReset, byFields(kCrFields), nullptr, &R::afterCrWrite},
      // PLLCFGR: the factors are written only while both PLLs are off.
      {kPllCfgr, "PLLCFGR", 0x2400'3010, byFields(kPllCfgrFields), nullptr, &R::afterPllCfgrWrite},
      {kCfgr, "CFGR", 0, byFields(kCfgrFields), &R::readCfgr, &R::afterCfgrWrite},
      {kCir, "CIR", 0, byFields(kCirFields), nullptr, &R::afterCirWrite},
      // Reset, clock enable and low-power clock enable registers: plain storage.
      {kAhb1Rstr, "AHB1RSTR", 0, byFields(kAhb1RstrFields)},
      {kAhb2Rstr, "AHB2RSTR", 0, byFields(kAhb2RstrFields)},
      {kApb1Rstr, "APB1RSTR", 0, byFields(kApb1RstrFields)},
      {kApb2Rstr, "APB2RSTR", 0, byFields(kApb2RstrFields)},
      {kAhb1Enr, "AHB1ENR", 0, byFields(kAhb1EnrFields)},
      {kAhb2Enr, "AHB2ENR", 0, byFields(kAhb2EnrFields)},
      {kApb1Enr, "APB1ENR", 0, byFields(kApb1EnrFields)},
      {kApb2Enr, "APB2ENR", 0, byFields(kApb2EnrFields)},
      // The low-power enables keep the reset value of the F40x's (every bit set that its
      // layout has), one rw bit each, named by no field here.
      {kAhb1LpEnr, "AHB1LPENR", 0x7E67'91FF, {.rw = 0x7E67'91FF}},
      {kAhb2LpEnr, "AHB2LPENR", 0x0000'00F1, {.rw = 0x0000'00F1}},
      {kApb1LpEnr, "APB1LPENR", 0x36FE'C9FF, {.rw = 0x36FE'C9FF}},
      {kApb2LpEnr, "APB2LPENR", 0x0007'5F33, {.rw = 0x0007'5F33}},
      {kBdcr, "BDCR", 0, byFields(kBdcrFields)},
      {kCsr, "CSR", 0x0E00'0000, byFields(kCsrFields), nullptr, &R::afterCsrWrite},
      {kSscgr, "SSCGR", 0, byFields(kSscgrFields)},
      {kPllI2sCfgr, "PLLI2SCFGR", 0x2000'3000, byFields(kPllI2sCfgrFields)},
      {kDckCfgr, "DCKCFGR", 0, byFields(kDckCfgrFields)},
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
  const unsigned target = bank_.at(kCfgr) & kSw;
  static constexpr Osc kSources[3] = {kHsi, kHse, kPll};
  // A switch to a source that is not ready waits until it is; code 3 selects nothing.
  if (switch_stuck_ || switch_event_.pending() || target == systemSource() || target > 2 ||
      !ready(kSources[target]))
    return;
  switch_event_.scheduleIn(kSwitchCycles, [this] { completeSwitch(); });
}

void Rcc::completeSwitch() {
  const unsigned target = bank_.at(kCfgr) & kSw;
  static constexpr Osc kSources[3] = {kHsi, kHse, kPll};
  if (target > 2 || !ready(kSources[target])) return;
  std::uint32_t& cfgr = bank_.at(kCfgr);
  cfgr = (cfgr & ~kSws) | (target << 2);
  clockChanged();
}

void Rcc::clockChanged() {
  const std::uint32_t hz = hclk();
  if (hz != 0) clock_.setFrequency(hz);
}

void Rcc::afterCrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  const std::uint32_t old = write.old;
  std::uint32_t next = stored;
  // HSEBYP can only be changed while the HSE is off.
  if (old & kHseOn) next = (next & ~kHseByp) | (old & kHseByp);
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

void Rcc::afterPllCfgrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  if (cr() & (kPllOn | kPllI2sOn)) stored = write.old;
}

std::uint32_t Rcc::readCfgr(const Row&, std::uint32_t stored) {
  // A stuck switch reports 0b11, a status no source gives, so every switch wait times out.
  return switch_stuck_ ? stored | kSws : stored;
}

void Rcc::afterCfgrWrite(const Row&, std::uint32_t&, const RegisterWrite&) {
  // The prescalers apply at once; the source switch goes through trySwitch.
  clockChanged();
  trySwitch();
}

void Rcc::afterCirWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  stored &= ~(write.sets(kCirClears) >> 16);
}

void Rcc::afterCsrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  if (write.sets(kRmvf)) stored &= ~kResetFlags;
  // The LSI starts within a few of its own cycles; modelled as immediate.
  stored = (stored & ~kLsiRdy) | ((stored & kLsiOn) ? kLsiRdy : 0);
}

void Rcc::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  for (const Timer& t : osc_event_) t.save(w);
  switch_event_.save(w);
  w.boolean(switch_stuck_);
  w.boolean(pll_locked_.level());
}

void Rcc::load(StateReader& r) {
  RegisterPeripheral::load(r);
  for (unsigned osc = 0; osc < kOscCount; ++osc)
    osc_event_[osc].load(r, [this, o = static_cast<Osc>(osc)] { oscillatorReady(o); });
  switch_event_.load(r, [this] { completeSwitch(); });
  switch_stuck_ = r.boolean();
  pll_locked_.restore(r.boolean());
}

}  // namespace quenza::sim
