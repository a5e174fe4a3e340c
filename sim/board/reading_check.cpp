#include "sim/board/reading_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "sim/board/board.h"
#include "sim/core/state_io.h"

namespace quenza::sim {
namespace {

// Beyond this many the oldest measurements go: a firmware that sends no lines needs none.
constexpr std::size_t kKeptMeasurements = 4096;
constexpr double kTimeoutSeconds = ReadingChecker::kTimeoutUs * 1e-6;

template <typename... Numbers>
std::string format(const char* pattern, Numbers... numbers) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, numbers...);
  return text;
}

}  // namespace

ReadingChecker::ReadingChecker(Board& board, double tolerance_cm)
    : board_(board), tolerance_(tolerance_cm), sensors_(board.sensorCount()) {
  for (unsigned i = 0; i < sensors_.size(); ++i) {
    UltrasonicSensor& sensor = board.sensor(i);
    sensor.onTriggerPulse([this, i](const UltrasonicSensor::TriggerPulse& pulse) {
      SensorWatch& watch = sensors_[i];
      watch.measurements.push_back(
          {watch.next_id++, pulse, std::nullopt, std::nullopt, std::nullopt});
      if (watch.measurements.size() > kKeptMeasurements) watch.measurements.pop_front();
    });
    sensor.echo().connect([this, i](bool level, std::uint64_t cycle) {
      echo(i, level, board_.clock().secondsAt(cycle));
    });
  }
}

void ReadingChecker::echo(unsigned sensor, bool level, double seconds) {
  auto& measurements = sensors_[sensor].measurements;
  // The latest answered pulse is the only one whose echo can still rise or fall; a rise
  // with no answer waiting (a line stuck high) belongs to none.
  const auto latest = std::find_if(measurements.rbegin(), measurements.rend(),
                                   [](const Measurement& m) { return m.pulse.answered; });
  if (latest == measurements.rend()) return;
  Measurement& m = *latest;
  if (level && !m.rise) m.rise = seconds;
  if (!level && m.rise && !m.fall) m.fall = seconds;
}

void ReadingChecker::feed(const ReportLine& line) {
  if ((failure_ && !keep_judging_) || line.sensor == 0 || line.sensor > sensors_.size()) return;
  const auto& measurements = sensors_[line.sensor - 1].measurements;
  PendingLine waiting{line, std::nullopt, std::nullopt, 0.0};
  const auto before =
      std::find_if(measurements.rbegin(), measurements.rend(),
                   [&line](const Measurement& m) { return m.pulse.fall_seconds < line.seconds; });
  if (before != measurements.rend()) {
    if (before->answered_line) {
      waiting.pulse_taken_by = before->answered_line;
      waiting.pulse_seconds = before->pulse.fall_seconds;
    } else {
      waiting.measurement = before->id;
      takePulse(line.sensor - 1, before->pulse, line.number);
    }
  }
  pending_.push_back(std::move(waiting));
  poll();
}

void ReadingChecker::takePulse(unsigned sensor, const UltrasonicSensor::TriggerPulse& pulse,
                               std::size_t line) {
  const auto& wiring = board_.bench().sensors;
  for (std::size_t i = 0; i < sensors_.size(); ++i) {
    if (wiring[i].trigger != wiring[sensor].trigger) continue;
    SensorWatch& watch = sensors_[i];
    for (auto m = watch.measurements.rbegin(); m != watch.measurements.rend(); ++m) {
      if (m->pulse.fall_seconds < pulse.fall_seconds) break;
      if (m->pulse.fall_seconds == pulse.fall_seconds &&
          m->pulse.rise_seconds == pulse.rise_seconds)
        m->answered_line = line;
    }
  }
}

void ReadingChecker::poll() {
  const double now = board_.seconds();
  while ((!failure_ || keep_judging_) && !pending_.empty()) {
    const std::optional<Judgement> judgement = judge(pending_.front(), now);
    if (!judgement) return;
    const unsigned sensor = pending_.front().line.sensor - 1;
    const auto id = pending_.front().measurement;
    pending_.pop_front();
    // Later lines of this sensor belong to this measurement or later ones.
    auto& measurements = sensors_[sensor].measurements;
    while (id && !measurements.empty() && measurements.front().id < *id) measurements.pop_front();
    record(*judgement);
  }
}

