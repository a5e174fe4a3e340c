// A snapshot of the real image's board, taken at an awkward point and loaded into a fresh
// board, goes on exactly as the board it was taken from: the same serial bytes and echo
// edges at the same cycles, the same instructions, core state, RAM, event log and judges.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/fpu_control.h"
#include "sim/core/state_io.h"
#include "sim/core/tests/named_case.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/serial_receiver.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/gpio.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;
using sim::Board;
using sim::CoreReg;
using sim::SensorSetting;
using sim::StopReason;

constexpr std::uint64_t kHz = 16'000'000;
constexpr std::uint32_t kXpsrIt = (3U << 25) | (0x3FU << 10);

// What a board does from now on, as far as anyone can see.
struct Future {
  std::vector<std::uint64_t> bytes;   // byte << 56 | cycle, as the serial adapter decoded them
  std::vector<std::uint64_t> echoes;  // sensor << 62 | level << 61 | cycle
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
  std::uint64_t faults = 0;
  std::size_t log_size = 0;
  std::vector<std::uint64_t> misuses;
  bool operator==(const Future&) const = default;
};

// The README's bench with a ramp under way on sensor 1 (10 to 300 cm over 4 s).
class Bench {
 public:
  Bench() {
    board.load(QUENZA_FIRMWARE_ELF);
    board.sensor(0).setProfile(
        {{0.0, SensorSetting::distance(10), false}, {4.0, SensorSetting::distance(300), true}});
    board.sensor(1).setSetting(SensorSetting::distance(100));
    board.serialReceiver().onByte([this](std::uint8_t b, std::uint64_t cycle) {
      future.bytes.push_back(std::uint64_t{b} << 56 | cycle);
    });
    for (std::uint64_t i = 0; i < 2; ++i)
      board.sensor(i).echo().connect([this, i](bool level, std::uint64_t cycle) {
        future.echoes.push_back(i << 62 | std::uint64_t{level} << 61 | cycle);
      });
  }

  Future runOn(double seconds) {
    future = {};
    EXPECT_EQ(board.runFor(seconds), StopReason::Elapsed);
    future.cycles = board.cycles();
    future.instructions = board.instructions();
    future.faults = board.log().count(sim::EventKind::Fault);
    future.log_size = board.log().events().size();
    for (std::size_t i = 0; i < 2; ++i)
      for (auto misuse : sim::UltrasonicSensor::kAllMisuses)
        future.misuses.push_back(board.sensor(i).misuses(misuse).count);
    return future;
  }

  // Runs until an event of that name is pending (looked at every 256 cycles at most).
  bool runUntilPending(std::string_view name) {
    const auto pending = [&] {
      const auto events = board.clock().pending();
      return std::any_of(events.begin(), events.end(),
                         [name](const auto& e) { return std::string_view(e.name) == name; });
    };
    return board.runUntil(pending, kHz) == StopReason::PredicateMet;
  }

  // Single steps until `holds`, at most `limit` of them.
  bool stepUntil(const std::function<bool()>& holds, unsigned limit = 2'000'000) {
    for (unsigned i = 0; i < limit; ++i) {
      if (holds()) return true;
      if (board.step() != StopReason::Stepped) return false;
    }
    return holds();
  }

  Board board;
  Future future;
};

// Where two snapshots part, or "" if they do not.
std::string firstDifference(const std::vector<std::uint8_t>& a,
                            const std::vector<std::uint8_t>& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return "";
  return "they differ from byte " + std::to_string(ia - a.begin()) + " of " +
         std::to_string(a.size()) + " and " + std::to_string(b.size());
}

struct CutPoint {
  const char* name;
  // Brings the board to the cut; false if it never got there.
  std::function<bool(Bench&)> reach;
};

bool isIt(std::uint16_t h) {
  return (h & 0xFF00) == 0xBF00 && (h & 0xF) != 0;
}

bool inHandler(Board& b) {
  return (b.reg(CoreReg::XPSR) & 0x1FF) != 0;
}

