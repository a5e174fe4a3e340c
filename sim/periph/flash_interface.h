#pragma once

#include <cstdint>
#include <span>

#include "sim/core/peripheral.h"

namespace quenza::sim {

// Flash interface registers: wait states, prefetch and caches (ACR), and the key-locked
// programming and option control registers. Programming and erasing are not modelled.
class FlashInterface : public RegisterPeripheral<FlashInterface> {
 public:
  static constexpr std::uint32_t kBase = 0x4002'3C00;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr std::uint32_t kAcr = 0x00;
  static constexpr std::uint32_t kKeyr = 0x04;
  static constexpr std::uint32_t kOptKeyr = 0x08;
  static constexpr std::uint32_t kSr = 0x0C;
  static constexpr std::uint32_t kCr = 0x10;
  static constexpr std::uint32_t kOptCr = 0x14;

  static constexpr std::uint32_t kPrften = 1U << 8;
  static constexpr std::uint32_t kIcen = 1U << 9;
  static constexpr std::uint32_t kDcen = 1U << 10;
  static constexpr std::uint32_t kIcrst = 1U << 11;
  static constexpr std::uint32_t kDcrst = 1U << 12;
  static constexpr std::uint32_t kPgserr = 1U << 7;
  static constexpr std::uint32_t kCrLock = 1U << 31;
  static constexpr std::uint32_t kOptLock = 1U << 0;

  FlashInterface();

  void reset() override;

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

  static std::span<const RegisterDef<FlashInterface>> registers();
  std::uint32_t readAcr(std::uint32_t stored);
  std::uint32_t readZero(std::uint32_t stored);
  void writeAcr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeKeyr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeOptKeyr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeSr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeOptCr(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  bool latency_stuck_ = false;
  KeySequence key_;
  KeySequence opt_key_;
};

}  // namespace quenza::sim