std::optional<ReadingChecker::Judgement> ReadingChecker::judge(const PendingLine& pending,
                                                               double now) const {
  const unsigned sensor = pending.line.sensor - 1;
  const auto& measurements = sensors_[sensor].measurements;
  const Measurement* m = nullptr;
  if (pending.measurement && !measurements.empty() &&
      *pending.measurement >= measurements.front().id)
    m = &measurements[*pending.measurement - measurements.front().id];

  Judgement j;
  j.line = pending.line;
  double seen_at = pending.line.seconds;
  if (pending.pulse_taken_by) {
    j.measurement = format("no trigger pulse of its own: the last, at %.6f s, answered line ",
                           pending.pulse_seconds) +
                    std::to_string(*pending.pulse_taken_by) +
                    ", so the echo line stayed high through the wait";
  } else if (m == nullptr) {
    j.measurement = "no trigger pulse before the line";
  } else {
    const double trigger = m->pulse.fall_seconds;
    seen_at = trigger;
    if (!m->pulse.answered) {
      j.measurement = format("the sensor did not answer the trigger at %.6f s: ", trigger) +
                      m->pulse.unanswered_because;
    } else if (!m->rise) {
      if (now - trigger < kTimeoutSeconds) return std::nullopt;
      j.measurement = format("no echo rose within 60 ms of the trigger at %.6f s", trigger);
    } else if (*m->rise - trigger >= kTimeoutSeconds) {
      j.measurement = format("no echo rose within 60 ms of the trigger at %.6f s", trigger);
    } else {
      seen_at = *m->rise;
      const double width = m->fall ? *m->fall - *m->rise : now - *m->rise;
      // An echo within the tolerance of the limit may be seen on either side of it: then
      // 0 and its width are both right, and the line is judged against the nearer.
      const double slack = tolerance_ * UltrasonicSensor::kUsPerCm * 1e-6;
      if (!m->fall && width < kTimeoutSeconds + slack) return std::nullopt;
      const double width_cm = width * 1e6 / UltrasonicSensor::kUsPerCm;
      const bool over = width >= kTimeoutSeconds;
      const bool at_limit = std::fabs(width - kTimeoutSeconds) < slack;
      const bool read_as_width =
          over ? at_limit && pending.line.cm &&
                     std::fabs(*pending.line.cm - width_cm) < std::fabs(*pending.line.cm)
               : !(at_limit && pending.line.cm &&
                   std::fabs(*pending.line.cm) < std::fabs(*pending.line.cm - width_cm));
      if (read_as_width) j.truth_cm = width_cm;
      j.measurement =
          over ? format("the echo answering the trigger at %.6f s lasted 60 ms or more", trigger)
               : format("a %.1f us echo answered the trigger at %.6f s", width * 1e6, trigger);
      if (at_limit) j.measurement += ", within the tolerance of the 60 ms limit";
    }
  }
  j.setting = toText(board_.sensor(sensor).settingAt(seen_at));
  j.error_cm = pending.line.cm ? std::fabs(*pending.line.cm - j.truth_cm)
                               : std::numeric_limits<double>::infinity();
  return j;
}

void ReadingChecker::record(const Judgement& judgement) {
  ++checked_;
  if (!largest_ || judgement.error_cm > largest_->error_cm) largest_ = judgement;
  // Printed readings carry two decimals: a hair of float slack keeps TOL 0 meaningful.
  const bool right = judgement.error_cm <= tolerance_ + 1e-9;
  if (on_judgement_) on_judgement_(judgement, right);
  if (right || failure_) return;
  failure_ = judgement;
  if (!keep_judging_) pending_.clear();
  if (on_failure_) on_failure_(judgement);
}

