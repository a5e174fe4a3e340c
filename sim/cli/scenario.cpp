#include "sim/cli/scenario.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "sim/core/regular_file.h"

namespace quenza::sim {
namespace {

// "<before>'<key>'<after><where>", built in place.
std::string aboutKey(const char* before, const std::string& key, const char* after,
                     const std::string& where) {
  std::string message = before;
  message += "'";
  message += key;
  message += "'";
  message += after;
  message += where;
  return message;
}

std::string twice(const std::string& key, const std::string& where) {
  return aboutKey("key ", key, " appears twice in ", where);
}

std::string unknownKey(const std::string& key, const std::string& where) {
  return aboutKey("unknown key ", key, " in ", where);
}

class Reader {
 public:
  explicit Reader(const std::string& name) : name_(name) {}

  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& cause) const {
    // An empty value has no place of its own in the text: its key's line stands for it.
    const YAML::Mark& at = mark.is_null() ? key_mark_ : mark;
    if (at.is_null()) throw ScenarioError(name_ + ": " + cause);
    throw ScenarioError(name_ + ":" + std::to_string(at.line + 1) + ": " + cause);
  }
  [[noreturn]] void fail(const YAML::Node& node, const std::string& cause) const {
    // yaml-cpp marks an empty value where the next token starts, often the next line.
    fail(node.IsNull() && !key_mark_.is_null() ? key_mark_ : node.Mark(), cause);
  }

  struct Entry {
    // cppcheck-suppress unusedStructMember ; read through structured bindings
    std::string key;
    YAML::Mark mark;
    YAML::Node value;
  };

  // The entries of a mapping, each key a plain word and none twice.
  std::vector<Entry> entries(const YAML::Node& map, const std::string& where) const {
    std::vector<Entry> out;
    for (const auto& entry : map) {
      if (!entry.first.IsScalar())
        fail(entry.first, "a key of " + where + " must be a plain word, not a list or mapping");
      std::string key = entry.first.Scalar();
      if (std::any_of(out.begin(), out.end(), [&](const Entry& e) { return e.key == key; }))
        fail(entry.first, twice(key, where));
      out.push_back({std::move(key), entry.first.Mark(), entry.second});
    }
    return out;
  }

  // Errors in an entry's empty value are reported on the entry's line.
  const Entry& enter(const Entry& entry) const {
    key_mark_ = entry.mark;
    return entry;
  }

  std::string scalar(const YAML::Node& node, const std::string& what) const {
    if (node.IsNull()) fail(node, what + " needs a value");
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
    auto setting = [](const std::string& s) { return sensorValue(s); };
    if (node.IsScalar()) return {{0.0, parsed(node, what, setting), false}};
    const PointsForm form{" must be a value or a list of points {at, value} or {at, ramp}", "",
                          " needs a value or a ramp"};
    return points<SensorProfilePoint>(
        node, what, form,
        [&](const std::string& key, const YAML::Mark& mark, const YAML::Node& value,
            SensorProfilePoint& point, bool& has_value) {
          if (key != "value" && key != "ramp") return false;
          if (has_value) fail(mark, "a point has either a value or a ramp, not both");
          has_value = true;
          point.ramp = key == "ramp";
          point.setting = parsed(value, key, setting);
          return true;
        },
        [&](const YAML::Node& item, const SensorProfile& before, const SensorProfilePoint& point) {
          if (point.ramp) checkRamp(item, before, point.setting);
        });
  }

  FaultSpec fault(const YAML::Node& node) const {
    auto fault = [](const std::string& s) { return parseFault(s); };
    if (node.IsScalar()) return parsed(node, "a fault", fault);
    const std::string form = "a fault must be NAME[@S] or {fault: NAME, at: S}";
    if (!node.IsMap()) fail(node, form);
    std::optional<FaultSpec> injection;
    std::optional<double> at;
    for (const auto& entry : entries(node, "a fault")) {
      const auto& [key, mark, value] = enter(entry);
      if (key == "fault")
        injection = parsed(value, "fault", fault);
      else if (key == "at")
        at = seconds(value, "at");
      else
        fail(mark, unknownKey(key, "a fault"));
    }
    if (!injection) fail(node, form);
    if (at) {
      if (injection->at_seconds != 0.0)
        fail(node, "a fault's time is given twice, after '@' and in 'at'");
      injection->at_seconds = *at;
    }
    return *injection;
  }

