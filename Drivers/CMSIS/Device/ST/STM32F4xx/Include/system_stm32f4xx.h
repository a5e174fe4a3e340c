#pragma once

#include <cstdint>

extern "C" {
extern uint32_t SystemCoreClock;         // HCLK in Hz
extern const uint8_t AHBPrescTable[16];  // HPRE field -> right shift from SYSCLK to HCLK
extern const uint8_t APBPrescTable[8];   // PPREx field -> right shift from HCLK to PCLKx

void SystemInit();
}
