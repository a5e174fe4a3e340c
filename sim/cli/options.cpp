#include "sim/cli/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <functional>
#include <charconv>
#include <cmath>
#include <ostream>
#include <string_view>

#include "sim/board/board.h"
#include "sim/board/faults.h"
#include "sim/cli/file_identity.h"
#include "sim/cli/scenario.h"
#include "quenza_version.h"

namespace quenza::sim {
namespace {

constexpr const char* kFooterSensors = R"(Sensor values (V):
  25, 37.5cm      an object at that distance (58 us of echo per cm)
  100cm@30C       the same with the speed of sound at that air temperature
  580us, 1.2ms    the echo pulse width itself
  open            nothing in range: the module's long no-echo pulse
  absent          not wired: the echo line stays low
  stuck           the echo line held high
Faults (--fault NAME[@S], S simulated seconds, default 0 = before the first instruction):
)";

constexpr const char* kFooterRest =
    R"(Texts for --expect and --fail take C escapes: \r \n \t \\ \" \0 \xHH.
Times take an optional unit: 2, 2.5s, 250ms.

Checks and records (all on stderr or in the files named):
  --check-readings[=TOL]   every Distancia line against the echo the sensor really sent
                           (cm = echo us / 58; 0.00 without an echo within 60 ms or one of
                           60 ms or more); the first off by more than TOL cm (default 0.08)
                           ends the run with 1, else one summary line at the end
  datasheet monitor        always on: triggers shorter than 10 us (short-trigger), while the
                           echo is high (trigger-during-echo), within 60 ms of the previous
                           one (trigger-within-cycle), counted per sensor; --sensor-report
                           reports the counts at the end; --strict-sensors[=KINDS] ends the
                           run with 1 at the first one (of the comma-separated KINDS, or all;
                           default short-trigger,trigger-during-echo, the kinds a firmware on
                           this bench need never cause: the shared trigger makes every
                           working one cause trigger-within-cycle) and reports the counts
  --plot FILE.svg          one panel per sensor of the bench: its setting and readings over time
  --trace-io FILE          every peripheral register access as CSV; --trace-io-filter
                           USART1,GPIOB.BSRR keeps those blocks or registers only
  --profile FILE           where every cycle went, per function and source line, with calls
                           (callgrind's format: callgrind_annotate FILE, kcachegrind FILE);
                           --profile-collapsed FILE as folded stacks for flame graphs;
                           --profile-from S / --profile-to S count only that window
  With --speed 0 on a terminal a progress line on stderr shows how far the run is.

Standard output carries what PA9 carries: the bytes that a serial adapter on the pin
(9600 baud, 8N1) decodes. USART1's frames reach PA9 only while GPIOA is clocked and PA9 is
in alternate function 7; a byte sent while the pin is set up otherwise is lost, as on the
wire, and a note on stderr names the cause the first time. Everything else goes to stderr.
--timestamps puts "[   1.234567] " in front of each line: the simulated seconds at which
the line's first byte had been sent (the end of that byte's stop bit).

The run ends at the first of: every --expect text sent (exit 0), a --fail text sent or the
firmware halted (exit 1), the time limit of --duration or --timeout (exit 42 while --expect
texts are unseen, else 0), SIGINT, SIGTERM or SIGHUP (exit 0; 42 while --expect texts are
unseen), an output that cannot be written (exit 1; a closed pipe on stdout ends quietly).
A run that an --expect or --fail text decides goes on to the end of the line that holds it
(its '\n', or 0.2 s at most), so that standard output ends with a whole line.
Bad flags, values, scenario files or firmware images, and an output file that is an input
or another output, exit with 2.

Bench instruments:
)";

// After the instruments' lines (each InstrumentFlag's, then serialHelp).
constexpr const char* kFooterDebugger =
    R"(  --gdb PORT       a GDB debug port: gdb-multiarch FIRMWARE.elf -ex 'target remote :PORT';
                   simulated time stands still while halted; monitor reset, monitor time,
                   monitor sensor NAME VALUE (short: monitor sensor1 VALUE), monitor profile
                   start|stop|save FILE
  --web [PORT]     the bench live in a browser (default port 8080; 0: a free one, on
                   stderr): its drawing, the serial terminal, readings against the truth,
                   waveforms, the sensors, faults and run controls; paced at --speed 1
                   unless --speed says otherwise

