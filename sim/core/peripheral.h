#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/state_io.h"

namespace quenza::sim {

// A memory-mapped block on the board's bus. The board routes every access inside
// [base, base + size) here, with the offset inside the block and the access size
// (1, 2 or 4 bytes; the value of a write is in the low bits).
class Peripheral {
 public:
  Peripheral(std::string name, std::uint32_t base, std::uint32_t size)
      : name_(std::move(name)), base_(base), size_(size) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  const std::string& name() const { return name_; }
  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }

  // Back to the state after a system reset.
  virtual void reset() = 0;
  // No value / false: no register at that offset. The board then logs an unmodelled
  // access; the read returns 0 and the write is dropped.
  virtual std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) = 0;
  virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // Reading the register again before the next board event gives the same value and
  // leaves the model as the first read did (nothing follows time alone, no read side
  // effect that adds up): a polling loop over it may be skipped up to that event.
  virtual bool stableRead(std::uint32_t /*offset*/) const { return false; }
  // The register reads as a count that goes up by one per core cycle and does nothing else
  // until the next board event (the cycle counter).
  virtual bool countsCycles(std::uint32_t /*offset*/) const { return false; }
  // The name of the register that holds `offset` ("" where there is none).
  virtual const char* registerName(std::uint32_t /*offset*/) const { return ""; }
  // False for a block of the chip that the board does not model (UnmodelledBlock).
  virtual bool modelled() const { return true; }
  // The block's state in a snapshot, clock events included (after the clock's own load).
  virtual void save(StateWriter& /*w*/) const {
    throw StateError("the block " + name_ + " cannot be saved in a snapshot");
  }
  virtual void load(StateReader& /*r*/) {
    throw StateError("the block " + name_ + " cannot be loaded from a snapshot");
  }

  // The bus-clock enable that gates this block (RCC). While it reports false the block
  // ignores writes and reads 0, and the board logs the access.
  void setClockGate(std::function<bool()> gate) { gate_ = std::move(gate); }
  bool clocked() const { return !gate_ || gate_(); }

  // A write that set bits the model does not implement (reserved, or not modelled): the
  // register's offset and name, and those bits. The bus listens once the model is attached.
  using UnimplementedWrite =
      std::function<void(std::uint32_t offset, const char* name, std::uint32_t bits)>;
  void onUnimplementedWrite(UnimplementedWrite listener) { unimplemented_ = std::move(listener); }

 protected:
  void reportUnimplementedWrite(std::uint32_t offset, const char* name, std::uint32_t bits) {
    if (unimplemented_) unimplemented_(offset, name, bits);
  }

 private:
  std::string name_;
  std::uint32_t base_;
  std::uint32_t size_;
  std::function<bool()> gate_;
  UnimplementedWrite unimplemented_;
};

// The access type of a register field, in the reference manuals' terms (RM0368 section 1.1;
// the ARMv7-M ARM writes the same as RW, RO, WO, W1C).
enum class Access : std::uint8_t {
  rw,     // read/write: a write stores it
  r,      // the hardware's (or a constant); writes leave it
  w,      // a write acts (through the row's hook) and is not stored
  rc_w1,  // writing 1 clears it, writing 0 leaves it
  rc_w0,  // writing 0 clears it, writing 1 leaves it
  rc_r,   // a read of the register clears it; writes leave it
};

// One bit field of a register, by the manual's name: `width` bits from `lsb`, and its access
// type. `count` > 1 is a field the manual repeats side by side, one per pin or line, named
// with a y (MODERy: 2 bits for each of 16 pins).
struct Field {
  const char* name;
  unsigned lsb;
  unsigned width;
  Access access;
  unsigned count = 1;

