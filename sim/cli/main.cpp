// quenza-sim: the Quenza firmware on the virtual board, its serial output on stdout.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "sim/cli/options.h"
#include "sim/cli/runner.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
  interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
  auto command =
      quenza::sim::parseCommandLine(argc, argv, isatty(STDOUT_FILENO) != 0, std::cout, std::cerr);
  if (!command.plan) return command.exit_code;

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The runner flushes at line ends (or every byte when paced); stdout must not add its own.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  return quenza::sim::runPlan(*command.plan, interrupted, stdout, stderr);
}
