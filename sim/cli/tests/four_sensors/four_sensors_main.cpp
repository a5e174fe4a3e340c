// A firmware of a bench other than the standard one: four ranging modules, three on the
// trigger PB0 with their echoes on PB1, PB2 and PA0, the fourth on PB5 with its echo on PA1.
// Each echo is timed with the DWT's cycle counter and sent on USART1 as
// "Distancia<N>=<cm>\r\n" (58 us per cm; 0.00 when no echo rises or ends within 60 ms).
// Built with the firmware's start-up, runtime library and flags.

#include <cstdint>
#include <cstdio>

#include "stm32f4xx.h"

namespace {

constexpr std::uint32_t kCyclesPerUs = 16;  // HSI, the reset clock
constexpr std::uint32_t kTimeoutCycles = 60'000 * kCyclesPerUs;

struct Sensor {
  GPIO_TypeDef* trigger_port;
  unsigned trigger_pin;
  GPIO_TypeDef* echo_port;
  unsigned echo_pin;
};
const Sensor kSensors[] = {
    {GPIOB, 0, GPIOB, 1},
    {GPIOB, 0, GPIOB, 2},
    {GPIOB, 0, GPIOA, 0},
    {GPIOB, 5, GPIOA, 1},
};

std::uint32_t now() {
  return DWT->CYCCNT;
}

void waitCycles(std::uint32_t cycles) {
  const std::uint32_t start = now();
  while (now() - start < cycles) {
  }
}

bool echoHigh(const Sensor& s) {
  return (s.echo_port->IDR & (1U << s.echo_pin)) != 0;
}

// Waits for the echo to become `level`; false after 60 ms.
bool waitEcho(const Sensor& s, bool level, std::uint32_t& at) {
  const std::uint32_t start = now();
  for (;;) {
    at = now();
    if (echoHigh(s) == level) return true;
    if (at - start >= kTimeoutCycles) return false;
  }
}

float measureCm(const Sensor& s) {
  s.trigger_port->BSRR = 1U << s.trigger_pin;
  waitCycles(12 * kCyclesPerUs);
  s.trigger_port->BSRR = 1U << (s.trigger_pin + 16);
  std::uint32_t rise = 0;
  std::uint32_t fall = 0;
  if (!waitEcho(s, true, rise) || !waitEcho(s, false, fall)) return 0.0F;
  return static_cast<float>(fall - rise) / kCyclesPerUs / 58.0F;
}

void send(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    while ((USART1->SR & USART_SR_TXE) == 0) {
    }
    USART1->DR = static_cast<std::uint8_t>(text[i]);
  }
}

}  // namespace

int main() {
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOBEN;
  RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
  CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA_Msk;
  DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
  // PA9 in AF7 (USART1 TX); PB0 and PB5 outputs, latched low first; the echoes stay inputs.
  GPIOA->AFR[1] = (GPIOA->AFR[1] & ~(0xFU << 4)) | (7U << 4);
  GPIOA->MODER = (GPIOA->MODER & ~(3U << 18)) | (2U << 18);
  GPIOB->BSRR = (1U << 16) | (1U << 21);
  GPIOB->MODER = (GPIOB->MODER & ~((3U << 0) | (3U << 10))) | (1U << 0) | (1U << 10);
  USART1->BRR = 0x683;  // 9600 baud at 16 MHz
  USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
  for (;;) {
    for (unsigned i = 0; i < sizeof kSensors / sizeof kSensors[0]; ++i) {
      char line[32];
      const int n = std::snprintf(line, sizeof line, "Distancia%u=%.2f\r\n", i + 1,
                                  static_cast<double>(measureCm(kSensors[i])));
      send(line, n);
    }
    waitCycles(100'000 * kCyclesPerUs);
  }
}
