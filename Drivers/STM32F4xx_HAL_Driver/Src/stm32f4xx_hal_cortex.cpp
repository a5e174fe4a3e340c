// Interrupt priorities and the SysTick timer.

#include "stm32f4xx_hal.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  NVIC_SetPriorityGrouping(PriorityGroup);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  NVIC_SetPriority(IRQn,
                   NVIC_EncodePriority(NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

// Period of TicksNumb core cycles with its exception enabled; 1 if the reload cannot hold it.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
  if (TicksNumb == 0U || (TicksNumb - 1U) > SysTick_LOAD_RELOAD_Msk) {
    return 1U;
  }
  SysTick->LOAD = TicksNumb - 1U;
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0U;
}

}  // extern "C"
