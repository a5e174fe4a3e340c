// The vector table as the core reads it at reset: 101 words at the start of flash.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/image/elf_inspect.h"

namespace quenza::image {
namespace {

constexpr std::uint32_t kFlashStart = 0x08000000;
constexpr std::size_t kWords = 101;

struct Vector {
  unsigned word;
  const char* handler;
};

// Device interrupts the STM32F401xB/C has, by IRQ number; every other number is reserved.
struct DeviceIrq {
  unsigned irq;
  const char* handler;
};

const std::vector<DeviceIrq> kDeviceIrqs = {{0, "WWDG_IRQHandler"},
                                            {1, "PVD_IRQHandler"},
                                            {2, "TAMP_STAMP_IRQHandler"},
                                            {3, "RTC_WKUP_IRQHandler"},
                                            {4, "FLASH_IRQHandler"},
                                            {5, "RCC_IRQHandler"},
                                            {6, "EXTI0_IRQHandler"},
                                            {7, "EXTI1_IRQHandler"},
                                            {8, "EXTI2_IRQHandler"},
                                            {9, "EXTI3_IRQHandler"},
                                            {10, "EXTI4_IRQHandler"},
                                            {11, "DMA1_Stream0_IRQHandler"},
                                            {12, "DMA1_Stream1_IRQHandler"},
                                            {13, "DMA1_Stream2_IRQHandler"},
                                            {14, "DMA1_Stream3_IRQHandler"},
                                            {15, "DMA1_Stream4_IRQHandler"},
                                            {16, "DMA1_Stream5_IRQHandler"},
                                            {17, "DMA1_Stream6_IRQHandler"},
                                            {18, "ADC_IRQHandler"},
                                            {23, "EXTI9_5_IRQHandler"},
                                            {24, "TIM1_BRK_TIM9_IRQHandler"},
                                            {25, "TIM1_UP_TIM10_IRQHandler"},
                                            {26, "TIM1_TRG_COM_TIM11_IRQHandler"},
                                            {27, "TIM1_CC_IRQHandler"},
                                            {28, "TIM2_IRQHandler"},
                                            {29, "TIM3_IRQHandler"},
                                            {30, "TIM4_IRQHandler"},
                                            {31, "I2C1_EV_IRQHandler"},
                                            {32, "I2C1_ER_IRQHandler"},
                                            {33, "I2C2_EV_IRQHandler"},
                                            {34, "I2C2_ER_IRQHandler"},
                                            {35, "SPI1_IRQHandler"},
                                            {36, "SPI2_IRQHandler"},
                                            {37, "USART1_IRQHandler"},
                                            {38, "USART2_IRQHandler"},
                                            {40, "EXTI15_10_IRQHandler"},
                                            {41, "RTC_Alarm_IRQHandler"},
                                            {42, "OTG_FS_WKUP_IRQHandler"},
                                            {47, "DMA1_Stream7_IRQHandler"},
                                            {49, "SDIO_IRQHandler"},
                                            {50, "TIM5_IRQHandler"},
                                            {51, "SPI3_IRQHandler"},
                                            {56, "DMA2_Stream0_IRQHandler"},
                                            {57, "DMA2_Stream1_IRQHandler"},
                                            {58, "DMA2_Stream2_IRQHandler"},
                                            {59, "DMA2_Stream3_IRQHandler"},
                                            {60, "DMA2_Stream4_IRQHandler"},
                                            {67, "OTG_FS_IRQHandler"},
                                            {68, "DMA2_Stream5_IRQHandler"},
                                            {69, "DMA2_Stream6_IRQHandler"},
                                            {70, "DMA2_Stream7_IRQHandler"},
                                            {71, "USART6_IRQHandler"},
                                            {72, "I2C3_EV_IRQHandler"},
                                            {73, "I2C3_ER_IRQHandler"},
                                            {81, "FPU_IRQHandler"},
                                            {84, "SPI4_IRQHandler"}};

class VectorTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = firmwareImage().words(kFlashStart, kWords); }
  static std::uint32_t thumb(const std::string& function) {
    return firmwareImage().symbol(function).value | 1U;
  }
  static std::vector<std::uint32_t> table_;
};
std::vector<std::uint32_t> VectorTable::table_;

TEST_F(VectorTable, IsTheWholeFirstSectionOfFlash) {
  const ElfSection isr = firmwareImage().section(".isr_vector");
  EXPECT_EQ(isr.address, kFlashStart);
  EXPECT_EQ(isr.size, kWords * 4);
  const ElfSymbol table = firmwareImage().symbol("g_pfnVectors");
  EXPECT_EQ(table.value, kFlashStart);
  EXPECT_EQ(table.size, kWords * 4);
}

TEST_F(VectorTable, StackPointerAndResetEntry) {
  EXPECT_EQ(table_[0], 0x20010000U);
  EXPECT_EQ(table_[0], firmwareImage().symbol("_estack").value);
  EXPECT_EQ(table_[1], thumb("Reset_Handler"));
  EXPECT_EQ(table_[1] & 1U, 1U) << "the core would fault entering ARM state";
  EXPECT_EQ(firmwareImage().entry(), table_[1]);
}

TEST_F(VectorTable, CoreExceptionsReachTheirHandlers) {
  const std::vector<Vector> core = {
      {2, "NMI_Handler"},       {3, "HardFault_Handler"},  {4, "MemManage_Handler"},
      {5, "BusFault_Handler"},  {6, "UsageFault_Handler"}, {11, "SVC_Handler"},
      {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},    {15, "SysTick_Handler"},
  };
  const std::uint32_t fallback = thumb("Default_Handler");
  for (const auto& v : core) {
    SCOPED_TRACE(v.handler);
    const ElfSymbol handler = firmwareImage().symbol(v.handler);
    EXPECT_EQ(handler.binding, "GLOBAL") << "the module's handler must replace the weak default";
    EXPECT_EQ(table_[v.word], handler.value | 1U);
    EXPECT_NE(table_[v.word], fallback);
  }
}

TEST_F(VectorTable, ReservedCoreWordsAreZero) {
  for (unsigned word : {7U, 8U, 9U, 10U, 13U}) {
    EXPECT_EQ(table_[word], 0U) << "word " << word;
  }
}

TEST_F(VectorTable, DeviceInterruptsLandInDefaultHandler) {
  const std::uint32_t fallback = thumb("Default_Handler");
  std::set<unsigned> present;
  for (const auto& irq : kDeviceIrqs) {
    SCOPED_TRACE(irq.handler);
    present.insert(irq.irq);
    const ElfSymbol handler = firmwareImage().symbol(irq.handler);
    EXPECT_EQ(handler.binding, "WEAK");
    EXPECT_EQ(handler.value | 1U, fallback) << "an alias of Default_Handler";
    EXPECT_EQ(table_[16 + irq.irq], fallback) << "word " << 16 + irq.irq;
  }
  ASSERT_EQ(present.size(), 56U);

  unsigned reserved = 0;
  for (unsigned irq = 0; irq < kWords - 16; ++irq) {
    if (present.count(irq) == 0) {
      ++reserved;
      EXPECT_EQ(table_[16 + irq], 0U) << "reserved IRQ " << irq;
    }
  }
  EXPECT_EQ(reserved, 29U);
}

}  // namespace
}  // namespace quenza::image
