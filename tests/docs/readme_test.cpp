// What the READMEs quote, checked against what the code gives now. Each quoted output is found
// in its README first (an edit of the README alone fails here too), then its command runs, as
// a user types it, in a directory laid out like the source tree, and the output must hold the
// quote. Each quoted figure is compared with its measurement: to the quoted digits where the
// board decides it (the simulated board is deterministic), within a stated factor where the
// host's speed does. A failure prints what the command gives now, to paste into the README.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/tests/command_fixture.h"
#include "tests/image/elf_inspect.h"

namespace {

namespace fs = std::filesystem;
using quenza_test::slurp;

const fs::path kSource = QUENZA_SOURCE_DIR;

// Runs of whitespace (line ends, a wrapped line's indentation, the serial line's \r) as one
// space: the README wraps what the command prints on one line.
std::string collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!space)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Splits a command line as the shell does for the README's commands: spaces, and single
// quotes around one word.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

enum class Stream { Out, Err, Both, File };

// An output a README quotes and the command that gives it.
struct Quote {
  const char* name;
  const char* readme;   // relative to the source tree
  const char* text;     // as the README has it, whitespace aside
  const char* command;  // as typed in the source tree
  int exit_code;
  Stream stream = Stream::Err;
  const char* file = nullptr;  // Stream::File: the output file the command names
  // Parts of `text` that differ from run to run, and a pattern for them.
  std::vector<std::pair<std::string, std::string>> varying = {};
  // Where the README quotes the output inside prose: the part of `text` the output holds.
  const char* shows = nullptr;
  // Files the command reads, written first (relative to the tree).
  std::vector<std::pair<std::string, std::string>> inputs = {};
  // The quote's lines appear in this order, with other lines between them.
  bool lines_apart = false;
  // A command run first, in the same directory (one that writes the file `command` reads).
  const char* before = nullptr;
};

// How a quote reads as a transcript: `$ COMMAND` gives the command (checked against the
// case's), `# exit N` after two spaces the exit status, other such comments are the README's
// own, a line that starts with `# ` is output shown inside a shell block, and `...` stands for
// text left out.
struct Transcript {
  std::vector<std::string> commands;
  std::vector<int> exits;
  std::vector<std::string> lines;  // the output expected
};

Transcript readTranscript(const std::string& text) {
  Transcript t;
  std::istringstream in(text);
  static const std::regex comment(R"(\s{2,}#\s*(.*)$)");
  static const std::regex exit_comment(R"(exit (\d+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    std::string note;
    if (std::regex_search(line, m, comment)) {
      note = m[1];
      line.resize(static_cast<std::size_t>(m.position(0)));
    }
    if (std::regex_match(note, m, exit_comment)) t.exits.push_back(std::stoi(m[1]));
    const std::string body = collapse(line);
    if (body.rfind("$ ", 0) == 0) {
      t.commands.push_back(body.substr(2));
      continue;
    }
    t.lines.push_back(body.rfind("# ", 0) == 0 ? body.substr(2) : body);
  }
  return t;
}

// The pattern a piece of quoted output stands for.
std::string outputPattern(const std::string& quoted,
                          const std::vector<std::pair<std::string, std::string>>& varying) {
  std::string pattern = escapeRegex(collapse(quoted));
  for (const auto& [text, regex] : varying) {
    const std::string escaped = escapeRegex(text);
    for (auto at = pattern.find(escaped); at != std::string::npos;
         at = pattern.find(escaped, at + regex.size()))
      pattern.replace(at, escaped.size(), regex);
  }
  return std::regex_replace(pattern, std::regex(R"(\\\.\\\.\\\.)"), "[^]*?");
}

