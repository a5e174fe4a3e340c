#include "sim/core/dwt.h"

#include <array>
#include <cstddef>

namespace quenza::sim {

namespace {

constexpr std::uint32_t kCtrl = 0x0;
constexpr std::uint32_t kCycCntEna = 1U << 0;
// CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA and the event enables 22:16.
constexpr std::uint32_t kCtrlWritable = 0x007F'1FFF;
constexpr std::size_t kComparators = 4;

}  // namespace

std::span<const RegisterDef<Dwt>> Dwt::registers() {
  static constexpr const char* kComparatorNames[kComparators][3] = {
      {"COMP0", "MASK0", "FUNCTION0"},
      {"COMP1", "MASK1", "FUNCTION1"},
      {"COMP2", "MASK2", "FUNCTION2"},
      {"COMP3", "MASK3", "FUNCTION3"},
  };
  // MATCHED (bit 24) and LNK1ENA (bit 9) are read-only and never set here.
  static constexpr std::uint32_t kComparatorWritable[3] = {0xFFFF'FFFF, 0x1F, 0x000F'FDAF};
  static constexpr RegisterDef<Dwt> kFixed[] = {
      // CTRL: NUMCOMP 4, NOCYCCNT 0 (the cycle counter exists).
      {kCtrl, "CTRL", 0x4000'0000, kCtrlWritable, nullptr, &Dwt::writeCtrl},
      // CYCCNT: writable; counts while TRCENA and CYCCNTENA are both set.
      {0x04, "CYCCNT", 0, 0, &Dwt::readCyccnt, &Dwt::writeCyccnt},
      // The 8-bit profiling counters: no events are counted.
      {0x08, "CPICNT", 0, 0xFF},
      {0x0C, "EXCCNT", 0, 0xFF},
      {0x10, "SLEEPCNT", 0, 0xFF},
      {0x14, "LSUCNT", 0, 0xFF},
      {0x18, "FOLDCNT", 0, 0xFF},
      // PCSR: no PC sampling.
      {0x1C, "PCSR", 0, 0},
  };
  static constexpr auto kTable = [] {
    constexpr std::size_t fixed = std::size(kFixed);
    std::array<RegisterDef<Dwt>, fixed + 3 * kComparators> table{};
    for (std::size_t i = 0; i < fixed; ++i) table[i] = kFixed[i];
    for (std::size_t c = 0; c < kComparators; ++c)
      for (std::size_t r = 0; r < 3; ++r)
        table[fixed + 3 * c + r] = {static_cast<std::uint32_t>(0x20 + 16 * c + 4 * r),
                                    kComparatorNames[c][r], 0, kComparatorWritable[r]};
    return table;
  }();
  return kTable;
}

Dwt::Dwt(Clock& clock, CoreDebug& debug)
    : RegisterPeripheral("DWT", kBase, kSize, registers()), clock_(clock), debug_(debug) {
  debug_.onTraceEnableChange([this] { updateCounting(); });
  Dwt::reset();
}

void Dwt::reset() {
  bank_.reset();
  base_ = 0;
  anchor_ = clock_.now();
  counting_ = false;
  updateCounting();
}

std::uint32_t Dwt::cyccnt() const {
  if (!counting_) return base_;
  // Wraps at 2^32 like the hardware counter.
  return static_cast<std::uint32_t>(base_ + (clock_.now() - anchor_));
}

void Dwt::updateCounting() {
  base_ = cyccnt();
  anchor_ = clock_.now();
  counting_ = debug_.trcena() && (bank_.at(kCtrl) & kCycCntEna) != 0;
}

std::uint32_t Dwt::readCyccnt(std::uint32_t) {
  return cyccnt();
}

void Dwt::writeCyccnt(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  base_ = mergeWrite(cyccnt(), value, lanes, 0xFFFF'FFFF);
  anchor_ = clock_.now();
}

void Dwt::writeCtrl(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
  stored = mergeWrite(stored, value, lanes, kCtrlWritable);
  updateCounting();
}

}  // namespace quenza::sim
