#pragma once

// Cortex-M4 core blocks this firmware touches: system control (with CPACR), SysTick, NVIC,
// the DWT cycle counter and the debug exception/monitor control. The device header defines
// IRQn_Type and __NVIC_PRIO_BITS before it includes this file.

#include <cstddef>
#include <cstdint>

#define __IO volatile
#define __I volatile const
#define __O volatile

// System control block, 0xE000ED00.
struct SCB_Type {
  __I uint32_t CPUID;
  __IO uint32_t ICSR;
  __IO uint32_t VTOR;
  __IO uint32_t AIRCR;
  __IO uint32_t SCR;
  __IO uint32_t CCR;
  __IO uint8_t SHP[12];  // priorities of system exceptions 4..15, one byte each
  __IO uint32_t SHCSR;
  __IO uint32_t CFSR;
  __IO uint32_t HFSR;
  __IO uint32_t DFSR;
  __IO uint32_t MMFAR;
  __IO uint32_t BFAR;
  __IO uint32_t AFSR;
  uint32_t RESERVED0[18];  // feature and ID registers, never read here
  __IO uint32_t CPACR;
};
static_assert(offsetof(SCB_Type, CPUID) == 0x00);
static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SCR) == 0x10);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, HFSR) == 0x2C);
static_assert(offsetof(SCB_Type, DFSR) == 0x30);
static_assert(offsetof(SCB_Type, MMFAR) == 0x34);
static_assert(offsetof(SCB_Type, BFAR) == 0x38);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

// SysTick timer, 0xE000E010.
struct SysTick_Type {
  __IO uint32_t CTRL;
  __IO uint32_t LOAD;
  __IO uint32_t VAL;
  __I uint32_t CALIB;
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x00);
static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

// Nested vectored interrupt controller, 0xE000E100.
struct NVIC_Type {
  __IO uint32_t ISER[8];
  uint32_t RESERVED0[24];
  __IO uint32_t ICER[8];
  uint32_t RESERVED1[24];
  __IO uint32_t ISPR[8];
  uint32_t RESERVED2[24];
  __IO uint32_t ICPR[8];
  uint32_t RESERVED3[24];
  __I uint32_t IABR[8];
  uint32_t RESERVED4[56];
  __IO uint8_t IP[240];  // one priority byte per device interrupt
  uint32_t RESERVED5[644];
  __O uint32_t STIR;
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// Data watchpoint and trace unit, 0xE0001000: only the cycle counter is used.
struct DWT_Type {
  __IO uint32_t CTRL;
  __IO uint32_t CYCCNT;
};
static_assert(offsetof(DWT_Type, CTRL) == 0x00);
static_assert(offsetof(DWT_Type, CYCCNT) == 0x04);

// Debug control, 0xE000EDF0: DEMCR gates the whole trace block, the DWT included.
struct CoreDebug_Type {
  __IO uint32_t DHCSR;
  __O uint32_t DCRSR;
  __IO uint32_t DCRDR;
  __IO uint32_t DEMCR;
};
static_assert(offsetof(CoreDebug_Type, DHCSR) == 0x00);
static_assert(offsetof(CoreDebug_Type, DCRSR) == 0x04);
static_assert(offsetof(CoreDebug_Type, DCRDR) == 0x08);
static_assert(offsetof(CoreDebug_Type, DEMCR) == 0x0C);

#define SCS_BASE 0xE000E000UL
#define DWT_BASE 0xE0001000UL
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE (SCS_BASE + 0x0100UL)
#define SCB_BASE (SCS_BASE + 0x0D00UL)
#define CoreDebug_BASE 0xE000EDF0UL

#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define DWT (reinterpret_cast<DWT_Type*>(DWT_BASE))
#define CoreDebug (reinterpret_cast<CoreDebug_Type*>(CoreDebug_BASE))

inline constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16U;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFUL << SCB_AIRCR_VECTKEY_Pos;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8U;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 7UL << SCB_AIRCR_PRIGROUP_Pos;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_WRITE = 0x05FAUL;  // writes without it are ignored

inline constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFUL << 20;  // FPU on for all privileges

inline constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1UL << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1UL << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1UL << 2;  // 1: core clock
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0xFFFFFFUL;

inline constexpr uint32_t DWT_CTRL_CYCCNTENA_Msk = 1UL << 0;
inline constexpr uint32_t CoreDebug_DEMCR_TRCENA_Msk = 1UL << 24;

// Sets PRIMASK: no exception of configurable priority is taken any more.
inline void __disable_irq() {
  __asm volatile("cpsid i" ::: "memory");
}
inline void __enable_irq() {
  __asm volatile("cpsie i" ::: "memory");
}

inline void NVIC_SetPriorityGrouping(uint32_t group) {
  const uint32_t others = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  SCB->AIRCR = others | (SCB_AIRCR_VECTKEY_WRITE << SCB_AIRCR_VECTKEY_Pos) |
               ((group & 7UL) << SCB_AIRCR_PRIGROUP_Pos);
}

inline uint32_t NVIC_GetPriorityGrouping() {
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

// Splits the implemented priority bits between pre-emption and sub-priority as the
// grouping says, and packs the two values into one priority number.
inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
  const uint32_t g = group & 7UL;
  const uint32_t preempt_bits = (7UL - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7UL - g;
  const uint32_t sub_bits = (g + __NVIC_PRIO_BITS) < 7UL ? 0UL : g - 7UL + __NVIC_PRIO_BITS;
  return ((preempt & ((1UL << preempt_bits) - 1UL)) << sub_bits) |
         (sub & ((1UL << sub_bits) - 1UL));
}

// Priority numbers live in the top bits of each byte; the low bits are not implemented.
inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  const auto value = static_cast<uint8_t>((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
  if (irq >= 0) {
    NVIC->IP[static_cast<uint32_t>(irq)] = value;
  } else {
    SCB->SHP[(static_cast<uint32_t>(irq) & 0xFUL) - 4UL] = value;
  }
}
