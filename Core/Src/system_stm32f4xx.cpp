// Core clock bookkeeping and the one piece of set-up needed before any C++ code runs.

#include "stm32f4xx.h"

extern "C" {

// Reset clock: the HSI. Rewritten by the platform after every clock change.
uint32_t SystemCoreClock = 16000000U;
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Full access to CP10/CP11: the hard-float code after this needs the FPU.
void SystemInit() {
  SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL;
}

}  // extern "C"
