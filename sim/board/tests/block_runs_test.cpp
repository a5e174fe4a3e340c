// Whole blocks without the per-instruction hook against the hook on every instruction: the
// same state after every stop, the same peripheral accesses at the same cycles, the same
// events, on a compute image, on the firmware and on a program whose compute-looking block
// touches a peripheral through a register while interrupts fall inside its blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bench/mix/mix_work.h"
#include "sim/board/board.h"
#include "sim/core/retire_listener.h"

namespace quenza::sim {
namespace {

struct Record {
  std::vector<std::string> stops;  // each stop: its reason and the whole saved state
  std::vector<std::string> accesses;
  std::vector<std::string> events;
  std::uint64_t block_instructions = 0;
  std::uint64_t instructions = 0;
};

std::string text(const IoAccess& a) {
  std::ostringstream s;
  s << a.cycle << ' ' << std::hex << a.pc << ' ' << a.address << ' ' << a.size << ' ' << a.value
    << (a.write ? " w" : " r");
  return s.str();
}

// Hears every instruction, so that the hook takes its full checks for each; counts them.
struct EveryInstruction final : RetireListener {
  void retired(std::uint32_t, std::uint32_t, unsigned, std::uint16_t) override { ++heard; }
  void skipped(std::uint64_t, std::uint64_t, std::size_t) override {}
  void handlerStarted(unsigned, std::uint32_t, bool) override {}
  void exceptionReturned() override {}
  void coreReset() override {}
  void periodStarted(bool) override {}
  bool periodsRepeatable(unsigned, std::uint64_t, std::uint64_t) override { return false; }
  bool periodsSkipped(std::uint64_t, unsigned, std::uint64_t, std::uint64_t) override {
    return false;
  }
  std::uint64_t heard = 0;
};

// Runs `elf` to `symbol` (or for `cycles` when it is empty) in slices of random length from
// `seed`, recording each stop; with `listener` set, if given; `at_end` may read the board
// after the last.
Record run(const std::string& elf, bool blocks, bool exact, const char* symbol,
           std::uint64_t cycles, std::uint64_t most_slice, unsigned seed,
           RetireListener* listener = nullptr, const std::function<void(Board&)>& at_end = {}) {
  Board board;
  board.load(elf);
  board.setExact(exact);
  board.setBlockRuns(blocks);
  board.setRetireListener(listener);
  Record r;
  board.onIoAccess([&r](const IoAccess& a) { r.accesses.push_back(text(a)); });
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::uint64_t> slice(1, most_slice);
  for (int n = 0; n < 100'000 && board.cycles() < cycles; ++n) {
    const std::uint64_t length = slice(random);
    const StopReason why = symbol ? board.runUntilSymbol(symbol, length) : board.runCycles(length);
    const auto state = board.saveState();
    r.stops.push_back(std::to_string(static_cast<int>(why)) + ":" +
                      std::string(state.begin(), state.end()));
    if (why != StopReason::Elapsed) break;
  }
  for (const auto& e : board.log().events())
    r.events.push_back(std::to_string(e.cycle) + " " + e.text);
  r.block_instructions = board.blockInstructions();
  r.instructions = board.instructions();
  if (at_end) at_end(board);
  return r;
}

// The accesses only with --exact: in the default mode a skipped loop pass makes none, and
// where the loop detector starts skipping may differ by a pass (each skip is exact).
void expectSameRun(const Record& blocks, const Record& hooked, bool exact,
                   const std::string& what) {
  ASSERT_EQ(blocks.stops.size(), hooked.stops.size()) << what;
  for (std::size_t i = 0; i < blocks.stops.size(); ++i)
    ASSERT_TRUE(blocks.stops[i] == hooked.stops[i]) << what << ": the state differs at stop " << i;
  if (exact) {
    const auto differ = std::mismatch(blocks.accesses.begin(), blocks.accesses.end(),
                                      hooked.accesses.begin(), hooked.accesses.end());
    EXPECT_TRUE(differ.first == blocks.accesses.end() && differ.second == hooked.accesses.end())
        << what << ": the accesses differ from "
        << (differ.first != blocks.accesses.end() ? *differ.first : "the end")
        << " (hooked: " << (differ.second != hooked.accesses.end() ? *differ.second : "the end")
        << ")";
  }
  EXPECT_EQ(blocks.events, hooked.events) << what;
}

void expectSame(const Record& blocks, const Record& hooked, bool exact, const std::string& what,
                bool some_whole = true) {
  if (some_whole) {
    EXPECT_GT(blocks.block_instructions, 0U) << what << ": no block ran whole";
  }
  EXPECT_EQ(hooked.block_instructions, 0U) << what;
  expectSameRun(blocks, hooked, exact, what);
}

struct Case {
  const char* name;
  const char* elf;
  const char* symbol;  // run to it; nullptr: for `cycles`
  std::uint64_t cycles;
  std::uint64_t most_slice;  // the longest slice between two stops
  // Bounds of the share of instructions run in whole blocks, where the image decides it.
  double least_block_share = 0;
  double most_block_share = 1;
};

class BlockRuns : public testing::TestWithParam<Case> {};

TEST_P(BlockRuns, GiveTheHookedRunAtEveryStop) {
  const Case& c = GetParam();
  for (const bool exact : {true, false})
    for (const unsigned seed : {1U, 2U}) {
      const std::string what = std::string(c.name) + (exact ? " --exact" : " default") +
                               ", stops of seed " + std::to_string(seed);
      const Record blocks = run(c.elf, true, exact, c.symbol, c.cycles, c.most_slice, seed);
      expectSame(blocks, run(c.elf, false, exact, c.symbol, c.cycles, c.most_slice, seed), exact,
                 what, c.most_block_share > 0);
      const double share = static_cast<double>(blocks.block_instructions) /
                           static_cast<double>(std::max<std::uint64_t>(blocks.instructions, 1));
      EXPECT_GE(share, c.least_block_share) << what;
      EXPECT_LE(share, c.most_block_share) << what;
    }
}

// The hook's short way for a plain instruction against its full checks on every instruction
// (a listener makes it take them): the same state after every stop, the same accesses at the
// same cycles, the same events.
TEST_P(BlockRuns, HookShortWayGivesTheFullChecksRun) {
  const Case& c = GetParam();
  for (const unsigned seed : {1U, 2U}) {
    const std::string what = std::string(c.name) + ", stops of seed " + std::to_string(seed);
    EveryInstruction listener;
    const Record checked =
        run(c.elf, false, true, c.symbol, c.cycles, c.most_slice, seed, &listener);
    EXPECT_GT(listener.heard, 0U) << what;
    expectSameRun(run(c.elf, false, true, c.symbol, c.cycles, c.most_slice, seed), checked, true,
                  what);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, BlockRuns,
    testing::Values(
        // A peripheral through a register from a whole block; SysTick inside the blocks.
        Case{"RegisterAddressedIo", QUENZA_BLOCK_FIXTURE, "blocks_done", ~0ULL, 30000},
        // Two loads and two stores of one size through one moving base, any of them to GPIOA;
        // the first of a pair faulting on the block engine, or the second.
        Case{"SameBaseIo", QUENZA_SAME_BASE_FIXTURE, "same_base_done", ~0ULL, 30000},
        // IT blocks whose conditions pass and fail by turns run whole; SysTick inside.
        Case{"ConditionInsensitiveIt", QUENZA_IT_FIXTURE, "it_done", ~0ULL, 30000, 0.8},
        // The same where the loop's block depends on the conditions: on the hook.
        Case{"ConditionalLoad", QUENZA_IT_HOOKED_FIXTURE_1, "it_done", ~0ULL, 30000, 0, 0},
        Case{"ConditionalAddressResult", QUENZA_IT_HOOKED_FIXTURE_2, "it_done", ~0ULL, 30000, 0, 0},
        Case{"ConditionalCompare", QUENZA_IT_HOOKED_FIXTURE_3, "it_done", ~0ULL, 30000, 0, 0},
        Case{"FlagsWrittenAfterIt", QUENZA_IT_HOOKED_FIXTURE_4, "it_done", ~0ULL, 30000, 0, 0},
        // The compute image, stopped at random: 20 M cycles of it.
        Case{"Crc", QUENZA_CRC_ELF, nullptr, 20'000'000, 2'000'000},
        // The firmware from reset through its first report and a serial burst.
        Case{"Firmware", QUENZA_FIRMWARE_ELF, nullptr, 16'000'000, 1'500'000},
        // The mixed compute image to its end: divides, IT blocks, calls, SysTick inside.
        Case{"Mix", QUENZA_MIX_ELF, "mix_done", ~0ULL, 20'000'000}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The mixed compute image (sim/bench/mix) from reset to mix_done, stopped at random, --exact
// and default: the result the host works out from the same code, ticks counted by its SysTick,
// and the same state at every stop and the same event log both ways.
TEST(MixImage, EndsWithTheHostsResultAndTheSameStateInBothModes) {
  std::vector<Record> records;
  for (const bool exact : {true, false}) {
    std::uint32_t result = 0, ticks = 0;
    records.push_back(run(QUENZA_MIX_ELF, true, exact, "mix_done", ~0ULL, 10'000'000, 3, nullptr,
                          [&](Board& board) {
                            result = board.read32(board.symbol("mix_result").address);
                            ticks = board.read32(board.symbol("mix_ticks").address);
                          }));
    const std::string mode = exact ? "--exact" : "default";
    ASSERT_FALSE(records.back().stops.empty());
    EXPECT_EQ(records.back().stops.back().substr(0, 2),
              std::to_string(static_cast<int>(StopReason::SymbolReached)) + ":")
        << mode << ": mix_done not reached";
    EXPECT_EQ(result, quenza::mix::expectedResult()) << mode;
    EXPECT_GT(ticks, 1'000U) << mode << ": SysTick counted too few ticks";
  }
  const Record& exact = records[0];
  const Record& fast = records[1];
  ASSERT_EQ(exact.stops.size(), fast.stops.size());
  for (std::size_t i = 0; i < exact.stops.size(); ++i)
    ASSERT_TRUE(exact.stops[i] == fast.stops[i]) << "the state differs at stop " << i;
  EXPECT_EQ(exact.events, fast.events);
}

}  // namespace
}  // namespace quenza::sim
