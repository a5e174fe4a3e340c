/*
 * Keeps the settings and transfer state of one polled UART in a handle that the caller owns.
 * HAL_UART_Init programs the peripheral from Init and leaves the handle ready, which
 * HAL_UART_Transmit requires before it sends. Transmission blocks and uses gState to turn away
 * overlapping calls.
 */
#pragma once

#include "stm32f4xx_hal_def.h"

struct UART_InitTypeDef {
  // Must not be zero, as the bus clock is divided by it and rounded: 16 MHz at 115200 baud gives
  // 139.
  uint32_t BaudRate;
  // The frame length includes the parity bit, so 8 data bits plus parity need UART_WORDLENGTH_9B.
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
};

enum HAL_UART_StateTypeDef : uint32_t {
  // Zero, so a zero-initialised handle makes HAL_UART_Init call HAL_UART_MspInit first.
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_BUSY_RX = 0x22U,
  HAL_UART_STATE_BUSY_TX_RX = 0x23U,
  HAL_UART_STATE_TIMEOUT = 0xA0U,
  HAL_UART_STATE_ERROR = 0xE0U,
};

// The offsets are part of the interface: the board's tests inspect handles in memory.
struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  const uint8_t* pTxBuffPtr;
  uint16_t TxXferSize;
  // Counts frames left, not bytes: a 9-bit frame without parity takes two bytes from the buffer.
  __IO uint16_t TxXferCount;
  uint8_t* pRxBuffPtr;
  uint16_t RxXferSize;
  __IO uint16_t RxXferCount;
  HAL_LockTypeDef Lock;
  __IO HAL_UART_StateTypeDef gState;  // transmit side and global state
  __IO HAL_UART_StateTypeDef RxState;
  __IO uint32_t ErrorCode;
};
// These offsets hold only with 4-byte pointers, so a 64-bit host build stops here.
static_assert(offsetof(UART_HandleTypeDef, Instance) == 0x00);
static_assert(offsetof(UART_HandleTypeDef, Init) == 0x04);
static_assert(offsetof(UART_HandleTypeDef, pTxBuffPtr) == 0x20);
static_assert(offsetof(UART_HandleTypeDef, TxXferSize) == 0x24);
static_assert(offsetof(UART_HandleTypeDef, TxXferCount) == 0x26);
static_assert(offsetof(UART_HandleTypeDef, pRxBuffPtr) == 0x28);
static_assert(offsetof(UART_HandleTypeDef, RxXferSize) == 0x2C);
static_assert(offsetof(UART_HandleTypeDef, RxXferCount) == 0x2E);
static_assert(offsetof(UART_HandleTypeDef, Lock) == 0x30);
static_assert(offsetof(UART_HandleTypeDef, gState) == 0x34);
static_assert(offsetof(UART_HandleTypeDef, RxState) == 0x38);
static_assert(offsetof(UART_HandleTypeDef, ErrorCode) == 0x3C);
static_assert(sizeof(UART_HandleTypeDef) == 0x40);

#define HAL_UART_ERROR_NONE 0x00000000U

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B USART_CR1_M
#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_2 USART_CR2_STOP_1
#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8 USART_CR1_OVER8

// TC is awaited once after the last frame, so the line is idle on success; TXE is awaited before
// each write to DR.
#define UART_FLAG_TC USART_SR_TC
#define UART_FLAG_TXE USART_SR_TXE

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Timeout is in ms; with 0 the call gives up at the first flag not already set.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
}
