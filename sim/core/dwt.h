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
  static constexpr std::uint32_t kCycCntEna = 1U << 0;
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
  void writeCtrl(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  // Re-reads the two enables, keeping the count reached so far.
  void updateCounting();

  Clock& clock_;
  CoreDebug& debug_;
  std::uint32_t base_ = 0;  // CYCCNT at anchor_
  Clock::Cycles anchor_ = 0;
  bool counting_ = false;
};

}  // namespace quenza::sim
