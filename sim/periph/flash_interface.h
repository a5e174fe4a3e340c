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

  // The registers' fields (section 3.8). ACR: ICRST and DCRST take a write only while the
  // matching cache is off.
  static constexpr Field kAcrFields[] = {
      field::rw("LATENCY", 0, 4), field::rw("PRFTEN", 8), field::rw("ICEN", 9),
      field::rw("DCEN", 10),      field::rw("ICRST", 11), field::rw("DCRST", 12),
  };
  // KEYR, OPTKEYR: read 0. KEY1 then KEY2 clears CR.LOCK (OPTCR.OPTLOCK); any other word
  // locks it until reset.
  static constexpr Field kKeyrFields[] = {field::w("KEY", 0, 32)};
  static constexpr Field kOptKeyrFields[] = {field::w("OPTKEY", 0, 32)};
  // SR: the status flags rc_w1; BSY the hardware's.
  static constexpr Field kSrFields[] = {
      field::rc_w1("EOP", 0),    field::rc_w1("OPERR", 1),  field::rc_w1("WRPERR", 4),
      field::rc_w1("PGAERR", 5), field::rc_w1("PGPERR", 6), field::rc_w1("PGSERR", 7),
      field::r("BSY", 16),
  };
  // CR: writes are ignored while LOCK is set; writing 1 to LOCK (w) locks it again.
  static constexpr Field kCrFields[] = {
      field::rw("PG", 0),     field::rw("SER", 1),      field::rw("MER", 2),
      field::rw("SNB", 3, 5), field::rw("PSIZE", 8, 2), field::rw("STRT", 16),
      field::rw("EOPIE", 24), field::rw("ERRIE", 25),   field::w("LOCK", 31),
  };
  // OPTCR: the same with OPTLOCK.
  static constexpr Field kOptCrFields[] = {
      field::w("OPTLOCK", 0), field::rw("OPTSTRT", 1),   field::rw("BOR_LEV", 2, 2),
      field::rw("WDG_SW", 5), field::rw("nRST_STOP", 6), field::rw("nRST_STDBY", 7),
      field::rw("RDP", 8, 8), field::rw("nWRP", 16, 12),
  };
  // ACR
  static constexpr std::uint32_t kLatencyMask = fieldMask(kAcrFields, "LATENCY");
  static constexpr std::uint32_t kPrften = fieldMask(kAcrFields, "PRFTEN");
  static constexpr std::uint32_t kIcen = fieldMask(kAcrFields, "ICEN");
  static constexpr std::uint32_t kDcen = fieldMask(kAcrFields, "DCEN");
  static constexpr std::uint32_t kIcrst = fieldMask(kAcrFields, "ICRST");
  static constexpr std::uint32_t kDcrst = fieldMask(kAcrFields, "DCRST");
  // SR
  static constexpr std::uint32_t kSrErrors = byFields(kSrFields).w1c;
  static constexpr std::uint32_t kPgserr = fieldMask(kSrFields, "PGSERR");
  static constexpr std::uint32_t kBsy = fieldMask(kSrFields, "BSY");
  // CR, OPTCR
  static constexpr std::uint32_t kCrLock = fieldMask(kCrFields, "LOCK");
  static constexpr std::uint32_t kOptLock = fieldMask(kOptCrFields, "OPTLOCK");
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
  void afterAcrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterKeyrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterOptKeyrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterCrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  void afterOptCrWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);

  bool latency_stuck_ = false;
  KeySequence key_;
  KeySequence opt_key_;
};

}  // namespace quenza::sim
