#pragma once

// The addresses of the registers that tests on a whole board read and write, made from the
// models' own offsets.

#include <cstdint>

#include "sim/core/core_debug.h"
#include "sim/core/fpu_control.h"
#include "sim/core/nvic.h"
#include "sim/core/scb.h"
#include "sim/periph/flash_interface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/periph/usart.h"

namespace quenza::sim::reg {

inline constexpr std::uint32_t kIser0 = Nvic::kBase + Nvic::kIser;
inline constexpr std::uint32_t kIspr0 = Nvic::kBase + Nvic::kIspr;
inline constexpr std::uint32_t kIpr = Nvic::kBase + Nvic::kIpr;
inline constexpr std::uint32_t kIcsr = Scb::kBase + Scb::kIcsr;
inline constexpr std::uint32_t kAircr = Scb::kBase + Scb::kAircr;
inline constexpr std::uint32_t kCcr = Scb::kBase + Scb::kCcr;
inline constexpr std::uint32_t kShpr3 = Scb::kBase + Scb::kShpr3;
inline constexpr std::uint32_t kShcsr = Scb::kBase + Scb::kShcsr;
inline constexpr std::uint32_t kCfsr = Scb::kBase + Scb::kCfsr;
inline constexpr std::uint32_t kHfsr = Scb::kBase + Scb::kHfsr;
inline constexpr std::uint32_t kDfsr = Scb::kBase + Scb::kDfsr;
inline constexpr std::uint32_t kBfar = Scb::kBase + Scb::kBfar;
inline constexpr std::uint32_t kCpacr = Scb::kBase + Scb::kCpacr;
inline constexpr std::uint32_t kDemcr = CoreDebug::kBase + CoreDebug::kDemcr;
inline constexpr std::uint32_t kFpccr = FpuControl::kBase + FpuControl::kFpccr;
inline constexpr std::uint32_t kFpcar = FpuControl::kBase + FpuControl::kFpcar;
inline constexpr std::uint32_t kFlashSr = FlashInterface::kBase + FlashInterface::kSr;
inline constexpr std::uint32_t kRcc = Rcc::kBase;
inline constexpr std::uint32_t kGpioA = Gpio::kPortABase;
inline constexpr std::uint32_t kGpioB = Gpio::kPortABase + Gpio::kSize;
inline constexpr std::uint32_t kUsart1 = Usart::kUsart1Base;

}  // namespace quenza::sim::reg
