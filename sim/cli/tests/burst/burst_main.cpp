// A compute-bound firmware with long serial bursts: CRC-32 rounds over a 64-byte block under a
// 1 ms SysTick, each batch followed by a burst of about 560 bytes on USART1 at 9600 baud, the
// bench's serial adapter (the CRC, the ticks so far and the block in hex). The interrupts fall
// inside the compute loop's blocks and inside the bursts' frames, where the fast board must give
// the exact run. Built with the firmware's start-up, runtime library and flags.

#include <array>
#include <cstdint>
#include <cstdio>
#include <numeric>

#include "stm32f4xx.h"

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB8'8320;  // reflected 0x04C11DB7
constexpr std::uint32_t kRoundsPerBatch = 1'500;
constexpr std::uint32_t kCoreHz = 16'000'000;  // HSI, the reset clock

std::array<std::uint32_t, 256> table;
std::array<std::uint8_t, 64> block;
volatile std::uint32_t ticks;

void makeTable() {
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
}

std::uint32_t crcRounds(std::uint32_t crc, std::uint32_t rounds) {
  for (std::uint32_t round = 0; round < rounds; ++round) {
    crc = ~crc;
    crc = std::accumulate(block.begin(), block.end(), crc, [](std::uint32_t c, std::uint8_t byte) {
      return table[(c ^ byte) & 0xFFU] ^ (c >> 8);
    });
    crc = ~crc;
  }
  return crc;
}

void send(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    while ((USART1->SR & USART_SR_TXE) == 0) {
    }
    USART1->DR = static_cast<std::uint8_t>(text[i]);
  }
}

}  // namespace

extern "C" void SysTick_Handler() {
  ticks = ticks + 1;
}

int main() {
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN;
  RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
  GPIOA->AFR[1] = (GPIOA->AFR[1] & ~(0xFU << 4)) | (7U << 4);  // PA9: USART1 TX
  GPIOA->MODER = (GPIOA->MODER & ~(3U << 18)) | (2U << 18);
  USART1->BRR = (kCoreHz + 9'600 / 2) / 9'600;
  USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
  SysTick->LOAD = kCoreHz / 1'000 - 1;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;

  makeTable();
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::uint32_t crc = 0;
  for (std::uint32_t batch = 0;; ++batch) {
    crc = crcRounds(crc, kRoundsPerBatch);
    char line[48];
    const int length = std::snprintf(
        line, sizeof line, "batch %lu crc %08lx ticks %lu\r\n", static_cast<unsigned long>(batch),
        static_cast<unsigned long>(crc), static_cast<unsigned long>(ticks));
    send(line, length);
    for (int copy = 0; copy < 4; ++copy) {
      for (const std::uint8_t byte : block) {
        char hex[3];
        const int digits = std::snprintf(hex, sizeof hex, "%02x", byte);
        send(hex, digits);
      }
      send("\r\n", 2);
    }
    block[batch % block.size()] ^= static_cast<std::uint8_t>(crc);
  }
}
