// Pin configuration and level access.

#include "stm32f4xx_hal.h"

namespace {

constexpr uint32_t kModeMask = 0x3U;       // MODER code within GPIO_InitTypeDef::Mode
constexpr uint32_t kOpenDrainBit = 0x10U;  // output type within GPIO_InitTypeDef::Mode
constexpr uint32_t kModeOutput = 0x1U;
constexpr uint32_t kModeAlternate = 0x2U;
constexpr uint32_t kModeAnalog = 0x3U;

// Replaces the `width`-bit field of pin `index` in `reg`.
void set_field(__IO uint32_t& reg, uint32_t index, uint32_t width, uint32_t value) {
  const uint32_t shift = index * width;
  const uint32_t mask = ((1UL << width) - 1U) << shift;
  reg = (reg & ~mask) | ((value << shift) & mask);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  const uint32_t mode = GPIO_Init->Mode & kModeMask;
  for (uint32_t pin = 0U; pin < 16U; ++pin) {
    if ((GPIO_Init->Pin & (1UL << pin)) == 0U) {
      continue;
    }
    if (mode == kModeOutput || mode == kModeAlternate) {
      set_field(GPIOx->OSPEEDR, pin, 2U, GPIO_Init->Speed);
      set_field(GPIOx->OTYPER, pin, 1U, (GPIO_Init->Mode & kOpenDrainBit) != 0U ? 1U : 0U);
    }
    if (mode != kModeAnalog) {
      set_field(GPIOx->PUPDR, pin, 2U, GPIO_Init->Pull);
    }
    if (mode == kModeAlternate) {
      set_field(GPIOx->AFR[pin >> 3U], pin & 0x7U, 4U, GPIO_Init->Alternate);
    }
    // Mode last: the pin starts driving only once speed, type, pull and function are set.
    set_field(GPIOx->MODER, pin, 2U, mode);
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // BSRR changes only the selected latches, with no read-modify-write race.
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BSRR = static_cast<uint32_t>(GPIO_Pin) << 16U;
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
