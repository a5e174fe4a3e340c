/*
 * Describes pins and their electrical set-up in one structure, which HAL_GPIO_Init applies to each
 * selected pin of a port; level writes and reads then take a pin mask directly. The port's
 * interface clock must already be running, or the register writes have no effect.
 */
#pragma once

#include "stm32f4xx_hal_def.h"

struct GPIO_InitTypeDef {
  // A bit mask, not a pin number: GPIO_PIN_0 | GPIO_PIN_5 is 0x21 and configures both pins alike.
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
  // Applied only in the alternate-function modes.
  uint32_t Alternate;
};

enum GPIO_PinState : uint32_t {
  GPIO_PIN_RESET = 0U,
  GPIO_PIN_SET = 1U,
};

#define GPIO_PIN_0 static_cast<uint16_t>(0x0001U)
#define GPIO_PIN_1 static_cast<uint16_t>(0x0002U)
#define GPIO_PIN_2 static_cast<uint16_t>(0x0004U)
#define GPIO_PIN_3 static_cast<uint16_t>(0x0008U)
#define GPIO_PIN_4 static_cast<uint16_t>(0x0010U)
#define GPIO_PIN_5 static_cast<uint16_t>(0x0020U)
#define GPIO_PIN_6 static_cast<uint16_t>(0x0040U)
#define GPIO_PIN_7 static_cast<uint16_t>(0x0080U)
#define GPIO_PIN_8 static_cast<uint16_t>(0x0100U)
#define GPIO_PIN_9 static_cast<uint16_t>(0x0200U)
#define GPIO_PIN_10 static_cast<uint16_t>(0x0400U)
#define GPIO_PIN_11 static_cast<uint16_t>(0x0800U)
#define GPIO_PIN_12 static_cast<uint16_t>(0x1000U)
#define GPIO_PIN_13 static_cast<uint16_t>(0x2000U)
#define GPIO_PIN_14 static_cast<uint16_t>(0x4000U)
#define GPIO_PIN_15 static_cast<uint16_t>(0x8000U)
#define GPIO_PIN_All static_cast<uint16_t>(0xFFFFU)

// Bits 1:0 are the MODER code; bit 4 selects the open-drain output type.
#define GPIO_MODE_INPUT 0x00000000U
#define GPIO_MODE_OUTPUT_PP 0x00000001U
#define GPIO_MODE_OUTPUT_OD 0x00000011U
#define GPIO_MODE_AF_PP 0x00000002U
#define GPIO_MODE_AF_OD 0x00000012U
#define GPIO_MODE_ANALOG 0x00000003U

#define GPIO_NOPULL 0x00000000U
#define GPIO_PULLUP 0x00000001U
#define GPIO_PULLDOWN 0x00000002U

#define GPIO_SPEED_FREQ_LOW 0x00000000U
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001U
#define GPIO_SPEED_FREQ_HIGH 0x00000002U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x00000003U

#define GPIO_AF7_USART1 static_cast<uint8_t>(0x07U)

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
// Driving pin 5 low stores 0x20 << 16 = 0x00200000, as the upper half of BSRR resets latches.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
// For a mask of several pins, GPIO_PIN_SET means at least one is high.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
}