Scenario file (YAML; every key optional; see examples/):
  bench:                        # the parts and their pins (GPIOA, GPIOB; not PA9, PA10,
    sensors:                    # PA13, PA14); without it, or --bench FILE, these two
      - {name: sensor1, trigger: PB0, echo: PB1}
      - {name: sensor2, trigger: PB0, echo: PB2, line: "Distancia2="}
                                # line: what the reading check reads (Distancia<N>=)
)";

constexpr const char* kFooterScenario =
    R"(  sensor1: 25cm                 # each sensor's value by its name; fixed, or points in time:
  sensor2:
    - {at: 0, value: 150cm}     # a step at 0 s
    - {at: 4, ramp: 30cm}       # linear from the point before, reached at 4 s
    - {at: 6, value: open}
  faults: [usart-stalled@8, {fault: irq:5, at: 9}]
  expect: "Distancia1=25.00\r\n"   # a text or a list; YAML double quotes do the escapes
  fail: ["Distancia2=0.00"]
  duration: 10
  timeout: 12
  check_readings: 0.08          # as --check-readings=0.08
  version: 1                    # the file format's version
  firmware: ../build/firmware/quenza.elf  # from the file's directory; FIRMWARE.elf wins
  steps:                        # in order, each when the one before has passed
    - wait-serial: "INICIANDO\r\n"
      timeout: 2s               # default 10 s
    - set: {sensor1: 40cm}      # from now on
    - delay: 250ms
    - expect-pin: {PB0: 0}      # the level now
    - expect-reading: {sensor1: 40cm, within: 0.05}   # the next reading (timeout: too)
    - fault: usart-stalled      # now
Flags override the scenario's sensors, duration, timeout and check_readings, and add
faults and texts. A failing step ends the run with 1, naming itself and its line.

quenza-sim test DIR-or-FILE... runs scenario files as a suite for CI: in parallel, a line
each, JUnit (--junit FILE) or TAP (--tap) reports, shards (--shard K/N): see
quenza-sim test --help.)";

struct Flags {
  std::string firmware = kDefaultFirmware;
  bool firmware_given = false;  // on the command line, over the scenario's firmware:
  int result_fd = -1;
  std::array<std::string, 2> sensors;      // --sensor1, --sensor2
  std::vector<std::string> named_sensors;  // --sensor NAME=V
  std::string bench;
  std::string scenario;
  std::string duration;
  std::string timeout;
  std::string speed;
  bool timestamps = false;
  bool exact = false;
  bool sensor_report = false;
  std::vector<std::string> faults;
  std::vector<std::string> expect;
  std::vector<std::string> fail;
  std::string check_readings;  // empty: not given
  std::string strict_sensors;  // empty: not given
  std::string plot;
  std::string trace_io;
  std::vector<std::string> trace_io_filter;
  std::vector<std::string> instruments = std::vector<std::string>(instrumentFlags().size());
  std::string profile;
  std::string profile_collapsed;
  std::string profile_from;
  std::string profile_to;
  std::string serial;
  std::string serial_link;
  std::string gdb;
  std::string gdb_address;
  std::vector<std::string> save_states;  // FILE@S
  std::string load_state;
  std::string web;  // the port; "default" for --web alone
  std::string web_address;
};

constexpr std::uint16_t kDefaultWebPort = 8080;

std::uint16_t parsePort(const std::string& flag, const std::string& text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535)
    throw UsageError(flag + " wants a TCP port 0..65535 (0: any free one), not '" + text + "'");
  return static_cast<std::uint16_t>(value);
}

RunPlan::Serial parseSerial(const std::string& text, const std::string& link) {
  try {
    return parseSerialDestination(text, link);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// Slower than a thousandth of a real board the pacing sleeps would outgrow the clock's range.
constexpr double kMinSpeed = 0.001;
constexpr double kMaxSpeed = 1000.0;

double parseSpeed(const std::string& text) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
      !std::isfinite(value) || value < 0.0 || (value > 0.0 && value < kMinSpeed) ||
      value > kMaxSpeed)
    throw UsageError("--speed wants 0 or a number from 0.001 to 1000, not '" + text + "'");
  return value;
}

