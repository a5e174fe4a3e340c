// A firmware of a bench other than the standard one: four ranging modules, three on the
// trigger PB0 with their echoes on PB1, PB2 and PA0, the fourth on PB5 with its echo on PA1.
// Each echo is timed with the DWT's cycle counter and sent on USART1 as
// "Distancia<N>=<cm>\r\n" (58 us per cm; 0.00 when no echo rises or ends within 60 ms).
// Built with the firmware's start-up, runtime library and flags.

#include <cstdint>
#include <cstdio>

namespace {

volatile std::uint32_t& reg(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

constexpr std::uint32_t kRccAhb1enr = 0x4002'3830;
constexpr std::uint32_t kRccApb2enr = 0x4002'3844;
constexpr std::uint32_t kGpioA = 0x4002'0000;
constexpr std::uint32_t kGpioB = 0x4002'0400;
constexpr std::uint32_t kModer = 0x00;
constexpr std::uint32_t kIdr = 0x10;
constexpr std::uint32_t kBsrr = 0x18;
constexpr std::uint32_t kAfrh = 0x24;
constexpr std::uint32_t kUsart1Sr = 0x4001'1000;
constexpr std::uint32_t kUsart1Dr = 0x4001'1004;
constexpr std::uint32_t kUsart1Brr = 0x4001'1008;
constexpr std::uint32_t kUsart1Cr1 = 0x4001'100C;
constexpr std::uint32_t kDemcr = 0xE000'EDFC;
constexpr std::uint32_t kDwtCtrl = 0xE000'1000;
constexpr std::uint32_t kDwtCyccnt = 0xE000'1004;

constexpr std::uint32_t kCyclesPerUs = 16;  // HSI, the reset clock
constexpr std::uint32_t kTimeoutCycles = 60'000 * kCyclesPerUs;

struct Sensor {
  std::uint32_t trigger_port;
  unsigned trigger_pin;
  std::uint32_t echo_port;
  unsigned echo_pin;
};
constexpr Sensor kSensors[] = {
    {kGpioB, 0, kGpioB, 1},
    {kGpioB, 0, kGpioB, 2},
    {kGpioB, 0, kGpioA, 0},
    {kGpioB, 5, kGpioA, 1},
};

std::uint32_t now() {
  return reg(kDwtCyccnt);
}

void waitCycles(std::uint32_t cycles) {
  const std::uint32_t start = now();
  while (now() - start < cycles) {
  }
}

bool echoHigh(const Sensor& s) {
  return (reg(s.echo_port + kIdr) & (1U << s.echo_pin)) != 0;
}

// Waits for the echo to become `level`; false after 60 ms.
bool waitEcho(const Sensor& s, bool level, std::uint32_t& at) {
  const std::uint32_t start = now();
  for (;;) {
    at = now();
    if (echoHigh(s) == level) return true;
    if (at - start >= kTimeoutCycles) return false;
  }
}

float measureCm(const Sensor& s) {
  reg(s.trigger_port + kBsrr) = 1U << s.trigger_pin;
  waitCycles(12 * kCyclesPerUs);
  reg(s.trigger_port + kBsrr) = 1U << (s.trigger_pin + 16);
  std::uint32_t rise = 0;
  std::uint32_t fall = 0;
  if (!waitEcho(s, true, rise) || !waitEcho(s, false, fall)) return 0.0F;
  return static_cast<float>(fall - rise) / kCyclesPerUs / 58.0F;
}

void send(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    while ((reg(kUsart1Sr) & (1U << 7)) == 0) {  // TXE
    }
    reg(kUsart1Dr) = static_cast<std::uint8_t>(text[i]);
  }
}

}  // namespace

int main() {
  reg(kRccAhb1enr) |= (1U << 0) | (1U << 1);  // GPIOAEN, GPIOBEN
  reg(kRccApb2enr) |= 1U << 4;                // USART1EN
  reg(kDemcr) |= 1U << 24;                    // TRCENA
  reg(kDwtCtrl) |= 1U;                        // CYCCNTENA
  // PA9 in AF7 (USART1 TX); PB0 and PB5 outputs, latched low first; the echoes stay inputs.
  reg(kGpioA + kAfrh) = (reg(kGpioA + kAfrh) & ~(0xFU << 4)) | (7U << 4);
  reg(kGpioA + kModer) = (reg(kGpioA + kModer) & ~(3U << 18)) | (2U << 18);
  reg(kGpioB + kBsrr) = (1U << 16) | (1U << 21);
  reg(kGpioB + kModer) =
      (reg(kGpioB + kModer) & ~((3U << 0) | (3U << 10))) | (1U << 0) | (1U << 10);
  reg(kUsart1Brr) = 0x683;                   // 9600 baud at 16 MHz
  reg(kUsart1Cr1) = (1U << 13) | (1U << 3);  // UE, TE
  for (;;) {
    for (unsigned i = 0; i < sizeof kSensors / sizeof kSensors[0]; ++i) {
      char line[32];
      const int n = std::snprintf(line, sizeof line, "Distancia%u=%.2f\r\n", i + 1,
                                  static_cast<double>(measureCm(kSensors[i])));
      send(line, n);
    }
    waitCycles(100'000 * kCyclesPerUs);
  }
}
