// The fast board skips whole SysTick periods while HAL_Delay polls the tick: stopped at any
// point, inside a pause or out of it, it is in the state of the board that ran every
// instruction (--exact): the registers, SRAM, cycle and instruction counts, the event log, the
// exception and SysTick state, the pending events and the serial bytes with their times.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/clock.h"
#include "sim/core/event_log.h"
#include "sim/core/retire_listener.h"
#include "sim/core/systick.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/gpio.h"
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
constexpr std::uint32_t kIcsr = 0xE000'ED04;
constexpr std::uint32_t kSysTickCsr = 0xE000'E010;

struct BoardState {
  std::vector<std::uint32_t> regs;
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
  std::vector<std::uint8_t> ram;
  std::vector<std::tuple<int, std::uint64_t, double, std::uint32_t, std::uint32_t, std::string>>
      log;
  std::vector<std::pair<std::uint64_t, std::string>> pending;
  bool pa9 = false;
  std::uint32_t usart_status = 0;
  std::uint32_t icsr = 0;
  std::uint32_t systick_value = 0;
  std::uint32_t systick_csr = 0;  // read last: the read clears COUNTFLAG, on both boards alike
  std::string serial;
};

class WatchedBoard {
 public:
  WatchedBoard(SensorSetting s1, SensorSetting s2, bool exact) {
    board.load(QUENZA_FIRMWARE_ELF);
    board.setExact(exact);
    board.sensor(0).setSetting(s1);
    board.sensor(1).setSetting(s2);
    board.usart1().onByte([this](std::uint8_t b, std::uint64_t at) {
      serial += std::to_string(at) + ":" + std::to_string(b) + " ";
    });
  }

  BoardState state() {
    BoardState s;
    for (int r = 0; r <= static_cast<int>(CoreReg::FPSCR); ++r)
      s.regs.push_back(board.reg(static_cast<CoreReg>(r)));
    for (unsigned i = 0; i < 32; ++i) {
      const float f = board.sreg(i);
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      s.regs.push_back(bits);
    }
    s.cycles = board.cycles();
    s.instructions = board.instructions();
    s.ram = board.readBytes(kSram, kSramSize);
    for (const sim::Event& e : board.log().events())
      s.log.emplace_back(static_cast<int>(e.kind), e.cycle, e.seconds, e.pc, e.address, e.text);
    // The fast board's frame is one event, at its end, the exact one's an event an edge: the
    // line and the transmitter's flags stand for the frame's event.
    for (const auto& p : board.clock().pending())
      if (std::string_view(p.name) != "USART frame step") s.pending.emplace_back(p.at, p.name);
    s.pa9 = board.gpioA().level(9);
    s.usart_status = board.usart1().status();
    s.icsr = board.read32(kIcsr);
    s.systick_value = board.systick().current();
    s.systick_csr = board.read32(kSysTickCsr);
    s.serial = serial;
    return s;
  }

  Board board;
  std::string serial;
};

// Names the first thing that differs, so a failure says where the skip went wrong.
void expectSame(const BoardState& fast, const BoardState& exact, const std::string& where) {
  EXPECT_EQ(fast.cycles, exact.cycles) << where;
  EXPECT_EQ(fast.instructions, exact.instructions) << where;
  for (std::size_t i = 0; i < fast.regs.size() && i < exact.regs.size(); ++i)
    EXPECT_EQ(fast.regs[i], exact.regs[i]) << where << ": register " << i;
  for (std::size_t i = 0; i < kSramSize; i += 4)
    if (std::memcmp(&fast.ram[i], &exact.ram[i], 4) != 0) {
      ADD_FAILURE() << where << ": SRAM differs first at 0x" << std::hex << kSram + i;
      break;
    }
  ASSERT_EQ(fast.log.size(), exact.log.size()) << where;
  for (std::size_t i = 0; i < fast.log.size(); ++i)
    if (fast.log[i] != exact.log[i]) {
      ADD_FAILURE() << where << ": event " << i << " is " << std::get<5>(fast.log[i]) << " at "
                    << std::get<1>(fast.log[i]) << ", the reference's " << std::get<5>(exact.log[i])
                    << " at " << std::get<1>(exact.log[i]);
      break;
    }
  EXPECT_EQ(fast.pending, exact.pending) << where;
  EXPECT_EQ(fast.pa9, exact.pa9) << where;
  EXPECT_EQ(fast.usart_status, exact.usart_status) << where;
  EXPECT_EQ(fast.icsr, exact.icsr) << where;
  EXPECT_EQ(fast.systick_value, exact.systick_value) << where;
  EXPECT_EQ(fast.systick_csr, exact.systick_csr) << where;
  EXPECT_EQ(fast.serial, exact.serial) << where;
}

struct Case {
  const char* name;
  SensorSetting s1, s2;
  // What each board is given at a stop in a pause, the same on both.
  enum class Meddle { None, TickWritten, BreakInHandler, WatchOnTick } meddle;
};

class PeriodSkip : public testing::TestWithParam<Case> {};

