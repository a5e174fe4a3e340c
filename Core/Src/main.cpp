// Ranging application: two trigger/echo sensors measured in turn, each distance sent as a
// text line on USART1, then a half-second pause.

#include "main.h"

#include <cstdio>
#include <cstring>

#include "ECOPING.h"
#include "delays.h"
#include "uart.h"

extern "C" {
UART_HandleTypeDef huart1;
float distancia1;
float distancia2;
char texto[50];
}

namespace {

// The text driver takes a mutable pointer but only reads through it.
uint8_t* as_bytes(const char* text) {
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(text));
}

}  // namespace

// main has its own linkage rules: it is never mangled and must not be declared extern "C".
int main() {
  HAL_Init();
  delay_us_dwt_init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_USART1_UART_Init();

  uartx_write_text(&huart1, as_bytes("INICIANDO\r\n"));

  for (;;) {
    distancia1 = ECOPING_READ(ECO1_GPIO_Port, ECO1_Pin, 60U);
    sprintf(texto, "Distancia1=%.2f\r\n", static_cast<double>(distancia1));
    uartx_write_text(&huart1, as_bytes(texto));

    distancia2 = ECOPING_READ(ECO2_GPIO_Port, ECO2_Pin, 60U);
    sprintf(texto, "Distancia2=%.2f\r\n", static_cast<double>(distancia2));
    uartx_write_text(&huart1, as_bytes(texto));

    HAL_Delay(500U);
  }
}

extern "C" {

// HSI at 16 MHz straight to every bus, regulator scale 2, no flash wait states.
void SystemClock_Config() {
  RCC_OscInitTypeDef RCC_OscInitStruct;
  RCC_ClkInitTypeDef RCC_ClkInitStruct;
  memset(&RCC_OscInitStruct, 0, sizeof(RCC_OscInitStruct));
  memset(&RCC_ClkInitStruct, 0, sizeof(RCC_ClkInitStruct));

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE2);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_NONE;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_0) != HAL_OK) {
    Error_Handler();
  }
}

// 9600 baud, 8 data bits, no parity, 1 stop bit.
void MX_USART1_UART_Init() {
  huart1.Instance = USART1;
  huart1.Init.BaudRate = 9600U;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart1) != HAL_OK) {
    Error_Handler();
  }
}

void MX_GPIO_Init() {
  GPIO_InitTypeDef GPIO_InitStruct;
  memset(&GPIO_InitStruct, 0, sizeof(GPIO_InitStruct));

  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  // Latch low first, so the trigger never pulses while the pin becomes an output.
  HAL_GPIO_WritePin(TR_GPIO_Port, TR_Pin, GPIO_PIN_RESET);

  GPIO_InitStruct.Pin = TR_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(TR_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = ECO1_Pin | ECO2_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
}

// Fatal set-up failure: nothing can be reported yet, so stop with every interrupt masked.
// Kept out of line so that a debugger shows the stop under this name.
__attribute__((noinline)) void Error_Handler() {
  __disable_irq();
  for (;;) {
  }
}

}  // extern "C"
