#pragma once

// STM32F401xB/C: interrupt numbers, core options and the register blocks of the
// peripherals this firmware drives (RCC, PWR, FLASH interface, GPIO, USART).

#include <cstddef>
#include <cstdint>

// Exception numbers relative to the first device interrupt; device numbers follow the
// reference manual's vector table (gaps are reserved).
enum IRQn_Type : int32_t {
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Stream0_IRQn = 11,
  DMA1_Stream1_IRQn = 12,
  DMA1_Stream2_IRQn = 13,
  DMA1_Stream3_IRQn = 14,
  DMA1_Stream4_IRQn = 15,
  DMA1_Stream5_IRQn = 16,
  DMA1_Stream6_IRQn = 17,
  ADC_IRQn = 18,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_TIM9_IRQn = 24,
  TIM1_UP_TIM10_IRQn = 25,
  TIM1_TRG_COM_TIM11_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  OTG_FS_WKUP_IRQn = 42,
  DMA1_Stream7_IRQn = 47,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  DMA2_Stream0_IRQn = 56,
  DMA2_Stream1_IRQn = 57,
  DMA2_Stream2_IRQn = 58,
  DMA2_Stream3_IRQn = 59,
  DMA2_Stream4_IRQn = 60,
  OTG_FS_IRQn = 67,
  DMA2_Stream5_IRQn = 68,
  DMA2_Stream6_IRQn = 69,
  DMA2_Stream7_IRQn = 70,
  USART6_IRQn = 71,
  I2C3_EV_IRQn = 72,
  I2C3_ER_IRQn = 73,
  FPU_IRQn = 81,
  SPI4_IRQn = 84,
};

#define __CM4_REV 0x0001U
#define __MPU_PRESENT 1U
#define __NVIC_PRIO_BITS 4U
#define __FPU_PRESENT 1U

#include "core_cm4.h"
#include "system_stm32f4xx.h"

struct RCC_TypeDef {
  __IO uint32_t CR;
  __IO uint32_t PLLCFGR;
  __IO uint32_t CFGR;
  __IO uint32_t CIR;
  __IO uint32_t AHB1RSTR;
  __IO uint32_t AHB2RSTR;
  uint32_t RESERVED0[2];
  __IO uint32_t APB1RSTR;
  __IO uint32_t APB2RSTR;
  uint32_t RESERVED1[2];
  __IO uint32_t AHB1ENR;
  __IO uint32_t AHB2ENR;
  uint32_t RESERVED2[2];
  __IO uint32_t APB1ENR;
  __IO uint32_t APB2ENR;
  uint32_t RESERVED3[2];
  __IO uint32_t AHB1LPENR;
  __IO uint32_t AHB2LPENR;
  uint32_t RESERVED4[2];
  __IO uint32_t APB1LPENR;
  __IO uint32_t APB2LPENR;
  uint32_t RESERVED5[2];
  __IO uint32_t BDCR;
  __IO uint32_t CSR;
  uint32_t RESERVED6[2];
  __IO uint32_t SSCGR;
  __IO uint32_t PLLI2SCFGR;
  uint32_t RESERVED7;
  __IO uint32_t DCKCFGR;
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, AHB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, AHB2RSTR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x20);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x24);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x34);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, AHB1LPENR) == 0x50);
static_assert(offsetof(RCC_TypeDef, AHB2LPENR) == 0x54);
static_assert(offsetof(RCC_TypeDef, APB1LPENR) == 0x60);
static_assert(offsetof(RCC_TypeDef, APB2LPENR) == 0x64);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x74);
static_assert(offsetof(RCC_TypeDef, SSCGR) == 0x80);
static_assert(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84);
static_assert(offsetof(RCC_TypeDef, DCKCFGR) == 0x8C);

struct PWR_TypeDef {
  __IO uint32_t CR;
  __IO uint32_t CSR;
};
static_assert(offsetof(PWR_TypeDef, CR) == 0x00);
static_assert(offsetof(PWR_TypeDef, CSR) == 0x04);

struct FLASH_TypeDef {
  __IO uint32_t ACR;
  __O uint32_t KEYR;
  __O uint32_t OPTKEYR;
  __IO uint32_t SR;
  __IO uint32_t CR;
  __IO uint32_t OPTCR;
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04);
static_assert(offsetof(FLASH_TypeDef, OPTKEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, OPTCR) == 0x14);

struct GPIO_TypeDef {
  __IO uint32_t MODER;
  __IO uint32_t OTYPER;
  __IO uint32_t OSPEEDR;
  __IO uint32_t PUPDR;
  __I uint32_t IDR;
  __IO uint32_t ODR;
  __O uint32_t BSRR;
  __IO uint32_t LCKR;
  __IO uint32_t AFR[2];  // [0] pins 0-7, [1] pins 8-15
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);

struct USART_TypeDef {
  __IO uint32_t SR;
  __IO uint32_t DR;
  __IO uint32_t BRR;
  __IO uint32_t CR1;
  __IO uint32_t CR2;
  __IO uint32_t CR3;
  __IO uint32_t GTPR;
};
static_assert(offsetof(USART_TypeDef, SR) == 0x00);
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR2) == 0x10);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

#define FLASH_BASE 0x08000000UL
#define SRAM1_BASE 0x20000000UL
#define PERIPH_BASE 0x40000000UL
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000UL)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000UL)

