// Clock tree: oscillator set-up, bus clock selection and the frequencies that follow.
// Only the internal oscillator is supported as a source to configure; the PLL and the
// external oscillators are left as they are.

#include "stm32f4xx_hal.h"

namespace {

uint32_t sysclk_source() {
  return RCC->CFGR & RCC_CFGR_SWS;
}

bool hsi_drives_sysclk() {
  const uint32_t sws = sysclk_source();
  return sws == RCC_CFGR_SWS_HSI ||
         (sws == RCC_CFGR_SWS_PLL && (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC) == 0U);
}

void set_hsi_trim(uint32_t value) {
  RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM) | ((value << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM);
}

// Waits until HSIRDY equals `ready`, at most HSI_TIMEOUT_VALUE ms.
bool wait_hsi_ready(bool ready) {
  const uint32_t tickstart = HAL_GetTick();
  while (((RCC->CR & RCC_CR_HSIRDY) != 0U) != ready) {
    if ((HAL_GetTick() - tickstart) > HSI_TIMEOUT_VALUE) {
      return false;
    }
  }
  return true;
}

bool source_ready(uint32_t sysclk_source_sw) {
  switch (sysclk_source_sw) {
    case RCC_SYSCLKSOURCE_HSE:
      return (RCC->CR & RCC_CR_HSERDY) != 0U;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return (RCC->CR & RCC_CR_PLLRDY) != 0U;
    default:
      return (RCC->CR & RCC_CR_HSIRDY) != 0U;
  }
}

// The flash must be slowed before the clock rises and may be sped up only after it has
// fallen; the read-back proves the new latency is in force.
bool set_flash_latency(uint32_t latency) {
  __HAL_FLASH_SET_LATENCY(latency);
  return __HAL_FLASH_GET_LATENCY() == latency;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t others = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI;
  if ((RCC_OscInitStruct->OscillatorType & others) != 0U ||
      RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) {
    return HAL_ERROR;
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) == 0U) {
    return HAL_OK;
  }
  if (hsi_drives_sysclk()) {
    // The running clock cannot be switched off; only its trim may change.
    if ((RCC->CR & RCC_CR_HSIRDY) != 0U && RCC_OscInitStruct->HSIState != RCC_HSI_ON) {
      return HAL_ERROR;
    }
    set_hsi_trim(RCC_OscInitStruct->HSICalibrationValue);
    return HAL_OK;
  }
  if (RCC_OscInitStruct->HSIState != RCC_HSI_OFF) {
    RCC->CR = RCC->CR | RCC_CR_HSION;
    if (!wait_hsi_ready(true)) {
      return HAL_TIMEOUT;
    }
    set_hsi_trim(RCC_OscInitStruct->HSICalibrationValue);
  } else {
    RCC->CR = RCC->CR & ~RCC_CR_HSION;
    if (!wait_hsi_ready(false)) {
      return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t type = RCC_ClkInitStruct->ClockType;

  if (FLatency > __HAL_FLASH_GET_LATENCY() && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }

  if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
    // Slowest APB clocks while HCLK changes, so neither bus can exceed its limit meanwhile.
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
      RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | RCC_CFGR_PPRE1_DIV16;
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
      RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | RCC_CFGR_PPRE2_DIV16;
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (RCC_ClkInitStruct->AHBCLKDivider & RCC_CFGR_HPRE);
  }

  if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const uint32_t source = RCC_ClkInitStruct->SYSCLKSource & RCC_CFGR_SW;
    if (!source_ready(source)) {
      return HAL_ERROR;
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
    const uint32_t tickstart = HAL_GetTick();
    while (sysclk_source() != (source << RCC_CFGR_SWS_Pos)) {
      if ((HAL_GetTick() - tickstart) > CLOCKSWITCH_TIMEOUT_VALUE) {
        return HAL_TIMEOUT;
      }
    }
  }

  if (FLatency < __HAL_FLASH_GET_LATENCY() && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }

  if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
    RCC->CFGR =
        (RCC->CFGR & ~RCC_CFGR_PPRE1) | (RCC_ClkInitStruct->APB1CLKDivider & RCC_CFGR_PPRE1);
  }
  if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) |
                ((RCC_ClkInitStruct->APB2CLKDivider << 3U) & RCC_CFGR_PPRE2);
  }

  const uint32_t hpre = (RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
  SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[hpre];
  HAL_InitTick(uwTickPrio);
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq() {
  switch (sysclk_source()) {
    case RCC_CFGR_SWS_HSE:
      return HSE_VALUE;
    case RCC_CFGR_SWS_PLL: {
      const uint32_t pllcfgr = RCC->PLLCFGR;
      const uint32_t input = (pllcfgr & RCC_PLLCFGR_PLLSRC) != 0U ? HSE_VALUE : HSI_VALUE;
      const uint32_t m = pllcfgr & RCC_PLLCFGR_PLLM;
      const uint32_t n = (pllcfgr & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
      const uint32_t p = (((pllcfgr & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
      if (m == 0U) {
        return 0U;
      }
      // The VCO input (input / m) is 1-2 MHz in any valid set-up, so this cannot overflow.
      return input / m * n / p;
    }
    default:
      return HSI_VALUE;
  }
}

uint32_t HAL_RCC_GetHCLKFreq() {
  return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq() {
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq() {
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}

}  // extern "C"
