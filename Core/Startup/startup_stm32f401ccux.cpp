// Reset entry and vector table. Everything after loading the stack pointer is C++.

#include <cstdint>

int main();

extern "C" {

// Linker symbols; only their addresses are meaningful.
extern uint32_t _estack[];
extern uint32_t _sidata[];
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];

void __libc_init_array();
void SystemInit();

[[noreturn]] void Reset_Handler();
void Default_Handler();
[[noreturn]] void start_runtime();

// A handler that no module defines lands in Default_Handler.
#define DEFAULT_HANDLER __attribute__((weak, alias("Default_Handler")))

void NMI_Handler() DEFAULT_HANDLER;
void HardFault_Handler() DEFAULT_HANDLER;
void MemManage_Handler() DEFAULT_HANDLER;
void BusFault_Handler() DEFAULT_HANDLER;
void UsageFault_Handler() DEFAULT_HANDLER;
void SVC_Handler() DEFAULT_HANDLER;
void DebugMon_Handler() DEFAULT_HANDLER;
void PendSV_Handler() DEFAULT_HANDLER;
void SysTick_Handler() DEFAULT_HANDLER;

void WWDG_IRQHandler() DEFAULT_HANDLER;
void PVD_IRQHandler() DEFAULT_HANDLER;
void TAMP_STAMP_IRQHandler() DEFAULT_HANDLER;
void RTC_WKUP_IRQHandler() DEFAULT_HANDLER;
void FLASH_IRQHandler() DEFAULT_HANDLER;
void RCC_IRQHandler() DEFAULT_HANDLER;
void EXTI0_IRQHandler() DEFAULT_HANDLER;
void EXTI1_IRQHandler() DEFAULT_HANDLER;
void EXTI2_IRQHandler() DEFAULT_HANDLER;
void EXTI3_IRQHandler() DEFAULT_HANDLER;
void EXTI4_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream0_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream1_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream2_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream3_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream4_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream5_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream6_IRQHandler() DEFAULT_HANDLER;
void ADC_IRQHandler() DEFAULT_HANDLER;
void EXTI9_5_IRQHandler() DEFAULT_HANDLER;
void TIM1_BRK_TIM9_IRQHandler() DEFAULT_HANDLER;
void TIM1_UP_TIM10_IRQHandler() DEFAULT_HANDLER;
void TIM1_TRG_COM_TIM11_IRQHandler() DEFAULT_HANDLER;
void TIM1_CC_IRQHandler() DEFAULT_HANDLER;
void TIM2_IRQHandler() DEFAULT_HANDLER;
void TIM3_IRQHandler() DEFAULT_HANDLER;
void TIM4_IRQHandler() DEFAULT_HANDLER;
void I2C1_EV_IRQHandler() DEFAULT_HANDLER;
void I2C1_ER_IRQHandler() DEFAULT_HANDLER;
void I2C2_EV_IRQHandler() DEFAULT_HANDLER;
void I2C2_ER_IRQHandler() DEFAULT_HANDLER;
void SPI1_IRQHandler() DEFAULT_HANDLER;
void SPI2_IRQHandler() DEFAULT_HANDLER;
void USART1_IRQHandler() DEFAULT_HANDLER;
void USART2_IRQHandler() DEFAULT_HANDLER;
void EXTI15_10_IRQHandler() DEFAULT_HANDLER;
void RTC_Alarm_IRQHandler() DEFAULT_HANDLER;
void OTG_FS_WKUP_IRQHandler() DEFAULT_HANDLER;
void DMA1_Stream7_IRQHandler() DEFAULT_HANDLER;
void SDIO_IRQHandler() DEFAULT_HANDLER;
void TIM5_IRQHandler() DEFAULT_HANDLER;
void SPI3_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream0_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream1_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream2_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream3_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream4_IRQHandler() DEFAULT_HANDLER;
void OTG_FS_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream5_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream6_IRQHandler() DEFAULT_HANDLER;
void DMA2_Stream7_IRQHandler() DEFAULT_HANDLER;
void USART6_IRQHandler() DEFAULT_HANDLER;
void I2C3_EV_IRQHandler() DEFAULT_HANDLER;
void I2C3_ER_IRQHandler() DEFAULT_HANDLER;
void FPU_IRQHandler() DEFAULT_HANDLER;
void SPI4_IRQHandler() DEFAULT_HANDLER;

// Loading SP is the one step C++ cannot express; the core already took it from word 0,
// but a debugger's "reset and run" may enter here with any stack.
__attribute__((naked)) void Reset_Handler() {
  __asm volatile(
      "ldr sp, =_estack\n"
      "b start_runtime\n");
}