const CutPoint kCutPoints[] = {
    {"DuringThePause", [](Bench& b) { return b.board.runFor(1.2) == StopReason::Elapsed; }},
    {"InsideAnEcho",
     [](Bench& b) {
       b.board.runFor(1.0);
       b.board.runUntil([&] { return b.board.sensor(1).echo().level(); }, kHz);
       return b.board.runCycles(3000) == StopReason::Elapsed && b.board.sensor(1).echo().level();
     }},
    {"InsideASerialFrame",
     [](Bench& b) {
       b.board.runFor(1.0);
       b.board.runUntil([&] { return !b.board.gpioA().level(9); }, kHz);
       // Past the start bit's middle: the receiver is sampling the frame's data bits.
       return b.board.runCycles(4000) == StopReason::Elapsed && !b.future.bytes.empty();
     }},
    // Between the stop bit's sample and the end of the frame.
    {"WithADecodedByteNotYetHandedOn",
     [](Bench& b) {
       b.board.runFor(1.0);
       return b.runUntilPending("serial receiver byte");
     }},
    {"InsideAnItBlock",
     [](Bench& b) {
       // The standard bench's readings, whose conversions stop inside IT blocks early on.
       for (std::size_t i = 0; i < 2; ++i)
         b.board.sensor(i).setSetting(sim::defaultSensorSetting(b.board.bench().sensors[i].name));
       b.board.runFor(0.5);
       if (b.board.runUntilSymbol("_printf_float", kHz) != StopReason::SymbolReached) return false;
       // A step runs an IT block whole, and so does a run that ends by time; a breakpoint on
       // an instruction of the block whose condition holds stops inside it.
       for (int blocks = 0; blocks < 1000; ++blocks) {
         if (!b.stepUntil([&] { return isIt(b.board.read16(b.board.reg(CoreReg::PC))); }))
           return false;
         const std::uint32_t it = b.board.reg(CoreReg::PC);
         b.board.addBreakpoint(it + 2);
         const StopReason r = b.board.runCycles(50);
         b.board.removeBreakpoint(it + 2);
         if (r == StopReason::Breakpoint && (b.board.reg(CoreReg::XPSR) & kXpsrIt) != 0)
           return true;
       }
       return false;
     }},
    {"InsideAHandlerWithALazyFpFrame",
     [](Bench& b) {
       b.board.runFor(0.5);
       for (int tries = 0; tries < 2000; ++tries) {
         if (b.board.runUntilSymbol("SysTick_Handler", kHz) != StopReason::SymbolReached)
           return false;
         if (b.board.fpu().lspact() && inHandler(b.board)) return true;
       }
       return false;
     }},
};

class SnapshotTest : public testing::TestWithParam<CutPoint> {};

TEST_P(SnapshotTest, ALoadedBoardGoesOnAsTheOneItWasTakenFrom) {
  Bench taken;
  ASSERT_TRUE(GetParam().reach(taken)) << "the cut point was never reached";
  const std::vector<std::uint8_t> snapshot = taken.board.saveState();
  const std::uint64_t cut = taken.board.cycles();

  Bench loaded;
  loaded.board.loadState(snapshot);
  EXPECT_EQ(loaded.board.cycles(), cut);
  EXPECT_EQ(firstDifference(loaded.board.saveState(), snapshot), "")
      << "loading and saving again changed it";

  const Future expected = taken.runOn(1.5);
  ASSERT_GE(expected.bytes.size(), 40U) << "three report lines at least";
  ASSERT_FALSE(expected.echoes.empty());
  const Future got = loaded.runOn(1.5);
  EXPECT_EQ(got.bytes, expected.bytes);
  EXPECT_EQ(got.echoes, expected.echoes);
  EXPECT_EQ(got.cycles, expected.cycles);
  EXPECT_EQ(got.instructions, expected.instructions);
  EXPECT_EQ(got.faults, expected.faults);
  EXPECT_EQ(got.log_size, expected.log_size);
  EXPECT_EQ(got.misuses, expected.misuses);
  // Core registers, memory and every model as the board that never stopped has them.
  EXPECT_EQ(firstDifference(loaded.board.saveState(), taken.board.saveState()), "");
}

INSTANTIATE_TEST_SUITE_P(CutPoints, SnapshotTest, testing::ValuesIn(kCutPoints),
                         [](const auto& info) { return std::string(info.param.name); });

// One changed byte anywhere, or a file cut short, is one StateError; the board it was to be
// loaded into is left to be reset.
TEST(SnapshotFile, ATruncatedOrCorruptFileIsOneClearError) {
  Bench bench;
  bench.board.runFor(0.3);
  const std::vector<std::uint8_t> good = bench.board.saveState();
  Board other;
  other.load(QUENZA_FIRMWARE_ELF);
  for (std::size_t at :
       {std::size_t{0}, std::size_t{9}, std::size_t{40}, good.size() / 2, good.size() - 1}) {
    std::vector<std::uint8_t> bad = good;
    bad[at] ^= 0x20;
    EXPECT_THROW(other.loadState(bad), sim::StateError) << "byte " << at << " changed";
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{30}, good.size() - 1})
    EXPECT_THROW(other.loadState(std::span(good).first(size)), sim::StateError) << size << " bytes";
  other.loadState(good);
  EXPECT_EQ(other.cycles(), bench.board.cycles());
}

}  // namespace
}  // namespace quenza::test
