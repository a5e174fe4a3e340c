#pragma once

#include <cstdint>
#include <span>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// The flash interface registers of RM0368, chapter 3 (Embedded Flash memory interface),
// section 3.8: wait states, prefetch and caches (ACR), and the key-locked programming and
// option control registers of its sections 3.5 and 3.6. Programming and erasing are not
// modelled.
class FlashInterface : public RegisterPeripheral<FlashInterface> {
 public:
  static constexpr std::uint32_t kBase = 0x4002'3C00;
  static constexpr std::uint32_t kSize = 0x400;
  // Register offsets
  static constexpr std::uint32_t kAcr = 0x00;
  static constexpr std::uint32_t kKeyr = 0x04;
  static constexpr std::uint32_t kOptKeyr = 0x08;
  static constexpr std::uint32_t kSr = 0x0C;
  static constexpr std::uint32_t kCr = 0x10;
  static constexpr std::uint32_t kOptCr = 0x14;

  // ACR
  static constexpr std::uint32_t kLatencyMask = 0xFU;
  static constexpr std::uint32_t kPrften = 1U << 8;
  static constexpr std::uint32_t kIcen = 1U << 9;
  static constexpr std::uint32_t kDcen = 1U << 10;
  static constexpr std::uint32_t kIcrst = 1U << 11;
  static constexpr std::uint32_t kDcrst = 1U << 12;
  // SR: EOP, OPERR, WRPERR, PGAERR, PGPERR, PGSERR; BSY
  static constexpr std::uint32_t kSrErrors = 0xF3;
  static constexpr std::uint32_t kPgserr = 1U << 7;
  static constexpr std::uint32_t kBsy = 1U << 16;
  // CR, OPTCR
  static constexpr std::uint32_t kCrLock = 1U << 31;
  static constexpr std::uint32_t kOptLock = 1U << 0;
  // The unlock keys, written in this order to KEYR / OPTKEYR.
  static constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
  static constexpr std::uint32_t kOptKey1 = 0x0819'2A3B, kOptKey2 = 0x4C5D'6E7F;

  FlashInterface();

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

  // Wait states as the ACR reports them.
  unsigned latency() const;
  bool prefetchEnabled() const { return (bank_.at(kAcr) & kPrften) != 0; }
  bool instructionCacheEnabled() const { return (bank_.at(kAcr) & kIcen) != 0; }
  bool dataCacheEnabled() const { return (bank_.at(kAcr) & kDcen) != 0; }

  // A CPU write to flash. Programming is not modelled, so every such write counts as out of
  // sequence: the flash ignores it and SR.PGSERR is set.
  void recordProgrammingSequenceError() { bank_.at(kSr) |= kPgserr; }

  // Fault injection: LATENCY reads 1 whatever is written.
  void setLatencyStuck(bool stuck) { latency_stuck_ = stuck; }

 private:
  // Progress through a two-word unlock sequence; a wrong word locks until reset.
  struct KeySequence {
    unsigned step = 0;
    bool jammed = false;
    bool accept(std::uint32_t word, std::uint32_t first, std::uint32_t second);
  };

  using Row = RegisterDef<FlashInterface>;
  static std::span<const Row> registers();
  std::uint32_t readAcr(const Row& row, std::uint32_t stored);
  void writeAcr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeKeyr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeOptKeyr(const Row& row, std::uint32_t& stored, std::uint32_t value,
                    std::uint32_t lanes);
  void writeCr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeOptCr(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  bool latency_stuck_ = false;
  KeySequence key_;
  KeySequence opt_key_;
};

}  // namespace quenza::sim
