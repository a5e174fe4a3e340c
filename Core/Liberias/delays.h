#pragma once

// Microsecond busy-waits on the core's DWT cycle counter.

#include <cstdint>

extern "C" {
extern uint32_t pasos;  // core clock cycles per microsecond

void delay_us_dwt_init();
void delay_us_dwt(uint32_t reta);
}

#define Delay_us delay_us_dwt
#define delay_us delay_us_dwt