std::string ReadingChecker::describeFailure() const {
  if (!failure_) return "";
  const Judgement& j = *failure_;
  std::string text = "line " + std::to_string(j.line.number) +
                     format(" at %.6f s, \"", j.line.seconds) + j.line.text + "\": ";
  if (!j.line.cm) text += "the reading is not a number; ";
  text += format("the truth is %.4f cm (", j.truth_cm) + j.measurement + "; " +
          sensorLabel(board_.bench().sensors[j.line.sensor - 1].name) + " set to " + j.setting +
          ")";
  if (j.line.cm) text += format(", off by %.4f cm, more than %g cm", j.error_cm, tolerance_);
  return text;
}

std::string ReadingChecker::summary() const {
  std::string text = std::to_string(checked_) + (checked_ == 1 ? " line" : " lines") + " checked";
  if (largest_)
    text += format(", largest error %.4f cm", largest_->error_cm) + " (line " +
            std::to_string(largest_->line.number) + format(" at %.6f s)", largest_->line.seconds);
  if (!pending_.empty())
    text += ", " + std::to_string(pending_.size()) + " still measuring at the end of the run";
  return text;
}

namespace {

void saveJudgement(StateWriter& w, const std::optional<ReadingChecker::Judgement>& j) {
  w.boolean(j.has_value());
  if (!j) return;
  j->line.save(w);
  w.f64(j->truth_cm);
  w.f64(j->error_cm);
  w.str(j->measurement);
  w.str(j->setting);
}

std::optional<ReadingChecker::Judgement> loadJudgement(StateReader& r) {
  if (!r.boolean()) return std::nullopt;
  ReadingChecker::Judgement j;
  j.line = ReportLine::load(r);
  j.truth_cm = r.f64();
  j.error_cm = r.f64();
  j.measurement = r.str();
  j.setting = r.str();
  return j;
}

}  // namespace

void ReadingChecker::save(StateWriter& w) const {
  w.part("reading check");
  w.u32(static_cast<std::uint32_t>(sensors_.size()));
  for (const SensorWatch& s : sensors_) {
    w.u64(s.next_id);
    w.u32(static_cast<std::uint32_t>(s.measurements.size()));
    for (const Measurement& m : s.measurements) {
      w.u64(m.id);
      w.f64(m.pulse.rise_seconds);
      w.f64(m.pulse.fall_seconds);
      w.boolean(m.pulse.answered);
      w.str(m.pulse.unanswered_because);
      w.optional(m.rise);
      w.optional(m.fall);
      w.optional(m.answered_line);
    }
  }
  w.u32(static_cast<std::uint32_t>(pending_.size()));
  for (const PendingLine& p : pending_) {
    p.line.save(w);
    w.optional(p.measurement);
    w.optional(p.pulse_taken_by);
    w.f64(p.pulse_seconds);
  }
  w.u64(checked_);
  saveJudgement(w, largest_);
  saveJudgement(w, failure_);
}

void ReadingChecker::load(StateReader& r) {
  r.part("reading check");
  if (r.u32() != sensors_.size()) throw StateError("snapshot: a reading check of another bench");
  for (SensorWatch& s : sensors_) {
    s.next_id = r.u64();
    s.measurements.resize(r.count(40));
    for (std::size_t k = 0; k < s.measurements.size(); ++k) {
      Measurement& m = s.measurements[k];
      m.id = r.u64();
      if (m.id + (s.measurements.size() - k) != s.next_id)
        throw StateError("corrupt snapshot: the reading check's measurements out of order");
      m.pulse.rise_seconds = r.f64();
      m.pulse.fall_seconds = r.f64();
      m.pulse.answered = r.boolean();
      m.pulse.unanswered_because = UltrasonicSensor::unansweredBecause(r.str());
      m.rise = r.optional<double>();
      m.fall = r.optional<double>();
      m.answered_line = r.optional<std::size_t>();
    }
  }
  pending_.resize(r.count(40));
  for (PendingLine& p : pending_) {
    p.line = ReportLine::load(r);
    if (p.line.sensor == 0 || p.line.sensor > sensors_.size())
      throw StateError("corrupt snapshot: a reading line of no sensor");
    p.measurement = r.optional<std::uint64_t>();
    p.pulse_taken_by = r.optional<std::size_t>();
    p.pulse_seconds = r.f64();
  }
  checked_ = r.u64();
  largest_ = loadJudgement(r);
  failure_ = loadJudgement(r);
}

}  // namespace quenza::sim
