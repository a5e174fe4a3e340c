// A run of the real image that is stopped and resumed anywhere is the same run: the same
// instructions, cycle count, core state, RAM and serial bytes as one that never stopped.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/event_log.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"

namespace quenza::test {
namespace {

using sim::Board;
using sim::CoreReg;
using sim::SensorSetting;
using sim::StopReason;

constexpr std::uint64_t kHz = 16'000'000;
constexpr std::uint32_t kSram = 0x2000'0000;
constexpr std::size_t kSramSize = 64 * std::size_t{1024};

struct RunState {
  std::vector<std::uint32_t> regs;
  std::uint64_t cycles = 0;
  std::uint64_t ram_hash = 0;
  std::string serial;
  bool operator==(const RunState&) const = default;
};

// The bench of the README: 37.5 cm and 100 cm.
class SlicedBoard {
 public:
  SlicedBoard() {
    board.load(QUENZA_FIRMWARE_ELF);
    board.sensor(0).setSetting(SensorSetting::distance(37.5));
    board.sensor(1).setSetting(SensorSetting::distance(100));
    board.usart1().onByte([this](std::uint8_t b, std::uint64_t) { serial.push_back(char(b)); });
  }

  RunState state() {
    RunState s;
    for (int r = 0; r <= static_cast<int>(CoreReg::FPSCR); ++r)
      s.regs.push_back(board.reg(static_cast<CoreReg>(r)));
    for (unsigned i = 0; i < 32; ++i) {
      const float f = board.sreg(i);
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      s.regs.push_back(bits);
    }
    s.cycles = board.cycles();
    const auto ram = board.readBytes(kSram, kSramSize);
    s.ram_hash =
        std::accumulate(ram.begin(), ram.end(), 0xcbf29ce484222325ULL,  // FNV-1a
                        [](std::uint64_t h, std::uint8_t b) { return (h ^ b) * 0x100000001b3ULL; });
    s.serial = serial;
    return s;
  }

  Board board;
  std::string serial;
};

// Condition `cond` (A7.3.1) against the flags of xPSR.
bool conditionHolds(unsigned cond, std::uint32_t xpsr) {
  const bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
  bool r = false;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = !z && n == v;
      break;
    default:
      return true;
  }
  return (cond & 1) ? !r : r;
}

class SlicingTest : public testing::TestWithParam<unsigned> {};

// Slices of seeded random length, from one cycle to 20 ms, and idle board events; while a reading
// is converted to text (the double-precision code of the runtime library, full of IT blocks) every
// slice is a few cycles, so slices end before, inside and after each instruction of its IT blocks.
TEST_P(SlicingTest, RandomSlicesEndInTheSameStateAsOneRun) {
  constexpr std::uint64_t kTotal = 3 * kHz;  // the banner and six report pairs

  SlicedBoard whole;
  ASSERT_EQ(whole.board.runCycles(kTotal), StopReason::Elapsed);
  const RunState expected = whole.state();
  ASSERT_EQ(std::count(expected.serial.begin(), expected.serial.end(), '\n'), 13)
      << expected.serial;

  SlicedBoard sliced;
  std::mt19937_64 rng(GetParam());
  // Board events that change nothing the firmware sees: they must not move it either.
  for (int i = 0; i < 300; ++i) sliced.board.clock().scheduleIn(rng() % kTotal, [] {});
  std::uniform_real_distribution<double> log_length(0.0, std::log(20e-3 * kHz));
  std::uniform_int_distribution<std::uint64_t> short_length(1, 6);
  constexpr std::uint64_t kFormatting = 40'000;  // a line's conversion, and then some
  unsigned it_taken = 0, it_failed = 0, slices = 0;
  std::uint64_t fine_until = 0;
  const std::uint64_t end = sliced.board.cycles() + kTotal;
  while (sliced.board.cycles() < end) {
    const std::uint64_t left = end - sliced.board.cycles();
    ++slices;
    if (sliced.board.cycles() >= fine_until) {
      const auto length =
          std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::exp(log_length(rng))), 1, left);
      const StopReason r = sliced.board.runUntilSymbol("_printf_float", length);
      ASSERT_TRUE(r == StopReason::Elapsed || r == StopReason::SymbolReached);
      if (r == StopReason::SymbolReached) fine_until = sliced.board.cycles() + kFormatting;
      continue;
    }
    const std::uint32_t pc = sliced.board.reg(CoreReg::PC);
    const std::uint16_t h = sliced.board.read16(pc);
    std::uint64_t length = short_length(rng);
    if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) {  // an IT instruction: the slice ends in it
      length = 1 + rng() % 4;
      (conditionHolds(h >> 4 & 0xF, sliced.board.reg(CoreReg::XPSR)) ? it_taken : it_failed)++;
    }
    length = std::min(length, left);
    ASSERT_EQ(sliced.board.runCycles(length), StopReason::Elapsed);
  }
  EXPECT_GT(it_taken, 100U) << "slices ending in IT blocks whose condition holds";
  EXPECT_GT(it_failed, 100U) << "slices ending in IT blocks whose condition fails";

  const RunState got = sliced.state();
  EXPECT_EQ(got.serial, expected.serial);
  EXPECT_EQ(got.cycles, expected.cycles);
  EXPECT_EQ(got.regs, expected.regs);
  EXPECT_EQ(got.ram_hash, expected.ram_hash);
  RecordProperty("slices", static_cast<int>(slices));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SlicingTest, testing::Values(1U, 2U, 3U, 4U, 5U, 6U));

// The README's bench for 150 s in the command's own 10 ms slices: every line within one
// sampling pass of the truth and no fault. A stop inside an IT block once broke this run.
TEST(LongRun, EveryLineIsRightFor150Seconds) {
  SlicedBoard bench;
  for (int i = 0; i < 15'000 && !bench.board.halt(); ++i)
    ASSERT_EQ(bench.board.runFor(0.01), StopReason::Elapsed) << "at " << bench.board.seconds();
  EXPECT_FALSE(bench.board.halt().has_value());
  EXPECT_EQ(bench.board.log().count(sim::EventKind::Fault), 0U);

  std::size_t lines = 0, at = 0;
  const std::string& out = bench.serial;
  for (std::size_t eol; (eol = out.find("\r\n", at)) != std::string::npos; at = eol + 2) {
    const std::string line = out.substr(at, eol - at);
    ++lines;
    if (line == "INICIANDO") continue;
    ASSERT_TRUE(line.starts_with("Distancia1=") || line.starts_with("Distancia2=")) << line;
    const double truth = line[9] == '1' ? 37.5 : 100.0;
    EXPECT_NEAR(std::stod(line.substr(11)), truth, 0.03) << "line " << lines << ": " << line;
  }
  EXPECT_GE(lines, 1 + 2 * 270U);
}

}  // namespace
}  // namespace quenza::test
