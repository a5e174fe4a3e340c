#pragma once

// The bench as data: which parts sit beside the chip and which of its pins each one is wired
// to. The board builds its parts and wires from this table, and every view of the bench (the
// VCD's wires, the plot's panels, the reading check, the debugger's monitor, the command's
// texts) reads the same table.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/parts/part_kind.h"
#include "sim/parts/sensor_setting.h"

namespace quenza::sim {

// One pin of the chip: port 'A' to 'H' and its number.
struct PinId {
  char port = 'A';
  unsigned pin = 0;

  bool operator==(const PinId&) const = default;
  std::string text() const;  // "PB0"
};

// "PB0", "pa10": a pin of any port the chip has, 0 to 15; nothing for other texts.
std::optional<PinId> parsePin(std::string_view text);

// A trigger/echo ranging module: its trigger follows a chip output, its echo drives a chip
// input. `line` starts the firmware's report of this sensor ("Distancia1="), what the
// reading check reads.
struct SensorWiring {
  std::string name;  // a word: "sensor1", "front"
  PinId trigger;
  PinId echo;
  std::string line;

  bool operator==(const SensorWiring&) const = default;
};

// A part of one of the other kinds (partKinds()): its name and the pin of each of its
// kind's pins, in the kind's order.
struct PartWiring {
  const PartKind* kind = nullptr;
  std::string name;
  std::vector<PinId> pins;

  bool operator==(const PartWiring&) const = default;
};

struct BenchLayout {
  std::vector<SensorWiring> sensors;
  std::vector<PartWiring> parts;

  // The bench the firmware was written for: sensor1 and sensor2 on the shared trigger PB0,
  // echoes on PB1 and PB2.
  static BenchLayout standard();
  bool operator==(const BenchLayout&) const = default;

  // The index of the sensor of that name, if the bench has one.
  std::optional<std::size_t> find(std::string_view name) const;
  // The index of the part of that name, if the bench has one.
  std::optional<std::size_t> findPart(std::string_view name) const;
  // "sensor1, sensor2": for texts that list what may be named.
  std::string names() const;
  // The sensors' names, then the other parts'.
  std::string allNames() const;
  // Each sensor's report line, in the bench's order (for ReportLineReader).
  std::vector<std::string> reportLines() const;
};

// The report line a sensor gets when its wiring names none: "Distancia<N>=", N counted from 1
// in the bench's order.
std::string defaultReportLine(std::size_t index);

// How messages call a sensor: "sensor 1" for "sensor1", else its name.
std::string sensorLabel(std::string_view name);

// The setting a sensor starts with when nothing sets it: the standard bench's objects for
// sensor1 (25 cm) and sensor2 (150 cm), 100 cm for any other.
SensorSetting defaultSensorSetting(std::string_view name);

// The pins the board reserves for itself: USART1 to the serial adapter, the debug port.
struct ReservedPin {
  PinId pin;
  const char* use;
};
inline constexpr ReservedPin kReservedPins[] = {
    {{'A', 9}, "USART1 TX to the serial adapter"},
    {{'A', 10}, "USART1 RX from the serial adapter"},
    {{'A', 13}, "the debug port's SWDIO"},
    {{'A', 14}, "the debug port's SWCLK"},
};

// The first thing the chip and the board cannot have in a wiring, as the sensor's index (or
// the part's) and the cause ("echo PB0 is the trigger of sensor1: ..."); nothing when it can
// be built.
struct WiringFault {
  std::size_t sensor = 0;
  std::string cause;
  std::optional<std::size_t> part;  // set: a fault of parts[*part]
};
std::optional<WiringFault> wiringFault(const BenchLayout& bench);

}  // namespace quenza::sim
