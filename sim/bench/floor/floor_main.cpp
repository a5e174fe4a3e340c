// The smallest image that does what the firmware's report needs of the runtime library:
// one reading formatted with "%.2f" and sent on USART1. Built with the firmware's start-up,
// runtime library and flags, it is the floor that the firmware's flash use is measured
// against.

#include <cstdint>
#include <cstdio>

namespace {

volatile std::uint32_t& reg(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

constexpr std::uint32_t kRccApb2enr = 0x4002'3844;
constexpr std::uint32_t kUsart1Sr = 0x4001'1000;
constexpr std::uint32_t kUsart1Dr = 0x4001'1004;
constexpr std::uint32_t kUsart1Brr = 0x4001'1008;
constexpr std::uint32_t kUsart1Cr1 = 0x4001'100C;

}  // namespace

volatile float reading = 10.0F;  // NOLINT: kept in RAM so the conversion is not folded away

int main() {
  reg(kRccApb2enr) |= 1U << 4;               // USART1EN
  reg(kUsart1Brr) = 0x683;                   // 9600 baud at 16 MHz
  reg(kUsart1Cr1) = (1U << 13) | (1U << 3);  // UE, TE
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%.2f\r\n", static_cast<double>(reading));
  for (int i = 0; i < n; ++i) {
    while ((reg(kUsart1Sr) & (1U << 7)) == 0) {
    }
    reg(kUsart1Dr) = static_cast<std::uint8_t>(line[i]);
  }
  for (;;) {
  }
}
