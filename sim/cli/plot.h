#pragma once

// A run at a glance: an SVG picture with one panel per sensor over simulated time, the
// distance the sensor was set to and the readings the firmware printed.

#include <optional>
#include <string>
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

// The panels share the time axis, 0 to `end_seconds`. Distances and echo widths (as cm at
// 58 us/cm) are drawn as a line; open, absent and stuck as shaded spans; readings as dots,
// and 0.00 (a failed measurement) as a cross on the time axis.
std::string plotSvg(const std::string& title, const std::vector<PlotPanel>& panels,
                    double end_seconds);

}  // namespace quenza::sim
