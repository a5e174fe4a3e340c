#include "delays.h"

#include "main.h"

extern "C" {

uint32_t pasos;

void delay_us_dwt_init() {
  CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA_Msk;  // the DWT counts only with trace enabled
  DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
  pasos = HAL_RCC_GetHCLKFreq() / 1000000U;
}

void delay_us_dwt(uint32_t reta) {
  const uint32_t ciclos = reta * pasos;
  DWT->CYCCNT = 0U;
  while (DWT->CYCCNT <= ciclos) {
  }
}

}  // extern "C"
