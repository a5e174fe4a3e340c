// quenza-sim: the Quenza firmware on the virtual board, its serial output on stdout.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "sim/cli/options.h"
#include "sim/cli/runner.h"
#include "sim/cli/suite.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
  interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
  // With no standard output at all, a file opened later would take descriptor 1 and the
  // serial bytes would go into it; /dev/null read-only holds the place and fails the writes.
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd != STDOUT_FILENO) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  }
  // `quenza-sim test ...` runs a suite of scenarios, each as a child of this command.
  if (argc > 1 && std::string_view(argv[1]) == "test") {
    std::signal(SIGPIPE, SIG_IGN);
    return quenza::sim::runSuite(argc - 1, argv + 1, std::cout, std::cerr);
  }
  auto command =
      quenza::sim::parseCommandLine(argc, argv, isatty(STDOUT_FILENO) != 0, std::cout, std::cerr);
  if (!command.plan) return command.exit_code;

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // A closed terminal or ssh session (SIGHUP) ends the run as Ctrl-C does: every file whole.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A reader that goes away shows as a failed write, which ends the run without a word.
  std::signal(SIGPIPE, SIG_IGN);

  // The runner flushes at line ends (or every byte when paced); stdout must not add its own.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  return quenza::sim::runPlan(*command.plan, interrupted, stdout, stderr);
}
