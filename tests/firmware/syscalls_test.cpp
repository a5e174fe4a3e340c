// The system calls beneath newlib, called directly on the image: the heap of _sbrk up to the
// stack reserve, the fixed answers of the stream and process calls, and the stop in _exit,
// also when the heap runs out in the middle of the first conversion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "tests/firmware/rt_support.h"
#include "sim/core/tests/named_case.h"

namespace quenza::test {
namespace {

using quenza::cases::PrintTo;

constexpr std::uint32_t kFailed = 0xFFFFFFFF;  // (void*)-1

class SyscallTest : public RuntimeTest {
 protected:
  // At main's entry: memory image built, nothing of the firmware run, heap untouched.
  void SetUp() override {
    RuntimeTest::SetUp();
    runToSymbol("main");
  }

  // One _sbrk call: its result, and ENOMEM exactly when it fails.
  void expectSbrk(std::int32_t incr, std::uint32_t expected) {
    setErrno(0);
    EXPECT_EQ(call("_sbrk", {incr}), expected) << "_sbrk(" << incr << ")";
    EXPECT_EQ(errnoValue(), expected == kFailed ? kEnomem : 0U) << "_sbrk(" << incr << ")";
  }

  std::uint32_t heapRoom() { return kHeapLimit - sym("_end"); }

  // The firmware keeps running in _exit's loop: the tick goes on, interrupts unmasked.
  void expectStoppedInExitWithTheTickRunning() {
    EXPECT_TRUE(haltedIn("_exit"));
    EXPECT_EQ(board_.reg(sim::CoreReg::PRIMASK), 0U);
    const std::uint32_t before = tick();
    board_.runFor(0.005);
    EXPECT_GE(tick() - before, 4U) << "the tick stopped in _exit";
  }
};

TEST_F(SyscallTest, SbrkHandsOutAdjacentUnalignedBlocksFromEnd) {
  const std::uint32_t end = sym("_end");
  EXPECT_EQ(end % 8, 0U);
  EXPECT_GE(end, sym("_ebss"));
  expectSbrk(0, end);
  expectSbrk(16, end);
  expectSbrk(0, end + 16);
  expectSbrk(5, end + 16);
  expectSbrk(0, end + 21);
}

// The limit is the stack reserve, not the 512 bytes reserved for the heap at link time.
TEST_F(SyscallTest, SbrkReachesTheStackReserveExactlyAndNoFurther) {
  const std::uint32_t end = sym("_end");
  ASSERT_GT(heapRoom(), 0x200U);
  expectSbrk(static_cast<std::int32_t>(heapRoom()), end);
  expectSbrk(0, kHeapLimit);
  expectSbrk(1, kFailed);
  expectSbrk(0, kHeapLimit);
}

TEST_F(SyscallTest, SbrkServesASmallerRequestAfterAFailedOne) {
  const std::uint32_t end = sym("_end");
  expectSbrk(static_cast<std::int32_t>(heapRoom() - 8), end);
  expectSbrk(9, kFailed);
  expectSbrk(8, kHeapLimit - 8);
  expectSbrk(0, kHeapLimit);
}

// _end + 0x7FFFFFFF lies above 0x80000000: compared signed it would pass as "below the limit".
TEST_F(SyscallTest, SbrkComparesAddressesUnsigned) {
  expectSbrk(0x7FFFFFFF, kFailed);
  expectSbrk(0, sym("_end"));
}

struct StreamCase {
  const char* name;
  const char* function;
  int fd;
  int len;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamCallTest : public SyscallTest, public ::testing::WithParamInterface<StreamCase> {};

// Without character hooks: _write shows nothing anywhere, _read stores at most into its buffer.
TEST_P(StreamCallTest, ReturnsLenAndTouchesNothingOutsideItsBuffer) {
  const StreamCase& c = GetParam();
  const std::uint32_t buffer = scratch();
  board_.writeBytes(buffer - 8, std::vector<std::uint8_t>(24, 0x5A));
  board_.writeBytes(buffer, {'h', 'e', 'l', 'l', 'o'});
  auto before = board_.readBytes(kSramStart, kHeapLimit - kSramStart);

  EXPECT_EQ(call(c.function, {c.fd, buffer, c.len}), static_cast<std::uint32_t>(c.len));

  auto after = board_.readBytes(kSramStart, kHeapLimit - kSramStart);
  if (std::string(c.function) == "_read") {
    for (int i = 0; i < c.len; ++i)
      before.at(buffer - kSramStart + i) = after.at(buffer - kSramStart + i);
  }
  EXPECT_EQ(firstChange(before, after, kSramStart), "");
  EXPECT_TRUE(sent_.empty()) << "bytes left on USART1: " << output();
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamCallTest,
                         ::testing::Values(StreamCase{"WriteNothing", "_write", 1, 0},
                                           StreamCase{"WriteFiveToStdout", "_write", 1, 5},
                                           StreamCase{"WriteFiveToStderr", "_write", 2, 5},
                                           StreamCase{"WriteNegativeLength", "_write", 1, -1},
                                           StreamCase{"ReadNothing", "_read", 0, 0},
                                           StreamCase{"ReadFive", "_read", 0, 5},
                                           StreamCase{"ReadNegativeLength", "_read", 0, -1}),
                         CaseName());

struct FixedCase {
  const char* name;
  const char* function;
  int a0, a1, a2;  // the callee reads as many as it takes
  int result;
  bool sets_einval;  // otherwise errno must stay as it was
};

void PrintTo(const FixedCase& c, std::ostream* os) {
  *os << c.name;
}

class FixedResultTest : public SyscallTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedResultTest, AnswersTheSameForEveryDescriptor) {
  const FixedCase& c = GetParam();
  constexpr std::uint32_t kEarlier = 0x5A5A;
  setErrno(kEarlier);