// Runs a value parser on a flag's text and names the flag in what it refuses.
// "a,b,,c" -> {a, b, c}.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The bench's other kinds of part in the scenario file's help: each a list of its own, set
// by name as a sensor is (and by --sensor NAME=V, monitor KIND NAME VALUE).
std::string partKindsHelp() {
  std::string help;
  for (const PartKind* kind : partKinds()) {
    std::string entry = "    " + std::string(kind->key()) + ":";
    entry.resize(32, ' ');
    entry += "# [{name: N";
    for (const PartPinRole& pin : kind->pins()) entry += std::string(", ") + pin.key + ": PIN";
    help += entry + "}], each set by name: " + kind->settingsHelp() + "\n";
  }
  return help;
}

template <typename Parse>
auto flagValue(const char* flag, const std::string& text, Parse parse) {
  try {
    return parse(text);
  } catch (const UsageError& e) {
    throw UsageError(std::string(flag) + ": " + e.what());
  }
}

std::vector<std::string> texts(const char* flag, const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& text : raw) {
    std::string value = flagValue(flag, text, unescape);
    if (value.empty()) throw UsageError(std::string(flag) + " needs a text that is not empty");
    out.push_back(value);
  }
  return out;
}

std::vector<UltrasonicSensor::Misuse> strictMisuses(const std::string& text) {
  // A bare --strict-sensors: the kinds no firmware on this bench need cause (the shared
  // trigger makes every working one trigger within the measurement cycle).
  if (text == "default")
    return {UltrasonicSensor::Misuse::ShortTrigger, UltrasonicSensor::Misuse::TriggerDuringEcho};
  if (text == "all") {
    const auto& all = UltrasonicSensor::kAllMisuses;
    return {all.begin(), all.end()};
  }
  constexpr const char* kKinds = " (short-trigger, trigger-during-echo, trigger-within-cycle)";
  const std::vector<std::string> words = splitList(text);
  // splitList drops what stands between two commas or at either end: "," would be strict
  // about nothing.
  if (words.size() != static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1)
    throw UsageError("--strict-sensors: an empty kind in '" + text + "'" + kKinds);
  std::vector<UltrasonicSensor::Misuse> out;
  for (const std::string& word : words) {
    const auto& all = UltrasonicSensor::kAllMisuses;
    const auto found = std::find_if(all.begin(), all.end(), [&](UltrasonicSensor::Misuse m) {
      return word == UltrasonicSensor::name(m);
    });
    if (found == all.end())
      throw UsageError("--strict-sensors: unknown kind '" + word + "'" + kKinds);
    if (std::find(out.begin(), out.end(), *found) == out.end()) out.push_back(*found);
  }
  return out;
}

// "--check-readings 0.1" and "--strict-sensors short-trigger" become the --flag=VALUE form
// their optional values need, where the word after the flag can only be its value: a word
// that is also a file (a firmware image named "0.1") could be either, and is refused.
std::vector<std::string> optionalValuesJoined(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  const auto accepts = [](auto parse) {
    return [parse](const std::string& word) {
      try {
        parse(word);
        return true;
      } catch (const UsageError&) {
        return false;
      }
    };
  };
  const std::pair<const char*, std::function<bool(const std::string&)>> flags[] = {
      {"--check-readings", accepts([](const std::string& w) { return parseToleranceCm(w); })},
      {"--strict-sensors", accepts([](const std::string& w) { return strictMisuses(w); })},
      {"--web", accepts([](const std::string& w) { return parsePort("--web", w); })},
  };
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    for (const auto& [flag, isValue] : flags) {
      if (args[i] != flag || !isValue(args[i + 1])) continue;
      std::error_code ignored;
      if (std::filesystem::exists(args[i + 1], ignored))
        throw UsageError(std::string(flag) + " " + args[i + 1] + ": '" + args[i + 1] +
                         "' is a value and a file: write " + flag + "=" + args[i + 1] +
                         " for the value, or put the file before " + flag);
      args[i] += "=" + args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  return args;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean --duration?)" for the first word of `args` that looks like a mistyped flag.
std::string nearestFlagHint(const CLI::App& app, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!arg.starts_with("--")) continue;
    const std::string word =
        arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const CLI::Option* option : app.get_options())
      for (const std::string& name : option->get_lnames())
        if (const std::size_t d = editDistance(word, name); d < best_distance) {
          best_distance = d;
          best = name;
        }
    if (!best.empty()) return " (did you mean --" + best + "?)";
  }
  return "";
}

