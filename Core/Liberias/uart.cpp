#include "uart.h"

extern "C" {

// A lost byte is not reported: the caller has nothing it could do about it.
void uartx_write(UART_HandleTypeDef* huart, uint8_t ch) {
  const uint8_t byte = ch;
  HAL_UART_Transmit(huart, &byte, 1U, 0xFFFFU);
}

void uartx_write_text(UART_HandleTypeDef* huart, uint8_t* info) {
  while (*info != 0U) {
    uartx_write(huart, *info);
    ++info;
  }
}

}  // extern "C"
