// The figures of the board and the firmware, measured on the real image: printed as a table
// and written as JSON.
//   quenza_bench IMAGE.elf FLOOR.elf MAP OUT.json [CRC.elf [MIX.elf]]
//   quenza_bench --crc-round CRC.elf   (one round of the CRC figures: exact, default and bare
//                                       engine seconds, and the instructions)

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bench/bare_engine.h"
#include "sim/bench/mix/mix_work.h"
#include "sim/board/board.h"
#include "sim/core/instruction_timing.h"
#include "sim/core/retire_listener.h"
#include "sim/core/thumb_access.h"
#include "sim/instruments/profiler.h"
#include "sim/instruments/history.h"
#include "sim/instruments/vcd_writer.h"
#include "sim/parts/serial_receiver.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace {

using quenza::bench::BareEngine;
using quenza::sim::Board;
using quenza::sim::CoreReg;
using quenza::sim::SensorSetting;

constexpr double kHz = 16e6;
constexpr std::uint32_t kGpioB = 0x4002'0400;
constexpr std::uint32_t kIdr = kGpioB + 0x10;
constexpr std::size_t kFlashBytes = std::size_t{256} * 1024;

struct Speed {
  double x_realtime;
  double m_instructions_per_s;
  // Where the time goes: the instructions that ran (the rest were skipped), what each cost
  // the host, and the share of the 1 ms tick's periods that were skipped whole.
  double run_instructions_per_sim_s_k;
  double ns_per_run_instruction;
  double skipped_period_share;
  double engine_starts_per_sim_s;
  double period_trials_per_sim_s;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median wall time of three runs, each on a fresh board; the run itself is the same
// each time, so its counts are any run's.
Speed boardSpeed(const std::string& elf, SensorSetting s1, SensorSetting s2, double seconds) {
  constexpr int kRuns = 3;
  std::vector<double> walls;
  std::optional<Board> last;
  for (int i = 0; i < kRuns; ++i) {
    last.emplace();
    last->load(elf);
    last->sensor(0).setSetting(s1);
    last->sensor(1).setSetting(s2);
    const auto start = std::chrono::steady_clock::now();
    last->runFor(seconds);
    walls.push_back(secondsSince(start));
  }
  std::sort(walls.begin(), walls.end());
  const double wall = walls[walls.size() / 2];
  const Board& board = *last;
  const double run = static_cast<double>(board.instructions() - board.skippedInstructions());
  const quenza::sim::CoreWorkCounts work = board.workCounts();
  return {board.seconds() / wall,
          static_cast<double>(board.instructions()) / wall / 1e6,
          run / board.seconds() / 1e3,
          wall / run * 1e9,
          static_cast<double>(board.skippedPeriods()) / (board.seconds() * 1e3),
          static_cast<double>(work.engine_starts) / board.seconds(),
          static_cast<double>(work.period_trials) / board.seconds()};
}

// Where the wall time of the default bench goes: the board's own phase timers (switched on
// for this run only), each phase's share of the run's wall time; the events by what they
// serve; and of the time running instructions, the engine's starts (their count times what
// one costs the bare engine).
struct PhaseShares {
  std::vector<std::pair<std::string, double>> shares;
  double timed_x_realtime;  // the speed with the timers on
};

PhaseShares phaseShares(const std::string& elf, double seconds) {
  using quenza::sim::HostPhase;
  Board board;
  board.load(elf);
  board.sensor(0).setSetting(SensorSetting::distance(25));
  board.sensor(1).setSetting(SensorSetting::distance(150));
  board.setHostTiming(true);
  const auto start = std::chrono::steady_clock::now();
  board.runFor(seconds);
  const double wall = secondsSince(start);
  const quenza::sim::HostTimes& t = board.hostTimes();
  std::map<std::string, double> events;
  for (const auto& e : t.events()) {
    const std::string name = e.name;
    const std::string kind = name.starts_with("USART") || name.starts_with("serial") ? "serial"
                             : name.starts_with("SysTick")                           ? "systick"
                             : name.starts_with("sensor")                            ? "sensors"
                                                                                     : "other";
    events[kind] += std::chrono::duration<double>(e.spent).count();
  }
  Board fresh;
  fresh.load(elf);
  BareEngine bare(fresh.readBytes(BareEngine::kFlash, kFlashBytes));
  const double per_start = bare.secondsPerStart(100'000);
  const double starts = static_cast<double>(board.workCounts().engine_starts) * per_start;
  const double instructions = t.seconds(HostPhase::Instructions);
  PhaseShares p;
  p.timed_x_realtime = board.seconds() / wall;
  p.shares = {
      {"instructions", (instructions - starts) / wall},
      {"engine_starts", starts / wall},
      {"exceptions", t.seconds(HostPhase::Exceptions) / wall},
      {"period_skip", t.seconds(HostPhase::PeriodSkip) / wall},
      {"loop_skip", t.seconds(HostPhase::LoopSkip) / wall},
      {"events_serial", events["serial"] / wall},
      {"events_systick", events["systick"] / wall},
      {"events_sensors", events["sensors"] / wall},
      {"events_other", events["other"] / wall},
      {"board", t.seconds(HostPhase::Board) / wall},
  };
  return p;
}

// The debugger's history: 30 simulated seconds in the command's 10 ms slices, a point recorded
// after each slice as the debug port does, against the same run without; a history point's
// size; and a reverse-continue that goes back 10 simulated seconds to a breakpoint's only hit
// (main, entered once after reset).
struct HistoryCost {
  double forward_ratio;
  double reverse_continue_s;
  double point_bytes;
};

HistoryCost historyCost(const std::string& elf) {
  const auto sliced = [&elf](bool history) {
    Board board;
    board.load(elf);
    std::optional<quenza::sim::History> points;
    if (history) points.emplace(board);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
      board.runFor(0.01);
      if (points) points->record();
    }
    return secondsSince(start);
  };
  const double without = sliced(false);
  const double with = sliced(true);

  Board board;
  board.load(elf);
  quenza::sim::History history(board);
  history.record();
  board.addBreakpoint(board.symbol("main").address);
  while (board.seconds() < 10.0) {
    board.runFor(0.01);
    history.record();
  }
  const double point_bytes = static_cast<double>(history.bytes()) /
                             static_cast<double>(std::max<std::size_t>(history.points(), 1));
  const auto start = std::chrono::steady_clock::now();
  const auto found = history.continueBack();
  const double reverse = secondsSince(start);
  if (found.where != quenza::sim::History::Where::Moved ||
      board.reg(CoreReg::PC) != (board.symbol("main").address & ~1U))
    throw std::runtime_error("reverse-continue did not find main's breakpoint");
  return {with / without, reverse, point_bytes};
}

// Unicorn alone on the same image (bare_engine.h): the instruction count is the engine's own.
double bareEngineMips(const std::string& elf) {
  Board board;
  board.load(elf);
  BareEngine bare(board.readBytes(BareEngine::kFlash, kFlashBytes));
  constexpr std::size_t kCount = 50'000'000;
  const double wall = bare.run(0xFFFF'FFFF, kCount);
  return static_cast<double>(kCount) / wall / 1e6;
}

// The compute-bound image (sim/bench/crc) from reset to crc_done(): on the board --exact, on
// the board's default, and on the bare engine. A round runs the three in turn kCrcRepeats
// times (about half a second of each) and takes each one's fastest run (the one the shared
// machine disturbed least). Each round is a process of its own (`quenza_bench --crc-round
// CRC.elf`): where the host puts the engines' code and the board's tables moves the board's
// speed against the bare engine's by several per cent from one process to the next, and not
// within one. Each figure is the median over kCrcRounds rounds; the ratios are medians of each
// round's own, and their spread is (max - min) / median over the rounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCrcRounds = 3;  // a sanitizer's build: its speeds say nothing of the board's
constexpr int kCrcRepeats = 1;
#else
constexpr int kCrcRounds = 9;
constexpr int kCrcRepeats = 4;
#endif

struct CrcSpeed {
  double exact_s, default_s, bare_s;
  double default_vs_exact;  // default's wall time over --exact's
  double exact_vs_bare;     // the bare engine's wall time over --exact's: its speed's share
  double default_vs_exact_spread, exact_vs_bare_spread;
  double instructions_m;
};

std::uint32_t crcOfTheImage() {  // what crc_main.cpp computes, on the host
  constexpr std::uint32_t kRounds = 200'000;
  std::uint32_t crc = 0;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    crc = ~crc;
    for (unsigned i = 0; i < 64; ++i) {
      crc ^= static_cast<std::uint8_t>(i * 37 + 11);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0xEDB8'8320U : crc >> 1;
    }
    crc = ~crc;
  }
  return crc;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double spread(const std::vector<double>& v) {
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  return (*high - *low) / median(v);
}

// One round of a compute image from reset to its `done` symbol: --exact, the default and the
// bare engine in turn `repeats` times, each run checked for the host's `want` in `result` (and
// by `check` on the board), and each one's fastest run (the one the shared machine disturbed
// least).
struct ComputeRound {
  double exact_s = 1e9, default_s = 1e9, bare_s = 1e9;
  double instructions = 0;
  double block_share = 0;  // of --exact's instructions, those run in whole blocks
};

ComputeRound computeRound(const std::string& elf, const char* done, const char* result,
                          std::uint32_t want, int repeats,
                          const std::function<void(Board&)>& check = {}) {
  ComputeRound r;
  const auto onBoard = [&](bool exact_mode) {
    Board board;
    board.load(elf);
    board.setExact(exact_mode);
    const auto start = std::chrono::steady_clock::now();
    const auto reason = board.runUntilSymbol(done, std::uint64_t{1} << 40);
    const double wall = secondsSince(start);
    if (reason != quenza::sim::StopReason::SymbolReached ||
        board.read32(board.symbol(result).address) != want)
      throw std::runtime_error(elf + " did not reach " + done + " with the host's " + result);
    if (check) check(board);
    r.instructions = static_cast<double>(board.instructions());
    if (exact_mode) r.block_share = static_cast<double>(board.blockInstructions()) / r.instructions;
    return wall;
  };
  const auto onBare = [&] {
    Board board;
    board.load(elf);
    BareEngine engine(board.readBytes(BareEngine::kFlash, kFlashBytes));
    const double wall = engine.run(board.symbol(done).address);
    if (engine.read32(board.symbol(result).address) != want)
      throw std::runtime_error(elf + ": the bare engine's " + result + " differs");
    return wall;
  };
  for (int repeat = 0; repeat < repeats; ++repeat) {
    r.exact_s = std::min(r.exact_s, onBoard(true));
    r.default_s = std::min(r.default_s, onBoard(false));
    r.bare_s = std::min(r.bare_s, onBare());
  }
  return r;
}

ComputeRound crcRound(const std::string& elf) {
  return computeRound(elf, "crc_done", "crc_result", crcOfTheImage(), kCrcRepeats);
}

CrcSpeed crcSpeed(const std::string& elf) {
  std::vector<double> exact, fast, bare, default_vs_exact, exact_vs_bare;
  double instructions = 0;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --crc-round '" + elf + "'";
  for (int round = 0; round < kCrcRounds; ++round) {
    std::FILE* p = popen(command.c_str(), "r");
    ComputeRound r;
    const bool read = p && std::fscanf(p, "%lf %lf %lf %lf", &r.exact_s, &r.default_s, &r.bare_s,
                                       &r.instructions) == 4;
    if (p == nullptr || pclose(p) != 0 || !read)
      throw std::runtime_error("a round of the CRC image failed: " + command);
    exact.push_back(r.exact_s);
    fast.push_back(r.default_s);
    bare.push_back(r.bare_s);
    default_vs_exact.push_back(r.default_s / r.exact_s);
    exact_vs_bare.push_back(r.bare_s / r.exact_s);
    instructions = r.instructions;
  }
  return {median(exact),         median(fast),
          median(bare),          median(default_vs_exact),
          median(exact_vs_bare), spread(default_vs_exact),
          spread(exact_vs_bare), instructions / 1e6};
}

// What the default bench asks of the engine itself, a simulated second: the instructions
// that ran and the engine's starts (of the default run), the stores to RAM and the peripheral
// accesses (of one more run, counted by a listener, which the core calls only when set: the
// core runs no block engine then, but the same instructions). Each count times what one
// costs Unicorn alone (BareEngine::unitCosts, secondsPerStart) is the wall time the run
// would take were the board's own work free: its speed is the engine's floor.
struct EngineFloor {
  double ram_stores_per_sim_s, mmio_accesses_per_sim_s;
  BareEngine::UnitCosts unit;
  double start_s;
  double x_realtime;
};

// The engine stores word by word (STM, PUSH and STRD are a store a word), each one a pass
// through its store path.
class StoreCounter final : public quenza::sim::RetireListener {
 public:
  explicit StoreCounter(Board& board) : board_(board) {}
  std::uint64_t stores = 0;
  void retired(std::uint32_t address, std::uint32_t size, unsigned, std::uint16_t flags) override {
    using quenza::sim::InstructionCost;
    if (!(flags & (InstructionCost::kStore | InstructionCost::kWrite))) return;
    const std::uint16_t h1 = board_.read16(address);
    const std::uint16_t h2 = size == 4 ? board_.read16(address + 2) : 0;
    const auto span = quenza::sim::dataSpan(h1, h2, address, [](unsigned) { return 0U; });
    stores += span && span->write ? (span->size + 3) / 4 : 1;
  }
  void skipped(std::uint64_t, std::uint64_t, std::size_t) override {}
  void handlerStarted(unsigned, std::uint32_t, bool) override {}
  void exceptionReturned() override {}
  void coreReset() override {}
  void periodStarted(bool) override {}
  bool periodsRepeatable(unsigned, std::uint64_t, std::uint64_t) override { return true; }
  bool periodsSkipped(std::uint64_t, unsigned, std::uint64_t, std::uint64_t) override {
    return true;
  }

 private:
  Board& board_;
};

EngineFloor engineFloor(const std::string& elf, const Speed& run, double seconds) {
  Board board;
  board.load(elf);
  board.sensor(0).setSetting(SensorSetting::distance(25));
  board.sensor(1).setSetting(SensorSetting::distance(150));
  StoreCounter counter(board);
  std::uint64_t io = 0, io_writes = 0;
  board.setRetireListener(&counter);
  board.onIoAccess([&](const quenza::sim::IoAccess& a) {
    ++io;
    if (a.write) ++io_writes;
  });
  board.runFor(seconds);
  board.setRetireListener(nullptr);
  EngineFloor f;
  f.ram_stores_per_sim_s = static_cast<double>(counter.stores - io_writes) / board.seconds();
  f.mmio_accesses_per_sim_s = static_cast<double>(io) / board.seconds();
  f.unit = BareEngine::unitCosts();
  Board fresh;
  fresh.load(elf);
  BareEngine bare(fresh.readBytes(BareEngine::kFlash, kFlashBytes));
  f.start_s = bare.secondsPerStart(100'000);
  const double wall_per_sim_s = run.run_instructions_per_sim_s_k * 1e3 * f.unit.instruction +
                                f.ram_stores_per_sim_s * f.unit.ram_store +
                                f.mmio_accesses_per_sim_s * f.unit.mmio_access +
                                run.engine_starts_per_sim_s * f.start_s;
  f.x_realtime = 1 / wall_per_sim_s;
  return f;
}

// A compute image from reset to its `done` symbol: --exact, the default and the bare engine
// one after the other in each round, each run checked for the host's `want` in `result` (and
// by `check` on the board). The times are medians over the rounds, the ratios medians of each
// round's own.
struct ComputeSpeed {
  double exact_s, default_s, bare_s;
  double default_vs_exact, exact_vs_bare;
  double instructions_m;
  double block_share;  // of --exact's instructions, those run in whole blocks
};

ComputeSpeed computeSpeed(const std::string& elf, const char* done, const char* result,
                          std::uint32_t want, int rounds,
                          const std::function<void(Board&)>& check) {
  std::vector<double> exact, fast, bare, default_vs_exact, exact_vs_bare;
  ComputeRound r;
  for (int round = 0; round < rounds; ++round) {
    r = computeRound(elf, done, result, want, 1, check);
    exact.push_back(r.exact_s);
    fast.push_back(r.default_s);
    bare.push_back(r.bare_s);
    default_vs_exact.push_back(r.default_s / r.exact_s);
    exact_vs_bare.push_back(r.bare_s / r.exact_s);
  }
  return {median(exact),         median(fast),         median(bare), median(default_vs_exact),
          median(exact_vs_bare), r.instructions / 1e6, r.block_share};
}

// The mixed compute image (sim/bench/mix: list, matrix, number scanner, CRC-16 under a 1 ms
// SysTick) in three rounds; the bare engine has no SysTick, and the ticks change no result.
// Both modes count the same ticks.
struct MixSpeed {
  ComputeSpeed speed;
  double ticks;
};

MixSpeed mixSpeed(const std::string& elf) {
  std::uint32_t ticks = 0;
  const ComputeSpeed speed = computeSpeed(
      elf, "mix_done", "mix_result", quenza::mix::expectedResult(), 3, [&ticks](Board& board) {
        const std::uint32_t counted = board.read32(board.symbol("mix_ticks").address);
        if (counted == 0 || (ticks != 0 && counted != ticks))
          throw std::runtime_error("the mixed image's SysTick counted other ticks");
        ticks = counted;
      });
  return {speed, static_cast<double>(ticks)};
}

// text + data of an image, as the flash holds it.
std::uint64_t flashBytes(const std::string& elf) {
  const std::string command = std::string(QUENZA_ARM_SIZE) + " -B " + elf;
  std::FILE* p = popen(command.c_str(), "r");
  char line[512];
  std::uint64_t text = 0, data = 0;
  if (p && std::fgets(line, sizeof line, p) && std::fgets(line, sizeof line, p))
    std::sscanf(line, "%lu %lu", &text, &data);
  if (p) pclose(p);
  return text + data;
}

struct OwnFlash {
  std::uint64_t total = 0;
  std::uint64_t text = 0;  // code alone: .text
};

// Bytes of flash that our own objects (not the runtime library) put there, from the map.
OwnFlash ownFlashBytes(const std::string& map) {
  std::ifstream in(map);
  const std::regex section(
      R"(^ (\.text|\.rodata|\.isr_vector|\.data)\S*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))");
  const std::regex wrapped(R"(^ (\.text|\.rodata|\.isr_vector|\.data)\S*$)");
  const std::regex continued(R"(^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))");
  OwnFlash own;
  std::string kind;
  bool pending = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    std::string object;
    std::uint64_t size = 0;
    if (std::regex_search(line, m, section)) {
      kind = m[1];
      size = std::stoull(m[3], nullptr, 16);
      object = m[4];
    } else if (pending && std::regex_search(line, m, continued)) {
      size = std::stoull(m[2], nullptr, 16);
      object = m[3];
    }
    std::smatch name;
    pending = std::regex_match(line, name, wrapped);
    if (pending) kind = name[1];
    if (!object.empty() && object.find("CMakeFiles/quenza") != std::string::npos) {
      own.total += size;
      if (kind == ".text") own.text += size;
    }
  }
  return own;
}

struct InstrumentCost {
  double ratio;      // wall time with the instrument over wall time without, median of the pairs
  double without_s;  // median wall time of the run without
};

// What an instrument costs a run of `seconds` on the default bench: runs with and without it
// in turn, so that a change of the machine's load hits both alike. `attach` opens it on the
// board and returns what finishes it (its file written) at the end of the run.
InstrumentCost instrumentCost(const std::string& elf, double seconds, int pairs,
                              const std::function<std::function<void()>(Board&)>& attach) {
  const auto wallOf = [&](bool with) {
    Board board;
    board.load(elf);
    std::function<void()> finish;
    if (with) finish = attach(board);
    const auto start = std::chrono::steady_clock::now();
    board.runFor(seconds);
    if (finish) finish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios, plain;
  for (int i = 0; i < pairs; ++i) {
    const double without = wallOf(false);
    ratios.push_back(wallOf(true) / without);
    plain.push_back(without);
  }
  return {median(ratios), median(plain)};
}

struct VcdCost {
  double ratio;
  double without_s;
  double dump_bytes;  // the dump of one run
};

VcdCost vcdCost(const std::string& elf, const std::string& dump, double seconds, int pairs) {
  std::unique_ptr<quenza::sim::VcdWriter> vcd;
  const InstrumentCost cost = instrumentCost(elf, seconds, pairs, [&](Board& board) {
    vcd = std::make_unique<quenza::sim::VcdWriter>(dump, board);
    return std::function<void()>([&] {
      vcd->close();
      vcd.reset();
    });
  });
  std::ifstream file(dump, std::ios::binary | std::ios::ate);
  const double bytes = static_cast<double>(file.tellg());
  std::remove(dump.c_str());
  return {cost.ratio, cost.without_s, bytes};
}

// The profiler counting a whole run and writing its two files at the end.
InstrumentCost profileCost(const std::string& elf, const std::string& file, double seconds,
                           int pairs) {
  std::unique_ptr<quenza::sim::Profiler> profiler;
  const InstrumentCost cost = instrumentCost(elf, seconds, pairs, [&](Board& board) {
    profiler = std::make_unique<quenza::sim::Profiler>(board, elf);
    profiler->start();
    return std::function<void()>([&] {
      for (bool callgrind : {true, false}) {
        std::FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr) continue;
        if (callgrind)
          profiler->writeCallgrind(out);
        else
          profiler->writeCollapsed(out);
        std::fclose(out);
      }
      profiler.reset();
    });
  });
  std::remove(file.c_str());
  return cost;
}

struct PassCycles {
  double mean;
  std::uint64_t max;
};

// The echo wait's sampling interval: the cycles between two reads of GPIOB's IDR while a
// measurement waits, on the exact board (a skipped pass makes no access).
PassCycles passCycles(const std::string& elf) {
  Board board;
  board.load(elf);
  board.setExact(true);
  board.runUntilSymbol("HAL_Delay", 16'000'000);
  std::vector<std::uint64_t> reads;
  board.onIoAccess([&](const quenza::sim::IoAccess& a) {
    if (!a.write && a.address == kIdr) reads.push_back(a.cycle);
  });
  board.sensor(0).setSetting(SensorSetting::distance(100));
  board.call("ECOPING_READ", {kGpioB, 0x0002U, 60U});
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < reads.size(); ++i)
    if (reads[i] - reads[i - 1] < 200) gaps.push_back(reads[i] - reads[i - 1]);
  if (gaps.empty()) return {0, 0};
  return {std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size()),
          *std::max_element(gaps.begin(), gaps.end())};
}

