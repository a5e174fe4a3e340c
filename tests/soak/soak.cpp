// The firmware for a long simulated time on a bench whose two distances change at random
// every few seconds, checked against what the sensors were set to:
//   firmware_soak FIRMWARE.elf [SECONDS [SEED]]      (default one hour, a random seed)
// Every line must be well formed and in order, every reading within polling resolution of
// the distance its echo came from, the pairs on their period, no halt, the heap within the
// reservation (newlib takes a work area the first time a number of a new size is printed,
// and reuses it after), the stack within its reserve, and the process's resident memory
// within a bound on its growth after the first simulated minute (kResidentGrowth*). Prints
// the figures; exit 1 on any failure, naming the seed so that the run can be repeated.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "sim/parts/serial_receiver.h"
#include "sim/board/board.h"
#include "sim/periph/gpio.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "tests/resident_memory.h"

namespace {

using quenza::sim::Board;
using quenza::sim::SensorSetting;
using quenza::test::residentKb;

constexpr std::uint32_t kPaint = 0x5AC3'5AC3;
// An edge is seen up to one pass of the wait loop late (21 cycles, 0.023 cm), or a SysTick
// exception later when the tick comes just then (63 cycles for such a pass: a late rise
// shortens the echo, a late fall lengthens it); the last digit is rounded.
constexpr double kToleranceCm = 63.0 / 16.0 / 58.0 + 0.005;
// The pair period, 0.54 to 0.78 s to two decimals: the nearest objects and shortest lines
// make it 0.538 s.
constexpr double kMinPeriodS = 0.535, kMaxPeriodS = 0.785;
// The board itself stays within a few megabytes (Unicorn's dropped code until the core
// moves to a fresh engine); what the soak keeps of every line and echo adds about 1.5 MB a
// simulated hour.
constexpr double kWarmUpS = 60.0;
constexpr long kResidentGrowthKb = 6L * 1024, kResidentGrowthPerHourKb = 3L * 1024;

std::string printable(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct Change {
  double at;
  double cm[2];
};

struct Line {
  std::string text;
  double first_byte_s;
};

class Soak {
 public:
  Soak(const std::string& elf, double seconds, std::uint64_t seed)
      : seconds_(seconds), random_(seed) {
    board_.load(elf);
    stack_top_ = board_.symbol("_estack").address;
    stack_bottom_ = stack_top_ - board_.symbol("_Min_Stack_Size").address;
    heap_end_at_ = board_.symbol("__sbrk_heap_end").address;
    heap_limit_ = board_.symbol("_end").address + board_.symbol("_Min_Heap_Size").address;
    // Nothing has used the reserve at reset: paint it to find its high-water mark at the end.
    for (std::uint32_t a = stack_bottom_; a < stack_top_; a += 4) board_.write32(a, kPaint);
    board_.serialReceiver().onByte([this](std::uint8_t byte, std::uint64_t cycle) {
      if (at_line_start_) lines_.push_back({"", board_.clock().secondsAt(cycle)});
      lines_.back().text += static_cast<char>(byte);
      at_line_start_ = byte == '\n';
      if (at_line_start_) watchHeap();
    });
    board_.gpioB().observe([this](unsigned pin, bool level, std::uint64_t cycle) {
      if ((pin == 1 || pin == 2) && level)
        echo_rises_[pin - 1].push_back(board_.clock().secondsAt(cycle));
    });
  }

  int run() {
    std::uniform_real_distribution<double> distance(2.0, 400.0);
    std::uniform_real_distribution<double> hold(2.0, 6.0);
    const auto wall_start = std::chrono::steady_clock::now();
    double t = 0.0;
    while (t < seconds_ && !board_.halt()) {
      Change change{t, {distance(random_), distance(random_)}};
      for (unsigned i = 0; i < 2; ++i)
        board_.sensor(i).setSetting(SensorSetting::distance(change.cm[i]));
      changes_.push_back(change);
      t = std::min(seconds_, t + hold(random_));
      board_.runFor(t - board_.seconds());
      if (resident_start_kb_ < 0 && board_.seconds() >= kWarmUpS) resident_start_kb_ = residentKb();
    }
    resident_end_kb_ = residentKb();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    check();
    report(wall);
    return failures_ == 0 ? 0 : 1;
  }

 private:
  // The distance in effect when an echo rose: the module measures what it sees then.
  double truth(unsigned sensor, double at) const {
    auto it = std::upper_bound(changes_.begin(), changes_.end(), at,
                               [](double s, const Change& c) { return s < c.at; });
    return std::prev(it)->cm[sensor];
  }

  // After each line: the heap's end once the first report line is out, and each later move.
  void watchHeap() {
    const std::uint32_t end = board_.read32(heap_end_at_);
    if (lines_.size() == 2) heap_after_first_ = end;
    if (lines_.size() > 2 && end != heap_end_) {
      std::printf("soak: the heap grew from 0x%08x to 0x%08x with line %zu: %s\n", heap_end_, end,
                  lines_.size() - 1, printable(lines_.back().text).c_str());
      ++heap_moves_;
      last_heap_move_ = lines_.size() - 1;
    }
    if (end > heap_limit_ && heap_end_ <= heap_limit_) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "the heap passed its reservation (end 0x%08x, limit 0x%08x) with line %zu", end,
                    heap_limit_, lines_.size() - 1);
      fail(text);
    }
    heap_end_ = end;
  }

  void fail(const std::string& what) {
    if (++failures_ <= 20) std::fprintf(stderr, "soak: %s\n", what.c_str());
  }

