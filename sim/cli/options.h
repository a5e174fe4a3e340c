#pragma once

// The quenza-sim command line, merged with an optional scenario file into one plan.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/bench_layout.h"
#include "sim/cli/values.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace quenza::sim {

inline constexpr const char* kDefaultFirmware = "build/firmware/quenza.elf";

struct RunPlan {
  std::string firmware = kDefaultFirmware;
  BenchLayout bench = BenchLayout::standard();  // the parts and their wires
  std::vector<SensorProfile> sensors;           // each of the bench's sensors, in its order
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
  std::string vcd;                           // a Value Change Dump of the bench's pins; "" for none
  struct Serial {
    enum class Kind { Stdout, Pty, File, Tcp };
    Kind kind = Kind::Stdout;
    std::string path;        // File: the file appended to; Pty: an optional symlink to it
    std::uint16_t port = 0;  // Tcp: the port on 127.0.0.1; 0 takes a free one
  };
  Serial serial;
  std::optional<std::uint16_t> gdb_port;  // the debug port; 0 takes a free one
  std::string gdb_address = "127.0.0.1";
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