struct Accuracy {
  double max_abs, mean, p99;
};

// 1000 distances over 2-400 cm, each measured once by ECOPING_READ at a random phase of the
// 1 ms tick.
Accuracy accuracy(const std::string& elf) {
  Board board;
  board.load(elf);
  board.runUntilSymbol("HAL_Delay", 16'000'000);
  board.sensor(1).setSetting(SensorSetting::absent());
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> cm(2.0, 400.0);
  std::vector<double> errors;
  for (int i = 0; i < 1000; ++i) {
    const double d = cm(rng);
    board.sensor(0).setSetting(SensorSetting::distance(d));
    board.runCycles(std::uint64_t{60} * 16'000 +
                    rng() % 16'000);  // the module's cycle, then any phase
    const float reading = board.call("ECOPING_READ", {kGpioB, 0x0002U, 60U}).s0;
    errors.push_back(std::fabs(static_cast<double>(reading) - d));
  }
  std::vector<double> sorted = errors;
  std::sort(sorted.begin(), sorted.end());
  return {sorted.back(), std::accumulate(errors.begin(), errors.end(), 0.0) / 1000.0, sorted[989]};
}

// Milliseconds between two Distancia1 lines, in steady state.
double cyclePeriodMs(const std::string& elf, SensorSetting s) {
  Board board;
  board.load(elf);
  board.sensor(0).setSetting(s);
  board.sensor(1).setSetting(s);
  std::vector<std::uint64_t> starts;
  std::string text;
  board.serialReceiver().onByte([&](std::uint8_t b, std::uint64_t cycle) {
    text.push_back(static_cast<char>(b));
    if (text.size() >= 11 && text.compare(text.size() - 11, 11, "Distancia1=") == 0)
      starts.push_back(cycle);
  });
  board.runFor(3.5);
  if (starts.size() < 3) return 0.0;
  return static_cast<double>(starts.back() - starts[starts.size() - 2]) / kHz * 1e3;
}

struct Memory {
  std::uint64_t stack_peak, heap_growth;
};

// The deepest the stack went over ten report cycles (the reserve painted first), and how far
// the heap end moved after the first conversion.
Memory memory(const std::string& elf) {
  Board board;
  board.load(elf);
  const std::uint32_t top = board.symbol("_estack").address;
  constexpr std::uint32_t kPainted = 4096;
  for (std::uint32_t a = top - kPainted; a < top; a += 4) board.write32(a, 0xA5A5'A5A5);
  const std::uint32_t heap_end = board.symbol("__sbrk_heap_end").address;
  board.runFor(0.6);
  const std::uint32_t after_first = board.read32(heap_end);
  board.runFor(5.5);
  std::uint32_t lowest = top;
  for (std::uint32_t a = top - kPainted; a < top; a += 4)
    if (board.read32(a) != 0xA5A5'A5A5) {
      lowest = a;
      break;
    }
  return {top - lowest, board.read32(heap_end) - after_first};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--crc-round") == 0) {  // one round of crcSpeed()
    try {
      const ComputeRound r = crcRound(argv[2]);
      std::printf("%.9f %.9f %.9f %.0f\n", r.exact_s, r.default_s, r.bare_s, r.instructions);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quenza_bench: %s\n", e.what());
      return 1;
    }
  }
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr,
                 "usage: quenza_bench IMAGE.elf FLOOR.elf MAP OUT.json [CRC.elf [MIX.elf]]\n");
    return 2;
  }
  const std::string elf = argv[1], floor = argv[2], map = argv[3], out = argv[4];
  const std::string crc = argc >= 6 ? argv[5] : "";
  const std::string mix = argc == 7 ? argv[6] : "";
  try {
    std::vector<std::pair<std::string, double>> f;
    const Speed def =
        boardSpeed(elf, SensorSetting::distance(25), SensorSetting::distance(150), 60);
    const Speed open = boardSpeed(elf, SensorSetting::open(), SensorSetting::open(), 60);
    const double bare = bareEngineMips(elf);
    f.emplace_back("sim_speed_x_realtime_default", def.x_realtime);
    f.emplace_back("sim_speed_x_realtime_both_open", open.x_realtime);
    f.emplace_back("sim_instructions_per_s_default_m", def.m_instructions_per_s);
    f.emplace_back("default_run_instructions_per_sim_s_k", def.run_instructions_per_sim_s_k);
    f.emplace_back("default_ns_per_run_instruction", def.ns_per_run_instruction);
    f.emplace_back("default_skipped_period_share", def.skipped_period_share);
    f.emplace_back("default_engine_starts_per_sim_s", def.engine_starts_per_sim_s);
    f.emplace_back("default_period_trials_per_sim_s", def.period_trials_per_sim_s);
    const PhaseShares phases = phaseShares(elf, 60);
    for (const auto& [phase, share] : phases.shares)
      f.emplace_back("default_wall_share_" + phase, share);
    f.emplace_back("default_timed_x_realtime", phases.timed_x_realtime);
    const EngineFloor floor_of_engine = engineFloor(elf, def, 60);
    f.emplace_back("default_ram_stores_per_sim_s", floor_of_engine.ram_stores_per_sim_s);
    f.emplace_back("default_mmio_accesses_per_sim_s", floor_of_engine.mmio_accesses_per_sim_s);
    f.emplace_back("bare_ns_per_instruction", floor_of_engine.unit.instruction * 1e9);
    f.emplace_back("bare_ns_per_ram_store", floor_of_engine.unit.ram_store * 1e9);
    f.emplace_back("bare_ns_per_mmio_access", floor_of_engine.unit.mmio_access * 1e9);
    f.emplace_back("bare_ns_per_engine_start", floor_of_engine.start_s * 1e9);
    f.emplace_back("default_engine_floor_x_realtime", floor_of_engine.x_realtime);
    f.emplace_back("bare_engine_instructions_per_s_m", bare);
    f.emplace_back("sim_vs_bare_engine", def.m_instructions_per_s / bare);
    if (!crc.empty()) {
      const CrcSpeed c = crcSpeed(crc);
      f.emplace_back("crc_instructions_m", c.instructions_m);
      f.emplace_back("crc_exact_s", c.exact_s);
      f.emplace_back("crc_default_s", c.default_s);
      f.emplace_back("crc_bare_engine_s", c.bare_s);
      f.emplace_back("crc_default_vs_exact", c.default_vs_exact);
      f.emplace_back("crc_exact_vs_bare_engine", c.exact_vs_bare);
      f.emplace_back("crc_default_vs_exact_spread", c.default_vs_exact_spread);
      f.emplace_back("crc_exact_vs_bare_engine_spread", c.exact_vs_bare_spread);
    }
    if (!mix.empty()) {
      const MixSpeed mix_speed = mixSpeed(mix);
      const ComputeSpeed& m = mix_speed.speed;
      f.emplace_back("mix_instructions_m", m.instructions_m);
      f.emplace_back("mix_ticks", mix_speed.ticks);
      f.emplace_back("mix_exact_s", m.exact_s);
      f.emplace_back("mix_default_s", m.default_s);
      f.emplace_back("mix_bare_engine_s", m.bare_s);
      f.emplace_back("mix_default_vs_exact", m.default_vs_exact);
      f.emplace_back("mix_exact_vs_bare_engine", m.exact_vs_bare);
      f.emplace_back("mix_block_share", m.block_share);
    }
    const auto image = flashBytes(elf), floor_bytes = flashBytes(floor);
    const VcdCost vcd = vcdCost(elf, out + ".vcd", 30, 7);
    f.emplace_back("vcd_cost_ratio", vcd.ratio);
    f.emplace_back("vcd_run_without_s", vcd.without_s);
    f.emplace_back("vcd_dump_bytes", vcd.dump_bytes);
    const InstrumentCost profile = profileCost(elf, out + ".callgrind", 30, 7);
    f.emplace_back("profile_cost_ratio", profile.ratio);
    f.emplace_back("profile_run_without_s", profile.without_s);
    const OwnFlash own = ownFlashBytes(map);
    f.emplace_back("own_code_flash_bytes", static_cast<double>(own.total));
    f.emplace_back("own_code_text_bytes", static_cast<double>(own.text));
    f.emplace_back("image_flash_bytes", static_cast<double>(image));
    f.emplace_back("floor_flash_bytes", static_cast<double>(floor_bytes));
    f.emplace_back("flash_ratio_to_floor",
                   static_cast<double>(image) / static_cast<double>(floor_bytes));
    const PassCycles pass = passCycles(elf);
    f.emplace_back("pass_cycles_mean", pass.mean);
    f.emplace_back("pass_cycles_max", static_cast<double>(pass.max));
    const Accuracy acc = accuracy(elf);
    f.emplace_back("accuracy_max_abs_cm", acc.max_abs);
    f.emplace_back("accuracy_mean_cm", acc.mean);
    f.emplace_back("accuracy_p99_cm", acc.p99);
    f.emplace_back("cycle_period_ms_both_absent", cyclePeriodMs(elf, SensorSetting::absent()));
    f.emplace_back("cycle_period_ms_both_10cm", cyclePeriodMs(elf, SensorSetting::distance(10)));
    f.emplace_back("cycle_period_ms_both_400cm", cyclePeriodMs(elf, SensorSetting::distance(400)));
    const HistoryCost history = historyCost(elf);
    f.emplace_back("history_forward_cost_ratio", history.forward_ratio);
    f.emplace_back("history_reverse_continue_10s_wall_s", history.reverse_continue_s);
    f.emplace_back("history_point_bytes", history.point_bytes);
    const Memory mem = memory(elf);
    f.emplace_back("stack_peak_bytes", static_cast<double>(mem.stack_peak));
    f.emplace_back("heap_growth_bytes", static_cast<double>(mem.heap_growth));

    std::ofstream json(out);
    json << "{\n";
    std::printf("%-36s %14s\n", "figure", "value");
    for (std::size_t i = 0; i < f.size(); ++i) {
      std::printf("%-36s %14.4f\n", f[i].first.c_str(), f[i].second);
      json << "  \"" << f[i].first << "\": " << f[i].second << (i + 1 < f.size() ? ",\n" : "\n");
    }
    json << "}\n";
    std::printf("written to %s\n", out.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenza_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