  constexpr std::uint32_t mask() const {
    const unsigned bits = width * count;
    return (bits >= 32 ? 0xFFFF'FFFFU : (1U << bits) - 1U) << lsb;
  }
  // The field of repeat `index` (pin y of MODERy).
  constexpr std::uint32_t maskOf(unsigned index) const {
    return (width >= 32 ? 0xFFFF'FFFFU : (1U << width) - 1U) << (lsb + width * index);
  }
};

// The fields as tables write them: field::rw("UE", 13), field::r("SWS", 2, 2),
// field::rw("MODER", 0, 2, 16) for MODER0..MODER15.
namespace field {
constexpr Field rw(const char* name, unsigned lsb, unsigned width = 1, unsigned count = 1) {
  return {name, lsb, width, Access::rw, count};
}
constexpr Field r(const char* name, unsigned lsb, unsigned width = 1, unsigned count = 1) {
  return {name, lsb, width, Access::r, count};
}
constexpr Field w(const char* name, unsigned lsb, unsigned width = 1, unsigned count = 1) {
  return {name, lsb, width, Access::w, count};
}
constexpr Field rc_w1(const char* name, unsigned lsb, unsigned width = 1, unsigned count = 1) {
  return {name, lsb, width, Access::rc_w1, count};
}
constexpr Field rc_w0(const char* name, unsigned lsb, unsigned width = 1, unsigned count = 1) {
  return {name, lsb, width, Access::rc_w0, count};
}
constexpr Field rc_r(const char* name, unsigned lsb, unsigned width = 1, unsigned count = 1) {
  return {name, lsb, width, Access::rc_r, count};
}
}  // namespace field

// The mask of the field called `name` among `fields`; a name that is not there does not
// compile where the mask is a constant.
constexpr std::uint32_t fieldMask(std::span<const Field> fields, std::string_view name) {
  const auto f = std::find_if(fields.begin(), fields.end(),
                              [name](const Field& field) { return name == field.name; });
  if (f == fields.end()) throw std::logic_error("no such field");
  return f->mask();
}

// A block the chip has and the board does not model: every register reads as zero and
// ignores writes, as a clocked block whose registers nothing has set. The bus notes the first
// access the firmware makes to it (a strict board stops there).
class UnmodelledBlock final : public Peripheral {
 public:
  using Peripheral::Peripheral;
  void reset() override {}
  std::optional<std::uint32_t> read(std::uint32_t /*offset*/, unsigned /*size*/) override {
    return 0;
  }
  bool write(std::uint32_t /*offset*/, unsigned /*size*/, std::uint32_t /*value*/) override {
    return true;
  }
  bool stableRead(std::uint32_t /*offset*/) const override { return true; }
  bool modelled() const override { return false; }
  // No state: it reads as zero whatever was written.
  void save(StateWriter& /*w*/) const override {}
  void load(StateReader& /*r*/) override {}
};

// One row of a model's register table: the register, its reset value and the rule of each of
// its bits, in the access types of the reference manuals (RM0368's rw, r, w, rc_w1, rc_w0,
// rc_r). A bit no rule names is unimplemented: reserved in the manual, or a field this
// model does not model. It keeps its reset value, and a write that sets it is reported.
// A row that names its fields (byFields) has the masks made from them, and keeps them.
struct FieldRules {
  std::uint32_t rw = 0;             // read/write: a write stores it
  std::uint32_t ro = 0;             // r: the hardware's (or a constant); writes leave it
  std::uint32_t wo = 0;             // w: a write acts (through the row's hook) and is not stored
  std::uint32_t w1c = 0;            // rc_w1: writing 1 clears it, writing 0 leaves it
  std::uint32_t w0c = 0;            // rc_w0: writing 0 clears it, writing 1 leaves it
  std::uint32_t cor = 0;            // rc_r: a read of the register clears it; writes leave it
  std::span<const Field> fields{};  // by name, where the row names them

  constexpr std::uint32_t implemented() const { return rw | ro | wo | w1c | w0c | cor; }
  constexpr std::uint32_t unimplemented() const { return ~implemented(); }
  // No bit with two rules.
  constexpr bool disjoint() const {
    const std::uint32_t masks[] = {rw, ro, wo, w1c, w0c, cor};
    std::uint32_t seen = 0;
    for (std::uint32_t m : masks) {
      if (seen & m) return false;
      seen |= m;
    }
    return true;
  }
  // The stored word after a write of `value` (already in its byte lanes) to `lanes`, by
  // these rules alone.
  constexpr std::uint32_t write(std::uint32_t stored, std::uint32_t value,
                                std::uint32_t lanes) const {
    const std::uint32_t stores = lanes & rw;
    std::uint32_t next = (stored & ~stores) | (value & stores);
    next &= ~(value & lanes & w1c);
    next &= ~(~value & lanes & w0c);
    return next;
  }
  // The field that holds `bit`, or nullptr.
  constexpr const Field* fieldAt(unsigned bit) const {
    const auto f = std::find_if(fields.begin(), fields.end(),
                                [bit](const Field& field) { return (field.mask() >> bit) & 1U; });
    return f == fields.end() ? nullptr : &*f;
  }
};

// The rules of a register made from its fields. Two fields over one bit do not compile
// where the table is a constant (and are refused when a bank is built from it).
constexpr FieldRules byFields(std::span<const Field> fields) {
  FieldRules rules;
  rules.fields = fields;
  std::uint32_t seen = 0;
  for (const Field& f : fields) {
    const std::uint32_t m = f.mask();
    if (seen & m) throw std::logic_error("two fields over one bit");
    seen |= m;
    switch (f.access) {
      case Access::rw:
        rules.rw |= m;
        break;
      case Access::r:
        rules.ro |= m;
        break;
      case Access::w:
        rules.wo |= m;
        break;
      case Access::rc_w1:
        rules.w1c |= m;
        break;
      case Access::rc_w0:
        rules.w0c |= m;
        break;
      case Access::rc_r:
        rules.cor |= m;
        break;
    }
  }
  return rules;
}

// What a write brought, for the hook that runs after the table has stored it: the word
// before, the value already in its byte lanes, and the mask of those lanes.
struct RegisterWrite {
  std::uint32_t old;
  std::uint32_t value;
  std::uint32_t lanes;
  // The bits of `mask` the write set to 1.
  constexpr std::uint32_t sets(std::uint32_t mask) const { return value & lanes & mask; }
  constexpr bool wholeWord() const { return lanes == 0xFFFF'FFFFU; }
};

// A model's register: where it is, what it is called, its reset value and its bits' rules;
// and, where a register does more than its rules say, the model's hooks. A hook is handed
// the row it serves (an array of registers shares one hook).
template <class Model>
struct RegisterDef {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset;
  FieldRules rules;
  // The value the firmware reads, given the stored word (may have side effects). The
  // clear-on-read bits are cleared after it.
  std::uint32_t (Model::*on_read)(const RegisterDef& row, std::uint32_t stored) = nullptr;
  // What a write does beyond its rules, once the table has stored it: `stored` holds the
  // plain write's result, which the hook may amend (put back bits a lock freezes).
  void (Model::*after_write)(const RegisterDef& row, std::uint32_t& stored,
                             const RegisterWrite& write) = nullptr;
  // A write in place of the plain one, for a register whose write is not stored as its
  // rules say (the data lands elsewhere, or the model must act before the store): `value`
  // already shifted into the register's byte lanes, `lanes` the mask of the bytes the
  // access covers. The hook updates `stored` itself, with plainWrite() for what the rules
  // alone do.
  void (Model::*on_write)(const RegisterDef& row, std::uint32_t& stored, std::uint32_t value,
                          std::uint32_t lanes) = nullptr;

  constexpr std::uint32_t plainWrite(std::uint32_t stored, std::uint32_t value,
                                     std::uint32_t lanes) const {
    return rules.write(stored, value, lanes);
  }
};

// The stored words of a model's registers, with byte and half-word accesses mapped onto
// the 32-bit registers as the bus does (little-endian lanes). The model whose hooks an
// access runs comes with each access: the bank is built inside the model's base, before the
// model itself exists.
template <class Model>
class RegisterBank {
 public:
  // Throws std::logic_error for a table that gives a bit two rules or two rows one word.
  RegisterBank(std::span<const RegisterDef<Model>> table, std::uint32_t size)
      : table_(table), index_(size / 4, -1), values_(table.size()) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      int& entry = index_.at(table_[i].offset / 4);
      if (entry >= 0 || !table_[i].rules.disjoint())
        throw std::logic_error(std::string("register table row ") + table_[i].name);
      entry = static_cast<int>(i);
    }
    reset();
  }

  void reset() {
    for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset;
  }

  // The stored words, by register name: a table that changed refuses another's snapshot.
  void save(StateWriter& w) const {
    w.u32(static_cast<std::uint32_t>(values_.size()));
    for (std::size_t i = 0; i < values_.size(); ++i) {
      w.str(table_[i].name);
      w.u32(values_[i]);
    }
  }
  void load(StateReader& r) {
    if (r.count(8) != values_.size()) throw StateError("snapshot: another register table");
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (r.str() != table_[i].name) throw StateError("snapshot: another register table");
      values_[i] = r.u32();
    }
  }

