// Seconds of report lines on the fast board, whose frames put their TX edges on PA9 late when
// only the serial adapter listens, against the exact board, which makes every edge an event:
// the same bytes at the same cycles, the same PA9 levels wherever the pin is read, the same
// waveform when something watches the pin, and the same run when a frame is cut by a stop,
// a stalled transmitter or PA9 leaving AF7.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/clock.h"
#include "sim/core/event_log.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/serial_receiver.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/gpio.h"
#include "sim/periph/usart.h"

namespace quenza::test {
namespace {

using sim::Board;
using sim::CoreReg;
using sim::SensorSetting;

constexpr std::uint32_t kGpioaIdr = 0x4002'0010;
constexpr std::uint32_t kGpioaAfrh = 0x4002'0024;
constexpr std::uint32_t kPa9 = 1U << 9;

struct Seen {
  std::vector<std::uint64_t> bytes;  // byte << 56 | cycle, as the serial adapter decoded them
  std::vector<std::uint64_t> pin;    // level << 63 | cycle, of a watcher on PA9
  std::vector<std::uint64_t> reads;  // PA9 in IDR << 63 | cycle, at each stop
  std::vector<std::string> notes;    // the event log's notes with cycle and PC
  std::vector<std::uint32_t> regs;
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
  bool operator==(const Seen&) const = default;
};

class BurstBoard {
 public:
  BurstBoard(bool exact, bool watched) {
    board.load(QUENZA_FIRMWARE_ELF);
    board.setExact(exact);
    board.sensor(0).setSetting(SensorSetting::distance(25));
    board.sensor(1).setSetting(SensorSetting::distance(150));
    board.serialReceiver().onByte([this](std::uint8_t b, std::uint64_t cycle) {
      seen.bytes.push_back(std::uint64_t{b} << 56 | cycle);
    });
    if (watched)
      board.gpioA().line(9).connect([this](bool level, std::uint64_t cycle) {
        seen.pin.push_back(std::uint64_t{level} << 63 | cycle);
      });
  }

  void readPin() {
    const std::uint64_t high = (board.read32(kGpioaIdr) & kPa9) ? 1 : 0;
    seen.reads.push_back(high << 63 | board.cycles());
  }

  Seen finish() {
    for (const sim::Event& e : board.log().events())
      if (e.kind == sim::EventKind::Note)
        seen.notes.push_back(std::to_string(e.cycle) + " " + std::to_string(e.pc) + " " + e.text);
    for (int r = 0; r <= static_cast<int>(CoreReg::XPSR); ++r)
      seen.regs.push_back(board.reg(static_cast<CoreReg>(r)));
    seen.cycles = board.cycles();
    seen.instructions = board.instructions();
    return seen;
  }

  Board board;
  Seen seen;
};

// Four simulated seconds (about seven report lines), unwatched and with a watcher on PA9.
TEST(SerialBurst, FastBoardSendsTheLinesOfTheExactOne) {
  for (const bool watched : {false, true}) {
    BurstBoard fast(false, watched);
    BurstBoard exact(true, watched);
    fast.board.runFor(4.0);
    exact.board.runFor(4.0);
    const std::uint64_t fast_events = fast.board.clock().eventsRun();
    const Seen got = fast.finish();
    const Seen want = exact.finish();
    ASSERT_GE(want.bytes.size(), 200U) << "watched " << watched;
    EXPECT_EQ(got.bytes, want.bytes) << "watched " << watched;
    EXPECT_EQ(got.pin, want.pin) << "watched " << watched;
    EXPECT_EQ(got, want) << "watched " << watched;
    // Unwatched, a frame is one event of the transmitter's, not one an edge.
    if (!watched) {
      EXPECT_LT(fast_events + 3 * want.bytes.size(), exact.board.clock().eventsRun());
    }
  }
}

// What happens to both boards at a stop inside a frame (at a stop the board is between
// instructions): PA9 read, the transmitter stalled or let go, PA9 out of AF7 or back.
struct Cut {
  const char* name;
  std::function<void(Board&, unsigned stop)> at_stop;
};

void PrintTo(const Cut& c, std::ostream* os) {
  *os << c.name;
}

const Cut kCuts[] = {
    {"PinReadAtEveryStop", [](Board&, unsigned) {}},
    {"TransmitterStalledAndLetGo",
     [](Board& b, unsigned stop) { b.usart1().setStalled(stop % 4 == 1); }},
    {"Pa9OutOfAf7AndBack",
     [](Board& b, unsigned stop) {
       const std::uint32_t afrh = b.read32(kGpioaAfrh) & ~(0xFU << 4);
       b.write32(kGpioaAfrh, afrh | ((stop % 4 == 1 ? 0U : 7U) << 4));
     }},
};

class SerialCutTest : public testing::TestWithParam<Cut> {};

TEST_P(SerialCutTest, AFrameCutAnywhereGoesOnAsOnTheExactBoard) {
  BurstBoard fast(false, false);
  BurstBoard exact(true, false);
  fast.board.runFor(0.5);
  exact.board.runFor(0.5);
  std::mt19937 random(7);
  std::uniform_int_distribution<unsigned> slice(1, 4000);  // a frame is about 16 700 cycles
  for (unsigned stop = 0; stop < 2000; ++stop) {
    const unsigned cycles = slice(random);
    for (BurstBoard* b : {&fast, &exact}) {
      b->board.runCycles(cycles);
      b->readPin();
      GetParam().at_stop(b->board, stop);
    }
    ASSERT_EQ(fast.board.cycles(), exact.board.cycles()) << "stop " << stop;
  }
  for (BurstBoard* b : {&fast, &exact}) {
    b->board.usart1().setStalled(false);
    b->board.runFor(1.0);
  }
  const Seen got = fast.finish();
  const Seen want = exact.finish();
  ASSERT_GE(want.bytes.size(), 40U);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.reads, want.reads);
  EXPECT_EQ(got.notes, want.notes);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SerialCutTest, testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenza::test
