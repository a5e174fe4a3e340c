#pragma once

// Kinds of part that a bench file places beside the chip by a list of their own
// (`buttons: [{name: start, pin: PA3}]`). A kind says what its entries look like (its pins and
// what each does), what its settings are (their words, as the bench's scenario, flags and
// the debugger's monitor write them) and how a part of it is made; the board wires each part's
// pins through Signals, and every view of the bench (the VCD's wires, the plot's panels, the
// monitor, the help texts) asks the kinds. A new kind is a file of its own and one line in
// partKinds().
//
// (The ranging modules are the bench's first kind and have their own table: the reading
// check, the misuse report and the web bench know them by their model.)

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/signal.h"
#include "sim/core/state_io.h"

namespace quenza::sim {

// A value a part cannot take; the message says why, without a location.
class PartValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One pin of a kind of part: its key in a bench entry, which is also its role in a wire's
// name ("PA3_start_pin").
struct PartPinRole {
  const char* key;
  // The part drives the chip's pin, which the chip reads as an input (as a sensor's echo);
  // else the part follows what the chip puts out on it (as a sensor's trigger).
  bool part_drives;
};

// A setting over simulated time: each point's setting holds from `at_seconds` (since reset)
// to the next point's; the first holds from the start.
struct PartSettingPoint {
  double at_seconds = 0.0;
  std::string setting;  // in the kind's words
  bool operator==(const PartSettingPoint&) const = default;
};
using PartSchedule = std::vector<PartSettingPoint>;

class PartKind;

// One part on the bench. It follows its schedule from reset on: a kind's part only says
// what a setting does to its pins (apply) and what else it keeps.
class Part {
 public:
  Part(const PartKind& kind, Clock& clock);
  virtual ~Part() = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  const PartKind& kind() const { return kind_; }
  // The wire of each of the kind's pins, in the kind's order.
  virtual Signal& pin(std::size_t role) = 0;

  // Settings from now on, in time order, each one the kind knows (as read by its
  // parseSetting); throws PartValueError otherwise.
  void setSchedule(PartSchedule schedule);
  const PartSchedule& schedule() const { return schedule_; }
  // A constant setting from now on, the schedule before now kept (what a plot draws).
  void set(std::string_view setting);
  const std::string& settingAt(double seconds) const;

  // Power-on state: the setting due now applied, the schedule kept.
  void reset();
  void save(StateWriter& w) const;
  void load(StateReader& r);

 protected:
  // A setting takes effect at `cycle`.
  virtual void apply(const std::string& setting, Clock::Cycles cycle) = 0;
  // The levels of the part's wires, as the snapshot has them.
  virtual void restorePins(StateReader& r) = 0;
  virtual void savePins(StateWriter& w) const = 0;

 private:
  void follow();

  const PartKind& kind_;
  Clock& clock_;
  PartSchedule schedule_;
  Timer next_setting_;
};

class PartKind {
 public:
  virtual ~PartKind() = default;
  // The bench's key for the list of such parts: "buttons".
  virtual const char* key() const = 0;
  // One of them, in messages and as the debugger's monitor word: "button".
  virtual const char* noun() const = 0;
  virtual std::span<const PartPinRole> pins() const = 0;
  // The settings it can have, in the order a plot draws them bottom to top ("released",
  // "pressed"); a part starts at the first.
  virtual std::span<const char* const> settings() const = 0;
  // What its settings are, for the help texts: "pressed or released".
  virtual std::string settingsHelp() const = 0;
  virtual std::unique_ptr<Part> make(Clock& clock) const = 0;

  // A setting as written ("pressed", "Released"): its word in settings(); throws
  // PartValueError for another.
  std::string parseSetting(std::string_view text) const;
  // "a button of the bench must be {name: N, pin: PIN}".
  std::string entryForm() const;
  // "name, pin": the keys an entry may have.
  std::string entryKeys() const;
};

// Every kind of part, in the order the help texts list them.
std::span<const PartKind* const> partKinds();
// The kind whose bench key is `key`, or nullptr.
const PartKind* findPartKind(std::string_view key);

}  // namespace quenza::sim
