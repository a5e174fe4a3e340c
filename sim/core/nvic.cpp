#include "sim/core/nvic.h"

#include <array>
#include <cstddef>

namespace quenza::sim {

namespace {

constexpr std::uint32_t kSetEnable = 0x000;
constexpr std::uint32_t kClearEnable = 0x080;
constexpr std::uint32_t kSetPending = 0x100;
constexpr std::uint32_t kClearPending = 0x180;
constexpr std::uint32_t kActive = 0x200;
constexpr std::uint32_t kPriority = 0x300;
constexpr std::size_t kBitWords = 8;
constexpr std::size_t kPriorityWords = 60;
constexpr std::size_t kRows = 5 * kBitWords + kPriorityWords;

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

std::span<const RegisterDef<Nvic>> Nvic::registers() {
  struct Array {
    const char* prefix;
    std::uint32_t offset;
    std::size_t words;
    std::uint32_t (Nvic::*on_read)(std::uint32_t);
    void (Nvic::*on_write)(std::uint32_t&, std::uint32_t, std::uint32_t);
  };
  // Bit n of a bit register is IRQ 32 * word + n; writing 0 to a bit has no effect.
  static constexpr Array kArrays[] = {
      // ISER: 1 enables the interrupt; reads give the enable state.
      {"ISER", kSetEnable, kBitWords, &Nvic::readEnabled, &Nvic::writeSetEnable},
      // ICER: 1 disables the interrupt; reads give the enable state.
      {"ICER", kClearEnable, kBitWords, &Nvic::readEnabled, &Nvic::writeClearEnable},
      // ISPR: 1 makes the interrupt pending; reads give the pending state.
      {"ISPR", kSetPending, kBitWords, &Nvic::readPending, &Nvic::writeSetPending},
      // ICPR: 1 removes the pending state; reads give the pending state.
      {"ICPR", kClearPending, kBitWords, &Nvic::readPending, &Nvic::writeClearPending},
      // IABR: read-only active state.
      {"IABR", kActive, kBitWords, &Nvic::readActive, nullptr},
      // IPR: one priority byte per IRQ, bits 7:4 implemented.
      {"IPR", kPriority, kPriorityWords, &Nvic::readPriorities, &Nvic::writePriorities},
  };
  static constexpr auto kNames = [] {
    Names names;
    std::size_t row = 0;
    for (const auto& a : kArrays)
      for (std::size_t w = 0; w < a.words; ++w) names.set(row++, a.prefix, w);
    return names;
  }();
  static constexpr auto kTable = [] {
    std::array<RegisterDef<Nvic>, kRows> table{};
    std::size_t row = 0;
    for (const auto& a : kArrays)
      for (std::size_t w = 0; w < a.words; ++w, ++row)
        table[row] = {a.offset + static_cast<std::uint32_t>(4 * w),
                      kNames.text[row].data(),
                      0,
                      0,
                      a.on_read,
                      a.on_write};
    return table;
  }();
  return kTable;
}

Nvic::Nvic(ExceptionController& controller)
    : RegisterPeripheral("NVIC", kBase, kSize, registers()), controller_(controller) {}

std::optional<std::uint32_t> Nvic::read(std::uint32_t offset, unsigned size) {
  word_ = offset >= kPriority ? (offset - kPriority) / 4 : (offset % 0x80) / 4;
  return bank_.read(model(), offset, size);
}

bool Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  word_ = offset >= kPriority ? (offset - kPriority) / 4 : (offset % 0x80) / 4;
  return bank_.write(model(), offset, size, value);
}

template <class Test>
std::uint32_t Nvic::irqBits(Test test) const {
  std::uint32_t bits = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = firstIrq(32) + b;
    // IRQs the part does not have read as 0.
    if (irq < exc::kIrqCount && test(exc::kFirstIrq + irq)) bits |= 1U << b;
  }
  return bits;
}

template <class Action>
void Nvic::forEachSetBit(std::uint32_t value, Action action) const {
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = firstIrq(32) + b;
    if ((value >> b & 1U) && irq < exc::kIrqCount) action(irq);
  }
}

std::uint32_t Nvic::readEnabled(std::uint32_t) {
  return irqBits([this](unsigned n) { return controller_.enabled(n); });
}

std::uint32_t Nvic::readPending(std::uint32_t) {
  return irqBits([this](unsigned n) { return controller_.pending(n); });
}

std::uint32_t Nvic::readActive(std::uint32_t) {
  return irqBits([this](unsigned n) { return controller_.active(n); });
}

void Nvic::writeSetEnable(std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(value, [this](unsigned irq) { controller_.setIrqEnabled(irq, true); });
}

void Nvic::writeClearEnable(std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(value, [this](unsigned irq) { controller_.setIrqEnabled(irq, false); });
}

void Nvic::writeSetPending(std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(value, [this](unsigned irq) { controller_.setPending(exc::kFirstIrq + irq); });
}

void Nvic::writeClearPending(std::uint32_t&, std::uint32_t value, std::uint32_t) {
  forEachSetBit(value, [this](unsigned irq) { controller_.clearPending(exc::kFirstIrq + irq); });
}

std::uint32_t Nvic::readPriorities(std::uint32_t) {
  std::uint32_t word = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned irq = firstIrq(4) + k;
    if (irq < exc::kIrqCount)
      word |= static_cast<std::uint32_t>(controller_.priorityByte(exc::kFirstIrq + irq)) << (8 * k);
  }
  return word;
}

void Nvic::writePriorities(std::uint32_t&, std::uint32_t value, std::uint32_t lanes) {
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned irq = firstIrq(4) + k;
    // Byte writes change only their own IRQ; the controller drops bits 3:0.
    if ((lanes >> (8 * k) & 0xFFU) && irq < exc::kIrqCount)
      controller_.setPriorityByte(exc::kFirstIrq + irq,
                                  static_cast<std::uint8_t>(value >> (8 * k)));
  }
}

}  // namespace quenza::sim
