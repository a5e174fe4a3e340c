#include "tests/conformance/reference_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quenza::conformance {

namespace {

class Pipe {
 public:
  Pipe() {
    if (pipe2(fd_.data(), O_CLOEXEC) != 0) fd_ = {-1, -1};
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fd_[0] >= 0; }
  int readEnd() const { return fd_[0]; }
  int writeEnd() const { return fd_[1]; }
  void closeRead() { closeFd(0); }
  void closeWrite() { closeFd(1); }

 private:
  void closeFd(int i) {
    if (fd_[i] >= 0) close(fd_[i]);
    fd_[i] = -1;
  }
  std::array<int, 2> fd_{};
};

// In the child: stdin from /dev/null (QEMU's stdio backend must not read the terminal), no
// core file when QEMU aborts, then QEMU.
[[noreturn]] void execReference(const std::vector<std::string>& args, int out, int err) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(err, STDERR_FILENO) < 0)
    _exit(127);
  std::vector<char*> argv(args.size() + 1, nullptr);
  std::transform(args.begin(), args.end(), argv.begin(),
                 [](const std::string& a) { return const_cast<char*>(a.c_str()); });
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

ReferenceRun runOnReference(const std::string& qemu, const std::string& elf,
                            std::chrono::milliseconds time_out) {
  ReferenceRun run;
  // No monitor, no network, no fixed ports: the serial line and semihosting on stdio only.
  const std::vector<std::string> args = {
      qemu,       "-M",   "netduinoplus2",       "-nographic",
      "-monitor", "none", "-semihosting-config", "enable=on,target=native",
      "-kernel",  elf};
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) execReference(args, out.writeEnd(), err.writeEnd());
  out.closeWrite();
  err.closeWrite();

  const auto deadline = std::chrono::steady_clock::now() + time_out;
  std::array<pollfd, 2> fds = {pollfd{out.readEnd(), POLLIN, 0}, pollfd{err.readEnd(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&run.out, &run.err};
  unsigned open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        fds[i].fd = -1;  // poll ignores it from now on
        --open_pipes;
      }
    }
  }
  // Pipes closed does not mean exited: the deadline still holds.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (!run.timed_out && std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      kill(pid, SIGKILL);
    }
    if (done == 0) usleep(1000);
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  if (run.exit_code == 127 && run.out.empty()) run.failure = "could not run " + qemu;
  return run;
}

}  // namespace quenza::conformance
