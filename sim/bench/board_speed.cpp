// Runs the firmware on the default bench for a while and prints how fast the board goes.
//   board_speed [image.elf] [simulated seconds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sim/board/board.h"

int main(int argc, char** argv) {
  using quenza::sim::Board;
  const std::string elf = argc > 1 ? argv[1] : QUENZA_FIRMWARE_ELF;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  try {
    Board board;
    board.load(elf);
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t cycles_before = board.cycles();
    const double sim_before = board.seconds();
    const auto reason = board.runFor(seconds);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double sim = board.seconds() - sim_before;
    const double cycles = static_cast<double>(board.cycles() - cycles_before);
    std::printf("%s: %.3f simulated s (%.0f cycles at %.1f MHz) in %.3f wall s, stopped: %s\n",
                elf.c_str(), sim, cycles, board.clock().frequency() / 1e6, wall,
                quenza::sim::toString(reason));
    std::printf("%.1f simulated seconds per wall second, %.1f M cycles/s\n", sim / wall,
                cycles / wall / 1e6);
    return reason == quenza::sim::StopReason::Elapsed ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board_speed: %s\n", e.what());
    return 2;
  }
}