// Stops at seeded random cycles over three seconds (the banner and six report pairs, each
// followed by a 500 ms pause); at one stop in a pause, the case's change to both boards.
TEST_P(PeriodSkip, StoppedAnywhereTheFastBoardIsTheReference) {
  const Case& c = GetParam();
  WatchedBoard fast(c.s1, c.s2, false);
  WatchedBoard exact(c.s1, c.s2, true);
  const std::uint32_t tick = fast.board.symbol("uwTick").address;
  const std::uint32_t handler = fast.board.symbol("SysTick_Handler").address;
  const std::uint32_t delay_begin = fast.board.symbol("HAL_Delay").address;
  const std::uint32_t delay_end = delay_begin + fast.board.symbol("HAL_Delay").size;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> slice(1, kHz / 8);
  bool meddled = false;
  unsigned in_pause = 0;
  for (int stop = 0; fast.board.cycles() < 3 * kHz; ++stop) {
    const std::uint64_t length = slice(rng);
    ASSERT_EQ(fast.board.runCycles(length), StopReason::Elapsed);
    ASSERT_EQ(exact.board.runCycles(length), StopReason::Elapsed);
    const std::uint32_t pc = exact.board.reg(CoreReg::PC);
    const bool pausing = pc >= delay_begin && pc < delay_end;
    in_pause += pausing;
    expectSame(fast.state(), exact.state(), "stop " + std::to_string(stop));
    if (HasFailure()) return;
    if (!pausing || meddled || in_pause < 3) continue;
    meddled = true;
    switch (c.meddle) {
      case Case::Meddle::None:
        break;
      case Case::Meddle::TickWritten:  // a later goal: the pause ends sooner
        for (Board* b : {&fast.board, &exact.board}) b->write32(tick, b->read32(tick) + 200);
        break;
      case Case::Meddle::BreakInHandler:
      case Case::Meddle::WatchOnTick:
        for (Board* b : {&fast.board, &exact.board}) {
          if (c.meddle == Case::Meddle::BreakInHandler)
            b->addBreakpoint(handler);
          else
            b->addWatchpoint(tick, 4, sim::WatchKind::Write);
          const StopReason want = c.meddle == Case::Meddle::BreakInHandler ? StopReason::Breakpoint
                                                                           : StopReason::Watchpoint;
          for (int hit = 0; hit < 3; ++hit) ASSERT_EQ(b->runCycles(kHz), want);
          if (c.meddle == Case::Meddle::BreakInHandler)
            b->removeBreakpoint(handler);
          else
            b->removeWatchpoint(tick, 4, sim::WatchKind::Write);
        }
        expectSame(fast.state(), exact.state(), "after the debugger's stops");
        break;
    }
  }
  EXPECT_GE(in_pause, 10U) << "too few stops fell into a pause";
  EXPECT_TRUE(meddled);
  EXPECT_GT(fast.board.skippedPeriods(), 1000U) << "the fast board skipped no periods";
  EXPECT_EQ(exact.board.skippedPeriods(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Benches, PeriodSkip,
    testing::Values(Case{"Default", SensorSetting::distance(25), SensorSetting::distance(150),
                         Case::Meddle::None},
                    Case{"BothOpen", SensorSetting::open(), SensorSetting::open(),
                         Case::Meddle::None},
                    Case{"TickWritten", SensorSetting::distance(37.5), SensorSetting::distance(100),
                         Case::Meddle::TickWritten},
                    Case{"BreakInHandler", SensorSetting::distance(25),
                         SensorSetting::distance(150), Case::Meddle::BreakInHandler},
                    Case{"WatchOnTick", SensorSetting::absent(), SensorSetting::distance(60),
                         Case::Meddle::WatchOnTick}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A listener that hears every instruction (the profiler) and says whether it can count the
// periods the core would skip: one that cannot gets none skipped; one that could not count
// a skipped run gets no more after it.
class PeriodListener final : public sim::RetireListener {
 public:
  explicit PeriodListener(bool repeatable) : repeatable_(repeatable) {}
  void retired(std::uint32_t, std::uint32_t, unsigned, std::uint16_t) override {}
  void skipped(std::uint64_t, std::uint64_t, std::size_t) override {}
  void handlerStarted(unsigned, std::uint32_t, bool) override {}
  void exceptionReturned() override {}
  void coreReset() override {}
  void periodStarted(bool repeatable) override { started_ += repeatable; }
  bool periodsRepeatable(unsigned, std::uint64_t, std::uint64_t) override { return repeatable_; }
  bool periodsSkipped(std::uint64_t count, unsigned, std::uint64_t, std::uint64_t) override {
    refused_ += count;
    return false;
  }
  std::uint64_t started_ = 0;  // repeatable periods begun
  std::uint64_t refused_ = 0;  // periods skipped that it could not count

 private:
  bool repeatable_;
};

TEST(PeriodSkipListened, OnlyWhatTheListenerCanCountIsSkipped) {
  for (bool repeatable : {false, true}) {
    Board board;
    board.load(QUENZA_FIRMWARE_ELF);
    PeriodListener listener(repeatable);
    board.setRetireListener(&listener);
    board.runFor(2.5);  // four pauses
    board.setRetireListener(nullptr);
    if (repeatable) {
      EXPECT_GT(listener.refused_, 100U);  // the first pause's run, and no other after it
      EXPECT_LT(listener.refused_, 500U);
      EXPECT_LT(listener.started_, 200U) << "periods offered after the refusal";
    } else {
      EXPECT_GT(listener.started_, 2000U) << "periods not offered";
    }
    EXPECT_EQ(board.skippedPeriods(), listener.refused_) << repeatable;
  }
}

}  // namespace
}  // namespace quenza::test
