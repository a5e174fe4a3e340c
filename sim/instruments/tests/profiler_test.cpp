// The profiler on a program of known costs (fixtures/profile_fixture.S: a leaf loop called
// from two callers, one SysTick handler) and on the real image: each function's and line's
// cycles and calls, the same with and without skipping, every cycle of the run counted once.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/board/board.h"
#include "sim/instruments/gdb_target.h"
#include "sim/instruments/profiler.h"
#include "sim/instruments/rsp.h"

namespace quenza::sim {
namespace {

constexpr std::uint64_t kLeafPasses = 10;
constexpr std::uint64_t kCallsA = 3;
constexpr std::uint64_t kCallsB = 5;
// Cortex-M4 costs as the board times them: SUBS 1; BNE 2 taken (the refill P = 1), 1 not;
// BX LR 1 + 2; BL 1 + 1; MOVS 1; PUSH {r4, lr} 1 + 2; POP {r4, pc} 1 + 2 + 3; LDR literal 2;
// STR 1; exception entry 12 and return 10.
constexpr std::uint64_t kLeafCycles = 3 * kLeafPasses + 2;
constexpr std::uint64_t kLeafInstructions = 2 * kLeafPasses + 1;
constexpr std::uint64_t callerCycles(std::uint64_t calls) {
  return 3 + 1 + calls * (1 + 2 + 1) + (calls - 1) * 2 + 1 + 6;
}
constexpr std::uint64_t kHandlerCycles = 12 + 2 + 1 + 1 + 1 + 10;

// The line of the fixture's source that holds `text` after the line that holds `after`.
unsigned sourceLine(const std::string& after, const std::string& text) {
  std::ifstream source(QUENZA_PROFILE_FIXTURE_SOURCE);
  std::string line;
  bool found_after = false;
  for (unsigned n = 1; std::getline(source, line); ++n) {
    if (!found_after) {
      found_after = line.find(after) != std::string::npos;
    } else if (line.find(text) != std::string::npos) {
      return n;
    }
  }
  ADD_FAILURE() << "no '" << text << "' after '" << after << "' in the fixture";
  return 0;
}

std::string written(Profiler& profiler, bool callgrind) {
  std::FILE* file = std::tmpfile();
  EXPECT_TRUE(callgrind ? profiler.writeCallgrind(file) : profiler.writeCollapsed(file));
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

struct FixtureRun {
  explicit FixtureRun(bool exact) {
    board.load(QUENZA_PROFILE_FIXTURE);
    board.setExact(exact);
    profiler.emplace(board, QUENZA_PROFILE_FIXTURE);
    profiler->start();
    reason = board.runCycles(100'000);
  }
  Board board;
  std::optional<Profiler> profiler;
  StopReason reason = StopReason::Elapsed;
};

TEST(Profiler, GivesEachFunctionItsKnownCyclesAndCalls) {
  FixtureRun run(false);
  ASSERT_EQ(run.reason, StopReason::Halted);
  EXPECT_GT(run.board.skippedPasses(), 0u) << "the wait for the tick was not skipped";
  auto functions = run.profiler->functions();

  const Profiler::FunctionProfile& leaf = functions["leaf"];
  EXPECT_EQ(leaf.calls, kCallsA + kCallsB);
  EXPECT_EQ(leaf.callers,
            (std::map<std::string, std::uint64_t>{{"caller_a", kCallsA}, {"caller_b", kCallsB}}));
  EXPECT_EQ(leaf.self, (ProfileCost{(kCallsA + kCallsB) * kLeafCycles,
                                    (kCallsA + kCallsB) * kLeafInstructions}));
  EXPECT_EQ(leaf.inclusive, leaf.self);

  const struct {
    const char* name;
    std::uint64_t calls;
  } callers[] = {{"caller_a", kCallsA}, {"caller_b", kCallsB}};
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    const Profiler::FunctionProfile& f = functions[c.name];
    EXPECT_EQ(f.calls, 1u);
    EXPECT_EQ(f.callers, (std::map<std::string, std::uint64_t>{{"reset_handler", 1}}));
    EXPECT_EQ(f.self, (ProfileCost{callerCycles(c.calls), 2 + 4 * c.calls + 1}));
    EXPECT_EQ(f.inclusive.cycles, callerCycles(c.calls) + c.calls * kLeafCycles);
  }

  // The handler is a root of its own, with its entry and return.
  const Profiler::FunctionProfile& handler = functions["systick_handler"];
  EXPECT_EQ(handler.calls, 1u);
  EXPECT_TRUE(handler.callers.empty());
  EXPECT_EQ(handler.self, (ProfileCost{kHandlerCycles, 4}));
  // The branch to `done` is a tail call: reset_handler holds all but the handler.
  EXPECT_EQ(functions["done"].callers,
            (std::map<std::string, std::uint64_t>{{"reset_handler", 1}}));
  EXPECT_EQ(functions["reset_handler"].inclusive.cycles, run.board.cycles() - kHandlerCycles);

  const ProfileCost total = run.profiler->total();
  EXPECT_EQ(total.cycles, run.board.cycles());
  EXPECT_EQ(total.instructions, run.board.instructions());
  EXPECT_EQ(run.profiler->countedSpan(), run.board.cycles());
  EXPECT_EQ(run.profiler->unmatchedSkips(), 0u);
}

TEST(Profiler, GivesEachLineItsKnownCycles) {
  FixtureRun run(false);
  auto lines = run.profiler->lines();
  const std::string file = QUENZA_PROFILE_FIXTURE_SOURCE;
  const std::uint64_t calls = kCallsA + kCallsB;
  const struct {
    const char* function;
    const char* text;
    ProfileCost cost;
  } cases[] = {
      {"FUNC leaf", "subs r0, #1", {calls * kLeafPasses, calls * kLeafPasses}},
      {"FUNC leaf", "bne 1b", {calls * (2 * (kLeafPasses - 1) + 1), calls * kLeafPasses}},
      {"FUNC leaf", "bx lr", {calls * 3, calls}},
      {"FUNC caller_a", "bl leaf", {kCallsA * 2, kCallsA}},
      {"FUNC caller_b", "pop {r4, pc}", {6, 1}},
      // The entry's 12 cycles go to the handler's first line, the return's 10 to its last.
      {"FUNC systick_handler", "ldr r0, =ticked", {12 + 2, 1}},
      {"FUNC systick_handler", "bx lr", {1 + 10, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + ": " + c.text);
    EXPECT_EQ(lines[std::pair(file, sourceLine(c.function, c.text))], c.cost);
  }
  std::uint64_t sum = 0;
  for (const auto& [line, cost] : lines) sum += cost.cycles;
  EXPECT_EQ(sum, run.board.cycles());
}

TEST(Profiler, IsTheSameWithAndWithoutSkipping) {
  FixtureRun fast(false);
  FixtureRun exact(true);
  EXPECT_EQ(exact.board.skippedPasses(), 0u);
  EXPECT_EQ(fast.board.cycles(), exact.board.cycles());
  EXPECT_EQ(written(*fast.profiler, true), written(*exact.profiler, true));
  EXPECT_EQ(written(*fast.profiler, false), written(*exact.profiler, false));
}

TEST(Profiler, WritesFoldedStacksWithHandlersAsRoots) {
  FixtureRun run(false);
  const std::string folded = written(*run.profiler, false);
  for (const std::string& line :
       {"reset_handler;caller_a;leaf " + std::to_string(kCallsA * kLeafCycles) + "\n",
        "reset_handler;caller_b;leaf " + std::to_string(kCallsB * kLeafCycles) + "\n",
        "reset_handler;caller_a " + std::to_string(callerCycles(kCallsA)) + "\n",
        "systick_handler " + std::to_string(kHandlerCycles) + "\n"})
    EXPECT_NE(folded.find(line), std::string::npos) << line << "not in:\n" << folded;
  std::istringstream lines(folded);
  std::uint64_t sum = 0;
  for (std::string line; std::getline(lines, line);)
    sum += std::stoull(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(sum, run.board.cycles());
}

TEST(Profiler, WritesCallsWithInclusiveCostsForCallgrind) {
  FixtureRun run(false);
  const std::string text = written(*run.profiler, true);
  const unsigned leaf_line = sourceLine("FUNC leaf", "subs r0, #1");
  const unsigned call_line = sourceLine("FUNC caller_b", "bl leaf");
  // caller_b's call of leaf: five calls, their inclusive cycles and instructions.
  const std::string expected = "calls=" + std::to_string(kCallsB) + " " +
                               std::to_string(leaf_line) + "\n" + std::to_string(call_line) + " " +
                               std::to_string(kCallsB * kLeafCycles) + " " +
                               std::to_string(kCallsB * kLeafInstructions) + "\n";
  EXPECT_NE(text.find(expected), std::string::npos) << expected << "not in:\n" << text;
  EXPECT_NE(text.find("events: Cycles Instructions\n"), std::string::npos);
  EXPECT_NE(text.find("summary: " + std::to_string(run.board.cycles()) + " "), std::string::npos);
}

TEST(Profiler, CountsOnlyInsideItsWindow) {
  Board board;
  board.load(QUENZA_PROFILE_FIXTURE);
  Profiler profiler(board, QUENZA_PROFILE_FIXTURE);
  ASSERT_EQ(board.runUntilSymbol("caller_b", 100'000), StopReason::SymbolReached);
  const std::uint64_t from = board.cycles();
  profiler.start();
  ASSERT_EQ(board.runUntilSymbol("systick_handler", 100'000), StopReason::SymbolReached);
  profiler.stop();
  const std::uint64_t to = board.cycles();
  board.runCycles(100'000);
  auto functions = profiler.functions();
  EXPECT_EQ(functions["caller_a"].self.cycles, 0u);
  EXPECT_EQ(functions["leaf"].calls, kCallsB);
  EXPECT_EQ(functions["leaf"].callers,
            (std::map<std::string, std::uint64_t>{{"caller_b", kCallsB}}));
  EXPECT_EQ(functions["systick_handler"].calls, 1u);  // taken, its entry counted
  EXPECT_EQ(functions["systick_handler"].self.instructions, 0u);
  EXPECT_EQ(profiler.total().cycles, to - from);
  EXPECT_EQ(profiler.countedSpan(), to - from);
}

// The debugger's monitor starts, stops and saves the profile, and names what it cannot do.
TEST(Profiler, TheMonitorStartsStopsAndSavesIt) {
  Board board;
  board.load(QUENZA_PROFILE_FIXTURE);
  Profiler profiler(board, QUENZA_PROFILE_FIXTURE);
  GdbTarget target(board);
  target.setProfiler([&] { return &profiler; });
  const auto monitor = [&](const std::string& command) {
    const GdbTarget::Reply reply = target.handle("qRcmd," + rsp::toHex(command));
    const auto text = rsp::fromHex(std::string_view(reply.packets.at(0)).substr(1));
    return std::string(text->begin(), text->end()) + reply.packets.back();
  };
  EXPECT_EQ(monitor("profile start"), "profiling from 0.000000 s\nOK");
  board.runCycles(100'000);
  EXPECT_EQ(monitor("profile stop"), "profile stopped at " + std::to_string(board.seconds()) +
                                         " s: " + std::to_string(board.cycles()) +
                                         " cycles counted\nOK");
  const std::string path = testing::TempDir() + "monitor.callgrind";
  EXPECT_EQ(monitor("profile save " + path),
            "profile of " + std::to_string(board.cycles()) + " cycles written to " + path + "\nOK");
  std::ifstream saved(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), written(profiler, true));
  std::remove(path.c_str());
  EXPECT_EQ(monitor("profile save /nonexistent/p"),
            "cannot write /nonexistent/p: No such file or directory\nE01");
  for (const char* bad : {"profile", "profile save", "profile begin"})
    EXPECT_EQ(monitor(bad), "monitor profile wants start, stop or save FILE\nE01") << bad;
}

TEST(Profiler, AddsUpToTheRunOfTheRealImage) {
  std::string texts[2];
  for (bool exact : {false, true}) {
    Board board;
    board.load(QUENZA_FIRMWARE_ELF);
    board.setExact(exact);
    Profiler profiler(board, QUENZA_FIRMWARE_ELF);
    profiler.start();
    board.runFor(1.2);
    EXPECT_EQ(profiler.total().cycles, board.cycles());
    EXPECT_EQ(profiler.total().instructions, board.instructions());
    EXPECT_EQ(profiler.unmatchedSkips(), 0u);
    auto functions = profiler.functions();
    EXPECT_GT(functions["ECOPING_READ"].calls, 0u);
    EXPECT_GT(functions["HAL_GPIO_ReadPin"].callers["ECOPING_READ"], 1000u);
    EXPECT_EQ(functions["SysTick_Handler"].calls, 1199u);  // each 1 ms from HAL_Init on
    profiler.stop();
    const Profiler::Memory& memory = profiler.memory();
    EXPECT_LT(memory.lowest_sp, memory.initial_sp);
    EXPECT_GE(memory.lowest_sp, memory.initial_sp - 1024);  // within the stack reserve
    EXPECT_TRUE(memory.heap_known);
    EXPECT_GT(memory.heap_peak_bytes, 0u);   // the first formatted number takes a work area
    ASSERT_GE(memory.samples.size(), 120u);  // every 10 ms, and at the end of the count
    for (std::size_t k = 0; k < 120; ++k)
      EXPECT_DOUBLE_EQ(memory.samples[k].seconds, 0.01 * static_cast<double>(k + 1));
    EXPECT_DOUBLE_EQ(memory.samples.back().seconds, board.seconds());
    texts[exact] = written(profiler, true) + written(profiler, false);
  }
  EXPECT_EQ(texts[0], texts[1]);
}

// Whole tick periods of the firmware's pauses are skipped while it profiles, the window
// opening and closing inside a pause, the run in one piece or in the command's 10 ms slices
// (a skip ends at each): the profile, its memory samples included, is the one of the board
// that ran every instruction.
TEST(Profiler, CountsSkippedTickPeriodsAsTheBoardThatRanThem) {
  for (double slice : {0.0, 0.01}) {
    const auto run = [slice](Board& board, double seconds) {
      const double end = board.seconds() + seconds;
      while (slice > 0 && board.seconds() + slice < end) board.runFor(slice);
      board.runFor(end - board.seconds());
    };
    std::string texts[2];
    for (bool exact : {false, true}) {
      SCOPED_TRACE(std::string(exact ? "exact" : "fast") + ", slices of " + std::to_string(slice));
      Board board;
      board.load(QUENZA_FIRMWARE_ELF);
      board.setExact(exact);
      Profiler profiler(board, QUENZA_FIRMWARE_ELF);
      run(board, 0.8);  // inside the second pause
      const std::uint64_t from_cycle = board.cycles(), from_instruction = board.instructions();
      profiler.start();
      run(board, 2.9);  // to inside the seventh
      profiler.stop();
      EXPECT_EQ(profiler.total().cycles, board.cycles() - from_cycle);
      EXPECT_EQ(profiler.total().instructions, board.instructions() - from_instruction);
      run(board, 0.8);
      EXPECT_EQ(profiler.unmatchedSkips(), 0u);
      EXPECT_EQ(profiler.unmatchedPeriodSkips(), 0u);
      if (exact)
        EXPECT_EQ(board.skippedPeriods(), 0u);
      else
        EXPECT_GT(board.skippedPeriods(), 3000u) << "the profiled board skipped too few periods";
      texts[exact] = written(profiler, true) + written(profiler, false);
    }
    EXPECT_EQ(texts[0], texts[1]) << "slices of " << slice;
    EXPECT_EQ(texts[0].find(Profiler::kUnrepeatedPeriods), std::string::npos);
  }
}
}  // namespace
}  // namespace quenza::sim
