#pragma once

// What the board's memory map says of each block of the chip.

#include <cstdint>
#include <optional>
#include <string>

namespace quenza::sim {

class Peripheral;

// The bit of RCC_AHB1ENR, RCC_APB1ENR or RCC_APB2ENR that clocks a block (RM0368, RCC);
// none for the core's own blocks and those clocked whenever the chip runs.
struct ClockGate {
  enum class Bus { None, Ahb1, Apb1, Apb2 };
  Bus bus = Bus::None;
  unsigned bit = 0;
  const char* name = "";  // the bit's name in its ENR register
};

// One block of the chip's memory map as the board lays it out.
struct BlockInfo {
  std::string name;
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  ClockGate gate;
  std::optional<unsigned> irq;  // its device interrupt line
  // An UnmodelledBlock (model->modelled() false) for a block the board does not model.
  const Peripheral* model = nullptr;
};

}  // namespace quenza::sim
