#pragma once

// A scenario's ordered steps, run on the board beside its timeline: each step begins when
// the one before it has passed, and the first that cannot pass fails the run.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/report_lines.h"
#include "sim/cli/scenario.h"

namespace quenza::sim {

class StepRunner {
 public:
  enum class State { Running, Passed, Failed };

  // `file` names the scenario in messages ("file:line: step N, ...").
  StepRunner(Board& board, const std::vector<ScenarioStep>& steps, std::string file);

  // What the firmware sends, as it is sent: a byte of the serial line and each whole line.
  // A byte or line that a waiting step was waiting for stops the board, so that the next
  // step begins at once.
  void onByte(char byte);
  void onLine(const ReportLine& line);

  // Told of each sensor a set step changes, with its place on the bench and the time.
  void onSet(std::function<void(std::size_t, double, const SensorSetting&)> listener) {
    on_set_ = std::move(listener);
  }

  // Takes every step that can be decided at the board's time, in order.
  State advance();
  // When the current step decides if nothing it waits for comes first; unset when no step
  // waits.
  std::optional<double> deadline() const;
  // The run's time limit came while a step was still waiting: that step fails.
  void cutShort();

  // The failing step, its line and what it saw, once State::Failed.
  const std::string& failure() const { return failure_; }
  // One line for steps that have all passed.
  std::string summary() const;
  // "FILE:LINE: step N, KIND ..." of the step that is waiting, for a run that ends under it.
  std::string waiting() const;

 private:
  const ScenarioStep& current() const { return steps_[current_]; }
  bool reached(double seconds) const;
  void next();
  State fail(const std::string& what);
  std::string describe(const ScenarioStep& step) const;
  std::string lastLineSeen() const;
  std::optional<std::string> writeState(const std::string& path) const;

  Board& board_;
  const std::vector<ScenarioStep>& steps_;
  std::string file_;
  std::size_t current_ = 0;
  bool started_ = false;
  double started_at_ = 0.0;
  double passed_at_ = 0.0;
  // The serial bytes since the step before passed (a wait-serial's: since its text): the
  // next wait-serial finds its text there, so that nothing sent in between is missed.
  std::string serial_;
  bool matched_ = false;
  std::optional<ReportLine> reading_;
  std::string failure_;
  std::function<void(std::size_t, double, const SensorSetting&)> on_set_;
};

}  // namespace quenza::sim
