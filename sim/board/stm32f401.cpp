#include "sim/board/stm32f401.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace quenza::sim {
namespace {

constexpr unsigned kUsart1TxPin = Stm32f401::kUsart1TxPin;

// The blocks of the chip's memory map (RM0368 section 2.3, its table of register boundary
// addresses) that the board does not model. Each is on the bus as an UnmodelledBlock: it
// reads as zero and ignores writes, and its first access is noted; an address no block
// holds is a bus fault.
struct UnmodelledBlockRow {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
};
constexpr UnmodelledBlockRow kUnmodelled[] = {
    // APB1
    {"TIM2", 0x4000'0000, 0x400},
    {"TIM3", 0x4000'0400, 0x400},
    {"TIM4", 0x4000'0800, 0x400},
    {"TIM5", 0x4000'0C00, 0x400},
    {"RTC", 0x4000'2800, 0x400},
    {"WWDG", 0x4000'2C00, 0x400},
    {"IWDG", 0x4000'3000, 0x400},
    {"I2S2ext", 0x4000'3400, 0x400},
    {"SPI2", 0x4000'3800, 0x400},
    {"SPI3", 0x4000'3C00, 0x400},
    {"I2S3ext", 0x4000'4000, 0x400},
    {"USART2", 0x4000'4400, 0x400},
    {"I2C1", 0x4000'5400, 0x400},
    {"I2C2", 0x4000'5800, 0x400},
    {"I2C3", 0x4000'5C00, 0x400},
    // APB2
    {"TIM1", 0x4001'0000, 0x400},
    {"USART6", 0x4001'1400, 0x400},
    {"ADC1", 0x4001'2000, 0x400},
    {"SDIO", 0x4001'2C00, 0x400},
    {"SPI1", 0x4001'3000, 0x400},
    {"SPI4", 0x4001'3400, 0x400},
    {"SYSCFG", 0x4001'3800, 0x400},
    {"EXTI", 0x4001'3C00, 0x400},
    {"TIM9", 0x4001'4000, 0x400},
    {"TIM10", 0x4001'4400, 0x400},
    {"TIM11", 0x4001'4800, 0x400},
    // AHB1
    {"GPIOC", 0x4002'0800, 0x400},
    {"GPIOD", 0x4002'0C00, 0x400},
    {"GPIOE", 0x4002'1000, 0x400},
    {"GPIOH", 0x4002'1C00, 0x400},
    {"CRC", 0x4002'3000, 0x400},
    {"DMA1", 0x4002'6000, 0x400},
    {"DMA2", 0x4002'6400, 0x400},
    // AHB2
    {"OTG_FS", 0x5000'0000, 0x4'0000},
    // The Cortex-M4's private bus
    {"DBGMCU", 0xE004'2000, 0x400},
};

std::function<bool()> gateOn(const Rcc& rcc, const ClockGate& gate) {
  const std::uint32_t mask = 1U << gate.bit;
  switch (gate.bus) {
    case ClockGate::Bus::Ahb1:
      return [&rcc, mask] { return rcc.ahb1Enabled(mask); };
    case ClockGate::Bus::Apb1:
      return [&rcc, mask] { return rcc.apb1Enabled(mask); };
    case ClockGate::Bus::Apb2:
      return [&rcc, mask] { return rcc.apb2Enabled(mask); };
    case ClockGate::Bus::None:
      break;
  }
  return nullptr;
}
}  // namespace

Stm32f401::Stm32f401(Clock& board_clock, EventLog& board_log) : clock(board_clock), log(board_log) {
  for (const UnmodelledBlockRow& block : kUnmodelled)
    bus.attach(*unmodelled_.emplace_back(
        std::make_unique<UnmodelledBlock>(block.name, block.base, block.size)));
  for (const Row& row : rows_) {
    bus.attach(*row.model);
    if (auto gate = gateOn(rcc, row.gate)) row.model->setClockGate(std::move(gate));
  }
  rcc.pllLocked().connect([this](bool locked, std::uint64_t) { pwr.setPllRunning(locked); });
  // USART1's TX is PA9's alternate function 7.
  usart1.tx().connect([this](bool level, std::uint64_t cycle) {
    gpio_a.setAlternateOutput(kUsart1TxPin, kUsart1TxAf, level, cycle);
    if (!level) checkTxPin(cycle);  // only a frame drives the line low
  });
  // A frame's edges go out late while only this wiring hears TX, PA9 carries it and at most
  // one part (the serial adapter, which takes edges by their cycles) listens on the pin; the
  // exact board keeps an event an edge, the reference the late edges are compared with.
  usart1.deferEdgesWhile([this] {
    return !cpu.exact() && usart1.tx().listeners() == 1 &&
           gpio_a.line(kUsart1TxPin).listeners() <= 1 &&
           gpio_a.mode(kUsart1TxPin) == Gpio::kAlternate &&
           gpio_a.alternateFunction(kUsart1TxPin) == kUsart1TxAf;
  });
  clock.setCatchUp([this](Clock::Cycles upto) { usart1.catchUp(upto); });
  gpio_a.lateEdgesWhile([this] { return usart1.edgesOwed(); });
  for (const Row& row : rows_)
    if (row.irq && row.request) exceptions.connectIrqLine(*row.irq, *row.request);
  bus.onIgnoredFlashWrite([this] { flash.recordProgrammingSequenceError(); });
}

void Stm32f401::resetBlocks() {
  exceptions.reset();
  for (const Row& row : rows_) row.model->reset();
  // The TX line only reports changes; its idle high must reach PA9 before the first one.
  gpio_a.setAlternateOutput(kUsart1TxPin, kUsart1TxAf, usart1.tx().level());
}

void Stm32f401::resetCore() {
  bus.reset();
  cpu.reset();
}

Gpio* Stm32f401::port(char name) {
  if (name == 'A') return &gpio_a;
  if (name == 'B') return &gpio_b;
  return nullptr;
}

namespace {
std::string pa9Setting(const Gpio& port) {
  if (!port.clocked()) return "GPIOA's clock is off";
  switch (port.mode(kUsart1TxPin)) {
    case Gpio::kInput:
      return "it is an input";
    case Gpio::kOutput:
      return "it is a general-purpose output";
    case Gpio::kAlternate:
      return "it is in AF" + std::to_string(port.alternateFunction(kUsart1TxPin));
    default:
      return "it is analog";
  }
}
}  // namespace

// USART1 drives its line low, so it is sending, while PA9 does not carry the line.
void Stm32f401::checkTxPin(std::uint64_t cycle) {
  if (tx_unconnected_noted_) return;
  if (gpio_a.mode(kUsart1TxPin) == Gpio::kAlternate &&
      gpio_a.alternateFunction(kUsart1TxPin) == kUsart1TxAf)
    return;
  tx_unconnected_noted_ = true;
  log.add({EventKind::Note, cycle, clock.secondsAt(cycle), cpu.currentPc(), 0,
           "USART1 is sending but PA9 is not in AF7 (" + pa9Setting(gpio_a) +
               "): nothing reaches the pin"});
}

std::vector<const Peripheral*> Stm32f401::blocks() const {
  std::vector<const Peripheral*> out(rows_.size());
  std::transform(rows_.begin(), rows_.end(), out.begin(), [](const Row& row) { return row.model; });
  std::sort(out.begin(), out.end(),
            [](const Peripheral* a, const Peripheral* b) { return a->base() < b->base(); });
  return out;
}

std::vector<BlockInfo> Stm32f401::map() const {
  std::vector<BlockInfo> out(rows_.size());
  std::transform(rows_.begin(), rows_.end(), out.begin(), [](const Row& row) {
    const Peripheral& m = *row.model;
    return BlockInfo{m.name(), m.base(), m.size(), row.gate, row.irq, &m};
  });
  std::transform(unmodelled_.begin(), unmodelled_.end(), std::back_inserter(out),
                 [](const std::unique_ptr<UnmodelledBlock>& block) {
                   return BlockInfo{block->name(), block->base(), block->size(), {},
                                    std::nullopt,  block.get()};
                 });
  std::sort(out.begin(), out.end(),
            [](const BlockInfo& a, const BlockInfo& b) { return a.base < b.base; });
  return out;
}

void Stm32f401::save(StateWriter& w) const {
  exceptions.save(w);
  for (const Row& row : rows_) row.model->save(w);
  bus.save(w);
  cpu.save(w);
  w.boolean(tx_unconnected_noted_);
}

void Stm32f401::load(StateReader& r) {
  exceptions.load(r);
  for (const Row& row : rows_) row.model->load(r);
  bus.load(r);
  cpu.load(r);
  tx_unconnected_noted_ = r.boolean();
}

}  // namespace quenza::sim
