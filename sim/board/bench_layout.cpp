#include "sim/board/bench_layout.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

namespace quenza::sim {

std::string PinId::text() const {
  return std::string("P") + port + std::to_string(pin);
}

std::optional<PinId> parsePin(std::string_view text) {
  if (text.size() < 3 || std::toupper(static_cast<unsigned char>(text[0])) != 'P') return {};
  const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  if (port < 'A' || port > 'H' || port == 'F' || port == 'G') return {};  // RM0368: A-E and H
  const std::string_view digits = text.substr(2);
  unsigned pin = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pin);
  if (ec != std::errc() || end != digits.data() + digits.size() || pin > 15 ||
      (digits.size() > 1 && digits[0] == '0'))
    return {};
  return PinId{port, pin};
}

BenchLayout BenchLayout::standard() {
  return {{{"sensor1", {'B', 0}, {'B', 1}, defaultReportLine(0)},
           {"sensor2", {'B', 0}, {'B', 2}, defaultReportLine(1)}},
          {}};
}

std::optional<std::size_t> BenchLayout::find(std::string_view name) const {
  const auto found = std::find_if(sensors.begin(), sensors.end(),
                                  [name](const SensorWiring& s) { return s.name == name; });
  if (found == sensors.end()) return std::nullopt;
  return static_cast<std::size_t>(found - sensors.begin());
}

std::optional<std::size_t> BenchLayout::findPart(std::string_view name) const {
  const auto found = std::find_if(parts.begin(), parts.end(),
                                  [name](const PartWiring& p) { return p.name == name; });
  if (found == parts.end()) return std::nullopt;
  return static_cast<std::size_t>(found - parts.begin());
}

std::string BenchLayout::allNames() const {
  std::string out = names();
  for (const PartWiring& p : parts) out += (out.empty() ? "" : ", ") + p.name;
  return out;
}

std::string BenchLayout::names() const {
  std::string out;
  for (const SensorWiring& s : sensors) out += (out.empty() ? "" : ", ") + s.name;
  return out;
}

std::vector<std::string> BenchLayout::reportLines() const {
  std::vector<std::string> lines(sensors.size());
  std::transform(sensors.begin(), sensors.end(), lines.begin(),
                 [](const SensorWiring& s) { return s.line; });
  return lines;
}

std::string defaultReportLine(std::size_t index) {
  return "Distancia" + std::to_string(index + 1) + "=";
}

