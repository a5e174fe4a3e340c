/*
 * Carries oscillator and bus clock requests into the clock code and reports the resulting
 * frequencies. The chosen source must be running, through HAL_RCC_OscConfig if need be, before
 * HAL_RCC_ClockConfig selects it. That call also recomputes SystemCoreClock and restarts the tick,
 * and the bus frequency getters build on that value.
 */
#pragma once

#include "stm32f4xx_hal_def.h"

struct RCC_PLLInitTypeDef {
  // Must be RCC_PLL_NONE, or HAL_RCC_OscConfig returns HAL_ERROR before touching a register.
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLQ;
};

struct RCC_OscInitTypeDef {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  // A mask of RCC_CLOCKTYPE bits; a setting whose bit is clear is ignored and its register field
  // kept.
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  // Takes the same RCC_HCLK_DIV values as APB1: the code shifts them, so RCC_HCLK_DIV2 goes from
  // 0x1000 to 0x8000.
  uint32_t APB2CLKDivider;
};

#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U
#define RCC_OSCILLATORTYPE_LSE 0x00000004U
#define RCC_OSCILLATORTYPE_LSI 0x00000008U

#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON 0x00000001U
#define RCC_HSICALIBRATION_DEFAULT 0x10U

#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U

#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U
#define RCC_CLOCKTYPE_PCLK2 0x00000008U

// Values of the SW field.
#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSE RCC_CFGR_SW_HSE
#define RCC_SYSCLKSOURCE_PLLCLK RCC_CFGR_SW_PLL

// HPRE field values in place.
#define RCC_SYSCLK_DIV1 0x00000000U
#define RCC_SYSCLK_DIV2 0x00000080U
#define RCC_SYSCLK_DIV4 0x00000090U
#define RCC_SYSCLK_DIV8 0x000000A0U
#define RCC_SYSCLK_DIV16 0x000000B0U
#define RCC_SYSCLK_DIV64 0x000000C0U
#define RCC_SYSCLK_DIV128 0x000000D0U
#define RCC_SYSCLK_DIV256 0x000000E0U
#define RCC_SYSCLK_DIV512 0x000000F0U

// PPRE1 field values in place; PPRE2 takes the same values shifted left by 3.
#define RCC_HCLK_DIV1 0x00000000U
#define RCC_HCLK_DIV2 0x00001000U
#define RCC_HCLK_DIV4 0x00001400U
#define RCC_HCLK_DIV8 0x00001800U
#define RCC_HCLK_DIV16 0x00001C00U

#define HSI_TIMEOUT_VALUE 2U             // ms
#define CLOCKSWITCH_TIMEOUT_VALUE 5000U  // ms

// Sets an interface clock enable bit and reads it back: the read completes only after the
// write has reached RCC, so the peripheral can be used at once.
inline void RCC_ClockEnable(__IO uint32_t& enr, uint32_t bit) {
  enr = enr | bit;
  // The volatile local keeps the compiler from dropping a read whose result is otherwise unused.
  __IO uint32_t settled = enr & bit;
  UNUSED(settled);
}

#define __HAL_RCC_GPIOA_CLK_ENABLE() RCC_ClockEnable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() RCC_ClockEnable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOBEN)
#define __HAL_RCC_PWR_CLK_ENABLE() RCC_ClockEnable(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_USART1_CLK_ENABLE() RCC_ClockEnable(RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() RCC_ClockEnable(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)

extern "C" {
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// FLatency is applied before the switch if it is higher than the current setting and after it if
// lower, so the flash keeps up throughout.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq();
// Returns the stored SystemCoreClock, whereas HAL_RCC_GetSysClockFreq works from the registers at
// each call.
uint32_t HAL_RCC_GetHCLKFreq();
uint32_t HAL_RCC_GetPCLK1Freq();
uint32_t HAL_RCC_GetPCLK2Freq();
}
