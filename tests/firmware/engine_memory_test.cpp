// A sensor that ramps all the time moves its echo's edges over the firmware's code, so now
// and then one falls inside an IT block, which the core steps through with runs that end at
// an address. After each, Unicorn drops the translated code around that address and never
// reuses its space until its gigabyte of code buffer is full: the process grew by about
// 3.6 KB a simulated second, until the core moved to a fresh engine every so many such runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"
#include "tests/resident_memory.h"

namespace quenza::test {
namespace {

using sim::Board;
using sim::SensorProfile;
using sim::SensorSetting;

// Sensor 1 walks from 10 cm to 300 cm and back, 30 s each way.
SensorProfile rampingBench(double seconds) {
  SensorProfile profile = {{0.0, SensorSetting::distance(10.0), false}};
  bool out = true;
  for (double t = 30.0; t <= seconds + 30.0; t += 30.0, out = !out)
    profile.push_back({t, SensorSetting::distance(out ? 300.0 : 10.0), true});
  return profile;
}

// After a warm-up (the code in use translated, the allocator's arenas settled) the resident
// size may move by what one engine gathers before the next (a megabyte or two); it grew by
// 3.6 KB a simulated second before, about 11 MB over these 50 minutes.
TEST(EngineMemory, ARampingBenchRunsInBoundedResidentMemory) {
  constexpr double kWarmUp = 600.0, kMeasured = 3000.0;
  constexpr long kBoundKb = 4L * 1024;
  Board board;
  board.load(QUENZA_FIRMWARE_ELF);
  board.sensor(0).setProfile(rampingBench(kWarmUp + kMeasured));
  board.runFor(kWarmUp);
  const long before = residentKb();
  board.runFor(kMeasured);
  const long growth = residentKb() - before;
  RecordProperty("resident_growth_kb", std::to_string(growth));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine keeps what the board frees resident for a while, so there
  // the resident size follows the allocator's churn (2 to 13 MB over this run, from one run
  // to the next), not the engine's code buffer: the plain build holds the bound.
  constexpr bool kResidentSizeFollowsTheBoard = false;
#else
  constexpr bool kResidentSizeFollowsTheBoard = true;
#endif
  if constexpr (kResidentSizeFollowsTheBoard) {
    EXPECT_LT(growth, kBoundKb) << "resident memory grew by " << growth << " KB in " << kMeasured
                                << " simulated seconds";
  }
  EXPECT_GT(board.engineRenewals(), 0U);
}

// The steps run on an engine of their own, so each one drops only that engine's few
// translated instructions: the core's own engine keeps all of its code (it retranslated the
// code around the block after every step before, about 3 blocks a step, and moved to a fresh
// engine, retranslating all code in use, every 1024 steps).
TEST(EngineMemory, StepsThroughItBlocksLeaveTheCoreEngineItsCode) {
  Board board;
  board.load(QUENZA_FIRMWARE_ELF);
  board.setEngineRenewal(64);
  board.sensor(0).setProfile(rampingBench(90.0));
  board.runFor(90.0);
  const sim::CoreWorkCounts work = board.workCounts();
  ASSERT_GT(work.step_runs + work.core_ended_runs, 200U) << "too few steps to show anything";
  EXPECT_EQ(work.core_ended_runs, 0U);
  EXPECT_GE(board.engineRenewals(), work.step_runs / 64 - 1);  // only the step engine's
}

// Moving to a fresh engine changes nothing of the run: a board that moves after every run
// that ended at an address sends the same bytes at the same cycles and ends in the same
// state as one that keeps its engine.
TEST(EngineMemory, AFreshEngineContinuesTheRunExactly) {
  struct Run {
    std::vector<std::uint64_t> bytes;  // cycle << 8 | byte
    std::vector<std::uint32_t> end_registers;
    std::uint64_t instructions = 0;
    std::uint64_t renewals = 0;
  };
  const auto run = [](unsigned renewal) {
    Board board;
    board.load(QUENZA_FIRMWARE_ELF);
    board.setEngineRenewal(renewal);
    board.sensor(0).setProfile(rampingBench(90.0));
    board.sensor(1).setProfile({{0.0, SensorSetting::distance(150.0), false},
                                {45.0, SensorSetting::distance(20.0), true},
                                {90.0, SensorSetting::distance(250.0), true}});
    Run r;
    board.usart1().onByte(
        [&](std::uint8_t b, std::uint64_t cycle) { r.bytes.push_back(cycle << 8 | b); });
    board.runFor(90.0);
    for (auto reg : {sim::CoreReg::R0, sim::CoreReg::R4, sim::CoreReg::SP, sim::CoreReg::LR,
                     sim::CoreReg::PC, sim::CoreReg::XPSR, sim::CoreReg::MSP, sim::CoreReg::PSP,
                     sim::CoreReg::CONTROL, sim::CoreReg::PRIMASK, sim::CoreReg::FPSCR})
      r.end_registers.push_back(board.reg(reg));
    r.instructions = board.instructions();
    r.renewals = board.engineRenewals();
    return r;
  };
  const Run kept = run(~0U);
  const Run renewed = run(1);
  ASSERT_GT(renewed.renewals, 50U) << "too few moves to show anything";
  EXPECT_EQ(kept.renewals, 0U);
  EXPECT_EQ(renewed.bytes, kept.bytes);
  EXPECT_EQ(renewed.end_registers, kept.end_registers);
  EXPECT_EQ(renewed.instructions, kept.instructions);
}

// A fresh engine takes the debugger's watches along: each store to a watched variable stops
// the run as on a board that keeps its engine.
TEST(EngineMemory, AFreshEngineKeepsTheWatches) {
  const auto stops = [](unsigned renewal) {
    Board board;
    board.load(QUENZA_FIRMWARE_ELF);
    board.setEngineRenewal(renewal);
    board.sensor(0).setProfile(rampingBench(20.0));
    const std::uint32_t distancia1 = board.symbol("distancia1").address;
    board.addWatchpoint(distancia1, 4, sim::WatchKind::Write);
    std::vector<std::uint64_t> at;
    while (board.seconds() < 20.0)
      if (board.runFor(20.0 - board.seconds()) == sim::StopReason::Watchpoint)
        at.push_back(board.cycles());
    return std::pair{at, board.engineRenewals()};
  };
  const auto [kept, kept_renewals] = stops(~0U);
  const auto [renewed, renewals] = stops(1);
  ASSERT_GT(renewals, 5U) << "too few moves to show anything";
  EXPECT_EQ(kept_renewals, 0U);
  EXPECT_GE(kept.size(), 25U);
  EXPECT_EQ(renewed, kept);
}

}  // namespace
}  // namespace quenza::test
