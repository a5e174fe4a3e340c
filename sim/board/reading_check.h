#pragma once

// The board as a judge of the firmware's distance lines: each reading against what a correct
// reading of that measurement is, from what the sensor really did.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/report_lines.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace quenza::sim {

class Board;

// A line's measurement is the last trigger pulse that ended before the line's first byte had
// been sent. Its correct reading is the width of the echo that the sensor sent in answer to
// that pulse, in cm at 58 us/cm, or 0 where no echo rose in answer within 60 ms or it lasted
// 60 ms or more. A pulse, known by its trigger pin and its time, answers one line at most,
// whichever sensor's on that pin: sensors on one trigger line see the same pulse, and a line
// whose last pulse already answered an earlier line has no trigger of its own, so it was measured
// on an echo line that stayed high through the wait and its correct reading is 0. A line is judged
// as soon as that is known; the first one off by more than the tolerance is the failure, and
// judging stops there.
class ReadingChecker {
 public:
  // What a correct firmware that polls its echo line can be off by: the line is sampled once
  // per pass of a wait loop, and a SysTick handler taken in the pass that sees an edge delays
  // that sample by its run time. The shipped firmware's pass takes 21 cycles, 63 with the
  // handler in it; the ranging tests allow 64 cycles at 16 MHz (4 us, 0.069 cm), and the line
  // rounds to two decimals (0.005 cm): 0.074 cm.
  static constexpr double kDefaultToleranceCm = 0.08;
  static constexpr double kTimeoutUs = 60'000.0;  // the firmware's limit for each wait

  struct Judgement {
    ReportLine line;
    double truth_cm = 0.0;
    double error_cm = 0.0;    // infinite when the reading is not a number
    std::string measurement;  // what the sensor did: "a 1450.0 us echo answered the ..."
    std::string setting;      // the sensor's setting then, as the command line writes it
  };

  // Watches every sensor of the board, which must outlive the checker; a line is the
  // sensor's whose report line it starts with (ReportLine::sensor).
  ReadingChecker(Board& board, double tolerance_cm);
  ReadingChecker(const ReadingChecker&) = delete;
  ReadingChecker& operator=(const ReadingChecker&) = delete;

  // A line the firmware sent; lines that are no distance report are passed over.
  void feed(const ReportLine& line);
  // Judges the lines whose measurement is over by now.
  void poll();
  // Called once, at the failure.
  void onFailure(std::function<void(const Judgement&)> listener) {
    on_failure_ = std::move(listener);
  }
  // Called for every line judged, `right` when within the tolerance.
  void onJudgement(std::function<void(const Judgement&, bool right)> listener) {
    on_judgement_ = std::move(listener);
  }
  // Judging goes on past the failure, which failure() keeps: a view that marks every line.
  void keepJudging() { keep_judging_ = true; }

  const std::optional<Judgement>& failure() const { return failure_; }
  std::size_t checked() const { return checked_; }
  // Lines still waiting for the end of their measurement.
  std::size_t pending() const { return pending_.size(); }
  const std::optional<Judgement>& largest() const { return largest_; }
  double tolerance() const { return tolerance_; }

  // "line 4 at 0.061234 s, "Distancia2=25.01": the truth is 150.0000 cm (...), off by ..."
  std::string describeFailure() const;
  // "26 lines checked, largest error 0.0186 cm (line 7 at 2.345678 s)"
  std::string summary() const;

  // The measurements it holds, the lines waiting and its findings so far.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  struct Measurement {
    std::uint64_t id;
    UltrasonicSensor::TriggerPulse pulse;
    std::optional<double> rise;
    std::optional<double> fall;
    std::optional<std::size_t> answered_line;  // the number of the line this pulse answered
  };
  struct PendingLine {
    ReportLine line;
    std::optional<std::uint64_t> measurement;  // unset: no trigger of its own before the line
    // The last pulse before the line, when it had already answered this earlier line.
    std::optional<std::size_t> pulse_taken_by;
    double pulse_seconds = 0.0;
  };
  struct SensorWatch {
    std::deque<Measurement> measurements;
    std::uint64_t next_id = 0;
  };

  void echo(unsigned sensor, bool level, double seconds);
  // Marks the pulse on `sensor`'s trigger pin as answering `line` for every sensor that saw it.
  void takePulse(unsigned sensor, const UltrasonicSensor::TriggerPulse& pulse, std::size_t line);
  // The judgement once the measurement is over, else nothing.
  std::optional<Judgement> judge(const PendingLine& pending, double now) const;
  void record(const Judgement& judgement);

  Board& board_;
  double tolerance_;
  std::vector<SensorWatch> sensors_;
  std::deque<PendingLine> pending_;
  std::size_t checked_ = 0;
  std::optional<Judgement> largest_;
  std::optional<Judgement> failure_;
  std::function<void(const Judgement&)> on_failure_;
  std::function<void(const Judgement&, bool)> on_judgement_;
  bool keep_judging_ = false;
};

}  // namespace quenza::sim
