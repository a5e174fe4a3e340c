#pragma once

// The quenza-sim command line, merged with an optional scenario file into one plan.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/bench_layout.h"
#include "sim/cli/scenario.h"
#include "sim/cli/values.h"
#include "sim/instruments/instrument.h"
#include "sim/instruments/serial_port.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace quenza::sim {

inline constexpr const char* kDefaultFirmware = "build/firmware/quenza.elf";

struct RunPlan {
  std::string firmware = kDefaultFirmware;
  BenchLayout bench = BenchLayout::standard();  // the parts and their wires
  std::vector<SensorProfile> sensors;           // each of the bench's sensors, in its order
  std::vector<PartSchedule> parts;              // each of its other parts, in its order
  std::vector<FaultSpec> faults;                // in time order
  std::vector<std::string> expect;
  std::vector<std::string> fail;
  std::optional<double> duration;  // unset: until interrupted
  std::optional<double> timeout;
  double speed = 0.0;  // 1: wall-clock pace, 0: as fast as possible
  bool timestamps = false;
  bool exact = false;                    // one instruction at a time, no loop pass skipped
  std::optional<double> check_readings;  // the tolerance in cm; unset: no check
  // The datasheet misuses that end the run (the others are only counted).
  std::vector<UltrasonicSensor::Misuse> strict_sensors;
  // The datasheet monitor's counts at the end of the run: on request, and with any strict kind.
  bool sensor_report = false;
  std::string plot;                          // SVG file to draw the run into; empty: none
  std::string trace_io;                      // file for the register trace; empty: none
  std::vector<std::string> trace_io_filter;  // BLOCK or BLOCK.REGISTER; empty: all
  // The instruments their flags open (--vcd FILE), with each flag's value.
  std::vector<std::pair<const InstrumentFlag*, std::string>> instruments;
  std::string profile;               // the cycle profile, callgrind's format; "" none
  std::string profile_collapsed;     // the same as folded stacks; "" none
  double profile_from = 0.0;         // the profile's window in simulated seconds
  std::optional<double> profile_to;  // unset: to the end of the run
  using Serial = SerialDestination;  // where the serial bytes go (--serial, --serial-link)
  Serial serial;
  std::optional<std::uint16_t> gdb_port;  // the debug port; 0 takes a free one
  std::string gdb_address = "127.0.0.1";
  // The scenario's ordered steps, and the file they come from (named in their messages).
  std::vector<ScenarioStep> steps;
  std::string scenario;
  // A descriptor the run's result is written to when it ends (the suite's children); -1: none.
  int result_fd = -1;
  // Snapshots of the whole board: written at these simulated times as the run goes on, and
  // one the run starts from instead of reset ("" for none).
  struct SaveState {
    std::string path;
    double at_seconds = 0.0;
  };
  std::vector<SaveState> save_states;  // in time order
  std::string load_state;
  std::optional<std::uint16_t> web_port;  // the web bench's page; 0 takes a free one
  std::string web_address = "127.0.0.1";
};

// Exit codes of the command.
enum ExitCode : int {
  kExitPassed = 0,    // ran to its end, or every expected text was sent
  kExitFailed = 1,    // a fail text was sent, the firmware halted or an output was lost
  kExitUsage = 2,     // bad flags, values, scenario or firmware image
  kExitTimedOut = 42  // the time limit came while expected texts were still unseen
};

struct CommandLine {
  std::optional<RunPlan> plan;  // unset: nothing to run, exit with `exit_code`
  int exit_code = kExitPassed;
};

// Parses the arguments (argv[0] is the program), reads the scenario file they name and
// merges the two: flags override the scenario's sensors, duration and time-out and add to
// its faults and texts. Help goes to `out`, every complaint to `err`.
CommandLine parseCommandLine(int argc, const char* const* argv, bool stdout_is_terminal,
                             std::ostream& out, std::ostream& err);

}  // namespace quenza::sim
