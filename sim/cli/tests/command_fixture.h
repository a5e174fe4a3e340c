#pragma once

// quenza-sim run as a process with its standard output and error in files of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenza_test {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  int killed_by = 0;  // the signal that ended the process, if one did
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `args[0]` (a path, relative to `dir` if one is given) in `dir` with its standard
// input empty and its two outputs in files.
inline pid_t spawnProgram(std::vector<std::string> args, const fs::path& out, const fs::path& err,
                          const fs::path& dir = {}) {
  std::vector<char*> argv(args.size() + 1, nullptr);
  std::transform(args.begin(), args.end(), argv.begin(), [](auto& a) { return a.data(); });
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (err == out)  // one file, one offset: the two streams interleave as they come
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  EXPECT_EQ(failed, 0) << "cannot start " << args[0];
  return failed == 0 ? pid : -1;
}

inline int waitExit(pid_t pid) {
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// The command with stdout and stderr in files of its own, so that neither pipe can block it.
class Command : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QUENZA_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " QUENZA_FIRMWARE_ELF;
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), QUENZA_SIM);
    return spawnProgram(std::move(args), outPath(), errPath());
  }

  // A run that has not ended within `limit` is a hang: it is killed and reported.
  Outcome finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    Outcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t done = 0;
    while (pid > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid > 0 && done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running after " << limit.count() << " s: killed";
    }
    if (done == pid && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    outcome.killed_by = done == pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = slurp(outPath());
    outcome.err = slurp(errPath());
    return outcome;
  }

  Outcome run(std::vector<std::string> args) { return finish(start(std::move(args))); }

  std::string outPath() const { return (dir_ / "stdout").string(); }
  std::string errPath() const { return (dir_ / "stderr").string(); }

  fs::path dir_ = fs::path(testing::TempDir()) /
                  ("quenza-sim-" + std::to_string(getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
};

}  // namespace quenza_test
