#include "sim/cli/scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quenza::sim {
namespace {

std::string unknownKey(const std::string& key, const std::string& where) {
  std::string message = "unknown key '";
  message += key;
  message += "' in ";
  message += where;
  return message;
}

class Reader {
 public:
  explicit Reader(const std::string& name) : name_(name) {}

  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& cause) const {
    throw ScenarioError(name_ + ":" + std::to_string(mark.line + 1) + ": " + cause);
  }
  [[noreturn]] void fail(const YAML::Node& node, const std::string& cause) const {
    fail(node.Mark(), cause);
  }

  std::string scalar(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) fail(node, what + " must be a single value");
    return node.Scalar();
  }

  // Runs a value parser and puts the node's line in front of what it refuses.
  template <typename Parse>
  auto parsed(const YAML::Node& node, const std::string& what, Parse parse) const {
    std::string text = scalar(node, what);
    try {
      return parse(text);
    } catch (const UsageError& e) {
      fail(node, e.what());
    }
  }

  double seconds(const YAML::Node& node, const std::string& what) const {
    return parsed(node, what, [](const std::string& s) { return parseSeconds(s); });
  }

  std::vector<std::string> texts(const YAML::Node& node, const std::string& what) const {
    // An empty text would be seen before the first byte: the run would decide at once.
    auto text = [&](const YAML::Node& item) {
      std::string value = scalar(item, what);
      if (value.empty()) fail(item, what + " needs a text that is not empty");
      return value;
    };
    if (!node.IsSequence()) return {text(node)};
    std::vector<std::string> out;
    std::transform(node.begin(), node.end(), std::back_inserter(out), text);
    return out;
  }

  SensorProfile profile(const YAML::Node& node, const std::string& what) const {
    auto setting = [](const std::string& s) { return parseSensorValue(s); };
    if (node.IsScalar()) return {{0.0, parsed(node, what, setting), false}};
    if (!node.IsSequence() || node.size() == 0)
      fail(node, what + " must be a value or a list of points {at, value} or {at, ramp}");
    SensorProfile points;
    for (const auto& item : node) {
      if (!item.IsMap()) fail(item, "a point of " + what + " must be {at: S, value: V}");
      SensorProfilePoint point;
      bool has_value = false;
      for (const auto& entry : item) {
        auto key = entry.first.as<std::string>();
        if (key == "at") {
          point.at_seconds = seconds(entry.second, "at");
        } else if (key == "value" || key == "ramp") {
          if (has_value) fail(entry.first, "a point has either a value or a ramp, not both");
          has_value = true;
          point.ramp = key == "ramp";
          point.setting = parsed(entry.second, key, setting);
        } else {
          fail(entry.first, unknownKey(key, "a point of " + what));
        }
      }
      if (!has_value) fail(item, "a point of " + what + " needs a value or a ramp");
      if (!item["at"] && !points.empty()) fail(item, "a later point of " + what + " needs 'at'");
      if (!points.empty() && point.at_seconds <= points.back().at_seconds)
        fail(item, "the points of " + what + " must be in increasing time");
      if (point.ramp) checkRamp(item, points, point.setting);
      points.push_back(point);
    }
    return points;
  }

  FaultSpec fault(const YAML::Node& node) const {
    auto fault = [](const std::string& s) { return parseFault(s); };
    if (node.IsScalar()) return parsed(node, "a fault", fault);
    if (!node.IsMap() || !node["fault"])
      fail(node, "a fault must be NAME[@S] or {fault: NAME, at: S}");
    FaultSpec injection = parsed(node["fault"], "fault", fault);
    for (const auto& entry : node) {
      auto key = entry.first.as<std::string>();
      if (key == "at")
        injection.at_seconds = seconds(entry.second, "at");
      else if (key != "fault")
        fail(entry.first, unknownKey(key, "a fault"));
    }
    return injection;
  }

 private:
  void checkRamp(const YAML::Node& item, const SensorProfile& before,
                 const SensorSetting& to) const {
    if (before.empty()) fail(item, "a ramp needs a point before it to start from");
    const SensorSetting& from = before.back().setting;
    bool numeric =
        to.kind == SensorSetting::Kind::Distance || to.kind == SensorSetting::Kind::EchoWidth;
    if (!numeric || from.kind != to.kind)
      fail(item, "a ramp goes between two distances or two echo widths");
    if (from.air_celsius.has_value() != to.air_celsius.has_value())
      fail(item, "a ramp's two distances both give an air temperature or neither does");
  }

  const std::string& name_;
};

}  // namespace

Scenario parseScenario(const std::string& yaml, const std::string& name) {
  Reader reader(name);
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::ParserException& e) {
    reader.fail(e.mark, e.msg);
  }
  Scenario scenario;
  if (root.IsNull()) return scenario;
  if (!root.IsMap()) reader.fail(root, "a scenario is a mapping of keys (sensor1, faults, ...)");

  for (const auto& entry : root) {
    const YAML::Node& value = entry.second;
    auto key = entry.first.as<std::string>();
    if (key == "sensor1" || key == "sensor2") {
      scenario.sensors[key == "sensor1" ? 0 : 1] = reader.profile(value, key);
    } else if (key == "faults") {
      if (!value.IsSequence()) reader.fail(value, "faults must be a list");
      for (const auto& item : value) scenario.faults.push_back(reader.fault(item));
    } else if (key == "expect") {
      scenario.expect = reader.texts(value, key);
    } else if (key == "fail") {
      scenario.fail = reader.texts(value, key);
    } else if (key == "duration") {
      scenario.duration = reader.seconds(value, key);
    } else if (key == "timeout") {
      scenario.timeout = reader.seconds(value, key);
    } else if (key == "check_readings") {
      scenario.check_readings =
          reader.parsed(value, key, [](const std::string& s) { return parseToleranceCm(s); });
    } else {
      reader.fail(entry.first, "unknown key '" + key +
                                   "' (sensor1, sensor2, faults, expect, fail, duration, "
                                   "timeout, check_readings)");
    }
  }
  return scenario;
}

Scenario loadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot read the scenario file");
  std::ostringstream text;
  text << in.rdbuf();
  return parseScenario(text.str(), path);
}

}  // namespace quenza::sim