  // bench: {sensors: [{name, trigger, echo, line}, ...], buttons: [...], ...}, checked
  // against what the chip can wire; a fault is reported at the part it is about.
  BenchLayout bench(const YAML::Node& node) const {
    if (!node.IsMap()) fail(node, "bench must be a mapping with a list of sensors");
    BenchLayout layout;
    std::vector<YAML::Mark> marks;
    std::vector<YAML::Mark> part_marks;
    YAML::Mark sensors_mark = node.Mark();
    for (const auto& entry : entries(node, "the bench")) {
      const auto& [key, mark, value] = enter(entry);
      if (const PartKind* kind = findPartKind(key)) {
        if (!value.IsSequence()) fail(value, "the bench's " + key + " must be a list");
        for (const auto& item : value) {
          part_marks.push_back(item.Mark());
          layout.parts.push_back(partEntry(item, *kind));
        }
        continue;
      }
      if (key != "sensors") fail(mark, unknownKey(key, "the bench") + " (" + benchKeys() + ")");
      sensors_mark = mark;
      if (!value.IsSequence())
        fail(value, "the bench's sensors must be a list of {name, trigger, echo}");
      for (const auto& item : value) {
        marks.push_back(item.Mark());
        layout.sensors.push_back(sensor(item, layout.sensors.size()));
      }
    }
    if (auto wrong = wiringFault(layout))
      fail(wrong->part     ? part_marks[*wrong->part]
           : marks.empty() ? sensors_mark
                           : marks[wrong->sensor],
           "a wiring the board cannot have: " + wrong->cause);
    return layout;
  }

  // "sensors, buttons": the lists a bench may hold.
  static std::string benchKeys() {
    std::string keys = "sensors";
    for (const PartKind* kind : partKinds()) keys += std::string(", ") + kind->key();
    return keys;
  }

  std::string partSetting(const YAML::Node& node, const std::string& what,
                          const PartKind& kind) const {
    return parsed(node, what, [&kind](const std::string& s) {
      try {
        return kind.parseSetting(s);
      } catch (const PartValueError& e) {
        throw UsageError(e.what());
      }
    });
  }

  // A part's setting over time, as a sensor's: a value, or a list of points {at, value}.
  PartSchedule schedule(const YAML::Node& node, const std::string& what,
                        const PartKind& kind) const {
    if (node.IsScalar()) return {{0.0, partSetting(node, what, kind)}};
    const PointsForm form{" must be a value or a list of points {at, value}", " (at, value)",
                          " needs a value"};
    return points<PartSettingPoint>(
        node, what, form,
        [&](const std::string& key, const YAML::Mark&, const YAML::Node& value,
            PartSettingPoint& point, bool& has_value) {
          if (key != "value") return false;
          has_value = true;
          point.setting = partSetting(value, key, kind);
          return true;
        },
        [](const YAML::Node&, const PartSchedule&, const PartSettingPoint&) {});
  }

  // What a list of points says when it is wrong: after its name, what the list must be, what
  // follows an unknown key, what a point without a value needs.
  struct PointsForm {
    const char* list;
    const char* keys;
    const char* needs;
  };

  // A list of points {at: S, ...} in increasing time; `read` takes a point's other keys (false
  // for one it does not know), `check` a point against the points before it.
  template <typename Point, typename Read, typename Check>
  std::vector<Point> points(const YAML::Node& node, const std::string& what, const PointsForm& form,
                            Read read, Check check) const {
    if (!node.IsSequence() || node.size() == 0) fail(node, what + form.list);
    std::vector<Point> out;
    for (const auto& item : node) {
      if (!item.IsMap()) fail(item, "a point of " + what + " must be {at: S, value: V}");
      Point point;
      bool has_value = false;
      bool has_at = false;
      for (const auto& entry : entries(item, "a point of " + what)) {
        const auto& [key, mark, value] = enter(entry);
        if (key == "at") {
          has_at = true;
          point.at_seconds = seconds(value, "at");
        } else if (!read(key, mark, value, point, has_value)) {
          fail(mark, unknownKey(key, "a point of " + what) + form.keys);
        }
      }
      if (!has_value) fail(item, "a point of " + what + form.needs);
      if (!has_at && !out.empty()) fail(item, "a later point of " + what + " needs 'at'");
      if (!out.empty() && point.at_seconds <= out.back().at_seconds)
        fail(item, "the points of " + what + " must be in increasing time");
      check(item, out, point);
      out.push_back(point);
    }
    return out;
  }

