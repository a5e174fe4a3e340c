/*
 * Declares platform start-up and the millisecond tick that HAL_Init starts and HAL_Delay counts.
 */
#pragma once

#include "stm32f4xx_hal_conf.h"

/* Each value is a tick period in ms: 100 means 10 ticks per second. */
enum HAL_TickFreqTypeDef : uint32_t {
  HAL_TICK_FREQ_10HZ = 100U,
  HAL_TICK_FREQ_100HZ = 10U,
  HAL_TICK_FREQ_1KHZ = 1U,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

extern "C" {
extern __IO uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init();
void HAL_MspInit();
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick();
uint32_t HAL_GetTick();
void HAL_Delay(uint32_t Delay);
}