  EXPECT_EQ(static_cast<int>(call(c.function, {c.a0, c.a1, c.a2})), c.result);
  EXPECT_EQ(errnoValue(), c.sets_einval ? kEinval : kEarlier);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FixedResultTest,
    ::testing::Values(FixedCase{"CloseStdin", "_close", 0, 0, 0, -1, false},
                      FixedCase{"CloseUnknown", "_close", 42, 0, 0, -1, false},
                      FixedCase{"IsattyStdout", "_isatty", 1, 0, 0, 1, false},
                      FixedCase{"IsattyUnknown", "_isatty", 99, 0, 0, 1, false},
                      FixedCase{"LseekStart", "_lseek", 0, 0, 0, 0, false},
                      FixedCase{"LseekBackFromEnd", "_lseek", 7, -4, 2, 0, false},
                      FixedCase{"Getpid", "_getpid", 0, 0, 0, 1, false},
                      FixedCase{"KillSelfWithAbort", "_kill", 1, 6, 0, -1, true},
                      FixedCase{"KillOther", "_kill", 99, 9, 0, -1, true}),
    CaseName());

// newlib's arm struct stat: 88 bytes, st_mode a 32-bit field at offset 4.
TEST_F(SyscallTest, FstatReportsACharacterDeviceAndTouchesNoOtherField) {
  constexpr std::uint32_t kStatSize = 88, kModeOffset = 4;
  const std::uint32_t st = scratch();
  for (int fd : {0, 1, 2, 5}) {
    board_.writeBytes(st, std::vector<std::uint8_t>(kStatSize + 8, 0xA5));

    EXPECT_EQ(call("_fstat", {fd, st}), 0U) << "fd " << fd;

    EXPECT_EQ(board_.read32(st + kModeOffset), 0x2000U) << "S_IFCHR, fd " << fd;
    auto bytes = board_.readBytes(st, kStatSize + 8);
    for (std::uint32_t i = 0; i < 4; ++i) bytes[kModeOffset + i] = 0xA5;
    EXPECT_EQ(firstChange(std::vector<std::uint8_t>(kStatSize + 8, 0xA5), bytes, st), "")
        << "fd " << fd;
  }
}

class ExitTest : public SyscallTest, public ::testing::WithParamInterface<int> {};

// _kill's only trace is errno: EINVAL says _exit went through it.
TEST_P(ExitTest, ExitCallsKillNeverReturnsAndLeavesTheTickRunning) {
  runPastHalInit();
  const std::uint32_t errno_at = errnoAddress();
  board_.write32(errno_at, 0);
  EXPECT_EQ(board_.call("_exit", {GetParam()}, 3 * kCyclesPerMs).reason, sim::StopReason::Halted);
  expectStoppedInExitWithTheTickRunning();
  EXPECT_EQ(board_.read32(errno_at), kEinval);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ExitTest, ::testing::Values(0, 1, -1));

// The conversion takes its work areas on first use and reuses them. newlib sizes them by
// what each number needs (some leave its quick path for big integers, such as 8.62), so a
// later reading may take one more; once those have been printed the heap end never moves
// again, and it stays within the heap the link reserves.
TEST_F(SyscallTest, ConversionWorkAreasAreTakenOncePerKindAndReused) {
  const std::uint32_t heap_end = sym("__sbrk_heap_end");
  ASSERT_TRUE(runUntilSent("Distancia1=", 0.2));
  EXPECT_GT(board_.read32(heap_end), sym("_end")) << "the first conversion took no heap";
  const sim::SensorSetting kinds[] = {
      sim::SensorSetting::distance(25),  sim::SensorSetting::distance(150),
      sim::SensorSetting::distance(2),   sim::SensorSetting::distance(8.62),
      sim::SensorSetting::distance(400), sim::SensorSetting::distance(99.99),
      sim::SensorSetting::absent(),      sim::SensorSetting::distance(10.5)};
  std::uint32_t after_first_round = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& kind : kinds) {
      board_.sensor(0).setSetting(kind);
      board_.sensor(1).setSetting(kind);
      // Two pairs: the second is measured wholly at the new setting.
      const auto lines = [&] {
        const std::string text = output();
        return std::count(text.begin(), text.end(), '\n');
      };
      const auto until = lines() + 4;
      board_.runUntil([&] { return lines() >= until; }, 2 * 16'000'000ULL);
      ASSERT_GE(lines(), until) << output();
      if (round == 1) {
        EXPECT_EQ(board_.read32(heap_end), after_first_round) << output();
      }
    }
    if (round == 0) after_first_round = board_.read32(heap_end);
  }
  EXPECT_LE(after_first_round - sym("_end"), sym("_Min_Heap_Size"));
  for (const char* reading : {"Distancia2=8.6", "Distancia1=100.00", "Distancia1=399.9", "=0.00\r"})
    EXPECT_NE(output().find(reading), std::string::npos) << reading;
}

// With the heap used up before the first "%.2f", newlib's conversion cannot get its work
// areas: assertion, abort, _exit. The first report line must never leave.
TEST_F(SyscallTest, HeapExhaustedInTheFirstConversionStopsInExit) {
  ASSERT_EQ(call("_sbrk", {static_cast<std::int32_t>(heapRoom())}), sym("_end"));

  EXPECT_EQ(board_.runFor(0.3), sim::StopReason::Halted);

  EXPECT_EQ(output(), "INICIANDO\r\n");
  expectStoppedInExitWithTheTickRunning();
}

}  // namespace
}  // namespace quenza::test