// Word loops over bounds the linker script aligns to 4. The volatile stores keep them loops:
// nothing may call into the runtime library before its data exists.
void start_runtime() {
  const uintptr_t data_end = reinterpret_cast<uintptr_t>(_edata);
  volatile uint32_t* const data = _sdata;
  for (uintptr_t i = 0; reinterpret_cast<uintptr_t>(_sdata) + i < data_end; i += 4U) {
    data[i / 4U] = _sidata[i / 4U];
  }
  const uintptr_t bss_end = reinterpret_cast<uintptr_t>(_ebss);
  for (volatile uint32_t* p = _sbss; reinterpret_cast<uintptr_t>(p) < bss_end; ++p) {
    *p = 0U;
  }
  SystemInit();
  __libc_init_array();
  main();
  for (;;) {
  }
}

void Default_Handler() {
  for (;;) {
  }
}

}  // extern "C"

using Handler = void (*)();

// The hardware layout: the initial stack pointer, then one handler address per exception.
struct VectorTable {
  const uint32_t* initial_sp;
  Handler handlers[100];
};
static_assert(sizeof(VectorTable) == 101 * 4);

extern "C" {

extern const VectorTable g_pfnVectors;
__attribute__((section(".isr_vector"), used)) const VectorTable g_pfnVectors = {
    _estack,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
        // Device interrupts by IRQ number.
        WWDG_IRQHandler,
        PVD_IRQHandler,
        TAMP_STAMP_IRQHandler,
        RTC_WKUP_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,
        EXTI0_IRQHandler,
        EXTI1_IRQHandler,
        EXTI2_IRQHandler,
        EXTI3_IRQHandler,
        EXTI4_IRQHandler,
        DMA1_Stream0_IRQHandler,
        DMA1_Stream1_IRQHandler,
        DMA1_Stream2_IRQHandler,
        DMA1_Stream3_IRQHandler,
        DMA1_Stream4_IRQHandler,
        DMA1_Stream5_IRQHandler,
        DMA1_Stream6_IRQHandler,
        ADC_IRQHandler,
        nullptr,  // 19 reserved
        nullptr,  // 20 reserved
        nullptr,  // 21 reserved
        nullptr,  // 22 reserved
        EXTI9_5_IRQHandler,
        TIM1_BRK_TIM9_IRQHandler,
        TIM1_UP_TIM10_IRQHandler,
        TIM1_TRG_COM_TIM11_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,
        TIM3_IRQHandler,
        TIM4_IRQHandler,
        I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,
        I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,
        SPI1_IRQHandler,
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        nullptr,  // 39 reserved
        EXTI15_10_IRQHandler,
        RTC_Alarm_IRQHandler,
        OTG_FS_WKUP_IRQHandler,
        nullptr,  // 43 reserved
        nullptr,  // 44 reserved
        nullptr,  // 45 reserved
        nullptr,  // 46 reserved
        DMA1_Stream7_IRQHandler,
        nullptr,  // 48 reserved
        SDIO_IRQHandler,
        TIM5_IRQHandler,
        SPI3_IRQHandler,
        nullptr,  // 52 reserved
        nullptr,  // 53 reserved
        nullptr,  // 54 reserved
        nullptr,  // 55 reserved
        DMA2_Stream0_IRQHandler,
        DMA2_Stream1_IRQHandler,
        DMA2_Stream2_IRQHandler,
        DMA2_Stream3_IRQHandler,
        DMA2_Stream4_IRQHandler,
        nullptr,  // 61 reserved
        nullptr,  // 62 reserved
        nullptr,  // 63 reserved
        nullptr,  // 64 reserved
        nullptr,  // 65 reserved
        nullptr,  // 66 reserved
        OTG_FS_IRQHandler,
        DMA2_Stream5_IRQHandler,
        DMA2_Stream6_IRQHandler,
        DMA2_Stream7_IRQHandler,
        USART6_IRQHandler,
        I2C3_EV_IRQHandler,
        I2C3_ER_IRQHandler,
        nullptr,  // 74 reserved
        nullptr,  // 75 reserved
        nullptr,  // 76 reserved
        nullptr,  // 77 reserved
        nullptr,  // 78 reserved
        nullptr,  // 79 reserved
        nullptr,  // 80 reserved
        FPU_IRQHandler,
        nullptr,  // 82 reserved
        nullptr,  // 83 reserved
        SPI4_IRQHandler,
    },
};

}  // extern "C"
