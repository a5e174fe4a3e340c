#include "ECOPING.h"

#include "delays.h"

extern "C" {

float ECOPING_READ(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, const uint32_t tiempo) {
  float valor = 0.0F;
  // Refreshes pasos from the clock in force now, and keeps the counter running.
  delay_us_dwt_init();
  const uint32_t ciclos = pasos * tiempo * 1000U;

  // The trigger is shared: the other sensor's measurement may have left this echo high,
  // and a module with its echo high ignores a trigger. Wait the old echo out first.
  if (HAL_GPIO_ReadPin(GPIOx, GPIO_Pin) != GPIO_PIN_RESET) {
    DWT->CYCCNT = 0U;
    do {
      if (DWT->CYCCNT >= ciclos) {
        return valor;
      }
    } while (HAL_GPIO_ReadPin(GPIOx, GPIO_Pin) != GPIO_PIN_RESET);
  }

  HAL_GPIO_WritePin(TR_GPIO_Port, TR_Pin, GPIO_PIN_SET);
  delay_us_dwt(10U);
  HAL_GPIO_WritePin(TR_GPIO_Port, TR_Pin, GPIO_PIN_RESET);

  // Pin first, counter second: an edge seen on the last pass still counts.
  DWT->CYCCNT = 0U;
  while (HAL_GPIO_ReadPin(GPIOx, GPIO_Pin) == GPIO_PIN_RESET) {
    if (DWT->CYCCNT >= ciclos) {
      return valor;
    }
  }
  DWT->CYCCNT = 0U;
  while (HAL_GPIO_ReadPin(GPIOx, GPIO_Pin) == GPIO_PIN_SET) {
    if (DWT->CYCCNT >= ciclos) {
      return valor;
    }
  }
  const auto eco = static_cast<float>(DWT->CYCCNT);

  // Two single-precision divisions in this order: they fix the last bit of the result.
  valor = eco / static_cast<float>(pasos);
  valor = valor / 58.0F;
  return valor;
}

}  // extern "C"
