// Polled asynchronous UART: set-up and blocking transmission.

#include "stm32f4xx_hal.h"

namespace {

// BRR for the given kernel clock. USARTDIV x 16 (or x 8) is the rounded clock/baud ratio;
// with 16-times oversampling that ratio is BRR itself, the fraction carrying naturally.
uint32_t baud_register(uint32_t pclk, uint32_t baud, bool over8) {
  const uint32_t ratio = (pclk + baud / 2U) / baud;
  if (!over8) {
    return ratio;
  }
  return ((ratio & ~0x7U) << 1U) | (ratio & 0x7U);  // 3-bit fraction, BRR[3] stays 0
}

void set_config(UART_HandleTypeDef* huart) {
  USART_TypeDef* usart = huart->Instance;
  const UART_InitTypeDef& init = huart->Init;

  usart->CR2 = (usart->CR2 & ~USART_CR2_STOP) | (init.StopBits & USART_CR2_STOP);

  const uint32_t cr1_fields =
      USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;
  const uint32_t cr1 = (init.WordLength | init.Parity | init.Mode | init.OverSampling) & cr1_fields;
  usart->CR1 = (usart->CR1 & ~cr1_fields) | cr1;

  const uint32_t flow = USART_CR3_RTSE | USART_CR3_CTSE;
  usart->CR3 = (usart->CR3 & ~flow) | (init.HwFlowCtl & flow);

  const uint32_t pclk =
      (usart == USART1 || usart == USART6) ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
  usart->BRR = baud_register(pclk, init.BaudRate, init.OverSampling == UART_OVERSAMPLING_8);
}

// Exclusive access: an interrupt handler changing the same register in between is not lost.
void atomic_clear(__IO uint32_t& reg, uint32_t bits) {
  __atomic_fetch_and(&reg, ~bits, __ATOMIC_RELAXED);
}

// Waits for `flag` in SR. On a time-out the handle is made ready for the next call.
bool wait_flag(UART_HandleTypeDef* huart, uint32_t flag, uint32_t tickstart, uint32_t timeout) {
  while ((huart->Instance->SR & flag) == 0U) {
    if (timeout == HAL_MAX_DELAY) {
      continue;
    }
    if (timeout == 0U || (HAL_GetTick() - tickstart) > timeout) {
      atomic_clear(huart->Instance->CR1, USART_CR1_TXEIE | USART_CR1_RXNEIE | USART_CR1_PEIE);
      atomic_clear(huart->Instance->CR3, USART_CR3_EIE);
      huart->gState = HAL_UART_STATE_READY;
      huart->RxState = HAL_UART_STATE_READY;
      huart->Lock = HAL_UNLOCKED;
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;

  huart->Instance->CR1 = huart->Instance->CR1 & ~USART_CR1_UE;
  set_config(huart);
  // Plain asynchronous mode: no LIN, clock output, smartcard, half duplex or IrDA.
  huart->Instance->CR2 = huart->Instance->CR2 & ~(USART_CR2_LINEN | USART_CR2_CLKEN);
  huart->Instance->CR3 =
      huart->Instance->CR3 & ~(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  huart->Instance->CR1 = huart->Instance->CR1 | USART_CR1_UE;

  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  UNUSED(huart);
}

// One time-out budget for the whole call, counted from its start. The lock guards only the
// set-up; gState keeps other callers out while bytes are sent.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  if (huart->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  huart->Lock = HAL_LOCKED;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const uint32_t tickstart = HAL_GetTick();
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  huart->Lock = HAL_UNLOCKED;

  // 9-bit frames without parity carry 9 data bits, taken from 16-bit elements.
  const bool nine_bits =
      huart->Init.WordLength == UART_WORDLENGTH_9B && huart->Init.Parity == UART_PARITY_NONE;
  const uint8_t* next = pData;
  while (huart->TxXferCount > 0U) {
    if (!wait_flag(huart, UART_FLAG_TXE, tickstart, Timeout)) {
      return HAL_TIMEOUT;
    }
    if (nine_bits) {
      huart->Instance->DR = (next[0] | (static_cast<uint32_t>(next[1]) << 8U)) & 0x1FFU;
      next += 2;
    } else {
      huart->Instance->DR = *next;
      ++next;
    }
    huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1U);
  }
  if (!wait_flag(huart, UART_FLAG_TC, tickstart, Timeout)) {
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

}  // extern "C"
