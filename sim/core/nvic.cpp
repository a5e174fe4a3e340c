#include "sim/core/nvic.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quenza::sim {

namespace {

constexpr std::size_t kRows = 5 * Nvic::kBitWords + Nvic::kPriorityWords;

// First IRQ of a row: 32 per bit register, 4 per priority register.
constexpr unsigned firstIrq(std::uint32_t offset) {
  return offset >= Nvic::kIpr ? offset - Nvic::kIpr : (offset % 0x80) * 8;
}

// A bit register's fields: its array's field (SETENA, ...), one bit per IRQ line the part
// has; the lines it lacks are RAZ/WI (r, zero).
struct BitFields {
  std::array<Field, 2> fields{};
  std::size_t count = 0;
};
constexpr BitFields bitFields(const char* name, std::uint32_t offset, bool read_only) {
  const unsigned first = firstIrq(offset);
  const unsigned lines = first >= exc::kIrqCount ? 0 : std::min(32U, exc::kIrqCount - first);
  BitFields out;
  if (lines > 0) out.fields[out.count++] = {name, 0, 1, read_only ? Access::r : Access::rw, lines};
  if (lines < 32)
    out.fields[out.count++] = {"(no interrupt line)", lines, 1, Access::r, 32 - lines};
  return out;
}

// A priority register: one byte per IRQ, bits 7:4 implemented, bits 3:0 RAZ/WI; the bytes
// of IRQs the part lacks are RAZ/WI too.
constexpr FieldRules priorityRules(std::uint32_t offset) {
  FieldRules rules{.ro = 0xFFFF'FFFF};
  for (unsigned k = 0; k < 4; ++k)
    if (firstIrq(offset) + k < exc::kIrqCount) {
      rules.rw |= 0xF0U << (8 * k);
      rules.ro &= ~(0xF0U << (8 * k));
    }
  return rules;
}

// "ISER0".."ISER7", "IPR0".."IPR59": the manual's names, built once.
struct Names {
  std::array<std::array<char, 8>, kRows> text{};
  constexpr void set(std::size_t row, const char* prefix, std::size_t index) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) text[row][i] = prefix[i];
    if (index >= 10) text[row][i++] = static_cast<char>('0' + index / 10);
    text[row][i] = static_cast<char>('0' + index % 10);
  }
};

}  // namespace

std::span<const Nvic::Row> Nvic::registers() {
  struct Array {
    const char* prefix;
    std::uint32_t offset;
    std::size_t words;
    const char* field;  // a bit register's field (B3.4); nullptr for IPR
    bool read_only;
    std::uint32_t (Nvic::*on_read)(const Row&, std::uint32_t);
    void (Nvic::*on_write)(const Row&, std::uint32_t&, std::uint32_t, std::uint32_t);
  };
  // Bit n of a bit register is IRQ 32 * word + n; writing 0 to a bit has no effect.
  static constexpr Array kArrays[] = {
      // ISER: writing 1 enables the interrupt; reads give the enable state.
      {"ISER", kIser, kBitWords, "SETENA", false, &Nvic::readEnabled, &Nvic::writeSetEnable},
      // ICER: writing 1 disables the interrupt; reads give the enable state.
      {"ICER", kIcer, kBitWords, "CLRENA", false, &Nvic::readEnabled, &Nvic::writeClearEnable},
      // ISPR: writing 1 makes the interrupt pending; reads give the pending state.
      {"ISPR", kIspr, kBitWords, "SETPEND", false, &Nvic::readPending, &Nvic::writeSetPending},
      // ICPR: writing 1 removes the pending state; reads give the pending state.
      {"ICPR", kIcpr, kBitWords, "CLRPEND", false, &Nvic::readPending, &Nvic::writeClearPending},
      // IABR: r, the active state.
      {"IABR", kIabr, kBitWords, "ACTIVE", true, &Nvic::readActive, nullptr},
      // IPR: one priority byte per IRQ.
      {"IPR", kIpr, kPriorityWords, nullptr, false, &Nvic::readPriorities, &Nvic::writePriorities},
  };
  static constexpr auto kBitFields = [] {
    std::array<BitFields, 5 * kBitWords> fields{};
    std::size_t row = 0;
    for (const auto& a : kArrays)
      for (std::size_t w = 0; a.field != nullptr && w < a.words; ++w, ++row)
        fields[row] = bitFields(a.field, a.offset + static_cast<std::uint32_t>(4 * w), a.read_only);
    return fields;
  }();
  static constexpr auto kNames = [] {
    Names names;
    std::size_t row = 0;
    for (const auto& a : kArrays)
      for (std::size_t w = 0; w < a.words; ++w) names.set(row++, a.prefix, w);
    return names;
  }();
  static constexpr auto kTable = [] {
    std::array<Row, kRows> table{};
    std::size_t row = 0;
    for (const auto& a : kArrays)
      for (std::size_t w = 0; w < a.words; ++w, ++row) {
        const std::uint32_t offset = a.offset + static_cast<std::uint32_t>(4 * w);
        const FieldRules rules = a.field != nullptr
                                     ? byFields(std::span<const Field>(
                                           kBitFields[row].fields.data(), kBitFields[row].count))
                                     : priorityRules(offset);
        table[row] = {offset, kNames.text[row].data(), 0, rules, a.on_read};
        table[row].on_write = a.on_write;
      }
    return table;
  }();
  return kTable;
}