const Quote kQuotes[] = {
    {"SnapshotSaved", "README.md", "# quenza-sim: state saved to cut.qz at 1.500000 s",
     "build/sim/quenza-sim --duration 3 --save-state cut.qz@1.5 --serial file:whole.txt", 0},
    {"SnapshotLoaded",
     "README.md",
     "# quenza-sim: state loaded from cut.qz, taken at 1.500000 s",
     "build/sim/quenza-sim --duration 3 --load-state cut.qz --serial file:resumed.txt",
     0,
     Stream::Err,
     nullptr,
     {},
     nullptr,
     {},
     false,
     "build/sim/quenza-sim --duration 3 --save-state cut.qz@1.5 --serial file:whole.txt"},
    {"PinNotInAlternateFunctionNote", "README.md",
     "quenza-sim: [   0.001043] note: USART1 is sending but PA9 is not in AF7 (GPIOA's clock is "
     "off): nothing reaches the pin (pc 0x080000d0)",
     "build/sim/quenza-sim --duration 0.05 build/sim/sim/board/tests/fixtures/serial_fixture.elf",
     0},
    {"HaltReport", "README.md",
     "quenza-sim: firmware halted in Error_Handler at 0.000179 s (endless loop with interrupts "
     "masked)",
     "build/sim/quenza-sim --fault flash-latency-stuck", 1},
    {"FailedWrite", "README.md",
     "quenza-sim: --trace-io: cannot write /dev/full: No space left on device",
     "build/sim/quenza-sim --duration 1 --trace-io /dev/full", 1},
    {"SensorTwoWaitsForItsLine",
     "README.md",
     "`--sensor1 25 --sensor2 open` reports `Distancia2=655.16`",
     "build/sim/quenza-sim --duration 1.5 --sensor1 25 --sensor2 open",
     0,
     Stream::Out,
     nullptr,
     {},
     "Distancia2=655.16"},
    {"WebBenchAddress",
     "README.md",
     "standard error: `quenza-sim: web bench on http://127.0.0.1:8080/`",
     "build/sim/quenza-sim --web 0 --duration 0.1",
     0,
     Stream::Err,
     nullptr,
     {{"8080", R"(\d+)"}},
     "quenza-sim: web bench on http://127.0.0.1:8080/"},
    {"BytesThatNeverReachedAClient",
     "README.md",
     "# quenza-sim: note: 344 bytes of serial output never reached a client of /dev/pts/1",
     "build/sim/quenza-sim --duration 4.8 --serial pty",
     0,
     Stream::Err,
     nullptr,
     {{"/dev/pts/1", R"(/dev/pts/\d+)"}}},
    {"ReadingCheckSummary", "README.md",
     "$ build/sim/quenza-sim --scenario examples/checked-bench.yaml        # check_readings: 0.05\n"
     "...\n"
     "quenza-sim: reading check: 28 lines checked, largest error 0.0137 cm (line 14 at 3.447829 s)",
     "build/sim/quenza-sim --scenario examples/checked-bench.yaml", 0, Stream::Both},
    {"ReadingCheckFailure", "README.md",
     "$ build/sim/quenza-sim --sensor1 1000us --check-readings=0.001\n"
     "INICIANDO\n"
     "Distancia1=17.24\n"
     "quenza-sim: reading check: line 2 at 0.015790 s, \"Distancia1=17.24\": the truth is 17.2414 "
     "cm\n"
     "(a 1000.0 us echo answered the trigger at 0.012908 s; sensor 1 set to 1000us), off by "
     "0.0014 cm,\n"
     "more than 0.001 cm                                                    # exit 1",
     "build/sim/quenza-sim --sensor1 1000us --check-readings=0.001", 1, Stream::Both},
    {"TriggerWithinCycleReport", "README.md",
     "quenza-sim: sensor 1: trigger-within-cycle 6 times, first at 0.034118 s: a trigger within\n"
     "60 ms of the previous one, while echoes of that burst can still arrive (21.223 ms after it)\n"
     "quenza-sim: sensor 2: trigger-within-cycle 6 times, first at 0.034118 s: ...",
     "build/sim/quenza-sim --duration 3 --sensor-report", 0},
    {"StrictSensorsStopAtTheFirstPair", "README.md",
     "$ build/sim/quenza-sim --strict-sensors=all\n"
     "INICIANDO\n"
     "Distancia1=25.00\n"
     "quenza-sim: sensor 1: trigger-within-cycle at 0.034118 s (--strict-sensors): ...   # exit 1",
     "build/sim/quenza-sim --strict-sensors=all", 1, Stream::Both},
    {"RegisterTraceRows",
     "README.md",
     "seconds,cycle,pc,function,access,block,register,size,value\n"
     "0.000283188,4531,0x080059b4,HAL_UART_Transmit,W,USART1,DR,4,0x00000049\n"
     "0.012895375,206326,0x080054c2,HAL_GPIO_WritePin,W,GPIOB,BSRR,4,0x00000001\n"
     "0.012907500,206520,0x080054c8,HAL_GPIO_WritePin,W,GPIOB,BSRR,4,0x00010000",
     "build/sim/quenza-sim --duration 1.2 --trace-io io.csv --trace-io-filter USART1,GPIOB.BSRR",
     0,
     Stream::File,
     "io.csv",
     {},
     nullptr,
     {},
     true},
    {"ProfileFoldedStack",
     "README.md",
     "(`Reset_Handler;start_runtime;main;ECOPING_READ;HAL_GPIO_ReadPin 1287408`, cycles)",
     "build/sim/quenza-sim --duration 10 --profile-collapsed quenza.folded",
     0,
     Stream::File,
     "quenza.folded",
     {},
     "Reset_Handler;start_runtime;main;ECOPING_READ;HAL_GPIO_ReadPin 1287408"},
    {"ProfileTopLines",
     "README.md",
     "--------------------------------------------------------------------------------\n"
     "Cycles               Instructions\n"
     "--------------------------------------------------------------------------------\n"
     "160,000,000 (100.0%) 82,087,281 (100.0%)  PROGRAM TOTALS\n"
     "\n"
     "--------------------------------------------------------------------------------\n"
     "Cycles              Instructions         file:function\n"
     "--------------------------------------------------------------------------------\n"
     "75,789,413 (47.37%) 32,481,177 (39.57%)  "
     "SRC/Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal.cpp:HAL_GetTick\n"
     "72,006,469 (45.00%) 41,146,508 (50.13%)  "
     "SRC/Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal.cpp:HAL_Delay\n"
     " 8,140,443 ( 5.09%)  5,954,331 ( 7.25%)  "
     "SRC/Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal_uart.cpp:(anonymous "
     "namespace)::wait_flag(UART_HandleTypeDef*, unsigned long, unsigned long, unsigned long)\n"
     " 2,080,072 ( 1.30%)  1,434,962 ( 1.75%)  SRC/Core/Liberias/ECOPING.cpp:ECOPING_READ\n"
     " 1,287,408 ( 0.80%)    790,270 ( 0.96%)  "
     "SRC/Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal_gpio.cpp:HAL_GPIO_ReadPin",
     "callgrind_annotate quenza.callgrind",
     0,
     Stream::Out,
     nullptr,
     {{"SRC", "[^ ]*"}},
     nullptr,
     {},
     false,
     "build/sim/quenza-sim --duration 10 --profile quenza.callgrind"},
    {"ScenarioError",
     "examples/README.md",
     "examples/x.yaml:7: unknown sensor value 'foo'",
     "build/sim/quenza-sim --scenario examples/x.yaml",
     2,
     Stream::Err,
     nullptr,
     {},
     nullptr,
     {{"examples/x.yaml",
       "# A bench with a sensor value the board does not know.\n"
       "duration: 2\n"
       "sensor1: 25\n"
       "sensor2:\n"
       "  - {at: 0, value: 150}\n"
       "  - {at: 1, value: 100}\n"
       "  - {at: 1.5, value: foo}\n"}}},
    {"BenchWiringError",
     "examples/README.md",
     "examples/x.yaml:4: a wiring the board cannot have: b: echo PB1 is already driven by a's "
     "echo: two outputs on one pin",
     "build/sim/quenza-sim --scenario examples/x.yaml",
     2,
     Stream::Err,
     nullptr,
     {},
     nullptr,
     {{"examples/x.yaml",
       "bench:\n"
       "  sensors:\n"
       "    - {name: a, trigger: PB0, echo: PB1}\n"
       "    - {name: b, trigger: PB0, echo: PB1}\n"}}},
    {"SuiteOfTheExamples",
     "README.md",
     "$ build/sim/quenza-sim test examples --junit report.xml\n"
     "PASS  examples/approach.yaml        5.019 s simulated in 0.05 s\n"
     "PASS  examples/checked-bench.yaml   8.000 s simulated in 0.09 s\n"
     "PASS  examples/stalled-serial.yaml  1.035 s simulated in 0.04 s\n"
     "PASS  examples/steps.yaml           0.713 s simulated in 0.03 s\n"
     "4 scenarios: 4 passed, 0 failed, 0 errors in 0.09 s on 15 jobs",
     "build/sim/quenza-sim test examples --junit report.xml",
     0,
     Stream::Out,
     nullptr,
     {{"in 0.09 s on 15 jobs", R"(in \d+\.\d\d s on \d+ jobs?)"},
      {"in 0.05 s", R"(in \d+\.\d\d s)"},
      {"in 0.09 s", R"(in \d+\.\d\d s)"},
      {"in 0.04 s", R"(in \d+\.\d\d s)"},
      {"in 0.03 s", R"(in \d+\.\d\d s)"}}},
    {"SuiteJunitReport",
     "README.md",
     "<testsuites name=\"quenza-sim test\" tests=\"4\" failures=\"0\" errors=\"0\" "
     "time=\"0.090\">\n"
     "  <testsuite name=\"quenza-sim test\" tests=\"4\" failures=\"0\" errors=\"0\" "
     "skipped=\"0\" time=\"0.090\" timestamp=\"2027-01-02T00:08:59\" hostname=\"vm\">\n"
     "    <testcase name=\"approach.yaml\" classname=\"examples\" file=\"examples/approach.yaml\" "
     "time=\"0.052\">\n"
     "      <system-out>[   0.002357] INICIANDO&#13;\n"
     "[   0.019435] Distancia1=79.99&#13;\n"
     "...",
     "build/sim/quenza-sim test examples --junit report.xml",
     0,
     Stream::File,
     "report.xml",
     {{"time=\"0.090\"", R"(time="\d+\.\d{3}")"},
      {"time=\"0.052\"", R"(time="\d+\.\d{3}")"},
      {"timestamp=\"2027-01-02T00:08:59\"", R"(timestamp="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")"},
      {"hostname=\"vm\"", R"(hostname="[^"]*")"}}},
    {"SuiteShardList", "README.md",
     "$ build/sim/quenza-sim test examples --shard 2/2 --list\nexamples/steps.yaml",
     "build/sim/quenza-sim test examples --shard 2/2 --list", 0, Stream::Out},
    {"FailingStep",
     "examples/README.md",
     "quenza-sim: examples/x.yaml:6: step 3, expect-reading sensor1: 45cm within 0.05 cm: "
     "\"Distancia1=40.01\" at 0.017065 s is 4.99 cm off, more than 0.05 cm",
     "build/sim/quenza-sim --scenario examples/x.yaml",
     1,
     Stream::Err,
     nullptr,
     {},
     nullptr,
     {{"examples/x.yaml",
       "version: 1\n"
       "steps:\n"
       "  - wait-serial: \"INICIANDO\\r\\n\"\n"
       "    timeout: 1s\n"
       "  - set: {sensor1: 40cm}\n"
       "  - expect-reading: {sensor1: 45cm, within: 0.05}\n"}}},
    {"ScenarioTooLargeExpanded",
     "examples/README.md",
     "examples/x.yaml: too large once its aliases are expanded (more than 1048576 bytes of text "
     "or 1048576 values)",
     "build/sim/quenza-sim --scenario examples/x.yaml",
     2,
     Stream::Err,
     nullptr,
     {},
     nullptr,
     {{"examples/x.yaml",  // ten values, then ten of those, and so on: 10^7 values
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"}}},
    {"ScenarioTooDeep",
     "examples/README.md",
     "examples/x.yaml:2: lists and mappings nested more than 64 levels deep",
     "build/sim/quenza-sim --scenario examples/x.yaml",
     2,
     Stream::Err,
     nullptr,
     {},
     nullptr,
     {{"examples/x.yaml",
       "duration: 2\nsensor1: " + std::string(65, '[') + std::string(65, ']') + "\n"}}},
};

// A directory laid out like the source tree, where a command runs as the README types it:
// build/sim and build/firmware are the builds under test, examples/ holds the examples and
// any input a case writes.
class SourceTree {
 public:
  // A program the README names without a directory, as the shell finds it.
  static std::string onPath(const std::string& program) {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (fs::exists(fs::path(dir) / program)) return (fs::path(dir) / program).string();
    return program;
  }

  explicit SourceTree(const std::string& name)
      : root_(fs::path(testing::TempDir()) /
              ("quenza-readme-" + std::to_string(getpid()) + "-" + name)) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "build");
    fs::create_directories(root_ / "examples");
    fs::create_directory_symlink(QUENZA_SIM_BUILD_DIR, root_ / "build" / "sim");
    fs::create_directory_symlink(QUENZA_FIRMWARE_DIR, root_ / "build" / "firmware");
    for (const auto& entry : fs::directory_iterator(kSource / "examples"))
      fs::create_symlink(entry.path(), root_ / "examples" / entry.path().filename());
  }
  ~SourceTree() { fs::remove_all(root_); }
  SourceTree(const SourceTree&) = delete;
  SourceTree& operator=(const SourceTree&) = delete;

  const fs::path& root() const { return root_; }

  // Standard error is standard output's file for Stream::Both, so the two interleave as the
  // user's terminal shows them.
  quenza_test::Outcome run(const std::string& command, Stream stream) const {
    const fs::path out = root_ / "stdout", err = stream == Stream::Both ? out : root_ / "stderr";
    quenza_test::Outcome outcome;
    std::vector<std::string> args = words(command);
    if (!args.empty() && args[0].find('/') == std::string::npos) args[0] = onPath(args[0]);
    outcome.exit_code = quenza_test::waitExit(quenza_test::spawnProgram(args, out, err, root_));
    outcome.out = slurp(out);
    outcome.err = slurp(err);
    return outcome;
  }

 private:
  fs::path root_;
};

void PrintTo(const Quote& q, std::ostream* os) {
  *os << q.name;
}

class ReadmeQuote : public testing::TestWithParam<Quote> {
 protected:
  void SetUp() override {
    if (!fs::exists(QUENZA_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " QUENZA_FIRMWARE_ELF;
  }
};

TEST_P(ReadmeQuote, TheCommandStillGivesWhatTheReadmeQuotes) {
  const Quote& q = GetParam();
  const std::string readme = slurp(kSource / q.readme);
  ASSERT_NE(collapse(readme).find(collapse(q.text)), std::string::npos)
      << q.readme << " no longer quotes (update the case in " << __FILE__ << "):\n"
      << q.text;
  const Transcript t = readTranscript(q.shows ? q.shows : q.text);
  for (const auto& shown : t.commands) EXPECT_EQ(shown, q.command) << q.readme << " shows it run";
  for (int shown : t.exits) EXPECT_EQ(shown, q.exit_code) << q.readme << " quotes this exit";

  const SourceTree tree(q.name);
  for (const auto& [path, text] : q.inputs) {
    std::ofstream file(tree.root() / path, std::ios::binary);
    file << text;
  }
  if (q.before) {
    const auto first = tree.run(q.before, Stream::Err);
    ASSERT_EQ(first.exit_code, 0) << q.before << "\n" << first.err;
  }
  const auto r = tree.run(q.command, q.stream);
  const std::string output = q.stream == Stream::Out    ? r.out
                             : q.stream == Stream::File ? slurp(tree.root() / q.file)
                                                        : r.err;
  EXPECT_EQ(r.exit_code, q.exit_code) << q.command << "\n" << r.err;

  std::vector<std::string> pieces;
  if (q.lines_apart)
    pieces = t.lines;
  else {
    std::string joined;
    for (const auto& line : t.lines) joined += line + "\n";
    pieces = {joined};
  }
  const std::string flat = collapse(output);
  std::size_t from = 0;
  for (const auto& piece : pieces) {
    std::smatch m;
    const std::regex pattern(outputPattern(piece, q.varying));
    const bool found =
        std::regex_search(flat.begin() + static_cast<std::ptrdiff_t>(from), flat.end(), m, pattern);
    EXPECT_TRUE(found) << q.readme << " quotes\n  " << collapse(piece) << "\nbut `" << q.command
                       << "` now gives:\n"
                       << output;
    if (!found) break;
    from += static_cast<std::size_t>(m.position(0) + m.length(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReadmeQuote, testing::ValuesIn(kQuotes),
                         [](const auto& info) { return std::string(info.param.name); });

// A figure a README quotes, by the name of its measurement. `unit` is what one of the README's
// units is in the measurement's (1000 for KB of bytes). With `factor` 0 the measurement,
// rounded to as many decimals as the README gives, must be the README's figure; else the two
// may differ by up to that factor either way (the host's speed).
struct Measure {
  const char* name;
  double unit = 1;
  double factor = 0;
};

struct Figure {
  const char* readme;
  const char* pattern;  // over the README with its whitespace collapsed; a group per figure
  std::vector<Measure> measures;
};

#define NUM "([0-9][0-9 ]*(?:\\.[0-9]+)?)"

// Speeds are the build machine's on the README's date: a loaded or other machine gives
// other figures, so only a change of their order (the board's loop skipping lost, say) fails.
constexpr double kSpeedFactor = 5;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Ratios of two runs in the same process move much less with the machine and its load: the
// VCD's is a median of pairs; the board against the bare engine is one run of each.
constexpr double kRatioFactor = 1.5;
constexpr double kSingleRunRatioFactor = 2;
// A phase's share of one run's wall time, timed by the board itself: the phases of the host's
// work weigh differently on another machine.
constexpr double kShareFactor = 2;

const Figure kFigures[] = {
    {"README.md",
     "\\| `history_forward_cost_ratio` \\| " NUM " \\|",
     {{"history_forward_cost_ratio", 1, kRatioFactor}}},
    {"README.md",
     "\\| `history_reverse_continue_10s_wall_s` \\| " NUM " \\|",
     {{"history_reverse_continue_10s_wall_s", 1, kSpeedFactor}}},
    {"README.md", "\\| `history_point_bytes` \\| " NUM " \\|", {{"history_point_bytes"}}},
    {"README.md",
     "the current image takes " NUM " B of flash \\(" NUM " %\\) and " NUM " B of SRAM \\(" NUM
     " %, of which " NUM " B are the heap and stack reservation\\)",
     {{"link_flash_bytes"},
      {"link_flash_percent"},
      {"link_ram_bytes"},
      {"link_ram_percent"},
      {"heap_stack_reserve_bytes"}}},
    {"README.md",
     "\\(text \\+ data, as `arm-none-eabi-size` adds them: " NUM " B\\)",
     {{"image_flash_bytes"}}},
    {"README.md",
     "Our own code is about " NUM " KB of it \\(" NUM " KB of code, the " NUM "-byte vector table",
     {{"own_code_flash_bytes", 1000}, {"own_code_text_bytes", 1000}, {"vector_table_bytes"}}},
    {"README.md", "\\| `-Og` \\| 20 / 21 \\| " NUM " B \\|", {{"own_code_flash_bytes"}}},
    {"README.md",
     "Image sizes differ by at most 360 bytes out of " NUM " KB",
     {{"image_flash_bytes", 1000}}},
    {"README.md",
     "30 simulated seconds of the default bench take about " NUM " s, and " NUM
     " times that with the dump",
     {{"vcd_run_without_s", 1, kSpeedFactor}, {"vcd_cost_ratio", 1, kRatioFactor}}},
    {"README.md", "; " NUM " KB of VCD\\)", {{"vcd_dump_bytes", 1000}}},
    {"README.md",
     "about " NUM " ms after sensor 1's trigger on the default bench, " NUM
     " ms with sensor 1 `open`",
     {{"trigger_gap_ms_default"}, {"trigger_gap_ms_sensor1_open"}}},
    {"README.md",
     "`sim_speed_x_realtime` default \\(25 cm / 150 cm\\) \\| " NUM " \\|",
     {{"sim_speed_x_realtime_default", 1, kSpeedFactor}}},
    {"README.md",
     "`sim_speed_x_realtime` both `open` \\| " NUM " \\|",
     {{"sim_speed_x_realtime_both_open", 1, kSpeedFactor}}},
    {"README.md",
     "`sim_vs_bare_engine` \\| " NUM " \\|",
     {{"sim_vs_bare_engine", 1, kSingleRunRatioFactor}}},
    {"README.md",
     "`default_run_instructions_per_sim_s_k` / `default_skipped_period_share` \\| " NUM " / " NUM
     " \\|",
     {{"default_run_instructions_per_sim_s_k"}, {"default_skipped_period_share"}}},
    {"README.md",
     "`default_ns_per_run_instruction` \\| " NUM " \\|",
     {{"default_ns_per_run_instruction", 1, kSpeedFactor}}},
    {"README.md",
     "`default_engine_starts_per_sim_s` / `default_period_trials_per_sim_s` \\| " NUM " / " NUM
     " \\|",
     {{"default_engine_starts_per_sim_s"}, {"default_period_trials_per_sim_s"}}},
    {"README.md",
     "\\| `instructions` \\| " NUM " % \\|",
     {{"default_wall_share_instructions", 0.01, kShareFactor}}},
    {"README.md",
     "\\| `engine_starts` \\| " NUM " % \\|",
     {{"default_wall_share_engine_starts", 0.01, kShareFactor}}},
    {"README.md",
     "\\| `exceptions` \\| " NUM " % \\|",
     {{"default_wall_share_exceptions", 0.01, kShareFactor}}},
    {"README.md",
     "\\| `period_skip` \\| " NUM " % \\|",
     {{"default_wall_share_period_skip", 0.01, kShareFactor}}},
    {"README.md",
     "\\| `loop_skip` \\| " NUM " % \\|",
     {{"default_wall_share_loop_skip", 0.01, kShareFactor}}},
    {"README.md",
     "\\| `events_serial` / `events_systick` \\| " NUM " / " NUM " % \\|",
     {{"default_wall_share_events_serial", 0.01, kShareFactor},
      {"default_wall_share_events_systick", 0.01, kShareFactor}}},
    {"README.md",
     "`default_ram_stores_per_sim_s` / `default_mmio_accesses_per_sim_s` \\| " NUM " / " NUM " \\|",
     {{"default_ram_stores_per_sim_s"}, {"default_mmio_accesses_per_sim_s"}}},
    {"README.md",
     "`bare_ns_per_instruction` / `_ram_store` / `_mmio_access` / `_engine_start` \\| " NUM
     " / " NUM " / " NUM " / " NUM " \\|",
     {{"bare_ns_per_instruction", 1, kSpeedFactor},
      {"bare_ns_per_ram_store", 1, kSpeedFactor},
      {"bare_ns_per_mmio_access", 1, kSpeedFactor},
      {"bare_ns_per_engine_start", 1, kSpeedFactor}}},
    {"README.md",
     "`default_engine_floor_x_realtime` \\| " NUM " \\|",
     {{"default_engine_floor_x_realtime", 1, kSpeedFactor}}},
    {"README.md", "`crc_instructions_m` \\| " NUM " \\|", {{"crc_instructions_m"}}},
    {"README.md",
     "`crc_exact_s` / `crc_bare_engine_s` \\| " NUM " / " NUM " \\|",
     {{"crc_exact_s", 1, kSpeedFactor}, {"crc_bare_engine_s", 1, kSpeedFactor}}},
    {"README.md",
     "`crc_exact_vs_bare_engine` / `crc_default_vs_exact` \\| " NUM " / " NUM " \\|",
     {{"crc_exact_vs_bare_engine", 1, kRatioFactor}, {"crc_default_vs_exact", 1, kRatioFactor}}},
    {"README.md",
     "`mix_instructions_m` / `mix_ticks` \\| " NUM " / " NUM " \\|",
     {{"mix_instructions_m"}, {"mix_ticks"}}},
    {"README.md",
     "`mix_exact_s` / `mix_bare_engine_s` \\| " NUM " / " NUM " \\|",
     {{"mix_exact_s", 1, kSpeedFactor}, {"mix_bare_engine_s", 1, kSpeedFactor}}},
    {"README.md",
     "`mix_exact_vs_bare_engine` / `mix_default_vs_exact` \\| " NUM " / " NUM " \\|",
     {{"mix_exact_vs_bare_engine", 1, kRatioFactor}, {"mix_default_vs_exact", 1, kRatioFactor}}},
    {"README.md", "`mix_block_share` \\| " NUM " \\|", {{"mix_block_share"}}},
    {"README.md", "`own_code_flash_bytes` \\| " NUM " \\|", {{"own_code_flash_bytes"}}},
    {"README.md",
     "`image_flash_bytes` / `floor_flash_bytes` \\| " NUM " / " NUM " \\|",
     {{"image_flash_bytes"}, {"floor_flash_bytes"}}},
    {"README.md", "`flash_ratio_to_floor` \\| " NUM " \\|", {{"flash_ratio_to_floor"}}},
    {"README.md",
     "`pass_cycles_mean` / `max` \\| " NUM " / " NUM " \\|",
     {{"pass_cycles_mean"}, {"pass_cycles_max"}}},
    {"README.md",
     "`accuracy_max_abs_cm` / `mean` / `p99` \\| " NUM " / " NUM " / " NUM " \\|",
     {{"accuracy_max_abs_cm"}, {"accuracy_mean_cm"}, {"accuracy_p99_cm"}}},
    {"README.md",
     "`cycle_period_ms` both absent / 10 cm / 400 cm \\| " NUM " / " NUM " / " NUM " \\|",
     {{"cycle_period_ms_both_absent"},
      {"cycle_period_ms_both_10cm"},
      {"cycle_period_ms_both_400cm"}}},
    {"README.md",
     "`stack_peak_bytes` / `heap_growth_bytes` \\| " NUM " / " NUM " \\|",
     {{"stack_peak_bytes"}, {"heap_growth_bytes"}}},
    {"README.md",
     "30 simulated seconds take " NUM " times as long with the profile as without",
     {{"profile_cost_ratio", 1, kRatioFactor}}},
};

#undef NUM

// A figure read off a command's output: the first group of `pattern`.
struct CommandFigure {
  const char* name;
  const char* command;
  const char* pattern;
};

const CommandFigure kCommandFigures[] = {
    {"trigger_gap_ms_default", "build/sim/quenza-sim --duration 1 --sensor-report",
     R"(sensor 1: trigger-within-cycle [^\n]*\(([0-9.]+) ms after it\))"},
    {"trigger_gap_ms_sensor1_open",
     "build/sim/quenza-sim --duration 1 --sensor1 open --sensor-report",
     R"(sensor 1: trigger-within-cycle [^\n]*\(([0-9.]+) ms after it\))"},
};

// Every measurement the figures name: the benchmark's (make bench's own program, run here
// once), the image's memory as the link counts it (from its program headers: the extent of
// each region's loads, alignment gaps included), and the commands' above.
std::map<std::string, double> measure() {
  std::map<std::string, double> m;
  const SourceTree tree("measure");
  const fs::path json = tree.root() / "results.json";
  const std::string fw = QUENZA_FIRMWARE_DIR;
  const auto bench = tree.run(std::string(QUENZA_BENCH) + " " + fw + "/quenza.elf " + fw +
                                  "/quenza_floor.elf " + fw + "/quenza.map " + json.string() + " " +
                                  fw + "/quenza_crc.elf " + fw + "/quenza_mix.elf",
                              Stream::Err);
  EXPECT_EQ(bench.exit_code, 0) << bench.err;
  const std::string results = slurp(json);
  static const std::regex entry(R"re("(\w+)": ([-0-9.e+]+))re");
  for (auto it = std::sregex_iterator(results.begin(), results.end(), entry);
       it != std::sregex_iterator(); ++it)
    m[(*it)[1]] = std::stod((*it)[2]);

  const quenza::image::ElfFile& image = quenza::image::firmwareImage();
  constexpr std::uint32_t kFlash = 0x0800'0000, kSram = 0x2000'0000;
  std::uint32_t flash_end = kFlash, sram_end = kSram;
  for (const auto& seg : image.segments()) {
    if (seg.type != "LOAD") continue;
    if (seg.physical_address >= kFlash && seg.physical_address < kSram)
      flash_end = std::max(flash_end, seg.physical_address + seg.file_size);
    if (seg.virtual_address >= kSram)
      sram_end = std::max(sram_end, seg.virtual_address + seg.memory_size);
  }
  m["link_flash_bytes"] = flash_end - kFlash;
  m["link_flash_percent"] = 100.0 * (flash_end - kFlash) / (256 * 1024);
  m["link_ram_bytes"] = sram_end - kSram;
  m["link_ram_percent"] = 100.0 * (sram_end - kSram) / (64 * 1024);
  m["heap_stack_reserve_bytes"] = image.section("._user_heap_stack").size;
  m["vector_table_bytes"] = image.section(".isr_vector").size;

  for (const auto& c : kCommandFigures) {
    const auto r = tree.run(c.command, Stream::Both);
    std::smatch found;
    if (std::regex_search(r.out, found, std::regex(c.pattern)))
      m[c.name] = std::stod(found[1]);
    else
      ADD_FAILURE() << c.name << ": `" << c.command << "` gives no figure:\n" << r.out;
  }
  return m;
}

int decimals(const std::string& figure) {
  const auto point = figure.find('.');
  return point == std::string::npos ? 0 : static_cast<int>(figure.size() - point - 1);
}

TEST(ReadmeFigures, EachFigureIsWhatItsMeasurementGives) {
  if (!fs::exists(QUENZA_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " QUENZA_FIRMWARE_ELF;
  const std::map<std::string, double> measured = measure();
  for (const Figure& f : kFigures) {
    const std::string readme = collapse(slurp(kSource / f.readme));
    std::smatch m;
    if (!std::regex_search(readme, m, std::regex(f.pattern))) {
      ADD_FAILURE() << f.readme << " no longer says (update the case in " << __FILE__ << "):\n  "
                    << f.pattern;
      continue;
    }
    ASSERT_EQ(m.size(), f.measures.size() + 1) << f.pattern;
    for (std::size_t i = 0; i < f.measures.size(); ++i) {
      const Measure& what = f.measures[i];
      std::string figure = m[i + 1];
      figure.erase(std::remove(figure.begin(), figure.end(), ' '), figure.end());
      const auto it = measured.find(what.name);
      if (it == measured.end()) {
        ADD_FAILURE() << "nothing measures " << what.name;
        continue;
      }
      const double quoted = std::stod(figure);
      const double now = it->second / what.unit;
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", decimals(figure), now);
      // A sanitizer's build runs the board's own code several times slower than the engine
      // it is compared with: the host-speed figures describe the plain build only.
      if (what.factor != 0 && kSanitized) continue;
      if (what.factor == 0)
        EXPECT_LE(std::fabs(now - quoted), 0.5 * std::pow(10.0, -decimals(figure)) + 1e-9)
            << f.readme << " quotes " << figure << " for " << what.name << " in\n  " << m[0]
            << "\nnow it is " << text;
      else
        EXPECT_TRUE(now <= quoted * what.factor && now >= quoted / what.factor)
            << f.readme << " quotes " << figure << " for " << what.name << " in\n  " << m[0]
            << "\nnow it is " << text << ", more than " << what.factor << " times off";
    }
  }
}

// What the README shows a GDB command give, and what gdb prints for it.
struct GdbAnswer {
  const char* quoted;
  const char* gdb_says;
};

// The README's GDB commands (`script`, then kill) in a real gdb-multiarch session on the
// board's debug port, as the README starts the board: each answer as the README says.
void expectGdbAnswers(const char* name, const std::string& script,
                      const std::vector<GdbAnswer>& answers) {
  const std::string readme = collapse(slurp(kSource / "README.md"));
  for (const auto& a : answers)
    EXPECT_NE(readme.find(a.quoted), std::string::npos)
        << "README.md no longer says (update the case in " << __FILE__ << "):\n  " << a.quoted;

  const SourceTree tree(name);
  const fs::path board_log = tree.root() / "board.log";
  const pid_t board =
      quenza_test::spawnProgram(words("build/sim/quenza-sim --gdb 0 --serial file:serial.log"),
                                tree.root() / "stdout", board_log, tree.root());
  std::smatch port;
  std::string log;
  static const std::regex waiting(R"(waiting for the debugger on 127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 400 && !std::regex_search(log = slurp(board_log), port, waiting); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(port.size(), 2U) << log;
  const fs::path session = tree.root() / "session.gdb";
  // As the README connects: by address, which resolves on a machine with no name service.
  EXPECT_NE(readme.find("-ex 'target remote 127.0.0.1:3333'"), std::string::npos);
  std::ofstream(session) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:"
                         << port[1] << "\n"
                         << script << "kill\n";
  const fs::path gdb_out = tree.root() / "gdb.out";
  const int gdb_exit = quenza_test::waitExit(quenza_test::spawnProgram(
      {QUENZA_GDB, "--batch", "-nx", "-x", session.string(), "build/firmware/quenza.elf"}, gdb_out,
      gdb_out, tree.root()));
  const std::string said = slurp(gdb_out);
  EXPECT_EQ(gdb_exit, 0) << said;
  for (const auto& a : answers)
    EXPECT_NE(said.find(a.gdb_says), std::string::npos)
        << "README.md quotes `" << a.quoted << "`; gdb now says:\n"
        << said;
  // `kill` ends the run; a board still running after that is stopped here.
  int status = 0;
  for (int i = 0; i < 400 && waitpid(board, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (waitpid(board, &status, WNOHANG) == 0) {
    kill(board, SIGKILL);
    waitpid(board, &status, 0);
    ADD_FAILURE() << "the board still ran after gdb's kill:\n" << slurp(board_log);
  }
}

// The flame graph the README shows is what its commands draw of the run it profiles.
TEST(ReadmeFlameGraph, ThePictureIsWhatTheCommandsDraw) {
  if (!fs::exists(QUENZA_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " QUENZA_FIRMWARE_ELF;
  const std::string readme = slurp(kSource / "README.md");
  const std::string profile =
      "build/sim/quenza-sim --duration 10 --profile quenza.callgrind --profile-collapsed "
      "quenza.folded";
  const std::string draw =
      "build/sim/quenza-flamegraph quenza.folded 'quenza.elf, 10 s on the default bench'";
  for (const std::string& said :
       {profile, draw + " > flame.svg", std::string("](docs/flame-graph.svg)")})
    EXPECT_NE(readme.find(said), std::string::npos)
        << "README.md no longer says (update the case in " << __FILE__ << "):\n  " << said;
  const SourceTree tree("flame");
  ASSERT_EQ(tree.run(profile, Stream::Err).exit_code, 0);
  const auto drawn = tree.run(draw, Stream::Err);
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  EXPECT_TRUE(drawn.out == slurp(kSource / "docs" / "flame-graph.svg"))
      << "docs/flame-graph.svg is not what the README's commands draw now; draw it again with\n  "
      << profile << "\n  " << draw << " > docs/flame-graph.svg";
}

// The debugging recipe.
TEST(ReadmeGdbRecipe, GdbAnswersAsTheReadmeSays) {
  if (!fs::exists(QUENZA_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " QUENZA_FIRMWARE_ELF;
  if (!fs::exists(QUENZA_GDB)) GTEST_SKIP() << QUENZA_GDB << " is not installed";
  expectGdbAnswers(
      "gdb", "break ECOPING_READ\ncontinue\nfinish\nx/wx 0x40011008\n",
      {
          {"(gdb) finish # Value returned is $1 = 25.003233", "Value returned is $1 = 25.003233"},
          {"(gdb) x/wx 0x40011008 # USART1 BRR: 0x00000683", "0x40011008:\t0x00000683"},
      });
}

// The reverse-debugging session.
TEST(ReadmeGdbRecipe, ReverseSessionAnswersAsTheReadmeSays) {
  if (!fs::exists(QUENZA_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " QUENZA_FIRMWARE_ELF;
  if (!fs::exists(QUENZA_GDB)) GTEST_SKIP() << QUENZA_GDB << " is not installed";
  expectGdbAnswers(
      "reverse",
      "break ECOPING_READ\ncontinue\ncontinue\nmonitor time\nreverse-continue\nmonitor time\n"
      "delete\nwatch distancia1\ncontinue\nreverse-continue\nreverse-continue\n",
      {
          {"(gdb) monitor time # 0.034113125 s, cycle 545810", "0.034113125 s, cycle 545810\n"},
          {"(gdb) reverse-continue # back at the first call: Breakpoint 1, ECOPING_READ (...)",
           "0.034113125 s, cycle 545810\n\nBreakpoint 1, ECOPING_READ (GPIOx=0x40020400, "
           "GPIO_Pin=2,"},
          {"(gdb) monitor time # 0.012890438 s, cycle 206247", "0.012890438 s, cycle 206247\n"},
          {"(gdb) continue # Old value = 0, New value = 25.003233",
           "Old value = 0\nNew value = 25.003233\n"},
          {"(gdb) reverse-continue # Old value = 25.003233, New value = 0 (main.cpp:40)",
           "Old value = 25.003233\nNew value = 0\n0x08005ba4 in main () at "},
          {"(gdb) reverse-continue # No more reverse-execution history.",
           "\nNo more reverse-execution history.\n"},
      });
}

// A README line that looks like a program's output (a code block's `quenza-sim:` line, a
// `$ build/sim/quenza-sim` transcript, a scenario error, any line of a fenced block with no
// language) that no quote above holds: a figure nothing checks.
TEST(ReadmeQuotes, EveryOutputInACodeBlockIsQuotedAbove) {
  static const std::regex output_like(
      R"(^\s*(# )?(quenza-sim: |\$ build/sim/|examples/[^ ]+\.yaml:))");
  for (const char* name : {"README.md", "sim/README.md", "examples/README.md"}) {
    std::string quoted;
    for (const auto& q : kQuotes)
      if (std::string(q.readme) == name) quoted += collapse(q.text) + "\n";
    std::istringstream in(slurp(kSource / name));
    bool fenced = false, plain_fence = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string trimmed = collapse(line);
      if (trimmed.rfind("```", 0) == 0) {
        plain_fence = !fenced && trimmed == "```";
        fenced = !fenced;
        continue;
      }
      const bool indented = line.rfind("    ", 0) == 0 || fenced;
      if (trimmed.empty() || !indented) continue;
      if (!(fenced && plain_fence) && !std::regex_search(line, output_like)) continue;
      // A comment after the output is the README's own.
      const std::string body =
          collapse(line.substr(0, line.find("  #", line.find_first_not_of(' '))));
      EXPECT_NE(quoted.find(body), std::string::npos)
          << name << ":" << number << " quotes output that no case in " << __FILE__ << " checks:\n"
          << line;
    }
  }
}

}  // namespace
