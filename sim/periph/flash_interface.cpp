#include "sim/periph/flash_interface.h"

namespace quenza::sim {

namespace {
constexpr std::uint32_t kLatencyMask = 0xFU;
constexpr std::uint32_t kAcrWritable = 0x1F0F;
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
constexpr std::uint32_t kOptKey1 = 0x0819'2A3B, kOptKey2 = 0x4C5D'6E7F;
constexpr std::uint32_t kSrClearable = 0xF3;  // EOP, OPERR, WRPERR, PGAERR, PGPERR, PGSERR
constexpr std::uint32_t kCrWritable = 0x0301'03FF;
constexpr std::uint32_t kOptCrWritable = 0x0FFF'FFEE;
// Factory option bytes: no protection, RDP level 0, BOR off, software watchdog.
constexpr std::uint32_t kOptCrReset = 0x0FFF'AAED;
}  // namespace

std::span<const RegisterDef<FlashInterface>> FlashInterface::registers() {
  using F = FlashInterface;
  static const RegisterDef<F> kRegisters[] = {
      // ICRST/DCRST can only be written while the matching cache is off.
      {kAcr, "ACR", 0, kAcrWritable, &F::readAcr, &F::writeAcr},
      // KEY1 then KEY2 clears CR.LOCK; any other word locks CR until reset. Write-only.
      {kKeyr, "KEYR", 0, 0, &F::readZero, &F::writeKeyr},
      {kOptKeyr, "OPTKEYR", 0, 0, &F::readZero, &F::writeOptKeyr},
      // Status flags are cleared by writing 1; BSY is hardware's.
      {kSr, "SR", 0, 0, nullptr, &F::writeSr},
      // Locked: writes are ignored; writing LOCK=1 relocks.
      {kCr, "CR", kCrLock, kCrWritable, nullptr, &F::writeCr},
      {kOptCr, "OPTCR", kOptCrReset, kOptCrWritable, nullptr, &F::writeOptCr},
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

std::uint32_t FlashInterface::readAcr(std::uint32_t stored) {
  return latency_stuck_ ? (stored & ~kLatencyMask) | 1U : stored;
}

std::uint32_t FlashInterface::readZero(std::uint32_t) {
  return 0;
}

void FlashInterface::writeAcr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  std::uint32_t writable = kAcrWritable;
  if (stored & kIcen) writable &= ~kIcrst;
  if (stored & kDcen) writable &= ~kDcrst;
  stored = mergeWrite(stored, value, lanes, writable);
}

void FlashInterface::writeKeyr(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  // A partial-word key write cannot match a key.
  if (key_.accept(lanes == 0xFFFF'FFFFU ? value : ~0U, kKey1, kKey2)) bank_.at(kCr) &= ~kCrLock;
}

void FlashInterface::writeOptKeyr(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  if (opt_key_.accept(lanes == 0xFFFF'FFFFU ? value : ~0U, kOptKey1, kOptKey2))
    bank_.at(kOptCr) &= ~kOptLock;
}

void FlashInterface::writeSr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  stored &= ~(value & lanes & kSrClearable);
}

void FlashInterface::writeCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  if (stored & kCrLock) return;
  stored = mergeWrite(stored, value, lanes, kCrWritable);
  if (value & lanes & kCrLock) stored |= kCrLock;
}

void FlashInterface::writeOptCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  if (stored & kOptLock) return;
  stored = mergeWrite(stored, value, lanes, kOptCrWritable);
  if (value & lanes & kOptLock) stored |= kOptLock;
}

}  // namespace quenza::sim
