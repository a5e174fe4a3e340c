#pragma once

// The STM32F401 as the board builds it, apart from any bench: the Cortex-M4F core and its
// system blocks, the on-chip peripherals the firmware uses, one row a block (its model, the
// RCC bit that clocks it, its interrupt line), the blocks RM0368's memory map has that the
// board does not model (they read as zero), and the chip's own pin multiplexing of USART1 onto PA9.
// What is wired to its pins is the bench's (board.cpp, from a BenchLayout).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/block_info.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/core_debug.h"
#include "sim/core/cpu.h"
#include "sim/core/dwt.h"
#include "sim/core/event_log.h"
#include "sim/core/exceptions.h"
#include "sim/core/fpu_control.h"
#include "sim/core/nvic.h"
#include "sim/core/scb.h"
#include "sim/core/systick.h"
#include "sim/periph/flash_interface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/pwr.h"
#include "sim/periph/rcc.h"
#include "sim/periph/usart.h"

namespace quenza::sim {

class Stm32f401 {
 public:
  static constexpr unsigned kUsart1TxPin = 9;  // PA9
  static constexpr unsigned kUsart1TxAf = 7;
  static constexpr unsigned kUsart1RxPin = 10;  // PA10

  Stm32f401(Clock& clock, EventLog& log);
  Stm32f401(const Stm32f401&) = delete;
  Stm32f401& operator=(const Stm32f401&) = delete;

  // The blocks to their reset state, in the rows' order, with the pins they drive.
  void resetBlocks();
  // The bus and the core, after the blocks (and whatever the pins drive) are reset.
  void resetCore();
  // The note that USART1 sends while PA9 does not carry it is given again.
  void resetNotes() { tx_unconnected_noted_ = false; }
  // The chip in a snapshot: the exception state, every row's block, memory and the core
  // (after the clock's own load, which the board does).
  void save(StateWriter& w) const;
  void load(StateReader& r);

  // The port of that letter on the bus, or nullptr.
  Gpio* port(char name);
  std::vector<const Peripheral*> blocks() const;
  std::vector<BlockInfo> map() const;

  Clock& clock;
  EventLog& log;
  ExceptionController exceptions;
  Nvic nvic{exceptions};
  Scb scb{exceptions};
  FpuControl fpu;
  SysTick systick{clock, exceptions};
  CoreDebug core_debug;
  Dwt dwt{clock, core_debug};
  Rcc rcc{clock};
  Pwr pwr;
  FlashInterface flash;
  Gpio gpio_a{'A', clock};
  Gpio gpio_b{'B', clock};
  Usart usart1{"USART1", Usart::kUsart1Base, clock, [this] { return rcc.pclk2(); }};
  Bus bus{clock, log};
  Cpu cpu{clock, bus, exceptions, scb, fpu, log};

 private:
  // One row a block: its model (which knows its base and size), the enable bit that clocks
  // it, and its interrupt line with the model's request signal that drives it; reset in this
  // order. A new block is its model's files, its tests and one row here.
  struct Row {
    Peripheral* model;
    ClockGate gate{};
    std::optional<unsigned> irq{};
    Signal* request = nullptr;
  };
  using Clocked = ClockGate::Bus;
  // The gate of a block: its enable bit by the name RCC's enable register gives it.
  static constexpr ClockGate enabledBy(Clocked bus, std::string_view name) {
    const std::span<const Field> fields =
        bus == Clocked::Ahb1   ? std::span<const Field>(Rcc::kAhb1EnrFields)
        : bus == Clocked::Apb1 ? std::span<const Field>(Rcc::kApb1EnrFields)
                               : std::span<const Field>(Rcc::kApb2EnrFields);
    const auto f = std::find_if(fields.begin(), fields.end(),
                                [name](const Field& field) { return name == field.name; });
    if (f == fields.end()) throw std::logic_error("no such enable bit");
    return {bus, f->lsb, f->name};
  }
  const std::vector<Row> rows_{
      {&nvic},
      {&scb},
      {&fpu},
      {&systick},
      {&core_debug},
      {&dwt},
      {&rcc},
      {&pwr, enabledBy(Clocked::Apb1, "PWREN")},
      {&flash},
      {&gpio_a, enabledBy(Clocked::Ahb1, "GPIOAEN")},
      {&gpio_b, enabledBy(Clocked::Ahb1, "GPIOBEN")},
      {&usart1, enabledBy(Clocked::Apb2, "USART1EN"), Usart::kUsart1Irq, &usart1.irq()},
  };

  void checkTxPin(std::uint64_t cycle);

  bool tx_unconnected_noted_ = false;  // once per start of the board
  // The blocks of the memory map the board does not model (kUnmodelled).
  std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled_;
};

}  // namespace quenza::sim