  void check() {
    if (const auto& halt = board_.halt())
      fail("halted in " + halt->symbol + " at " + std::to_string(halt->seconds) + " s");
    if (lines_.empty() || lines_[0].text != "INICIANDO\r\n") fail("no banner first");
    const std::regex report_line(R"(Distancia([12])=(\d+\.\d\d)\r\n)");
    double last_line1 = -1.0;
    for (std::size_t i = 1; i < lines_.size(); ++i) {
      const Line& line = lines_[i];
      if (i + 1 == lines_.size() && line.text.back() != '\n') break;  // cut by the end
      std::smatch m;
      const unsigned want = (i - 1) % 2;
      if (!std::regex_match(line.text, m, report_line) || m[1] != std::to_string(want + 1)) {
        fail("line " + std::to_string(i) + " malformed or out of order: " + line.text);
        continue;
      }
      // The reading's echo: the last rise on its line before the report went out.
      const auto& rises = echo_rises_[want];
      auto it = std::lower_bound(rises.begin(), rises.end(), line.first_byte_s);
      if (it == rises.begin()) {
        fail("line " + std::to_string(i) + " without an echo before it");
        continue;
      }
      const double expected = truth(want, *std::prev(it));
      const double error = std::stod(m[2]) - expected;
      worst_[want] = std::max(worst_[want], std::fabs(error));
      ++readings_[want];
      if (std::fabs(error) > kToleranceCm)
        fail("line " + std::to_string(i) + " at " + std::to_string(line.first_byte_s) +
             " s reads " + m[2].str() + " cm, the sensor was at " + std::to_string(expected));
      if (want == 0) {
        if (last_line1 >= 0.0) {
          const double period = line.first_byte_s - last_line1;
          shortest_ = std::min(shortest_, period);
          longest_ = std::max(longest_, period);
          if (period < kMinPeriodS - 1e-6 || period > kMaxPeriodS + 1e-6)
            fail("pair at " + std::to_string(line.first_byte_s) + " s came " +
                 std::to_string(period) + " s after the last");
        }
        last_line1 = line.first_byte_s;
      }
    }
    if (heap_after_first_ == 0) fail("no conversion happened");
    std::uint32_t a = stack_bottom_;
    while (a < stack_top_ && board_.read32(a) == kPaint) a += 4;
    stack_used_ = stack_top_ - a;
    if (a == stack_bottom_) fail("the stack used all of its reserve (or more)");
    if (resident_start_kb_ >= 0 && resident_end_kb_ - resident_start_kb_ > residentBoundKb())
      fail("resident memory grew by " + std::to_string(resident_end_kb_ - resident_start_kb_) +
           " KB after the first simulated minute, more than " + std::to_string(residentBoundKb()) +
           " KB");
  }

  long residentBoundKb() const {
    const double hours = (board_.seconds() - kWarmUpS) / 3600.0;
    return kResidentGrowthKb + static_cast<long>(hours * kResidentGrowthPerHourKb);
  }

  void report(double wall) const {
    std::printf("soak: %.0f simulated s in %.0f s of wall time (%.1fx), %zu distance changes\n",
                board_.seconds(), wall, board_.seconds() / wall, changes_.size());
    std::printf("soak: %zu lines; readings %u + %u, worst error %.3f / %.3f cm (tolerance %.3f)\n",
                lines_.size(), readings_[0], readings_[1], worst_[0], worst_[1], kToleranceCm);
    std::printf(
        "soak: pair period %.3f to %.3f s; heap end 0x%08x after the first line, "
        "0x%08x at the end (reservation up to 0x%08x), %u later moves, the last with line %zu\n",
        shortest_, longest_, heap_after_first_, heap_end_, heap_limit_, heap_moves_,
        last_heap_move_);
    std::printf("soak: stack high-water mark %u of %u bytes\n", stack_used_,
                stack_top_ - stack_bottom_);
    if (resident_start_kb_ >= 0)
      std::printf(
          "soak: resident memory %ld KB after %.0f simulated s, %ld KB at the end (bound on the "
          "growth %ld KB); %llu fresh engines\n",
          resident_start_kb_, kWarmUpS, resident_end_kb_, residentBoundKb(),
          static_cast<unsigned long long>(board_.engineRenewals()));
    std::printf("soak: %s (%u failures)\n", failures_ == 0 ? "passed" : "FAILED", failures_);
  }

  Board board_;
  double seconds_;
  std::mt19937_64 random_;
  std::vector<Change> changes_;
  std::vector<Line> lines_;
  bool at_line_start_ = true;
  std::vector<double> echo_rises_[2];
  std::uint32_t stack_top_ = 0, stack_bottom_ = 0, stack_used_ = 0;
  std::uint32_t heap_end_at_ = 0, heap_after_first_ = 0, heap_end_ = 0, heap_limit_ = 0;
  unsigned heap_moves_ = 0;
  std::size_t last_heap_move_ = 0;
  unsigned readings_[2] = {0, 0};
  double worst_[2] = {0.0, 0.0};
  double shortest_ = 1e9, longest_ = 0.0;
  unsigned failures_ = 0;
  long resident_start_kb_ = -1, resident_end_kb_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: firmware_soak FIRMWARE.elf [SECONDS [SEED]]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3600.0;
  const std::uint64_t seed =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();
  if (!(seconds > 0.0)) {
    std::fprintf(stderr, "firmware_soak: SECONDS must be above zero\n");
    return 2;
  }
  std::printf("soak: seed %llu, %.0f simulated s (repeat: firmware_soak %s %.0f %llu)\n",
              static_cast<unsigned long long>(seed), seconds, argv[1], seconds,
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  try {
    return Soak(argv[1], seconds, seed).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "firmware_soak: %s\n", e.what());
    return 2;
  }
}
