// Core exception handlers. Faults stop the firmware where it is, so the stacked frame is
// left for a debugger; the tick is the only exception with work to do.

#include "stm32f4xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler() {
  for (;;) {
  }
}

void HardFault_Handler() {
  for (;;) {
  }
}

void MemManage_Handler() {
  for (;;) {
  }
}

void BusFault_Handler() {
  for (;;) {
  }
}

void UsageFault_Handler() {
  for (;;) {
  }
}

void SVC_Handler() {}

void DebugMon_Handler() {}

void PendSV_Handler() {}

void SysTick_Handler() {
  HAL_IncTick();
}

}  // extern "C"