  // Stored word of the register at `offset` (the model's own view, no side effects).
  std::uint32_t& at(std::uint32_t offset) { return values_.at(slot(offset).value()); }
  std::uint32_t at(std::uint32_t offset) const { return values_.at(slot(offset).value()); }
  const RegisterDef<Model>* def(std::uint32_t offset) const {
    auto s = slot(offset);
    return s ? &table_[*s] : nullptr;
  }

  // cppcheck-suppress constParameter ; the hooks are the model's own, and may change it
  std::optional<std::uint32_t> read(Model& model, std::uint32_t offset, unsigned size) {
    auto s = slot(offset);
    if (!s) return std::nullopt;
    const auto& d = table_[*s];
    const std::uint32_t word = d.on_read ? (model.*d.on_read)(d, values_[*s]) : values_[*s];
    values_[*s] &= ~d.rules.cor;
    const unsigned shift = (offset & 3U) * 8U;
    return (word >> shift) & laneMask(size);
  }

  // `unimplemented` hears of a write that sets bits of the row that no rule names.
  template <class Report>
  // cppcheck-suppress constParameter ; as for read
  bool write(Model& model, std::uint32_t offset, unsigned size, std::uint32_t value,
             Report unimplemented) {
    auto s = slot(offset);
    if (!s) return false;
    const auto& d = table_[*s];
    std::uint32_t& stored = values_[*s];
    const unsigned shift = (offset & 3U) * 8U;
    const std::uint32_t lanes = laneMask(size) << shift;
    const std::uint32_t shifted = (value << shift) & lanes;
    if (const std::uint32_t bits = shifted & d.rules.unimplemented() & ~stored)
      unimplemented(d, bits);
    if (d.on_write) {
      (model.*d.on_write)(d, stored, shifted, lanes);
      return true;
    }
    const std::uint32_t old = stored;
    stored = d.plainWrite(old, shifted, lanes);
    if (d.after_write) (model.*d.after_write)(d, stored, RegisterWrite{old, shifted, lanes});
    return true;
  }

