#pragma once

#include "stm32f4xx_hal_def.h"

#define PWR_REGULATOR_VOLTAGE_SCALE2 PWR_CR_VOS_1
#define PWR_REGULATOR_VOLTAGE_SCALE3 PWR_CR_VOS_0

// Replaces only the VOS field, then reads it back so the write has reached PWR before
// the clock tree changes.
inline void PWR_SetVoltageScaling(uint32_t scale) {
  PWR->CR = (PWR->CR & ~PWR_CR_VOS) | (scale & PWR_CR_VOS);
  __IO uint32_t settled = PWR->CR & PWR_CR_VOS;
  UNUSED(settled);
}
#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale) PWR_SetVoltageScaling(scale)
