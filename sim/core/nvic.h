#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sim/core/exceptions.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

// The NVIC's register view of the device interrupts: enable, pending, active and priority
// state all live in the exception controller, which the core consults.
// Reset leaves the controller alone: the board resets it together with the core.
class Nvic : public RegisterPeripheral<Nvic> {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E100;
  static constexpr std::uint32_t kSize = 0x400;

  explicit Nvic(ExceptionController& controller);

  void reset() override { bank_.reset(); }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:
  static std::span<const RegisterDef<Nvic>> registers();

  // First IRQ covered by the register being accessed.
  unsigned firstIrq(unsigned per_word) const { return word_ * per_word; }
  std::uint32_t readEnabled(std::uint32_t stored);
  std::uint32_t readPending(std::uint32_t stored);
  std::uint32_t readActive(std::uint32_t stored);
  std::uint32_t readPriorities(std::uint32_t stored);
  void writeSetEnable(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeClearEnable(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeSetPending(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writeClearPending(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);
  void writePriorities(std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes);

  template <class Test>
  std::uint32_t irqBits(Test test) const;
  template <class Action>
  void forEachSetBit(std::uint32_t value, Action action) const;

  ExceptionController& controller_;
  unsigned word_ = 0;  // index of the accessed register within its array
};

}  // namespace quenza::sim
