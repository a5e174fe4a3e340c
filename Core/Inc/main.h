#pragma once

// The application's shared declarations: pin labels of the ranging wiring and the
// set-up functions of the main program.

#include "stm32f4xx_hal.h"

#define TR_Pin GPIO_PIN_0  // trigger shared by both sensors
#define TR_GPIO_Port GPIOB
#define ECO1_Pin GPIO_PIN_1  // echo of sensor 1
#define ECO1_GPIO_Port GPIOB
#define ECO2_Pin GPIO_PIN_2  // echo of sensor 2
#define ECO2_GPIO_Port GPIOB

extern "C" {
extern UART_HandleTypeDef huart1;

[[noreturn]] void Error_Handler();
void SystemClock_Config();
void MX_GPIO_Init();
void MX_USART1_UART_Init();
}