std::string emptyValue(std::string_view flag) {
  return std::string(flag) + " needs a value that is not empty";
}

// Every file the plan names, so that no output lands on an input or on another output.
std::vector<RunFile> runFiles(const RunPlan& plan, const std::string& scenario,
                              const std::string& bench) {
  using Use = RunFile::Use;
  std::vector<RunFile> files = {{"the firmware image", plan.firmware, Use::Read}};
  if (!scenario.empty()) files.push_back({"--scenario", scenario, Use::Read});
  if (!bench.empty()) files.push_back({"--bench", bench, Use::Read});
  for (const auto& [instrument, value] : plan.instruments)
    if (instrument->writes_file) files.push_back({instrument->flag, value, Use::Write});
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--plot", &plan.plot},
      {"--trace-io", &plan.trace_io},
      {"--profile", &plan.profile},
      {"--profile-collapsed", &plan.profile_collapsed}};
  for (const auto& [flag, path] : outputs)
    if (!path->empty()) files.push_back({flag, *path, Use::Write});
  if (plan.serial.kind == RunPlan::Serial::Kind::File)
    files.push_back({"--serial", plan.serial.path, Use::Write});
  std::transform(plan.save_states.begin(), plan.save_states.end(), std::back_inserter(files),
                 [](const RunPlan::SaveState& save) {
                   return RunFile{"--save-state", save.path, Use::Write};
                 });
  if (!plan.load_state.empty()) files.push_back({"--load-state", plan.load_state, Use::Read});
  if (plan.serial.kind == RunPlan::Serial::Kind::Pty && !plan.serial.path.empty())
    files.push_back({"--serial-link", plan.serial.path, Use::Replace});
  return files;
}

// The sensor values the flags give, in order: --sensor1, --sensor2, then each --sensor NAME=V.
void setSensorsFromFlags(const Flags& flags, RunPlan& plan) {
  std::vector<std::pair<std::string, std::string>> given;  // flag, NAME=V
  const char* short_flags[2] = {"--sensor1", "--sensor2"};
  for (int i = 0; i < 2; ++i)
    if (!flags.sensors[i].empty())
      given.emplace_back(short_flags[i], std::string(short_flags[i] + 2) + "=" + flags.sensors[i]);
  std::transform(flags.named_sensors.begin(), flags.named_sensors.end(), std::back_inserter(given),
                 [](const std::string& text) {
                   return std::pair{std::string("--sensor"), text};
                 });
  for (const auto& [flag, text] : given) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
      throw UsageError("--sensor wants NAME=VALUE (" + plan.bench.allNames() + "), not '" + text +
                       "'");
    const std::string name = text.substr(0, equals);
    const auto index = plan.bench.find(name);
    if (const auto part = plan.bench.findPart(name); !index && part) {
      const PartKind& kind = *plan.bench.parts[*part].kind;
      const std::string value = text.substr(equals + 1);
      try {
        plan.parts[*part] = {{0.0, kind.parseSetting(value)}};
      } catch (const PartValueError& e) {
        throw UsageError(std::string(flag) + ": " + e.what());
      }
      continue;
    }
    if (!index)
      throw UsageError(std::string(flag)
                           .append(": no sensor '")
                           .append(name)
                           .append("' on the bench (" + plan.bench.allNames() + ")"));
    plan.sensors[*index] = {
        {0.0, flagValue(flag.c_str(), text.substr(equals + 1), sensorValue), false}};
  }
}