 private:
  static std::uint32_t laneMask(unsigned size) {
    return size >= 4 ? 0xFFFF'FFFFU : ((1U << (8U * size)) - 1U);
  }
  std::optional<std::size_t> slot(std::uint32_t offset) const {
    const std::size_t i = offset / 4;
    if (i >= index_.size() || index_[i] < 0) return std::nullopt;
    return static_cast<std::size_t>(index_[i]);
  }

  std::span<const RegisterDef<Model>> table_;
  std::vector<int> index_;
  std::vector<std::uint32_t> values_;
};

// A peripheral whose bus accesses are its register table's: the base of every register
// model (Model is the model class itself).
template <class Model>
class RegisterPeripheral : public Peripheral {
 public:
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override {
    return bank_.read(model(), offset, size);
  }
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    return bank_.write(model(), offset, size, value,
                       [this](const RegisterDef<Model>& row, std::uint32_t bits) {
                         reportUnimplementedWrite(row.offset, row.name, bits);
                       });
  }
  const char* registerName(std::uint32_t offset) const override {
    const auto* d = bank_.def(offset);
    return d ? d->name : "";
  }
  // The registers' stored words; a model with more state adds it after these.
  void save(StateWriter& w) const override {
    w.part(name());
    bank_.save(w);
  }
  void load(StateReader& r) override {
    r.part(name());
    bank_.load(r);
  }

 protected:
  RegisterPeripheral(std::string name, std::uint32_t base, std::uint32_t size,
                     std::span<const RegisterDef<Model>> table)
      : Peripheral(std::move(name), base, size), bank_(table, size) {}

  // Only once the model is built: a cast from inside this constructor would name an object
  // that does not exist yet.
  Model& model() { return static_cast<Model&>(*this); }

  RegisterBank<Model> bank_;
};

}  // namespace quenza::sim
