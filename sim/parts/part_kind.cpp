#include "sim/parts/part_kind.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include "sim/core/value_text.h"

namespace quenza::sim {

// Each kind of part, one line each, given by a function in the kind's own file.
const PartKind& pushButtons();

std::span<const PartKind* const> partKinds() {
  static const PartKind* const kinds[] = {&pushButtons()};
  return kinds;
}

const PartKind* findPartKind(std::string_view key) {
  const auto kinds = partKinds();
  const auto found = std::find_if(kinds.begin(), kinds.end(),
                                  [key](const PartKind* kind) { return kind->key() == key; });
  return found == kinds.end() ? nullptr : *found;
}

std::string PartKind::parseSetting(std::string_view text) const {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto known = settings();
  if (std::find(known.begin(), known.end(), lower) == known.end())
    throw PartValueError("unknown " + std::string(noun()) + " value " + value_text::quoted(text) +
                         " (" + settingsHelp() + ")");
  return lower;
}

std::string PartKind::entryKeys() const {
  std::string keys = "name";
  for (const PartPinRole& pin : pins()) keys += std::string(", ") + pin.key;
  return keys;
}

std::string PartKind::entryForm() const {
  std::string form = "{name: N";
  for (const PartPinRole& pin : pins()) form += std::string(", ") + pin.key + ": PIN";
  return "a " + std::string(noun()) + " of the bench must be " + form + "}";
}

Part::Part(const PartKind& kind, Clock& clock)
    : kind_(kind),
      clock_(clock),
      schedule_{{0.0, kind.settings()[0]}},
      next_setting_(clock, "part setting change") {}

void Part::setSchedule(PartSchedule schedule) {
  if (schedule.empty()) throw PartValueError("a schedule needs at least one setting");
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    schedule[i].setting = kind_.parseSetting(schedule[i].setting);
    if (i > 0 && schedule[i].at_seconds <= schedule[i - 1].at_seconds)
      throw PartValueError("the settings of a schedule must be in increasing time");
  }
  schedule_ = std::move(schedule);
  follow();
}

void Part::set(std::string_view setting) {
  const double now = clock_.seconds();
  PartSchedule points = schedule_;
  std::erase_if(points, [now](const PartSettingPoint& p) { return p.at_seconds >= now; });
  points.push_back({now, std::string(setting)});
  setSchedule(std::move(points));
}

const std::string& Part::settingAt(double seconds) const {
  const auto after =
      std::find_if(schedule_.begin(), schedule_.end(),
                   [seconds](const PartSettingPoint& p) { return p.at_seconds > seconds; });
  return after == schedule_.begin() ? after->setting : std::prev(after)->setting;
}

// Applies the setting due now and waits for the next one.
void Part::follow() {
  next_setting_.cancel();
  const double now = clock_.seconds();
  apply(settingAt(now), clock_.now());
  const auto next = std::find_if(schedule_.begin(), schedule_.end(),
                                 [now](const PartSettingPoint& p) { return p.at_seconds > now; });
  if (next == schedule_.end()) return;
  // At least one cycle ahead: a point less than half a cycle away must not fire at once.
  const Clock::Cycles delay = std::max<Clock::Cycles>(1, clock_.cyclesFor(next->at_seconds - now));
  next_setting_.scheduleIn(delay, [this] { follow(); });
}

void Part::reset() {
  follow();
}

void Part::save(StateWriter& w) const {
  w.u32(static_cast<std::uint32_t>(schedule_.size()));
  for (const PartSettingPoint& point : schedule_) {
    w.f64(point.at_seconds);
    w.str(point.setting);
  }
  next_setting_.save(w);
  savePins(w);
}

void Part::load(StateReader& r) {
  PartSchedule points(r.count(9));
  for (PartSettingPoint& point : points) {
    point.at_seconds = r.f64();
    point.setting = r.str();
    const auto known = kind_.settings();
    if (std::find(known.begin(), known.end(), point.setting) == known.end())
      throw StateError("a " + std::string(kind_.noun()) + " setting '" + point.setting +
                       "' in the snapshot that this board does not know");
  }
  if (points.empty()) throw StateError("a part without settings in the snapshot");
  schedule_ = std::move(points);
  next_setting_.load(r, [this] { follow(); });
  restorePins(r);
}

}  // namespace quenza::sim