RunPlan makePlan(const Flags& flags, bool stdout_is_terminal) {
  std::optional<BenchLayout> given_bench;
  if (!flags.bench.empty()) given_bench = loadBench(flags.bench);
  Scenario scenario;
  if (!flags.scenario.empty())
    scenario = loadScenario(flags.scenario, given_bench ? &*given_bench : nullptr);

  RunPlan plan;
  plan.firmware =
      flags.firmware_given || scenario.firmware.empty() ? flags.firmware : scenario.firmware;
  plan.steps = scenario.steps;
  plan.scenario = flags.scenario;
  plan.result_fd = flags.result_fd;
  plan.bench = given_bench.value_or(scenario.bench.value_or(BenchLayout::standard()));
  for (std::size_t i = 0; i < plan.bench.sensors.size(); ++i) {
    const SensorSetting initial = defaultSensorSetting(plan.bench.sensors[i].name);
    plan.sensors.push_back(i < scenario.sensors.size() && scenario.sensors[i]
                               ? *scenario.sensors[i]
                               : SensorProfile{{0.0, initial, false}});
  }
  for (std::size_t i = 0; i < plan.bench.parts.size(); ++i)
    plan.parts.push_back(i < scenario.parts.size() && scenario.parts[i]
                             ? *scenario.parts[i]
                             : PartSchedule{{0.0, plan.bench.parts[i].kind->settings()[0]}});
  setSensorsFromFlags(flags, plan);

  plan.faults = scenario.faults;
  for (const auto& text : flags.faults)
    plan.faults.push_back(flagValue("--fault", text, parseFault));
  std::stable_sort(
      plan.faults.begin(), plan.faults.end(),
      [](const FaultSpec& a, const FaultSpec& b) { return a.at_seconds < b.at_seconds; });

  plan.expect = scenario.expect;
  for (auto& text : texts("--expect", flags.expect)) plan.expect.push_back(std::move(text));
  plan.fail = scenario.fail;
  for (auto& text : texts("--fail", flags.fail)) plan.fail.push_back(std::move(text));

  plan.duration = scenario.duration;
  if (!flags.duration.empty())
    plan.duration = flagValue("--duration", flags.duration, parseSeconds);
  plan.timeout = scenario.timeout;
  if (!flags.timeout.empty()) plan.timeout = flagValue("--timeout", flags.timeout, parseSeconds);

  // A page shows the board at a real board's pace unless told otherwise.
  plan.speed = !flags.speed.empty()                       ? parseSpeed(flags.speed)
               : stdout_is_terminal || !flags.web.empty() ? 1.0
                                                          : 0.0;
  plan.timestamps = flags.timestamps;
  plan.exact = flags.exact;

  plan.check_readings = scenario.check_readings;
  if (!flags.check_readings.empty())
    plan.check_readings = flagValue("--check-readings", flags.check_readings, parseToleranceCm);
  if (!flags.strict_sensors.empty()) plan.strict_sensors = strictMisuses(flags.strict_sensors);
  plan.sensor_report = flags.sensor_report || !flags.strict_sensors.empty();
  plan.plot = flags.plot;
  plan.trace_io = flags.trace_io;
  for (const auto& text : flags.trace_io_filter)
    for (auto& item : splitList(text)) plan.trace_io_filter.push_back(std::move(item));
  if (!plan.trace_io_filter.empty() && plan.trace_io.empty())
    throw UsageError("--trace-io-filter needs --trace-io FILE");
  for (std::size_t i = 0; i < flags.instruments.size(); ++i)
    if (!flags.instruments[i].empty())
      plan.instruments.push_back({&instrumentFlags()[i], flags.instruments[i]});
  plan.profile = flags.profile;
  plan.profile_collapsed = flags.profile_collapsed;
  const bool profiling = !plan.profile.empty() || !plan.profile_collapsed.empty();
  if (!flags.profile_from.empty()) {
    if (!profiling) throw UsageError("--profile-from needs --profile or --profile-collapsed");
    plan.profile_from = flagValue("--profile-from", flags.profile_from, parseSeconds);
  }
  if (!flags.profile_to.empty()) {
    if (!profiling) throw UsageError("--profile-to needs --profile or --profile-collapsed");
    plan.profile_to = flagValue("--profile-to", flags.profile_to, parseSeconds);
  }
  if (plan.profile_to && *plan.profile_to <= plan.profile_from)
    throw UsageError("--profile-to must come after --profile-from");
  plan.serial = parseSerial(flags.serial, flags.serial_link);
  if (!flags.gdb.empty()) plan.gdb_port = parsePort("--gdb", flags.gdb);
  if (!flags.gdb_address.empty()) {
    if (!plan.gdb_port) throw UsageError("--gdb-address needs --gdb");
    plan.gdb_address = flags.gdb_address;
  }
  for (const auto& text : flags.save_states) {
    const std::size_t at = text.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
      throw UsageError("--save-state wants FILE@SECONDS (the simulated time to save at), not '" +
                       text + "'");
    plan.save_states.push_back(
        {text.substr(0, at), flagValue("--save-state", text.substr(at + 1), parseSeconds)});
  }
  std::stable_sort(plan.save_states.begin(), plan.save_states.end(),
                   [](const auto& a, const auto& b) { return a.at_seconds < b.at_seconds; });
  plan.load_state = flags.load_state;
  if (!flags.web.empty())
    plan.web_port = flags.web == "default" ? kDefaultWebPort : parsePort("--web", flags.web);
  if (!flags.web_address.empty()) {
    if (!plan.web_port) throw UsageError("--web-address needs --web");
    plan.web_address = flags.web_address;
  }
  checkFilesAreDistinct(runFiles(plan, flags.scenario, flags.bench));
  return plan;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, bool stdout_is_terminal,
                             std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Runs the Quenza firmware image on the virtual STM32F401 board. Standard "
      "output is what PA9 (USART1 TX) carries.",
      "quenza-sim");
  Flags flags;
  CLI::Option* firmware =
      app.add_option("FIRMWARE.elf", flags.firmware, "Firmware image (over a scenario's firmware:)")
          ->capture_default_str();
  // For `quenza-sim test`, which runs each scenario as a child: where its result goes.
  app.add_option("--result-fd", flags.result_fd)->group("");
  const auto bench = [](const char* name) { return toText(defaultSensorSetting(name)); };
  app.add_option("--sensor1", flags.sensors[0],
                 "Sensor 1 (echo on PB1), default " + bench("sensor1") + "; values below")
      ->type_name("V");
  app.add_option("--sensor2", flags.sensors[1],
                 "Sensor 2 (echo on PB2), default " + bench("sensor2"))
      ->type_name("V");
  app.add_option("--sensor", flags.named_sensors,
                 "The bench's sensor NAME (repeatable; default " + bench("sensor3") +
                     " for a sensor not named sensor1 or sensor2)")
      ->type_name("NAME=V")
      ->allow_extra_args(false);
  app.add_option("--bench", flags.bench,
                 "YAML file with a bench: section placing the parts (see below); default "
                 "sensor1 and sensor2 on the trigger PB0, echoes on PB1 and PB2")
      ->type_name("FILE");
  app.add_option("--scenario", flags.scenario, "YAML scenario file (see below)")->type_name("FILE");
  app.add_option("--duration", flags.duration, "Simulated seconds to run (default: no limit)")
      ->type_name("S");
  app.add_option("--speed", flags.speed,
                 "1 paces the run like a real board, 0 runs as fast as possible, others scale "
                 "(default 1 on a terminal, else 0)")
      ->type_name("X");
  app.add_flag("--timestamps", flags.timestamps, "Prefix each line with its simulated time");
  app.add_flag("--exact", flags.exact,
               "Run every instruction, skipping no pass of a polling loop (the same run, slower: "
               "the reference the fast board is checked against)");
  app.add_option("--fault", flags.faults, "Inject a hardware fault (repeatable)")
      ->type_name("NAME[@S]")
      ->allow_extra_args(false);
  app.add_option("--expect", flags.expect, "End with 0 once TEXT has been sent (repeatable)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_option("--fail", flags.fail, "End with 1 once TEXT has been sent (repeatable)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  app.add_option("--timeout", flags.timeout, "End with 42 if --expect texts are unseen by S")
      ->type_name("S");
  // Flags with an optional value take it as --flag=VALUE, or as --flag VALUE where VALUE can
  // only be one (optionalValuesJoined), so that a firmware path after them stays the firmware.
  app.add_flag("--check-readings{0.08}", flags.check_readings,
               "Check every reading against the truth, within TOL cm (default 0.08)")
      ->type_name("[=TOL]");
  app.add_flag("--strict-sensors{default}", flags.strict_sensors,
               "End with 1 at the first datasheet misuse (of KINDS, or all; default "
               "short-trigger,trigger-during-echo)")
      ->type_name("[=KINDS]");
  app.add_flag("--sensor-report", flags.sensor_report,
               "Report the datasheet monitor's counts per sensor at the end of the run");
  app.add_option("--plot", flags.plot, "Draw the settings and readings into an SVG file")
      ->type_name("FILE.svg");
  app.add_option("--trace-io", flags.trace_io, "Write every peripheral register access (CSV)")
      ->type_name("FILE");
  app.add_option("--trace-io-filter", flags.trace_io_filter,
                 "Trace only these blocks or registers: USART1,GPIOB.BSRR")
      ->type_name("LIST")
      ->allow_extra_args(false);
  const auto instruments = instrumentFlags();
  for (std::size_t i = 0; i < instruments.size(); ++i)
    app.add_option(instruments[i].flag, flags.instruments[i], instruments[i].summary)
        ->type_name(instruments[i].value_name);
  app.add_option("--profile", flags.profile,
                 "Write where every cycle went, per function and line, in callgrind's format")
      ->type_name("FILE");
  app.add_option("--profile-collapsed", flags.profile_collapsed,
                 "Write the profile as folded stacks (flamegraph.pl, inferno, speedscope)")
      ->type_name("FILE");
  app.add_option("--profile-from", flags.profile_from, "Profile from this simulated second on")
      ->type_name("S");
  app.add_option("--profile-to", flags.profile_to, "Profile up to this simulated second")
      ->type_name("S");
  app.add_option("--serial", flags.serial, serialFlagSummary())->type_name("SINK");
  app.add_option("--serial-link", flags.serial_link, "With --serial pty: a symlink to it")
      ->type_name("PATH");
  app.add_option("--gdb", flags.gdb,
                 "Serve the GDB remote protocol on this TCP port (0: a free one) and wait for "
                 "the debugger before the first instruction")
      ->type_name("PORT");
  app.add_option("--gdb-address", flags.gdb_address,
                 "Address the debug port listens on (default 127.0.0.1)")
      ->type_name("ADDR");
  app.add_option("--save-state", flags.save_states,
                 "Write a snapshot of the whole board at simulated second S; the run goes on")
      ->type_name("FILE@S")
      ->allow_extra_args(false);
  app.add_option("--load-state", flags.load_state,
                 "Start from a snapshot of the same image instead of reset (give the bench's "
                 "flags again)")
      ->type_name("FILE");
  app.add_flag("--web{default}", flags.web,
               "Serve the web bench on this TCP port (default 8080; 0: a free one) and run at "
               "--speed 1 unless told otherwise")
      ->type_name("[=PORT]");
  app.add_option("--web-address", flags.web_address,
                 "Address the web bench listens on (default 127.0.0.1)")
      ->type_name("ADDR");
  std::string instruments_help;
  for (const InstrumentFlag& instrument : instrumentFlags()) instruments_help += instrument.help;
  app.footer(kFooterSensors + faultHelp() + kFooterRest + instruments_help + serialHelp() +
             kFooterDebugger + partKindsHelp() + kFooterScenario);
  app.set_version_flag("--version",
                       std::string("quenza-sim " QUENZA_VERSION " (commit " QUENZA_COMMIT ")"),
                       "Print the version and the commit it was built from");

  std::vector<std::string> joined;
  try {
    joined = optionalValuesJoined(argc, argv);
  } catch (const UsageError& e) {
    err << "quenza-sim: " << e.what() << "\n";
    return {std::nullopt, kExitUsage};
  }
  std::vector<const char*> joined_argv(joined.size());
  std::transform(joined.begin(), joined.end(), joined_argv.begin(),
                 [](const std::string& arg) { return arg.c_str(); });
  argc = static_cast<int>(joined_argv.size());
  argv = joined_argv.data();
  // CLI11 gives "--check-readings=" a flag's default value: the same empty value as below.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      err << "quenza-sim: " << emptyValue(arg.substr(0, arg.size() - 1)) << "\n";
      return {std::nullopt, kExitUsage};
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      return {std::nullopt, kExitPassed};
    }
    err << "quenza-sim: " << e.what() << nearestFlagHint(app, app.remaining()) << " (see --help)\n";
    return {std::nullopt, kExitUsage};
  }
  try {
    // The plan reads an empty value as a flag not given: '' from an unset shell variable
    // would quietly drop the flag.
    for (const CLI::Option* option : app.get_options()) {
      const auto& values = option->results();
      if (std::find(values.begin(), values.end(), "") != values.end())
        throw UsageError(emptyValue(option->get_name()));
    }
    flags.firmware_given = firmware->count() > 0;
    return {makePlan(flags, stdout_is_terminal), kExitPassed};
  } catch (const UsageError& e) {
    err << "quenza-sim: " << e.what() << "\n";
    return {std::nullopt, kExitUsage};
  }
}

}  // namespace quenza::sim
