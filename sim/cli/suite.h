#pragma once

// `quenza-sim test`: many scenario files, each run as a child process of the command on its
// own board, in parallel, with one verdict each and reports that CI systems read (JUnit XML,
// TAP).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quenza::sim {

// The scenario files that DIRs (every *.yaml and *.yml under them, sorted) and FILEs name, in
// that order, each once, as normalised paths ("examples/approach.yaml"). Throws UsageError.
std::vector<std::string> collectScenarios(const std::vector<std::string>& args);

// A scenario's shard is FNV-1a (64 bits) of its path as collectScenarios gives it, modulo the
// number of shards: the same on every machine, and a file keeps its shard as others come and
// go. `shard` counts from 1.
std::uint64_t shardHash(std::string_view path);
bool inShard(std::string_view path, unsigned shard, unsigned shards);

struct CaseResult {
  enum class Verdict { Pass, Fail, Error };
  std::string path;
  Verdict verdict = Verdict::Error;
  int exit_code = -1;    // the child's, or -1 if it did not exit
  double simulated = 0;  // seconds on the board
  double wall = 0;       // seconds on the host
  std::string message;   // what decided a run that did not pass
  std::string log;       // the child's standard output and error, as they came
};

struct SuiteReport {
  std::string name;       // "quenza-sim test", with the shard if one
  std::string timestamp;  // when the suite began, ISO 8601 local time
  std::string hostname;
  double wall = 0;
  std::vector<CaseResult> cases;
};

// JUnit XML as Jenkins, GitLab and GitHub Actions' reporters read it (the schema is
// sim/cli/tests/junit.xsd): a testsuite with a testcase per scenario, a failure (exit 1 or 42)
// or error (anything else that did not pass) with its message, the log as system-out.
std::string junitXml(const SuiteReport& report);
// TAP version 13: the plan, a line per scenario, a YAML block for each that did not pass.
std::string tapReport(const SuiteReport& report);

// argv[0] is "test". Returns the command's exit code: 0 when every scenario passed, 1 when
// one did not, 2 for bad usage.
int runSuite(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quenza::sim
