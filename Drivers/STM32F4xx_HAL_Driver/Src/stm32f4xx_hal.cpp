// Platform start-up and the millisecond time base.

#include "stm32f4xx_hal.h"

extern "C" {

__IO uint32_t uwTick;
uint32_t uwTickPrio = 1UL << __NVIC_PRIO_BITS;  // out of range until the tick is first started
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init() {
#if (INSTRUCTION_CACHE_ENABLE != 0U)
  __HAL_FLASH_INSTRUCTION_CACHE_ENABLE();
#endif
#if (DATA_CACHE_ENABLE != 0U)
  __HAL_FLASH_DATA_CACHE_ENABLE();
#endif
#if (PREFETCH_ENABLE != 0U)
  __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit() {}

// Also called after every clock change, so the period follows SystemCoreClock.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (TickPriority >= (1UL << __NVIC_PRIO_BITS)) {
    return HAL_ERROR;
  }
  if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / uwTickFreq)) != 0U) {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

// Single writer (the SysTick handler), so a plain read-add-store is enough.
void HAL_IncTick() {
  uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick() {
  return uwTick;
}

// One tick period is added so the wait is never shorter than asked for, whatever the
// phase of the tick at entry.
void HAL_Delay(uint32_t Delay) {
  const uint32_t tickstart = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += static_cast<uint32_t>(uwTickFreq);
  }
  while ((HAL_GetTick() - tickstart) < wait) {
  }
}

}  // extern "C"
