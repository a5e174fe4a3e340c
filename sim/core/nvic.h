#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/core/exceptions.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// The NVIC's registers of the ARMv7-M Architecture Reference Manual, B3.4 (Nested Vectored
// Interrupt Controller): ISER, ICER, ISPR, ICPR, IABR and IPR for the STM32F401's 85 device
// interrupts, with the 4 priority bits the part implements. Enable, pending, active and
// priority state all live in the exception controller, which the core consults.
// Reset leaves the controller alone: the board resets it together with the core.
class Nvic : public RegisterPeripheral<Nvic> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E100;
  static constexpr std::uint32_t kSize = 0x400;

  // Offsets of the first register of each array; register n of an array is 4 * n further.
  static constexpr std::uint32_t kIser = 0x000;
  static constexpr std::uint32_t kIcer = 0x080;
  static constexpr std::uint32_t kIspr = 0x100;
  static constexpr std::uint32_t kIcpr = 0x180;
  static constexpr std::uint32_t kIabr = 0x200;
  static constexpr std::uint32_t kIpr = 0x300;
  static constexpr std::size_t kBitWords = 8;
  static constexpr std::size_t kPriorityWords = 60;
  // Bit register and bit of IRQ n: word n / 32, bit n % 32; its priority byte: kIpr + n.
  static constexpr std::uint32_t bitWord(unsigned irq) { return 4 * (irq / 32); }
  static constexpr std::uint32_t bitOf(unsigned irq) { return 1U << (irq % 32); }

  explicit Nvic(ExceptionController& controller);

  void reset() override { bank_.reset(); }

 private:
  using Row = RegisterDef<Nvic>;
  static std::span<const Row> registers();

  std::uint32_t readEnabled(const Row& row, std::uint32_t stored);
  std::uint32_t readPending(const Row& row, std::uint32_t stored);
  std::uint32_t readActive(const Row& row, std::uint32_t stored);
  std::uint32_t readPriorities(const Row& row, std::uint32_t stored);
  void writeSetEnable(const Row& row, std::uint32_t& stored, std::uint32_t value,
                      std::uint32_t lanes);
  void writeClearEnable(const Row& row, std::uint32_t& stored, std::uint32_t value,
                        std::uint32_t lanes);
  void writeSetPending(const Row& row, std::uint32_t& stored, std::uint32_t value,
                       std::uint32_t lanes);
  void writeClearPending(const Row& row, std::uint32_t& stored, std::uint32_t value,
                         std::uint32_t lanes);
  void writePriorities(const Row& row, std::uint32_t& stored, std::uint32_t value,
                       std::uint32_t lanes);

  template <class Test>
  std::uint32_t irqBits(const Row& row, Test test) const;
  template <class Action>
  void forEachSetBit(const Row& row, std::uint32_t value, Action action) const;

  ExceptionController& controller_;
};

}  // namespace quenza::sim