  // steps: [{wait-serial: TEXT, timeout: S}, {set: {NAME: V}}, {delay: S},
  // {expect-pin: {PIN: 0|1}}, {expect-reading: {NAME: D, within: CM}, timeout: S},
  // {fault: NAME}], in the order they run.
  std::vector<ScenarioStep> steps(const YAML::Node& node, const BenchLayout& bench) const {
    if (!node.IsSequence()) fail(node, "steps must be a list, run in order");
    std::vector<ScenarioStep> out;
    std::transform(node.begin(), node.end(), std::back_inserter(out),
                   [&](const YAML::Node& item) { return step(item, bench); });
    return out;
  }

 private:
  ScenarioStep step(const YAML::Node& item, const BenchLayout& bench) const {
    constexpr const char* kKinds =
        " (wait-serial, set, delay, expect-pin, expect-reading, fault, save-state)";
    if (!item.IsMap() || item.size() == 0)
      fail(item, std::string("a step is a mapping of one kind: {delay: 250ms}") + kKinds);
    ScenarioStep step;
    step.line = item.Mark().line + 1;
    std::optional<ScenarioStep::Kind> kind;
    std::optional<Entry> timeout;
    for (const auto& entry : entries(item, "a step")) {
      const auto& [key, mark, value] = enter(entry);
      if (key == "timeout") {
        timeout = entry;
        continue;
      }
      if (kind)
        fail(mark, "a step does one thing: '" + key + "' after '" + stepKeyword(*kind) + "'");
      step.line = mark.line + 1;
      if (key == "wait-serial") {
        kind = ScenarioStep::Kind::WaitSerial;
        if (value.IsSequence()) fail(value, "wait-serial waits for one text");
        step.text = texts(value, key).front();
      } else if (key == "set") {
        kind = ScenarioStep::Kind::Set;
        settings(value, bench, step);
      } else if (key == "delay") {
        kind = ScenarioStep::Kind::Delay;
        step.seconds = seconds(value, key);
      } else if (key == "expect-pin") {
        kind = ScenarioStep::Kind::ExpectPin;
        step.pins = pinLevels(value);
      } else if (key == "expect-reading") {
        kind = ScenarioStep::Kind::ExpectReading;
        expectedReading(value, bench, step);
      } else if (key == "fault") {
        kind = ScenarioStep::Kind::Fault;
        step.fault = parsed(value, key, [](const std::string& s) { return parseFault(s); });
        if (step.fault.at_seconds != 0.0)
          fail(value, "a step's fault acts when the step is reached: no '@' time");
      } else if (key == "save-state") {
        kind = ScenarioStep::Kind::SaveState;
        step.path = scalar(value, key);
        if (step.path.empty()) fail(value, "save-state needs a file");
      } else {
        fail(mark, unknownKey(key, "a step") + kKinds);
      }
    }
    if (!kind) fail(item, std::string("a step needs one kind") + kKinds);
    step.kind = *kind;
    const bool waits = step.kind == ScenarioStep::Kind::WaitSerial ||
                       step.kind == ScenarioStep::Kind::ExpectReading;
    if (waits) step.seconds = kDefaultStepTimeoutSeconds;
    if (timeout) {
      const auto& [key, mark, value] = enter(*timeout);
      if (!waits)
        fail(mark, std::string("a ") + stepKeyword(step.kind) +
                       " step has no timeout (only wait-serial and expect-reading wait)");
      step.seconds = seconds(value, key);
    }
    return step;
  }

  // The sensors' and the other parts' settings of a set step.
  void settings(const YAML::Node& node, const BenchLayout& bench, ScenarioStep& step) const {
    if (!node.IsMap() || node.size() == 0)
      fail(node, "set needs a mapping of sensors and values: {sensor1: 40cm}");
    for (const auto& entry : entries(node, "set")) {
      const auto& [key, mark, value] = enter(entry);
      if (const auto index = bench.findPart(key); index && !bench.find(key))
        step.part_settings.emplace_back(*index, partSetting(value, key, *bench.parts[*index].kind));
      else
        step.settings.emplace_back(
            sensorIndex(mark, key, bench),
            parsed(value, key, [](const std::string& s) { return sensorValue(s); }));
    }
  }

