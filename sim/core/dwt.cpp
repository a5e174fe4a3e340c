#include "sim/core/dwt.h"

#include <array>
#include <cstddef>

namespace quenza::sim {

namespace {

// CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA and the event enables 22:16.
constexpr std::uint32_t kCtrlWritable = 0x007F'1FFF;
// NUMCOMP 31:28 and the NOTRCPKT, NOEXTTRIG, NOCYCCNT, NOPRFCNT flags 27:24.
constexpr std::uint32_t kCtrlIdentity = 0xFF00'0000;

}  // namespace

std::span<const Dwt::Row> Dwt::registers() {
  static constexpr const char* kComparatorNames[kComparators][3] = {
      {"COMP0", "MASK0", "FUNCTION0"},
      {"COMP1", "MASK1", "FUNCTION1"},
      {"COMP2", "MASK2", "FUNCTION2"},
      {"COMP3", "MASK3", "FUNCTION3"},
  };
  // COMP, MASK, FUNCTION: rw storage (MASK 4:0, FUNCTION's fields); MATCHED (bit 24) and
  // LNK1ENA (bit 9) are r and never set here.
  static constexpr FieldRules kComparatorRules[3] = {
      {.rw = 0xFFFF'FFFF}, {.rw = 0x1F}, {.rw = 0x000F'FDAF, .ro = (1U << 24) | (1U << 9)}};
  static constexpr Row kFixed[] = {
      // CTRL: NUMCOMP 4 and NOCYCCNT 0 (the cycle counter exists) are r.
      {kCtrl,
       "CTRL",
       kNumComp4,
       {.rw = kCtrlWritable, .ro = kCtrlIdentity},
       nullptr,
       &Dwt::writeCtrl},
      // CYCCNT: rw; counts while TRCENA and CYCCNTENA are both set.
      {kCyccnt, "CYCCNT", 0, {.rw = 0xFFFF'FFFF}, &Dwt::readCyccnt, &Dwt::writeCyccnt},
      // The 8-bit profiling counters: rw, no events are counted.
      {0x08, "CPICNT", 0, {.rw = 0xFF}},
      {0x0C, "EXCCNT", 0, {.rw = 0xFF}},
      {0x10, "SLEEPCNT", 0, {.rw = 0xFF}},
      {0x14, "LSUCNT", 0, {.rw = 0xFF}},
      {0x18, "FOLDCNT", 0, {.rw = 0xFF}},
      // PCSR: r, no PC sampling.
      {0x1C, "PCSR", 0, {.ro = 0xFFFF'FFFF}},
  };
  static constexpr auto kTable = [] {
    constexpr std::size_t fixed = std::size(kFixed);
    std::array<Row, fixed + 3 * kComparators> table{};
    for (std::size_t i = 0; i < fixed; ++i) table[i] = kFixed[i];
    for (std::size_t c = 0; c < kComparators; ++c)
      for (std::size_t r = 0; r < 3; ++r)
        table[fixed + 3 * c + r] = {static_cast<std::uint32_t>(kComp0 + 16 * c + 4 * r),
                                    kComparatorNames[c][r], 0, kComparatorRules[r]};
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

std::uint32_t Dwt::readCyccnt(const Row&, std::uint32_t) {
  return cyccnt();
}

void Dwt::writeCyccnt(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  base_ = row.plainWrite(cyccnt(), value, lanes);
  anchor_ = clock_.now();
}

void Dwt::writeCtrl(const Row& row, std::uint32_t& stored, std::uint32_t value,
                    std::uint32_t lanes) {
  stored = row.plainWrite(stored, value, lanes);
  updateCounting();
}

void Dwt::save(StateWriter& w) const {
  RegisterPeripheral::save(w);
  w.u32(base_);
  w.u64(anchor_);
  w.boolean(counting_);
}

void Dwt::load(StateReader& r) {
  RegisterPeripheral::load(r);
  base_ = r.u32();
  anchor_ = r.u64();
  counting_ = r.boolean();
}

}  // namespace quenza::sim
