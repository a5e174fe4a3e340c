#include "sim/periph/flash_interface.h"

namespace quenza::sim {

namespace {
// Factory option bytes: no protection, RDP level 0, BOR off, software watchdog.
constexpr std::uint32_t kOptCrReset = 0x0FFF'AAED;
}  // namespace

std::span<const FlashInterface::Row> FlashInterface::registers() {
  using F = FlashInterface;
  static const Row kRegisters[] = {
      // ACR: LATENCY, PRFTEN, ICEN, DCEN rw; ICRST/DCRST rw only while the matching cache
      // is off.
      {kAcr, "ACR", 0, {.rw = 0x1F0F}, &F::readAcr, &F::writeAcr},
      // KEYR, OPTKEYR: w, read 0. KEY1 then KEY2 clears CR.LOCK; any other word locks CR
      // until reset.
      {kKeyr, "KEYR", 0, {.wo = 0xFFFF'FFFF}, nullptr, &F::writeKeyr},
      {kOptKeyr, "OPTKEYR", 0, {.wo = 0xFFFF'FFFF}, nullptr, &F::writeOptKeyr},
      // SR: the status flags rc_w1; BSY r, the hardware's.
      {kSr, "SR", 0, {.ro = kBsy, .w1c = kSrErrors}},
      // CR: rw while unlocked, writes ignored while locked; LOCK w, writing 1 relocks.
      {kCr, "CR", kCrLock, {.rw = 0x0301'03FF, .wo = kCrLock}, nullptr, &F::writeCr},
      // OPTCR: the same with OPTLOCK.
      {kOptCr, "OPTCR", kOptCrReset, {.rw = 0x0FFF'FFEE, .wo = kOptLock}, nullptr, &F::writeOptCr},
  };
  return kRegisters;
}

FlashInterface::FlashInterface() : RegisterPeripheral("FLASH", kBase, kSize, registers()) {}

void FlashInterface::reset() {
  bank_.reset();
  key_ = {};
  opt_key_ = {};
}

unsigned FlashInterface::latency() const {
  return latency_stuck_ ? 1U : bank_.at(kAcr) & kLatencyMask;
}

bool FlashInterface::KeySequence::accept(std::uint32_t word, std::uint32_t first,
                                         std::uint32_t second) {
  if (jammed) return false;
  const std::uint32_t expected = step == 0 ? first : second;
  if (word != expected) {
    jammed = true;
    return false;
  }
  step = step == 0 ? 1 : 0;
  return step == 0;
}

std::uint32_t FlashInterface::readAcr(const Row&, std::uint32_t stored) {
  return latency_stuck_ ? (stored & ~kLatencyMask) | 1U : stored;
}

void FlashInterface::writeAcr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                              std::uint32_t lanes) {
  std::uint32_t frozen = 0;
  if (stored & kIcen) frozen |= kIcrst;
  if (stored & kDcen) frozen |= kDcrst;
  stored = row.plainWrite(stored, value, lanes & ~frozen);
}

void FlashInterface::writeKeyr(const Row&, std::uint32_t&, std::uint32_t value,
                               std::uint32_t lanes) {
  // A partial-word key write cannot match a key.
  if (key_.accept(lanes == 0xFFFF'FFFFU ? value : ~0U, kKey1, kKey2)) bank_.at(kCr) &= ~kCrLock;
}

void FlashInterface::writeOptKeyr(const Row&, std::uint32_t&, std::uint32_t value,
                                  std::uint32_t lanes) {
  if (opt_key_.accept(lanes == 0xFFFF'FFFFU ? value : ~0U, kOptKey1, kOptKey2))
    bank_.at(kOptCr) &= ~kOptLock;
}

void FlashInterface::writeCr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                             std::uint32_t lanes) {
  if (stored & kCrLock) return;
  stored = row.plainWrite(stored, value, lanes);
  if (value & lanes & kCrLock) stored |= kCrLock;
}

void FlashInterface::writeOptCr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                                std::uint32_t lanes) {
  if (stored & kOptLock) return;
  stored = row.plainWrite(stored, value, lanes);
  if (value & lanes & kOptLock) stored |= kOptLock;
}

void FlashInterface::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.boolean(latency_stuck_);
  for (const KeySequence* k : {&key_, &opt_key_}) {
    w.u32(k->step);
    w.boolean(k->jammed);
  }
}

void FlashInterface::load(StateReader& r) {
  RegisterPeripheral::load(r);
  latency_stuck_ = r.boolean();
  for (KeySequence* k : {&key_, &opt_key_}) {
    k->step = r.below(2, "an unlock step");
    k->jammed = r.boolean();
  }
}

}  // namespace quenza::sim
