#pragma once

// A run at a glance: an SVG picture with one panel per sensor over simulated time, the
// distance the sensor was set to and the readings the firmware printed.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/parts/sensor_setting.h"

namespace quenza::sim {

struct PlotReading {
  double seconds = 0.0;
  std::optional<double> cm;  // unset: the line carried no number
};

struct PlotPanel {
  std::string title;  // "Sensor 1 (echo on PB1)"
  SensorProfile profile;
  std::vector<PlotReading> readings;
};

// A part's setting over time among a few named ones (a button's released and pressed): a
// step line with the names on the axis.
struct PlotStates {
  std::string title;                                  // "Button start (on PA3)"
  std::vector<std::string> names;                     // bottom to top
  std::vector<std::pair<double, std::size_t>> steps;  // from that time (s), names[index]
};

// The memory over time, from the profiler's samples: the deepest the stack went in each
// sample's interval and the heap's size at it.
struct PlotMemorySample {
  double seconds = 0.0;
  double stack_bytes = 0.0;
  double heap_bytes = 0.0;
};

// The panels share the time axis, 0 to `end_seconds`. Distances and echo widths (as cm at
// 58 us/cm) are drawn as a line; open, absent and stuck as shaded spans; readings as dots,
// and 0.00 (a failed measurement) as a cross on the time axis.
// Text as SVG (XML) holds it.
std::string escapeXml(const std::string& text);

// With `states`, a panel each after the sensors'; with `memory`, a last panel shows the stack
// and the heap in bytes.
std::string plotSvg(const std::string& title, const std::vector<PlotPanel>& panels,
                    double end_seconds, const std::vector<PlotMemorySample>* memory = nullptr,
                    const std::vector<PlotStates>& states = {});

}  // namespace quenza::sim
