/*
 * Runs many scenario files in parallel, each in a child process of this same executable, and turns
 * their exit statuses and output into a console, TAP or JUnit report. runSuite() checks the flags,
 * collects and shards the paths, then alternates between starting children up to the job limit and
 * waiting for one to end. Each Child writes into its own slot of the report's case list, which
 * therefore has to keep its size while children exist. Cases finish in no fixed order but are
 * printed in path order, held back until those before them are done.
 */
#include "sim/cli/suite.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "sim/cli/options.h"
#include "sim/cli/output_file.h"
#include "sim/cli/scenario.h"
#include "sim/cli/values.h"

namespace quenza::sim {
namespace fs = std::filesystem;
namespace {

// Filters only what a directory walk finds; a file named on the command line is taken whatever its
// extension. The comparison is case-sensitive.
bool isScenarioFile(const fs::path& path) {
  return path.extension() == ".yaml" || path.extension() == ".yml";
}

// Text as XML 1.0 may hold it: markup characters as references, CR kept as a reference (a
// parser would turn a literal one into LF), and the bytes XML cannot carry at all (control
// characters, what is not UTF-8: a garbled serial byte) as \xHH.
std::string xmlText(std::string_view text, bool attribute) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A sequence of several bytes is copied whole, so the switch below sees single bytes only.
    const std::size_t n = utf8SequenceLength(text, i);
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += attribute ? "&quot;" : "\"";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      case '\n':
        // An XML parser turns a literal newline or tab inside an attribute into a space, so there
        // both are written as references. In element text they survive as they are.
        out += attribute ? "&#10;" : "\n";
        continue;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        continue;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Control characters other than those handled above, and bytes that form no valid sequence,
    // are spelled out: byte 0x07 becomes the four characters \x07.
    if (n == 1 && byte >= 0x20) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

std::string seconds3(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

const char* verdictWord(CaseResult::Verdict verdict) {
  switch (verdict) {
    case CaseResult::Verdict::Pass:
      return "PASS";
    case CaseResult::Verdict::Fail:
      return "FAIL";
    case CaseResult::Verdict::Error:
      return "ERROR";
  }
  return "?";
}

std::size_t count(const SuiteReport& report, CaseResult::Verdict verdict) {
  return static_cast<std::size_t>(
      std::count_if(report.cases.begin(), report.cases.end(),
                    [verdict](const CaseResult& c) { return c.verdict == verdict; }));
}

// Accepts plain decimal digits only: from_chars() takes no leading blank or plus sign, and the
// check on ptr rejects a tail such as the x in "4x". Zero, overflow and values above max throw
// UsageError.
unsigned positiveNumber(const std::string& flag, const std::string& text, unsigned max) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value == 0 ||
      value > max)
    throw UsageError(flag + " wants a number from 1 to " + std::to_string(max) + ", not '" + text +
                     "'");
  return value;
}

// "K/N": the K-th of N shards.
std::pair<unsigned, unsigned> parseShard(const std::string& text) {
  const std::size_t slash = text.find('/');
  constexpr unsigned kMaxShards = 10000;
  const auto form = [&] {
    return UsageError("--shard wants K/N, the K-th of N shards (1 <= K <= N), not '" + text + "'");
  };
  // The split is at the first slash. "1/2/3" therefore leaves "2/3" as the second number, which is
  // refused.
  if (slash == std::string::npos) throw form();
  try {
    const unsigned shard = positiveNumber("--shard", text.substr(0, slash), kMaxShards);
    const unsigned shards = positiveNumber("--shard", text.substr(slash + 1), kMaxShards);
    if (shard > shards) throw form();
    return {shard, shards};
  } catch (const UsageError&) {
    // Replaces the message of positiveNumber(), which would quote just one half of the argument,
    // by one that shows the whole. The error thrown for K > N passes through here too and comes
    // out the same.
    throw form();
  }
}

std::string nowIso8601() {
  const std::time_t now = std::time(nullptr);
  // Local time, written without a zone offset.
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string hostName() {
  char name[256] = {};
  // The last byte is held back from the call and stays zero, so a name that was cut is still
  // terminated.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// The child wrote through duplicates of this descriptor, which share its file position, so that
// now stands at the end. pread() with its own offset reads from the start regardless. Reading ends
// at end of file or at an error, with what was read until then.
std::string readAll(int fd) {
  std::string text;
  char buffer[1 << 16];
  off_t offset = 0;
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// A scenario in a suite must end by itself: a time limit, or steps and nothing else to wait
// for. The reason it would not, else nothing.
std::optional<std::string> endless(const Scenario& scenario) {
  // Either limit is enough. Without one, steps end by themselves because each wait has its own
  // limit, but an expect text could be waited for without end. A scenario with steps and an expect
  // text but no timeout is thus refused.
  if (scenario.duration || scenario.timeout) return std::nullopt;
  if (scenario.steps.empty())
    return "no duration, timeout or steps: a scenario in a suite must end by itself";
  if (!scenario.expect.empty())
    return "expect texts without a timeout: a scenario in a suite must end by itself";
  return std::nullopt;
}

// One scenario run as a child of this command, its two outputs in one memory file (in the
// order the child wrote them, as a terminal shows them) and its result line in another.
class Child {
 public:
  // Keeps a reference to the result, so the case must stay at its address until the Child is gone.
  // Its path has to be set before start(), which passes it to the child.
  Child(std::string self, std::string firmware, CaseResult& result)
      : self_(std::move(self)), firmware_(std::move(firmware)), result_(result) {}
  ~Child() {
    for (int fd : {log_fd_, result_fd_})
      if (fd >= 0) close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's pid, or -1 with the result an error.
  pid_t start() {
    // Taken before the spawn, so the wall time includes starting the process.
    started_ = std::chrono::steady_clock::now();
    // Close-on-exec keeps these descriptors out of the other children running at the same time.
    // The duplicates made below lose the flag and reach the intended child.
    log_fd_ = memfd_create("quenza-suite-log", MFD_CLOEXEC);
    result_fd_ = memfd_create("quenza-suite-result", MFD_CLOEXEC);
    if (log_fd_ < 0 || result_fd_ < 0) return cannotStart(errno);
    std::vector<std::string> args = {self_,          "--scenario",  result_.path, "--speed", "0",
                                     "--timestamps", "--result-fd", "3",          firmware_};
    // The pointers refer to the strings in args, which must not change until posix_spawn() has
    // returned. The extra element stays null and ends the list.
    std::vector<char*> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(), [](std::string& a) { return a.data(); });
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Gives the child an empty standard input, so parallel children do not compete for the
    // terminal.
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, log_fd_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, log_fd_, STDERR_FILENO);
    // Comes after the log's copies because log_fd_ may itself be 3 and would be replaced here. The
    // number has to agree with the --result-fd argument above.
    posix_spawn_file_actions_adddup2(&files, result_fd_, 3);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, self_.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn() returns its error number instead of setting errno.
    if (failed != 0) return cannotStart(failed);
    return pid;
  }

  // To be called once, with the status from waitpid(): the child has ended by then, so both memory
  // files are complete.
  void finished(int status) {
    result_.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    result_.log = readAll(log_fd_);
    const std::string line = readAll(result_fd_);
    // EXIT \t SECONDS \t MESSAGE \n
    const std::size_t tab1 = line.find('\t');
    // For "0\t1.500\tok\n" the tabs are at 1 and 7, giving 1.5 simulated seconds and the message
    // "ok". A child that ended before writing its line leaves no second tab, and both fields stay
    // as they were.
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 != std::string::npos) {
      result_.simulated = std::strtod(line.c_str() + tab1 + 1, nullptr);
      result_.message = line.substr(tab2 + 1);
      while (!result_.message.empty() && result_.message.back() == '\n') result_.message.pop_back();
    }
    if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
      // The verdict rests on the process's own exit status, not on the number in the result line.
      // Status 0 passes, 1 and 42 fail, and another one, such as 2 for bad usage, is an error.
      result_.verdict = result_.exit_code == kExitPassed ? CaseResult::Verdict::Pass
                        : result_.exit_code == kExitFailed || result_.exit_code == kExitTimedOut
                            ? CaseResult::Verdict::Fail
                            : CaseResult::Verdict::Error;
    } else {
      result_.verdict = CaseResult::Verdict::Error;
      // Replaces a message the child may have written before the signal ended it.
      result_.message = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                        strsignal(WTERMSIG(status)) + ")";
    }
    if (result_.verdict != CaseResult::Verdict::Pass && result_.message.empty())
      result_.message = lastLine(result_.log);
    // The last resort, after the result line and, for a case that did not pass, the last line of
    // the log; with it a finished case always has a message.
    if (result_.message.empty()) result_.message = "exit " + std::to_string(result_.exit_code);
  }

 private:
  // Takes the error number as an argument because the callers get it in different ways: from
  // errno, or as a return value.
  pid_t cannotStart(int cause) {
    result_.verdict = CaseResult::Verdict::Error;
    result_.message = "cannot start " + self_ + ": " + std::strerror(cause);
    return -1;
  }

  static std::string lastLine(const std::string& log) {
    std::string_view text = log;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::size_t from = text.find_last_of('\n');
    std::string line(from == std::string_view::npos ? text : text.substr(from + 1));
    // Drops the 12 characters of the command's own prefix, so the message starts with the cause.
    return line.starts_with("quenza-sim: ") ? line.substr(12) : line;
  }

  std::string self_;
  std::string firmware_;
  CaseResult& result_;
  int log_fd_ = -1;
  int result_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// The numbers and the shard stay text until runSuite() parses them, so bad values are reported in
// this command's own words. An empty string means the flag was not given.
struct SuiteFlags {
  std::vector<std::string> paths;
  std::string firmware = kDefaultFirmware;
  std::string jobs;
  std::string junit;
  std::string shard;
  bool tap = false;
  bool list = false;
};

void printCase(std::ostream& out, const CaseResult& result, std::size_t width) {
  std::string line = verdictWord(result.verdict);
  // Pads the verdict to a column of six: "PASS" gets two spaces, "ERROR" one.
  line.resize(6, ' ');
  std::string path = result.path;
  if (path.size() < width) path.resize(width, ' ');
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.2f", result.wall);
  out << line << path << "  " << seconds3(result.simulated) << " s simulated in " << wall << " s\n";
  if (result.verdict != CaseResult::Verdict::Pass)
    out << "      exit " << result.exit_code << ": " << result.message << "\n";
}

std::string summary(const SuiteReport& report, unsigned jobs) {
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.2f", report.wall);
  return std::to_string(report.cases.size()) +
         (report.cases.size() == 1 ? " scenario: " : " scenarios: ") +
         std::to_string(count(report, CaseResult::Verdict::Pass)) + " passed, " +
         std::to_string(count(report, CaseResult::Verdict::Fail)) + " failed, " +
         std::to_string(count(report, CaseResult::Verdict::Error)) + " errors in " + wall +
         " s on " + std::to_string(jobs) + (jobs == 1 ? " job" : " jobs");
}

}  // namespace

// Depends on nothing but the bytes of the path, so separate machines agree on the shards as long
// as they spell the paths alike. The multiplication wraps modulo 2^64, as the hash intends.
std::uint64_t shardHash(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a's offset basis and prime
  for (char c : path) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and change
    // the upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The remainder runs from 0 to N-1 and shards count from 1, so each path falls into exactly one:
// with 4 shards, a remainder of 2 belongs to shard 3. N must not be zero.
bool inShard(std::string_view path, unsigned shard, unsigned shards) {
  return shardHash(path) % shards == shard - 1;
}

// Keeps the order of the arguments and sorts within each directory. A path reached twice, say by
// its directory and by name, is run once, at its first place.
std::vector<std::string> collectScenarios(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  auto add = [&](const fs::path& path) {
    // Duplicates are recognised by normalised text, so "a/./x.yaml" equals "a/x.yaml"; a relative
    // and an absolute path to one file remain two entries.
    std::string text = path.lexically_normal().generic_string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const std::string& arg : args) {
    std::error_code error;
    const fs::file_status status = fs::status(arg, error);
    if (!fs::exists(status)) throw UsageError(arg + ": no such file or directory");
    if (!fs::is_directory(status)) {
      add(arg);
      continue;
    }
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(arg, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
      if (it->is_regular_file(error) && isScenarioFile(it->path()))
        found.push_back(it->path().lexically_normal().generic_string());
    // A walk that broke off is an error as a whole, so a suite does not run with part of its files
    // silently left out.
    if (error) throw UsageError(arg + ": cannot read the directory: " + error.message());
    if (found.empty()) throw UsageError(arg + ": no scenario files (*.yaml, *.yml) in it");
    // Directory iteration has no specified order; sorting gives the same list on every run.
    std::sort(found.begin(), found.end());
    for (const auto& path : found) add(path);
  }
  return out;
}

std::string junitXml(const SuiteReport& report) {
  const std::size_t failures = count(report, CaseResult::Verdict::Fail);
  const std::size_t errors = count(report, CaseResult::Verdict::Error);
  const std::string totals = " tests=\"" + std::to_string(report.cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"" + xmlText(report.name, true) + "\"" + totals + " time=\"" +
         seconds3(report.wall) + "\">\n";
  xml += "  <testsuite name=\"" + xmlText(report.name, true) + "\"" + totals +
         " skipped=\"0\" time=\"" + seconds3(report.wall) + "\" timestamp=\"" + report.timestamp +
         "\" hostname=\"" + xmlText(report.hostname, true) + "\">\n";
  for (const CaseResult& result : report.cases) {
    const fs::path path(result.path);
    // The directory becomes a dotted class name: "bench/near/a.yaml" is case "a.yaml" in class
    // "bench.near", and a file without a directory gets the class ".".
    std::string classname = path.parent_path().generic_string();
    std::replace(classname.begin(), classname.end(), '/', '.');
    if (classname.empty()) classname = ".";
    xml += "    <testcase name=\"" + xmlText(path.filename().string(), true) + "\" classname=\"" +
           xmlText(classname, true) + "\" file=\"" + xmlText(result.path, true) + "\" time=\"" +
           seconds3(result.wall) + "\">\n";
    if (result.verdict != CaseResult::Verdict::Pass) {
      const char* element = result.verdict == CaseResult::Verdict::Fail ? "failure" : "error";
      // The message appears twice, as attribute and as element text, and the two need different
      // escaping.
      xml += std::string("      <") + element + " message=\"" + xmlText(result.message, true) +
             "\" type=\"exit " + std::to_string(result.exit_code) + "\">" +
             xmlText(result.message, false) + "</" + element + ">\n";
    }
    // The log is included for passed cases as well.
    xml += "      <system-out>" + xmlText(result.log, false) + "</system-out>\n";
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

// The plan line comes first, and each case that did not pass is followed by an indented YAML
// block. runSuite() cuts single cases out of this text, so its "1..1" plan line and the " 1 - "
// after the verdict are relied on there.
std::string tapReport(const SuiteReport& report) {
  std::string tap = "TAP version 13\n1.." + std::to_string(report.cases.size()) + "\n";
  for (std::size_t i = 0; i < report.cases.size(); ++i) {
    const CaseResult& result = report.cases[i];
    const bool passed = result.verdict == CaseResult::Verdict::Pass;
    tap += std::string(passed ? "ok " : "not ok ") + std::to_string(i + 1) + " - " + result.path +
           " # " + seconds3(result.simulated) + " s simulated\n";
    if (passed) continue;
    tap += "  ---\n  verdict: " + std::string(verdictWord(result.verdict)) +
           "\n  exit: " + std::to_string(result.exit_code) + "\n  message: \"" +
           escape(result.message) + "\"\n  ...\n";
  }
  return tap;
}

int runSuite(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Runs scenario files as a suite: each on a board of its own, in parallel; one "
      "line each, a summary, and JUnit or TAP reports. Exit 0 when every scenario "
      "passed (its own exit 0), 1 when one failed (1 or 42) or could not run, 2 for "
      "bad usage.",
      "quenza-sim test");
  SuiteFlags flags;
  app.add_option("DIR-or-FILE", flags.paths,
                 "Scenario files, and directories of them (every *.yaml and *.yml under each)")
      ->required();
  app.add_option("--firmware", flags.firmware,
                 "Firmware image for scenarios without their own firmware: key")
      ->capture_default_str()
      ->type_name("ELF");
  app.add_option("-j,--jobs", flags.jobs, "Scenarios run at once (default: every core)")
      ->type_name("N");
  app.add_option("--junit", flags.junit, "Write a JUnit XML report")->type_name("FILE");
  app.add_flag("--tap", flags.tap, "Report in TAP (version 13) on standard output");
  app.add_option("--shard", flags.shard,
                 "Run the K-th of N disjoint parts of the suite (by an FNV-1a hash of each "
                 "file's path)")
      ->type_name("K/N");
  app.add_flag("--list", flags.list, "List the scenarios (of the shard) and run none");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help as a ParseError with exit code 0; that one goes to standard
    // output and counts as success.
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      return kExitPassed;
    }
    err << "quenza-sim test: " << e.what() << " (see quenza-sim test --help)\n";
    return kExitUsage;
  }

  SuiteReport report;
  report.name = "quenza-sim test";
  // hardware_concurrency() may return 0 when the number is unknown, and with no job at all the
  // loop below would never start a child.
  unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
  std::optional<OutputFile> junit;
  std::vector<std::string> paths;
  try {
    if (!flags.jobs.empty()) jobs = positiveNumber("-j", flags.jobs, 4096);
    paths = collectScenarios(flags.paths);
    if (!flags.shard.empty()) {
      const std::pair<unsigned, unsigned> part = parseShard(flags.shard);
      std::erase_if(paths,
                    [&](const std::string& p) { return !inShard(p, part.first, part.second); });
      report.name += " (shard " + flags.shard + ")";
    }
    // Set up before the first scenario starts, so a UsageError raised here ends the command before
    // any work is done. With --list the report file is not touched.
    if (!flags.junit.empty() && !flags.list) junit.emplace("--junit", flags.junit);
  } catch (const UsageError& e) {
    err << "quenza-sim test: " << e.what() << "\n";
    return kExitUsage;
  }
  if (flags.list) {
    for (const auto& path : paths) out << path << "\n";
    return kExitPassed;
  }

  char self[4096];
  // The link leads to the running executable whatever the current directory or PATH. readlink()
  // adds no terminator, hence the byte left free and the zero written after the check.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    err << "quenza-sim test: cannot find this program (/proc/self/exe): " << std::strerror(errno)
        << "\n";
    return kExitFailed;
  }
  self[length] = '\0';

  report.timestamp = nowIso8601();
  report.hostname = hostName();
  const auto began = std::chrono::steady_clock::now();
  // Sized once, before the first Child takes a reference to an element. The children and the done
  // flags use the same indexes as the paths.
  report.cases.resize(paths.size());
  std::vector<std::unique_ptr<Child>> children(paths.size());
  std::map<pid_t, std::size_t> running;
  std::vector<bool> done(paths.size(), false);
  std::size_t width = 0;
  for (const auto& path : paths) width = std::max(width, path.size());
  std::size_t next = 0;
  std::size_t printed = 0;
  if (flags.tap) out << "TAP version 13\n1.." << paths.size() << "\n" << std::flush;
  // Prints the unbroken run of finished cases from the front. If cases 0 and 2 are done, only 0 is
  // printed; when 1 ends, 1 and 2 follow together.
  auto report_done = [&] {
    for (; printed < paths.size() && done[printed]; ++printed) {
      if (flags.tap) {
        SuiteReport one;
        one.cases = {report.cases[printed]};
        std::string line = tapReport(one);
        line = line.substr(line.find("1..1\n") + 5);
        // The single-case report always numbers its case 1. The first " 1 - " is that number,
        // since it stands before the path, and for the fifth case it becomes " 5 - ".
        line.replace(line.find(" 1 - "), 5, " " + std::to_string(printed + 1) + " - ");
        out << line;
      } else {
        printCase(out, report.cases[printed], width);
      }
      out << std::flush;
    }
  };
  while (printed < paths.size()) {
    while (running.size() < jobs && next < paths.size()) {
      const std::size_t i = next++;
      CaseResult& result = report.cases[i];
      result.path = paths[i];
      std::string firmware = flags.firmware;
      try {
        // Loaded here only for its firmware and to see whether it would end; the child reads the
        // file again for the run itself.
        const Scenario scenario = loadScenario(result.path);
        if (!scenario.firmware.empty()) firmware = scenario.firmware;
        if (const auto why = endless(scenario)) {
          result.message = result.path + ": " + *why;
          result.log = "quenza-sim test: " + result.message + "\n";
          // Marked done without a child, so it takes no job slot.
          done[i] = true;
          continue;
        }
      } catch (const UsageError&) {
        // The child says what is wrong with it, as a run of that file alone would.
      }
      children[i] = std::make_unique<Child>(self, firmware, result);
      const pid_t pid = children[i]->start();
      if (pid < 0) {
        result.log = "quenza-sim test: " + result.message + "\n";
        done[i] = true;
        continue;
      }
      running[pid] = i;
    }
    // Cases settled without a child are printed now rather than after the wait below.
    report_done();
    // Nothing running means the loop above has used up the paths and everything is printed, so the
    // outer loop ends. waitpid() would fail here for want of a child.
    if (running.empty()) continue;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      err << "quenza-sim test: waiting for the scenarios: " << std::strerror(errno) << "\n";
      return kExitFailed;
    }
    const auto it = running.find(pid);
    // A process that was not started here is ignored.
    if (it == running.end()) continue;
    children[it->second]->finished(status);
    // Only after finished() has read the memory files, since this closes them. Releasing them now
    // ties the open descriptors to the children still running, not to the size of the suite.
    children[it->second].reset();
    done[it->second] = true;
    running.erase(it);
    report_done();
  }
  report.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // A shard that no path falls into has zero cases and zero passes, and so counts as passed.
  const bool all_passed = count(report, CaseResult::Verdict::Pass) == report.cases.size();
  const std::string line = summary(report, jobs);
  // In TAP output the summary has to be a comment line, which the # makes it.
  out << (flags.tap ? "# " : "") << line << "\n" << std::flush;
  int code = all_passed ? kExitPassed : kExitFailed;
  if (junit) {
    const std::string xml = junitXml(report);
    std::fwrite(xml.data(), 1, xml.size(), junit->stream());
    junit->close();
    if (!junit->error().empty()) {
      err << "quenza-sim test: " << junit->error() << "\n";
      // A report that could not be written fails the command even when every scenario passed.
      code = kExitFailed;
    }
  }
  return code;
}

}  // namespace quenza::sim
