#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/core/clock.h"
#include "sim/core/core_debug.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// The data watchpoint and trace unit of the ARMv7-M Architecture Reference Manual, C1.8
// (The Data Watchpoint and Trace unit): CTRL, CYCCNT, the profiling counters, PCSR and four
// comparators. Its cycle counter is the firmware's stopwatch, so it is exact: CYCCNT is the value
// last written plus the HCLK cycles elapsed while both DEMCR.TRCENA and CTRL.CYCCNTENA were set,
// modulo 2^32. The comparators and the profiling counters are plain storage: no watchpoint ever
// matches.
class Dwt : public RegisterPeripheral<Dwt> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'1000;
  static constexpr std::uint32_t kSize = 0x1000;

  // Register offsets; comparator n's COMP, MASK and FUNCTION are at kComp0 + 16 * n.
  static constexpr std::uint32_t kCtrl = 0x00;
  static constexpr std::uint32_t kCyccnt = 0x04;
  static constexpr std::uint32_t kComp0 = 0x20;
  static constexpr std::size_t kComparators = 4;
  // CTRL
  // CTRL's fields (C1.8): NUMCOMP and the NO* flags r, the identity of this unit.
  static constexpr Field kCtrlFields[] = {
      field::rw("CYCCNTENA", 0),    field::rw("POSTPRESET", 1, 4), field::rw("POSTINIT", 5, 4),
      field::rw("CYCTAP", 9),       field::rw("SYNCTAP", 10, 2),   field::rw("PCSAMPLENA", 12),
      field::rw("EXCTRCENA", 16),   field::rw("CPIEVTENA", 17),    field::rw("EXCEVTENA", 18),
      field::rw("SLEEPEVTENA", 19), field::rw("LSUEVTENA", 20),    field::rw("FOLDEVTENA", 21),
      field::rw("CYCEVTENA", 22),   field::r("NOPRFCNT", 24),      field::r("NOCYCCNT", 25),
      field::r("NOEXTTRIG", 26),    field::r("NOTRCPKT", 27),      field::r("NUMCOMP", 28, 4)};
  static constexpr std::uint32_t kCycCntEna = fieldMask(kCtrlFields, "CYCCNTENA");
  static constexpr std::uint32_t kNumComp4 = 4U << 28;

  // Listens to `debug` for TRCENA changes; `debug` must outlive this object.
  Dwt(Clock& clock, CoreDebug& debug);

  void reset() override;
  void save(StateWriter& w) const override;
  void load(StateReader& r) override;

  std::uint32_t cyccnt() const;
  // Every register but a running CYCCNT reads the same until something writes it.
  bool stableRead(std::uint32_t offset) const override { return offset != kCyccnt || !counting_; }
  bool countsCycles(std::uint32_t offset) const override { return offset == kCyccnt && counting_; }

 private:
  using Row = RegisterDef<Dwt>;
  static std::span<const Row> registers();
  std::uint32_t readCyccnt(const Row& row, std::uint32_t stored);
  void writeCyccnt(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void afterCtrlWrite(const Row& row, std::uint32_t& stored, const RegisterWrite& write);
  // Re-reads the two enables, keeping the count reached so far.
  void updateCounting();

  Clock& clock_;
  CoreDebug& debug_;
  std::uint32_t base_ = 0;  // CYCCNT at anchor_
  Clock::Cycles anchor_ = 0;
  bool counting_ = false;
};

}  // namespace quenza::sim