  std::vector<std::pair<PinId, bool>> pinLevels(const YAML::Node& node) const {
    if (!node.IsMap() || node.size() == 0)
      fail(node, "expect-pin needs a mapping of pins and levels: {PB0: 0}");
    std::vector<std::pair<PinId, bool>> out;
    for (const auto& entry : entries(node, "expect-pin")) {
      const auto& [key, mark, value] = enter(entry);
      const auto pin = parsePin(key);
      if (!pin || (pin->port != 'A' && pin->port != 'B'))
        fail(mark, aboutKey("expect-pin reads the board's GPIOA and GPIOB pins (PA0..PA15, "
                            "PB0..PB15), not ",
                            key, "", ""));
      const std::string level = scalar(value, key);
      if (level != "0" && level != "1") fail(value, aboutKey("", key, " is 0 or 1, not ", level));
      out.emplace_back(*pin, level == "1");
    }
    return out;
  }

  void expectedReading(const YAML::Node& node, const BenchLayout& bench, ScenarioStep& step) const {
    const std::string form = "expect-reading needs {SENSOR: DISTANCE, within: CM}";
    if (!node.IsMap()) fail(node, form);
    bool has_sensor = false;
    step.within_cm = kDefaultReadingWithinCm;
    for (const auto& entry : entries(node, "expect-reading")) {
      const auto& [key, mark, value] = enter(entry);
      if (key == "within") {
        step.within_cm =
            parsed(value, key, [](const std::string& s) { return parseToleranceCm(s); });
        continue;
      }
      if (has_sensor) fail(mark, "expect-reading checks one sensor's next reading");
      has_sensor = true;
      step.sensor = sensorIndex(mark, key, bench);
      const SensorSetting reading =
          parsed(value, key, [](const std::string& s) { return sensorValue(s); });
      if (reading.kind != SensorSetting::Kind::Distance || reading.air_celsius)
        fail(value, "an expected reading is a distance in cm (as the firmware prints it), not '" +
                        scalar(value, key) + "'");
      step.cm = reading.value;
    }
    if (!has_sensor) fail(node, form);
  }

  std::size_t sensorIndex(const YAML::Mark& mark, const std::string& name,
                          const BenchLayout& bench) const {
    const auto index = bench.find(name);
    if (!index) fail(mark, "no sensor '" + name + "' on the bench (" + bench.names() + ")");
    return *index;
  }

  SensorWiring sensor(const YAML::Node& item, std::size_t index) const {
    const std::string what = "a sensor of the bench";
    if (!item.IsMap()) fail(item, what + " must be {name: N, trigger: PIN, echo: PIN}");
    SensorWiring wiring;
    wiring.line = defaultReportLine(index);
    bool has[3] = {false, false, false};
    for (const auto& entry : entries(item, what)) {
      const auto& [key, mark, value] = enter(entry);
      if (key == "name") {
        wiring.name = scalar(value, key);
        has[0] = true;
      } else if (key == "trigger" || key == "echo") {
        (key == "trigger" ? wiring.trigger : wiring.echo) = pinOf(value, key);
        has[key == "trigger" ? 1 : 2] = true;
      } else if (key == "line") {
        wiring.line = scalar(value, key);
      } else {
        fail(mark, unknownKey(key, what) + " (name, trigger, echo, line)");
      }
    }
    const char* needed[3] = {"name", "trigger", "echo"};
    for (int k = 0; k < 3; ++k)
      if (!has[k]) fail(item, what + " needs '" + needed[k] + "'");
    return wiring;
  }

  // {name: N, PIN-KEY: PIN, ...}: a part of `kind`, its pins in the kind's order.
  PartWiring partEntry(const YAML::Node& item, const PartKind& kind) const {
    if (!item.IsMap()) fail(item, kind.entryForm());
    const auto roles = kind.pins();
    PartWiring wiring{&kind, "", std::vector<PinId>(roles.size())};
    std::vector<bool> has(roles.size() + 1, false);
    const std::string what = std::string("a ") + kind.noun() + " of the bench";
    for (const auto& entry : entries(item, what)) {
      const auto& [key, mark, value] = enter(entry);
      const std::string& name = key;
      const auto role = std::find_if(roles.begin(), roles.end(),
                                     [&name](const PartPinRole& r) { return name == r.key; });
      if (key == "name") {
        wiring.name = scalar(value, key);
        has[0] = true;
      } else if (role != roles.end()) {
        const auto r = static_cast<std::size_t>(role - roles.begin());
        wiring.pins[r] = pinOf(value, key);
        has[r + 1] = true;
      } else {
        fail(mark, unknownKey(key, what) + " (" + kind.entryKeys() + ")");
      }
    }
    for (std::size_t k = 0; k < has.size(); ++k)
      if (!has[k]) fail(item, what + " needs '" + (k == 0 ? "name" : roles[k - 1].key) + "'");
    return wiring;
  }