std::string sensorLabel(std::string_view name) {
  constexpr std::string_view kPrefix = "sensor";
  const std::string_view number = name.substr(std::min(name.size(), kPrefix.size()));
  if (name.starts_with(kPrefix) && !number.empty() &&
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "sensor " + std::string(number);
  return std::string(name);
}

SensorSetting defaultSensorSetting(std::string_view name) {
  if (name == "sensor1") return SensorSetting::distance(25.0);
  if (name == "sensor2") return SensorSetting::distance(150.0);
  return SensorSetting::distance(100.0);
}

namespace {

bool isWord(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// Why the board cannot wire a part's pin there, or "".
std::string pinFault(const PinId& pin, const char* role) {
  const std::string what = std::string(role) + " " + pin.text();
  if (pin.port != 'A' && pin.port != 'B')
    return what + ": the board wires GPIOA and GPIOB only (GPIO" + pin.port + " is off its bus)";
  const auto reserved = std::find_if(std::begin(kReservedPins), std::end(kReservedPins),
                                     [&pin](const ReservedPin& r) { return r.pin == pin; });
  if (reserved != std::end(kReservedPins))
    return what + " is " + reserved->use + ", which the board keeps";
  return "";
}

// One end of a wire on a chip pin: whose it is and whether the part drives it.
struct PinEnd {
  const std::string* owner;
  const char* role;
  PinId pin;
  bool part_drives;
};

std::vector<PinEnd> sensorEnds(const BenchLayout& bench) {
  std::vector<PinEnd> ends;
  for (const SensorWiring& s : bench.sensors) {
    ends.push_back({&s.name, "trigger", s.trigger, false});
    ends.push_back({&s.name, "echo", s.echo, true});
  }
  return ends;
}

// Why `end` cannot share its pin with `before`, or "".
std::string sharingFault(const PinEnd& end, const PinEnd& before) {
  if (end.pin != before.pin || (!end.part_drives && !before.part_drives)) return "";
  const std::string what = *end.owner + ": " + end.role + " " + end.pin.text();
  if (end.part_drives && before.part_drives)
    return what + " is already driven by " + *before.owner + "'s " + before.role +
           ": two outputs on one pin";
  if (end.part_drives)
    return what + " is the " + before.role + " of " + *before.owner + ": the chip drives that pin";
  return what + " is driven by " + *before.owner + "'s " + before.role +
         ": the chip cannot drive it too";
}

// The parts of the other kinds, each against what is wired before it.
std::optional<WiringFault> partFault(const BenchLayout& bench) {
  std::vector<PinEnd> before = sensorEnds(bench);
  for (std::size_t i = 0; i < bench.parts.size(); ++i) {
    const PartWiring& p = bench.parts[i];
    const auto fault = [i](std::string cause) { return WiringFault{0, std::move(cause), i}; };
    const std::string noun = p.kind->noun();
    if (!isWord(p.name))
      return fault("a " + noun + "'s name is a word of letters, digits, '_' and '-', not '" +
                   p.name + "'");
    if (bench.find(p.name) || bench.findPart(p.name) != i)
      return fault("two parts are named '" + p.name + "'");
    const auto roles = p.kind->pins();
    for (std::size_t r = 0; r < roles.size(); ++r) {
      const PinEnd end{&p.name, roles[r].key, p.pins[r], roles[r].part_drives};
      if (std::string why = pinFault(end.pin, end.role); !why.empty())
        return fault(p.name + ": " + why);
      for (const PinEnd& other : before)
        if (std::string why = sharingFault(end, other); !why.empty()) return fault(why);
      before.push_back(end);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<WiringFault> wiringFault(const BenchLayout& bench) {
  if (bench.sensors.empty() && bench.parts.empty())
    return WiringFault{0, "a bench needs at least one sensor", std::nullopt};
  for (std::size_t i = 0; i < bench.sensors.size(); ++i) {
    const SensorWiring& s = bench.sensors[i];
    const auto fault = [i](std::string cause) {
      return WiringFault{i, std::move(cause), std::nullopt};
    };
    if (!isWord(s.name))
      return fault("a sensor's name is a word of letters, digits, '_' and '-', not '" + s.name +
                   "'");
    if (s.line.empty()) return fault(s.name + ": its report line needs a text");
    for (const auto& [pin, role] : {std::pair{s.trigger, "trigger"}, std::pair{s.echo, "echo"}})
      if (std::string why = pinFault(pin, role); !why.empty()) return fault(s.name + ": " + why);
    for (std::size_t j = 0; j < i; ++j) {
      const SensorWiring& before = bench.sensors[j];
      if (before.name == s.name) return fault("two sensors are named '" + s.name + "'");
      if (before.echo == s.echo)
        return fault(s.name + ": echo " + s.echo.text() + " is already driven by " + before.name +
                     "'s echo: two outputs on one pin");
      if (before.line == s.line)
        return fault(s.name + ": the report line '" + s.line + "' is already " + before.name +
                     "'s");
    }
    const auto on_trigger =
        std::find_if(bench.sensors.begin(), bench.sensors.end(),
                     [&s](const SensorWiring& other) { return other.trigger == s.echo; });
    if (on_trigger != bench.sensors.end())
      return fault(s.name + ": echo " + s.echo.text() + " is the trigger of " + on_trigger->name +
                   ": the chip drives that pin");
  }
  return partFault(bench);
}

}  // namespace quenza::sim
