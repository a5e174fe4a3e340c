// The firmware under every fault of its bench, one row each: what reaches the serial line,
// where the firmware ends up and whether its 1 ms tick still runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "sim/parts/serial_receiver.h"
#include "sim/board/board.h"
#include "sim/periph/flash_interface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"

namespace quenza::test {
namespace {

using sim::SensorSetting;

constexpr std::uint64_t kHz = 16'000'000;
constexpr std::uint32_t kHeapLimit = 0x2000FC00;  // _estack - _Min_Stack_Size
constexpr unsigned kTriggerPin = 0;               // PB0

// One board with the real image, and the bytes its PA9 line carried.
struct Bench {
  sim::Board board;
  std::string line;

  Bench() {
    board.load(QUENZA_FIRMWARE_ELF);
    board.serialReceiver().onByte(
        [this](std::uint8_t byte, std::uint64_t) { line += static_cast<char>(byte); });
  }
  std::uint32_t sym(const char* name) const { return board.symbol(name).address; }
  std::uint32_t tick() { return board.read32(sym("uwTick")); }
};

struct Row {
  const char* condition;
  std::function<void(Bench&)> arrange;  // before the first instruction
  std::string line;                     // the bytes on the line, a regular expression
  const char* ends_in;                  // the halt's function; "" for still running
  bool tick_runs;
};

// A reading of `cm`: the echo is timed by polling, so the last digit may be off by one
// count either way.
std::string near(int cm) {
  return "(" + std::to_string(cm) + R"(\.0\d|)" + std::to_string(cm - 1) + R"(\.9\d))";
}

// Two report cycles with the default bench's sensor 2 (150 cm); `d1` is sensor 1's text.
std::string pairs(const std::string& d1, const std::string& d2 = near(150)) {
  const std::string pair = "Distancia1=" + d1 + "\r\nDistancia2=" + d2 + "\r\n";
  return "INICIANDO\r\n" + pair + pair;
}

TEST(FaultMatrix, EachFaultEndsWhereItMustWithTheBytesItMust) {
  const Row rows[] = {
      {"both sensors as on the bench", [](Bench&) {}, pairs(near(25)), "", true},
      {"sensor 1 absent (line low)",
       [](Bench& b) { b.board.sensor(0).setSetting(SensorSetting::absent()); }, pairs(R"(0\.00)"),
       "", true},
      // The line never goes low: the wait before the trigger runs out and gives 0.
      {"sensor 1 echo stuck high",
       [](Bench& b) { b.board.sensor(0).setSetting(SensorSetting::stuck()); }, pairs(R"(0\.00)"),
       "", true},
      // Nothing in range: the module's 38 ms no-echo pulse, read as it is.
      {"sensor 1 open", [](Bench& b) { b.board.sensor(0).setSetting(SensorSetting::open()); },
       pairs(R"(655\.1\d)"), "", true},
      // A module that raises its echo during the trigger pulse: the echo is timed from the
      // trigger's end, 580 us to the fall.
      {"echo already high when the trigger ends",
       [](Bench& b) {
         b.board.gpioB().observe([&b, seen = 0](unsigned pin, bool level, std::uint64_t) mutable {
           if (pin != kTriggerPin || seen >= 2) return;
           ++seen;
           auto& sensor = b.board.sensor(0);
           if (level) {
             sensor.setSetting(SensorSetting::stuck());
           } else {
             b.board.clock().scheduleIn(580 * kHz / 1'000'000, [&sensor] {
               sensor.setSetting(SensorSetting::distance(25));
             });
           }
         });
       },
       "INICIANDO\r\nDistancia1=" + near(10) + "\r\nDistancia2=" + near(150) +
           "\r\nDistancia1=" + near(25) + "\r\nDistancia2=" + near(150) + "\r\n",
       "", true},
      // 390 cm: sensor 2's echo from sensor 1's trigger still runs when its own reading
      // starts; the reading waits it out and triggers afresh.
      {"sensor 2 still busy with the shared trigger's echo",
       [](Bench& b) { b.board.sensor(1).setSetting(SensorSetting::distance(390)); },
       pairs(near(25), near(390)), "", true},
      // Each byte waits 65.5 s for TXE: still in the first one, tick running.
      {"transmitter stalled", [](Bench& b) { b.board.usart1().setStalled(true); }, "", "", true},
      {"clock switch that never completes",
       [](Bench& b) { b.board.rcc().setClockSwitchStuck(true); }, "", "Error_Handler", false},
      {"flash latency that does not stick", [](Bench& b) { b.board.flash().setLatencyStuck(true); },
       "", "Error_Handler", false},
      // WWDG (IRQ 0) has no handler of its own; priority 0 keeps SysTick out.
      {"a raised device interrupt",
       [](Bench& b) {
         b.board.runUntilSymbol("ECOPING_READ", kHz);
         b.board.enableIrq(0);
         b.board.raiseIrq(0);
       },
       "INICIANDO\r\n", "Default_Handler", false},
      // USART1's handle made to point where nothing answers: the first transmit of a report
      // faults on the bus, which escalates to HardFault.
      {"a hard fault",
       [](Bench& b) {
         b.board.runUntilSymbol("ECOPING_READ", kHz);
         b.board.write32(b.sym("huart1"), 0x6000'0000);
       },
       "INICIANDO\r\n", "HardFault_Handler", false},
      // No room left for the conversion's work areas: assert, abort, _exit.
      {"heap exhausted in the first conversion",
       [](Bench& b) {
         b.board.runUntilSymbol("main", kHz);
         const std::uint32_t room = kHeapLimit - b.sym("_end");
         ASSERT_EQ(b.board.call("_sbrk", {room}).r0, b.sym("_end"));
       },
       "INICIANDO\r\n", "_exit", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.condition);
    Bench b;
    row.arrange(b);
    // Two report cycles end by 1.6 s; a clock switch gives up after 5 s.
    b.board.runFor(6.0 - b.board.seconds());

    EXPECT_TRUE(
        std::regex_search(b.line, std::regex(row.line), std::regex_constants::match_continuous))
        << "the line carried: " << b.line;
    if (row.line.empty()) {
      EXPECT_EQ(b.line, "");
    }
    const auto& halt = b.board.halt();
    if (*row.ends_in == '\0') {
      EXPECT_FALSE(halt) << "halted in " << halt->symbol << ": " << halt->reason;
    } else {
      ASSERT_TRUE(halt) << "still running";
      EXPECT_EQ(halt->symbol, row.ends_in) << halt->reason;
    }
    const std::uint32_t before = b.tick();
    b.board.runFor(0.010);
    const std::uint32_t ticks = b.tick() - before;
    if (row.tick_runs) {
      EXPECT_GE(ticks, 9u) << "the tick stopped";
    } else {
      EXPECT_EQ(ticks, 0u) << "the tick still runs";
    }
  }
}

}  // namespace
}  // namespace quenza::test
