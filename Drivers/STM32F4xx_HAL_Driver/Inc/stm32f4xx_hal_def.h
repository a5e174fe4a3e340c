#pragma once

#include <cstdint>

#include "stm32f4xx.h"

enum HAL_StatusTypeDef : uint32_t {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
};

enum HAL_LockTypeDef : uint32_t {
  HAL_UNLOCKED = 0x00U,
  HAL_LOCKED = 0x01U,
};

// A time-out of this many milliseconds never expires.
#define HAL_MAX_DELAY 0xFFFFFFFFU

#define UNUSED(x) ((void)(x))