  PinId pinOf(const YAML::Node& value, const std::string& key) const {
    const std::string text = scalar(value, key);
    const auto found = parsePin(text);
    if (!found)
      fail(value, "no pin '" + text + "' on the STM32F401 (say e.g. PB0: a port, A to E or " +
                      "H, and a pin, 0 to 15)");
    return *found;
  }

  void checkRamp(const YAML::Node& item, const SensorProfile& before,
                 const SensorSetting& to) const {
    if (before.empty()) fail(item, "a ramp needs a point before it to start from");
    switch (rampFault(before.back().setting, to)) {
      case RampFault::NotTheSameNumericKind:
        fail(item, "a ramp goes between two distances or two echo widths");
      case RampFault::AirTemperatureOnOneEnd:
        fail(item, "a ramp's two distances both give an air temperature or neither does");
      case RampFault::Fine:
        break;
    }
  }

  const std::string& name_;
  mutable YAML::Mark key_mark_ = YAML::Mark::null_mark();
};

// Aliases repeat what their anchor holds without repeating its text: once they are expanded a
// scenario may hold no more than a file of the largest size could spell out without them
// (keys without values, "{a,b,c,...}", are a value a byte). Counting stops at the first value
// past the limit, so that even aliases of aliases cost no more than that.
constexpr std::size_t kMaxFileBytes = kMaxScenarioBytes;
constexpr std::size_t kMaxValues = kMaxScenarioBytes;
// A bench is four levels deep (a sensor's list of points, each a mapping).
constexpr int kMaxDepth = kMaxScenarioDepth;

class ExpandedSize {
 public:
  explicit ExpandedSize(const Reader& reader) : reader_(reader) {}

  void add(const YAML::Node& node, int depth = 1) {
    if (depth > kMaxDepth) reader_.fail(node.Mark(), nestedTooDeep());
    if (++values_ > kMaxValues) tooLarge();
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        bytes_ += node.Scalar().size();
        if (bytes_ > kMaxFileBytes) tooLarge();
        break;
      case YAML::NodeType::Sequence:
        for (const auto& item : node) add(item, depth + 1);
        break;
      case YAML::NodeType::Map:
        for (const auto& entry : node) {
          add(entry.first, depth + 1);
          add(entry.second, depth + 1);
        }
        break;
      default:
        break;
    }
  }

  static std::string nestedTooDeep() {
    return "lists and mappings nested more than " + std::to_string(kMaxDepth) + " levels deep";
  }

 private:
  [[noreturn]] void tooLarge() const {
    reader_.fail(YAML::Mark::null_mark(), "too large once its aliases are expanded (more than " +
                                              std::to_string(kMaxFileBytes) + " bytes of text or " +
                                              std::to_string(kMaxValues) + " values)");
  }

  const Reader& reader_;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

const char* stepKeyword(ScenarioStep::Kind kind) {
  switch (kind) {
    case ScenarioStep::Kind::WaitSerial:
      return "wait-serial";
    case ScenarioStep::Kind::Set:
      return "set";
    case ScenarioStep::Kind::Delay:
      return "delay";
    case ScenarioStep::Kind::ExpectPin:
      return "expect-pin";
    case ScenarioStep::Kind::ExpectReading:
      return "expect-reading";
    case ScenarioStep::Kind::Fault:
      return "fault";
    case ScenarioStep::Kind::SaveState:
      return "save-state";
  }
  return "?";
}

namespace {

// The line and first byte of anything that is not UTF-8 text, if there is any.
std::optional<std::pair<int, unsigned char>> notUtf8(std::string_view text) {
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    if (c == 0) return std::pair{line, c};
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) return std::pair{line, c};
    i += n - 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The document's root, after the checks every file of the command's gets.
YAML::Node loadDocument(const std::string& yaml, const std::string& name, const Reader& reader) {
  // yaml-cpp would take a stray byte order mark for UTF-16 and drop what follows.
  if (auto bad = notUtf8(yaml)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", bad->second);
    throw ScenarioError(name + ":" + std::to_string(bad->first) + ": not UTF-8 text (byte " + byte +
                        "); a scenario is a YAML text file");
  }
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::DeepRecursion& e) {
    reader.fail(e.mark, ExpandedSize::nestedTooDeep());
  } catch (const YAML::ParserException& e) {
    reader.fail(e.mark, e.msg);
  }
  ExpandedSize(reader).add(root);
  return root;
}

std::vector<std::uint8_t> readFile(const std::string& path, const char* what) {
  try {
    return readRegularFile(path, kMaxFileBytes);
  } catch (const FileError& e) {
    throw ScenarioError(path + ": cannot read the " + what + " file: " + e.what());
  }
}

}  // namespace

