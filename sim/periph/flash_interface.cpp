/*
 * Models the flash controller's registers on top of a generic register peripheral: a table names
 * each register's fields and the hooks that adjust reads and writes. The key registers feed two
 * separate unlock sequences, which clear the lock bits that the control register hooks obey. The
 * hooks work on the shared register bank, so a lock lives in the register itself, while sequence
 * progress is kept beside it.
 */
#include "sim/periph/flash_interface.h"

namespace quenza::sim {

namespace {
// Factory option bytes: no protection, RDP level 0, BOR off, software watchdog.
constexpr std::uint32_t kOptCrReset = 0x0FFF'AAED;
}  // namespace

std::span<const FlashInterface::Row> FlashInterface::registers() {
  using F = FlashInterface;
  static const Row kRegisters[] = {
      {kAcr, "ACR", 0, byFields(kAcrFields), &F::readAcr, &F::afterAcrWrite},
      {kKeyr, "KEYR", 0, byFields(kKeyrFields), nullptr, &F::afterKeyrWrite},
      {kOptKeyr, "OPTKEYR", 0, byFields(kOptKeyrFields), nullptr, &F::afterOptKeyrWrite},
      {kSr, "SR", 0, byFields(kSrFields)},
      {kCr, "CR", kCrLock, byFields(kCrFields), nullptr, &F::afterCrWrite},
      {kOptCr, "OPTCR", kOptCrReset, byFields(kOptCrFields), nullptr, &F::afterOptCrWrite},
  };
  return kRegisters;
}

FlashInterface::FlashInterface() : RegisterPeripheral("FLASH", kBase, kSize, registers()) {}

// latency_stuck_ is left alone, so an injected fault outlasts a reset.
void FlashInterface::reset() {
  bank_.reset();
  key_ = {};
  opt_key_ = {};
}

unsigned FlashInterface::latency() const {
  return latency_stuck_ ? 1U : bank_.at(kAcr) & kLatencyMask;
}

// Returns true only for the word that completes the pair. The step then goes back to 0, so the
// same two keys can unlock again after a relock.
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
  // Only the value read is altered; the stored one keeps what was written and shows again once the
  // fault is lifted.
  return latency_stuck_ ? (stored & ~kLatencyMask) | 1U : stored;
}

void FlashInterface::afterAcrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  // Judged by the enables before the write: one that clears ICEN and sets ICRST together leaves
  // ICRST unchanged, so it takes a second write.
  std::uint32_t frozen = 0;
  if (write.old & kIcen) frozen |= kIcrst;
  if (write.old & kDcen) frozen |= kDcrst;
  stored = (stored & ~frozen) | (write.old & frozen);
}

void FlashInterface::afterKeyrWrite(const Row&, std::uint32_t&, const RegisterWrite& write) {
  // A partial-word key write cannot match a key.
  if (key_.accept(write.wholeWord() ? write.value : ~0U, kKey1, kKey2)) bank_.at(kCr) &= ~kCrLock;
}

void FlashInterface::afterOptKeyrWrite(const Row&, std::uint32_t&, const RegisterWrite& write) {
  if (opt_key_.accept(write.wholeWord() ? write.value : ~0U, kOptKey1, kOptKey2))
    bank_.at(kOptCr) &= ~kOptLock;
}

void FlashInterface::afterCrWrite(const Row&, std::uint32_t& stored, const RegisterWrite& write) {
  // The lock state before the write decides, so a locked register drops the whole word.
  if (write.old & kCrLock)
    stored = write.old;
  else if (write.sets(kCrLock))
    stored |= kCrLock;
}

void FlashInterface::afterOptCrWrite(const Row&, std::uint32_t& stored,
                                     const RegisterWrite& write) {
  if (write.old & kOptLock)
    stored = write.old;
  else if (write.sets(kOptLock))
    stored |= kOptLock;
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
    // Only 0 and 1 occur, since the second key returns the step to 0.
    k->step = r.below(2, "an unlock step");
    k->jammed = r.boolean();
  }
}

}  // namespace quenza::sim
