// The benchmark's mixed compute image: the iterations of mix_work.h (list, matrix, scanner,
// CRC-16) under a 1 ms SysTick that counts ticks, so the figure holds divides, IT blocks,
// calls and returns, loads and stores of every size and the board's interrupt paths. The
// board (both modes) and the bare engine run it from reset to mix_done(); the result left in
// mix_result is what the host works out from the same code, whatever the ticks did.

#include <cstdint>

#include "sim/bench/mix/mix_work.h"
#include "stm32f4xx.h"

namespace {

constexpr std::uint32_t kCoreHz = 16'000'000;  // HSI, the reset clock

quenza::mix::Work work;

}  // namespace

extern "C" {
volatile std::uint32_t mix_result;  // NOLINT: read by the benchmark
volatile std::uint32_t mix_ticks;   // NOLINT: read by the benchmark

// Where every runner stops: called once, after the last iteration.
__attribute__((noinline)) void mix_done() {
  __asm volatile("" ::: "memory");
}

void SysTick_Handler() {
  mix_ticks = mix_ticks + 1;
}
}

int main() {
  SysTick->LOAD = kCoreHz / 1'000 - 1;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  quenza::mix::init(work);
  mix_result = quenza::mix::run(work, quenza::mix::kIterations);
  mix_done();
  for (;;) {
  }
}
