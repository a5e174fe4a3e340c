#pragma once

// Byte and text output on a UART through the platform's blocking transmit.

#include <cstdint>

#include "main.h"

extern "C" {
void uartx_write(UART_HandleTypeDef* huart, uint8_t ch);
// Sends the bytes of a NUL-terminated text; the text is only read.
void uartx_write_text(UART_HandleTypeDef* huart, uint8_t* info);
}
