#include "delays.h"

#include "main.h"

extern "C" {

uint32_t pasos;

void delay_us_dwt_init() {
  // The DWT counts only while trace is enabled.
  CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA_Msk;
  DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
  pasos = HAL_RCC_GetHCLKFreq() / 1000000U;
}

void delay_us_dwt(uint32_t reta) {
  const uint32_t ciclos = reta * pasos;
  DWT->CYCCNT = 0U;
  while (DWT->CYCCNT <= ciclos) {
  }
}

}  // extern "C"
