#include "sim/core/dwt.h"

#include <array>
#include <cstddef>

namespace quenza::sim {

std::span<const Dwt::Row> Dwt::registers() {
  static constexpr const char* kComparatorNames[kComparators][3] = {
      {"COMP0", "MASK0", "FUNCTION0"},
      {"COMP1", "MASK1", "FUNCTION1"},
      {"COMP2", "MASK2", "FUNCTION2"},
      {"COMP3", "MASK3", "FUNCTION3"},
  };
  // COMP, MASK, FUNCTION (C1.8): rw storage; MATCHED and LNK1ENA are r and
  // never set here.
  static constexpr Field kCompFields[] = {field::rw("COMP", 0, 32)};
  static constexpr Field kMaskFields[] = {field::rw("MASK", 0, 5)};
  static constexpr Field kFunctionFields[] = {
      field::rw("FUNCTION", 0, 4),    field::rw("EMITRANGE", 5),      field::rw("CYCMATCH", 7),
      field::rw("DATAVMATCH", 8),     field::r("LNK1ENA", 9),         field::rw("DATAVSIZE", 10, 2),
      field::rw("DATAVADDR0", 12, 4), field::rw("DATAVADDR1", 16, 4), field::r("MATCHED", 24)};
  static constexpr FieldRules kComparatorRules[3] = {byFields(kCompFields), byFields(kMaskFields),
                                                     byFields(kFunctionFields)};
  static constexpr Field kCpicntFields[] = {field::rw("CPICNT", 0, 8)};
  static constexpr Field kExccntFields[] = {field::rw("EXCCNT", 0, 8)};
  static constexpr Field kSleepcntFields[] = {field::rw("SLEEPCNT", 0, 8)};
  static constexpr Field kLsucntFields[] = {field::rw("LSUCNT", 0, 8)};
  static constexpr Field kFoldcntFields[] = {field::rw("FOLDCNT", 0, 8)};
  static constexpr Field kPcsrFields[] = {field::r("EIASAMPLE", 0, 32)};
  static constexpr Field kCyccntFields[] = {field::rw("CYCCNT", 0, 32)};
  static constexpr Row kFixed[] = {
      // CTRL: NUMCOMP 4 and NOCYCCNT 0 (the cycle counter exists).
      {kCtrl, "CTRL", kNumComp4, byFields(kCtrlFields), nullptr, &Dwt::afterCtrlWrite},
      // CYCCNT: counts while TRCENA and CYCCNTENA are both set; the count is kept apart
      // from the table, so its hook writes in place of it.
      {kCyccnt, "CYCCNT", 0, byFields(kCyccntFields), &Dwt::readCyccnt, nullptr, &Dwt::writeCyccnt},
      // The 8-bit profiling counters: no events are counted.
      {0x08, "CPICNT", 0, byFields(kCpicntFields)},
      {0x0C, "EXCCNT", 0, byFields(kExccntFields)},
      {0x10, "SLEEPCNT", 0, byFields(kSleepcntFields)},
      {0x14, "LSUCNT", 0, byFields(kLsucntFields)},
      {0x18, "FOLDCNT", 0, byFields(kFoldcntFields)},
      // PCSR: no PC sampling.
      {0x1C, "PCSR", 0, byFields(kPcsrFields)},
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

void Dwt::afterCtrlWrite(const Row&, std::uint32_t&, const RegisterWrite&) {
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