Scenario parseScenario(const std::string& yaml, const std::string& name,
                       const BenchLayout* given_bench) {
  Reader reader(name);
  const YAML::Node root = loadDocument(yaml, name, reader);
  Scenario scenario;
  const BenchLayout standard = BenchLayout::standard();
  const BenchLayout* bench = given_bench != nullptr ? given_bench : &standard;
  scenario.sensors.resize(bench->sensors.size());
  scenario.parts.resize(bench->parts.size());
  if (root.IsNull()) return scenario;
  if (!root.IsMap()) reader.fail(root, "a scenario is a mapping of keys (sensor1, faults, ...)");

  const std::vector<Reader::Entry> entries = reader.entries(root, "the scenario");
  // The bench first: the sensor values are keyed by its names.
  for (const auto& entry : entries) {
    if (entry.key != "bench") continue;
    const auto& [key, mark, value] = reader.enter(entry);
    if (given_bench != nullptr) reader.fail(mark, "the bench is given twice, here and by --bench");
    scenario.bench = reader.bench(value);
    bench = &*scenario.bench;
    scenario.sensors.assign(bench->sensors.size(), std::nullopt);
  }
  scenario.parts.assign(bench->parts.size(), std::nullopt);
  for (const auto& entry : entries) {
    const auto& [key, mark, value] = reader.enter(entry);
    if (key == "bench") continue;
    if (const auto sensor = bench->find(key)) {
      scenario.sensors[*sensor] = reader.profile(value, key);
    } else if (const auto part = bench->findPart(key)) {
      scenario.parts[*part] = reader.schedule(value, key, *bench->parts[*part].kind);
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
    } else if (key == "version") {
      const std::string version = reader.scalar(value, key);
      if (version != std::to_string(kScenarioVersion))
        reader.fail(value, "version " + version + " is not one this quenza-sim reads (" +
                               std::to_string(kScenarioVersion) + ")");
    } else if (key == "firmware") {
      const std::filesystem::path image = reader.scalar(value, key);
      if (image.empty()) reader.fail(value, "firmware needs a path");
      // As a path in a file is read: from the file's own directory.
      scenario.firmware =
          (image.is_absolute() ? image : std::filesystem::path(name).parent_path() / image)
              .lexically_normal()
              .string();
    } else if (key == "steps") {
      scenario.steps = reader.steps(value, *bench);
      // As a path in a file is read: from the file's own directory.
      for (ScenarioStep& step : scenario.steps) {
        const std::filesystem::path file = step.path;
        if (step.kind == ScenarioStep::Kind::SaveState && file.is_relative())
          step.path =
              (std::filesystem::path(name).parent_path() / file).lexically_normal().string();
      }
    } else {
      reader.fail(mark, "unknown key '" + key + "' (" + bench->allNames() +
                            ", bench, faults, expect, fail, duration, timeout, check_readings, "
                            "version, firmware, steps)");
    }
  }
  return scenario;
}

BenchLayout parseBench(const std::string& yaml, const std::string& name) {
  Reader reader(name);
  const YAML::Node root = loadDocument(yaml, name, reader);
  if (!root.IsMap() || root.size() == 0)
    reader.fail(root, "a bench file is a mapping with the key bench: {sensors: [...]}");
  std::optional<BenchLayout> bench;
  for (const auto& entry : reader.entries(root, "the bench file")) {
    const auto& [key, mark, value] = reader.enter(entry);
    if (key != "bench")
      reader.fail(mark, "unknown key '" + key +
                            "' in a bench file (it holds bench: only; sensor values go in a "
                            "scenario or --sensor NAME=V)");
    bench = reader.bench(value);
  }
  return *bench;
}

BenchLayout loadBench(const std::string& path) {
  const std::vector<std::uint8_t> bytes = readFile(path, "bench");
  return parseBench(std::string(bytes.begin(), bytes.end()), path);
}

Scenario loadScenario(const std::string& path, const BenchLayout* bench) {
  const std::vector<std::uint8_t> bytes = readFile(path, "scenario");
  return parseScenario(std::string(bytes.begin(), bytes.end()), path, bench);
}

}  // namespace quenza::sim
