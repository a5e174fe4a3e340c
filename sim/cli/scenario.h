#pragma once

// Scenario files: a bench described in YAML (sensor values over time, injected faults and
// what the output must or must not show). The schema is documented in examples/README.md
// and in the command's --help.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board/bench_layout.h"
#include "sim/cli/values.h"
#include "sim/parts/sensor_setting.h"

namespace quenza::sim {

// What is wrong with a scenario file; the message starts with "file:line: ".
class ScenarioError : public UsageError {
 public:
  using UsageError::UsageError;
};

// One of a scenario's ordered steps. Each begins when the one before it has passed and
// fails the run (exit 1) with its line when it cannot pass.
struct ScenarioStep {
  enum class Kind { WaitSerial, Set, Delay, ExpectPin, ExpectReading, Fault, SaveState };
  Kind kind = Kind::Delay;
  int line = 0;  // in the file, from 1
  // WaitSerial: the text, sent after the step before passed (after its text, for a
  // wait-serial).
  std::string text;
  // WaitSerial and ExpectReading: how long it may wait; Delay: how long it lasts.
  double seconds = 0.0;
  // Set: each sensor (by its place on the bench) and its value from now on.
  std::vector<std::pair<std::size_t, SensorSetting>> settings;
  // Set: each of the bench's other parts (by its place) and its setting from now on.
  std::vector<std::pair<std::size_t, std::string>> part_settings;
  // ExpectPin: each pin and the level it must read.
  std::vector<std::pair<PinId, bool>> pins;
  // ExpectReading: the sensor, the distance its next reading must give and by how much it
  // may be off.
  std::size_t sensor = 0;
  double cm = 0.0;
  double within_cm = 0.0;
  // Fault: injected when the step is reached.
  FaultSpec fault;
  // SaveState: the snapshot's file (from the scenario file's directory), written when the
  // step is reached.
  std::string path;
};

// What a step is called in a file ("wait-serial") and what it waits for at most by default.
const char* stepKeyword(ScenarioStep::Kind kind);
inline constexpr double kDefaultStepTimeoutSeconds = 10.0;
// The reading check's default tolerance: what a correct firmware of this design stays within.
inline constexpr double kDefaultReadingWithinCm = 0.08;
// The newest version of the file format this command reads.
inline constexpr int kScenarioVersion = 1;

struct Scenario {
  // The scenario's own bench: section; unset: the bench given beside it, or the standard one.
  std::optional<BenchLayout> bench;
  // Each of the bench's sensors in its order, by the value keyed with its name; unset: the
  // command's default for that sensor.
  std::vector<std::optional<SensorProfile>> sensors;
  // The same for the bench's parts of the other kinds; unset: their kind's first setting.
  std::vector<std::optional<PartSchedule>> parts;
  std::vector<FaultSpec> faults;
  std::vector<std::string> expect;
  std::vector<std::string> fail;
  std::optional<double> duration;
  std::optional<double> timeout;
  std::optional<double> check_readings;  // tolerance in cm
  // The image the scenario runs on, relative to the file's directory; empty: the command's.
  std::string firmware;
  std::vector<ScenarioStep> steps;
};

// A bench description is a page or two: a larger file is a wrong one. What its aliases
// expand to is bounded as if it had been written out: at most this many bytes of text and
// this many values (lists, mappings and scalars), nested at most kMaxScenarioDepth deep.
inline constexpr std::size_t kMaxScenarioBytes = 1 << 20;
inline constexpr int kMaxScenarioDepth = 64;

// `bench` is the bench given beside the scenario (--bench), if one is: then the scenario may
// not have its own. Sensor values are keyed by the names of whichever bench holds.
Scenario loadScenario(const std::string& path, const BenchLayout* bench = nullptr);
// `name` is the file name used in error messages.
Scenario parseScenario(const std::string& yaml, const std::string& name,
                       const BenchLayout* bench = nullptr);

// A bench file: a YAML mapping with the one key bench:, as in a scenario.
BenchLayout loadBench(const std::string& path);
BenchLayout parseBench(const std::string& yaml, const std::string& name);

}  // namespace quenza::sim
