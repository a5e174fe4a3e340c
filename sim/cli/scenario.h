#pragma once

// Scenario files: a bench described in YAML (sensor values over time, injected faults and
// what the output must or must not show). The schema is documented in examples/README.md
// and in the command's --help.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

struct Scenario {
  // The scenario's own bench: section; unset: the bench given beside it, or the standard one.
  std::optional<BenchLayout> bench;
  // Each of the bench's sensors in its order, by the value keyed with its name; unset: the
  // command's default for that sensor.
  std::vector<std::optional<SensorProfile>> sensors;
  std::vector<FaultSpec> faults;
  std::vector<std::string> expect;
  std::vector<std::string> fail;
  std::optional<double> duration;
  std::optional<double> timeout;
  std::optional<double> check_readings;  // tolerance in cm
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