Nvic::Nvic(ExceptionController& controller)
    : RegisterPeripheral("NVIC", kBase, kSize, registers()), controller_(controller) {}

template <class Test>
std::uint32_t Nvic::irqBits(const Row& row, Test test) const {
  std::uint32_t bits = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = firstIrq(row.offset) + b;
    // IRQs the part does not have read as 0.
    if (irq < exc::kIrqCount && test(exc::kFirstIrq + irq)) bits |= 1U << b;
  }
  return bits;
}

template <class Action>
void Nvic::forEachSetBit(const Row& row, std::uint32_t value, Action action) const {
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = firstIrq(row.offset) + b;
    if ((value >> b & 1U) && irq < exc::kIrqCount) action(irq);
  }
}

std::uint32_t Nvic::readEnabled(const Row& row, std::uint32_t) {
  return irqBits(row, [this](unsigned n) { return controller_.enabled(n); });
}

std::uint32_t Nvic::readPending(const Row& row, std::uint32_t) {
  return irqBits(row, [this](unsigned n) { return controller_.pending(n); });
}

std::uint32_t Nvic::readActive(const Row& row, std::uint32_t) {
  return irqBits(row, [this](unsigned n) { return controller_.active(n); });
}

void Nvic::writeSetEnable(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(row, value, [this](unsigned irq) { controller_.setIrqEnabled(irq, true); });
}

void Nvic::writeClearEnable(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(row, value, [this](unsigned irq) { controller_.setIrqEnabled(irq, false); });
}

void Nvic::writeSetPending(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(row, value, [this](unsigned irq) { controller_.setPending(exc::kFirstIrq + irq); });
}

void Nvic::writeClearPending(const Row& row, std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(row, value,
                [this](unsigned irq) { controller_.clearPending(exc::kFirstIrq + irq); });
}

std::uint32_t Nvic::readPriorities(const Row& row, std::uint32_t) {
  std::uint32_t word = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned irq = firstIrq(row.offset) + k;
    if (irq < exc::kIrqCount)
      word |= static_cast<std::uint32_t>(controller_.priorityByte(exc::kFirstIrq + irq)) << (8 * k);
  }
  return word;
}

void Nvic::writePriorities(const Row& row, std::uint32_t&, std::uint32_t value,
                           std::uint32_t lanes) {
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned irq = firstIrq(row.offset) + k;
    // Byte writes change only their own IRQ; the controller drops bits 3:0.
    if ((lanes >> (8 * k) & 0xFFU) && irq < exc::kIrqCount)
      controller_.setPriorityByte(exc::kFirstIrq + irq,
                                  static_cast<std::uint8_t>(value >> (8 * k)));
  }
}

}  // namespace quenza::sim