#define PWR_BASE (APB1PERIPH_BASE + 0x7000UL)
#define USART1_BASE (APB2PERIPH_BASE + 0x1000UL)
#define USART6_BASE (APB2PERIPH_BASE + 0x1400UL)
#define GPIOA_BASE (AHB1PERIPH_BASE + 0x0000UL)
#define GPIOB_BASE (AHB1PERIPH_BASE + 0x0400UL)
#define RCC_BASE (AHB1PERIPH_BASE + 0x3800UL)
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x3C00UL)

#define PWR (reinterpret_cast<PWR_TypeDef*>(PWR_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define USART6 (reinterpret_cast<USART_TypeDef*>(USART6_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))

// RCC
inline constexpr uint32_t RCC_CR_HSION = 1UL << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1UL << 1;
inline constexpr uint32_t RCC_CR_HSITRIM_Pos = 3U;
inline constexpr uint32_t RCC_CR_HSITRIM = 0x1FUL << RCC_CR_HSITRIM_Pos;
inline constexpr uint32_t RCC_CR_HSEON = 1UL << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1UL << 17;
inline constexpr uint32_t RCC_CR_PLLON = 1UL << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1UL << 25;

inline constexpr uint32_t RCC_PLLCFGR_PLLM = 0x3FUL;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 6U;
inline constexpr uint32_t RCC_PLLCFGR_PLLN = 0x1FFUL << RCC_PLLCFGR_PLLN_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLP_Pos = 16U;
inline constexpr uint32_t RCC_PLLCFGR_PLLP = 0x3UL << RCC_PLLCFGR_PLLP_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC = 1UL << 22;

inline constexpr uint32_t RCC_CFGR_SW = 0x3UL;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0UL;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1UL;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2UL;
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2U;
inline constexpr uint32_t RCC_CFGR_SWS = 0x3UL << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0UL;
inline constexpr uint32_t RCC_CFGR_SWS_HSE = 0x4UL;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 0x8UL;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4U;
inline constexpr uint32_t RCC_CFGR_HPRE = 0xFUL << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 10U;
inline constexpr uint32_t RCC_CFGR_PPRE1 = 0x7UL << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV16 = 0x7UL << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 13U;
inline constexpr uint32_t RCC_CFGR_PPRE2 = 0x7UL << RCC_CFGR_PPRE2_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_DIV16 = 0x7UL << RCC_CFGR_PPRE2_Pos;

inline constexpr uint32_t RCC_AHB1ENR_GPIOAEN = 1UL << 0;
inline constexpr uint32_t RCC_AHB1ENR_GPIOBEN = 1UL << 1;
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1UL << 28;
inline constexpr uint32_t RCC_APB2ENR_USART1EN = 1UL << 4;
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1UL << 14;

// PWR
inline constexpr uint32_t PWR_CR_VOS_Pos = 14U;
inline constexpr uint32_t PWR_CR_VOS = 0x3UL << PWR_CR_VOS_Pos;
inline constexpr uint32_t PWR_CR_VOS_0 = 0x1UL << PWR_CR_VOS_Pos;
inline constexpr uint32_t PWR_CR_VOS_1 = 0x2UL << PWR_CR_VOS_Pos;

// FLASH interface
inline constexpr uint32_t FLASH_ACR_LATENCY = 0xFUL;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1UL << 8;
inline constexpr uint32_t FLASH_ACR_ICEN = 1UL << 9;
inline constexpr uint32_t FLASH_ACR_DCEN = 1UL << 10;

// USART
inline constexpr uint32_t USART_SR_TC = 1UL << 6;
inline constexpr uint32_t USART_SR_TXE = 1UL << 7;
inline constexpr uint32_t USART_CR1_RE = 1UL << 2;
inline constexpr uint32_t USART_CR1_TE = 1UL << 3;
inline constexpr uint32_t USART_CR1_RXNEIE = 1UL << 5;
inline constexpr uint32_t USART_CR1_TCIE = 1UL << 6;
inline constexpr uint32_t USART_CR1_TXEIE = 1UL << 7;
inline constexpr uint32_t USART_CR1_PEIE = 1UL << 8;
inline constexpr uint32_t USART_CR1_PS = 1UL << 9;
inline constexpr uint32_t USART_CR1_PCE = 1UL << 10;
inline constexpr uint32_t USART_CR1_M = 1UL << 12;
inline constexpr uint32_t USART_CR1_UE = 1UL << 13;
inline constexpr uint32_t USART_CR1_OVER8 = 1UL << 15;
inline constexpr uint32_t USART_CR2_CLKEN = 1UL << 11;
inline constexpr uint32_t USART_CR2_STOP_Pos = 12U;
inline constexpr uint32_t USART_CR2_STOP = 0x3UL << USART_CR2_STOP_Pos;
inline constexpr uint32_t USART_CR2_STOP_1 = 0x2UL << USART_CR2_STOP_Pos;
inline constexpr uint32_t USART_CR2_LINEN = 1UL << 14;
inline constexpr uint32_t USART_CR3_EIE = 1UL << 0;
inline constexpr uint32_t USART_CR3_IREN = 1UL << 1;
inline constexpr uint32_t USART_CR3_HDSEL = 1UL << 3;
inline constexpr uint32_t USART_CR3_SCEN = 1UL << 5;
inline constexpr uint32_t USART_CR3_RTSE = 1UL << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1UL << 9;
