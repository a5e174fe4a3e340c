// The relocatable objects handed out beside the image define their interfaces under C
// names, and the image keeps the C names that the vector table, the runtime library, the
// platform callbacks and a debugger look for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/image/elf_inspect.h"

namespace quenza::image {
namespace {

struct Defined {
  const char* name;
  const char* type;  // FUNC or OBJECT
  unsigned size;     // bytes for objects; 0: not checked
};

struct Deliverable {
  const char* file;
  std::vector<Defined> symbols;
};

const std::vector<Deliverable> kDeliverables = {
    {"main.o",
     {{"main", "FUNC", 0},
      {"SystemClock_Config", "FUNC", 0},
      {"Error_Handler", "FUNC", 0},
      {"MX_GPIO_Init", "FUNC", 0},
      {"MX_USART1_UART_Init", "FUNC", 0},
      {"huart1", "OBJECT", 64},
      {"distancia1", "OBJECT", 4},
      {"distancia2", "OBJECT", 4},
      {"texto", "OBJECT", 50}}},
    {"ECOPING.o", {{"ECOPING_READ", "FUNC", 0}}},
};

TEST(DeliverableObjects, AreRelocatableAndDefineTheirSymbols) {
  for (const auto& deliverable : kDeliverables) {
    SCOPED_TRACE(deliverable.file);
    const ElfFile object(firmwarePath(deliverable.file));
    EXPECT_NE(object.header().find("REL (Relocatable file)"), std::string::npos);
    // Objects carry the calling convention in their attributes; the link checks they agree.
    EXPECT_NE(object.attributes().find("Tag_ABI_VFP_args: VFP registers"), std::string::npos);
    for (const auto& expected : deliverable.symbols) {
      SCOPED_TRACE(expected.name);
      const auto s = object.findSymbol(expected.name);
      ASSERT_TRUE(s.has_value()) << "missing or mangled";
      EXPECT_EQ(s->binding, "GLOBAL");
      EXPECT_NE(s->section, "UND");
      EXPECT_EQ(s->type, expected.type);
      if (expected.size != 0) {
        EXPECT_EQ(s->size, expected.size);
      }
    }
  }
}

TEST(ImageNames, KeepCLinkage) {
  const std::vector<const char*> names = {"main",
                                          "SystemClock_Config",
                                          "Error_Handler",
                                          "MX_GPIO_Init",
                                          "MX_USART1_UART_Init",
                                          "huart1",
                                          "distancia1",
                                          "distancia2",
                                          "texto",
                                          "ECOPING_READ",
                                          "pasos",
                                          "delay_us_dwt_init",
                                          "delay_us_dwt",
                                          "uartx_write",
                                          "uartx_write_text",
                                          "Reset_Handler",
                                          "Default_Handler",
                                          "g_pfnVectors",
                                          "SystemInit",
                                          "SystemCoreClock",
                                          "AHBPrescTable",
                                          "APBPrescTable",
                                          "HAL_Init",
                                          "HAL_MspInit",
                                          "HAL_InitTick",
                                          "HAL_IncTick",
                                          "HAL_GetTick",
                                          "HAL_Delay",
                                          "HAL_NVIC_SetPriorityGrouping",
                                          "HAL_NVIC_SetPriority",
                                          "HAL_RCC_OscConfig",
                                          "HAL_RCC_ClockConfig",
                                          "HAL_RCC_GetHCLKFreq",
                                          "HAL_RCC_GetPCLK1Freq",
                                          "HAL_RCC_GetPCLK2Freq",
                                          "HAL_GPIO_Init",
                                          "HAL_GPIO_WritePin",
                                          "HAL_GPIO_ReadPin",
                                          "HAL_UART_Init",
                                          "HAL_UART_MspInit",
                                          "HAL_UART_Transmit",
                                          "uwTick",
                                          "uwTickPrio",
                                          "uwTickFreq",
                                          "_sbrk",
                                          "__sbrk_heap_end",
                                          "_write",
                                          "_read",
                                          "_close",
                                          "_fstat",
                                          "_isatty",
                                          "_lseek",
                                          "_getpid",
                                          "_kill",
                                          "_exit"};
  for (const char* name : names) {
    const auto s = firmwareImage().findSymbol(name);
    EXPECT_TRUE(s.has_value() && s->section != "UND") << name << " missing or mangled";
  }
}

}  // namespace
}  // namespace quenza::image
