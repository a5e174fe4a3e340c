#pragma once

// Device selection: the build names the part with STM32F401xC.

#if defined(STM32F401xC)
#include "stm32f401xc.h"
#else
#error "no supported STM32F4 device selected"
#endif

#if defined(USE_HAL_DRIVER)
#include "stm32f4xx_hal.h"
#endif
