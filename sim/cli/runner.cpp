#include "sim/cli/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/parts/serial_receiver.h"
#include "sim/board/io_trace.h"
#include "sim/board/reading_check.h"
#include "sim/board/report_lines.h"
#include "sim/cli/output.h"
#include "sim/cli/output_file.h"
#include "sim/cli/plot.h"
#include "sim/cli/progress.h"
#include "sim/cli/steps.h"
#include "sim/core/hex.h"
#include "sim/core/regular_file.h"
#include "sim/core/state_io.h"
#include "sim/board/board.h"
#include "sim/instruments/gdb_server.h"
#include "sim/instruments/instrument.h"
#include "sim/instruments/profiler.h"
#include "sim/instruments/serial_port.h"
#include "sim/instruments/web_bench.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/usart.h"

namespace quenza::sim {
namespace {

// Short enough to answer a signal and to pace output smoothly, long enough to cost nothing.
constexpr double kSliceSeconds = 0.010;
// Once a text decides the run, it goes on to the end of that line (a line of the firmware's
// is well under 100 bytes at 9600 baud), so that logs and pipes get whole lines.
constexpr double kLineEndSeconds = 0.2;

using Misuse = UltrasonicSensor::Misuse;

// A file that could not be written fails a run that would have passed; a failed run keeps
// its own exit code.
int withOutputLost(int exit_code) {
  return exit_code == kExitPassed ? kExitFailed : exit_code;
}

std::string eventLine(const Event& event) {
  std::string line =
      "quenza-sim: " + timestampPrefix(event.seconds) + toString(event.kind) + ": " + event.text;
  if (event.pc != 0) line += " (pc " + hexWord(event.pc) + ")";
  return line;
}

// The datasheet's rule and, for the first time it was broken, by how much.
std::string misuseText(Misuse misuse, const UltrasonicSensor::MisuseRecord& record) {
  char text[200];
  switch (misuse) {
    case Misuse::ShortTrigger:
      std::snprintf(text, sizeof text,
                    "a trigger pulse shorter than 10 us, no measurement (%.2f us long)",
                    record.first_us);
      break;
    case Misuse::TriggerDuringEcho:
      std::snprintf(text, sizeof text,
                    "a trigger while the echo is high, ignored by the module (%.3f ms into it)",
                    record.first_us / 1000.0);
      break;
    case Misuse::TriggerWithinCycle:
      std::snprintf(text, sizeof text,
                    "a trigger within 60 ms of the previous one, while echoes of that burst can "
                    "still arrive (%.3f ms after it)",
                    record.first_us / 1000.0);
      break;
  }
  return text;
}

// --trace-io: every register access of the firmware's, as CSV, into its file.
class TraceInstrument final : public Instrument {
 public:
  // Throws UsageError for a file that cannot be written, std::invalid_argument for a filter
  // that names no block or register.
  TraceInstrument(const std::string& path, Board& board, const std::vector<std::string>& filter)
      : file_("--trace-io", path), trace_(std::in_place, board, file_.stream(), filter) {}
  std::string writeError() const override { return file_.error(); }
  void finish() override {
    trace_.reset();
    file_.close();
  }

 private:
  OutputFile file_;
  std::optional<IoTrace> trace_;
};

// --plot: each sensor's setting and the readings the firmware reported, drawn at the end.
class PlotInstrument final : public Instrument {
 public:
  // Throws UsageError for a file that cannot be written.
  PlotInstrument(const RunPlan& plan, Board& board)
      : plan_(plan),
        board_(board),
        file_("--plot", plan.plot),
        readings_(plan.bench.sensors.size()),
        drawn_sensors_(plan.sensors) {}
  void add(const ReportLine& line) {
    readings_[line.sensor - 1].push_back({line.seconds, line.cm});
  }
  // The sensor's settings over time as the run has changed them (the web bench's steps).
  void draw(std::size_t sensor, const SensorProfile& profile) { drawn_sensors_[sensor] = profile; }
  // A setting made during the run (a scenario's step) ends the sensor's timeline there.
  void set(std::size_t sensor, double at, const SensorSetting& setting) {
    SensorProfile& drawn = drawn_sensors_[sensor];
    std::erase_if(drawn, [at](const SensorProfilePoint& p) { return p.at_seconds >= at; });
    drawn.push_back({at, setting, false});
  }
  // With a profile, its memory samples draw a last panel.
  void drawMemory(Profiler* profiler) { memory_ = profiler; }
  // A panel per part of the other kinds: its settings as the run had them.
  std::vector<PlotStates> partPanels() const {
    std::vector<PlotStates> panels;
    for (std::size_t i = 0; i < plan_.bench.parts.size(); ++i) {
      const PartWiring& wiring = plan_.bench.parts[i];
      const auto names = wiring.kind->settings();
      std::string title = std::string(wiring.kind->noun()) + " " + wiring.name + " (";
      title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
      for (std::size_t r = 0; r < wiring.pins.size(); ++r)
        title += std::string(r == 0 ? "" : ", ") + wiring.kind->pins()[r].key + " on " +
                 wiring.pins[r].text();
      PlotStates panel{title + ")", {names.begin(), names.end()}, {}};
      for (const PartSettingPoint& point : board_.benchPart(i).schedule())
        panel.steps.emplace_back(
            point.at_seconds,
            static_cast<std::size_t>(std::find(names.begin(), names.end(), point.setting) -
                                     names.begin()));
      panels.push_back(std::move(panel));
    }
    return panels;
  }
  std::string writeError() const override { return file_.error(); }
  void finish() override {
    std::vector<PlotPanel> panels;
    for (std::size_t i = 0; i < plan_.bench.sensors.size(); ++i) {
      const SensorWiring& wiring = plan_.bench.sensors[i];
      std::string title = board_.sensor(i).name();
      title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
      panels.push_back(
          {title + " (echo on " + wiring.echo.text() + ")", drawn_sensors_[i], readings_[i]});
    }
    char span[64];
    std::snprintf(span, sizeof span, ", 0 to %.3f s", board_.seconds());
    std::vector<PlotMemorySample> memory;
    if (memory_) {
      const auto& samples = memory_->memory().samples;
      std::transform(samples.begin(), samples.end(), std::back_inserter(memory), [](const auto& s) {
        return PlotMemorySample{s.seconds, static_cast<double>(s.stack_bytes),
                                static_cast<double>(s.heap_bytes)};
      });
    }
    const std::string svg =
        plotSvg("quenza-sim: " + plan_.firmware + span, panels, board_.seconds(),
                memory.empty() ? nullptr : &memory, partPanels());
    std::fwrite(svg.data(), 1, svg.size(), file_.stream());
    file_.close();
  }

 private:
  const RunPlan& plan_;
  Board& board_;
  OutputFile file_;
  std::vector<std::vector<PlotReading>> readings_;  // each sensor's, in the bench's order
  std::vector<SensorProfile> drawn_sensors_;        // as set over the run
  Profiler* memory_ = nullptr;
};

// --profile and --profile-collapsed: the profiler's counts, written at the end of the run.
class ProfileInstrument final : public Instrument {
 public:
  // Throws UsageError for a file that cannot be written.
  ProfileInstrument(Profiler& profiler, const RunPlan& plan) : profiler_(profiler) {
    if (!plan.profile.empty()) callgrind_.emplace("--profile", plan.profile);
    if (!plan.profile_collapsed.empty())
      collapsed_.emplace("--profile-collapsed", plan.profile_collapsed);
  }
  std::string writeError() const override {
    if (callgrind_ && !callgrind_->error().empty()) return callgrind_->error();
    return collapsed_ ? collapsed_->error() : std::string();
  }
  void finish() override {
    profiler_.stop();
    if (callgrind_) {
      profiler_.writeCallgrind(callgrind_->stream());
      callgrind_->close();
    }
    if (collapsed_) {
      profiler_.writeCollapsed(collapsed_->stream());
      collapsed_->close();
    }
  }

 private:
  Profiler& profiler_;
  std::optional<OutputFile> callgrind_;
  std::optional<OutputFile> collapsed_;
};

class Run {
 public:
  Run(const RunPlan& plan, std::FILE* out, std::FILE* err)
      : plan_(plan),
        out_(out),
        err_(err),
        board_(Board::Options{.strict = false, .bench = plan.bench}),
        watcher_(plan.expect, plan.fail),
        lines_(plan.bench.reportLines()),
        profiles_(plan.sensors),
        speed_(plan.speed) {
    if (!plan.steps.empty()) {
      steps_.emplace(board_, plan.steps, plan.scenario);
      // The plot draws what each sensor was set to: a set step ends its timeline there.
      steps_->onSet([this](std::size_t sensor, double at, const SensorSetting& setting) {
        if (plot_) plot_->set(sensor, at, setting);
      });
    }
    if (plan.duration) limit_ = *plan.duration;
    if (plan.timeout && (!limit_ || *plan.timeout < *limit_)) limit_ = plan.timeout;
  }

  int operator()(const std::atomic<bool>& interrupted) {
    try {
      board_.load(plan_.firmware);
      // A trace lists every access, so no pass of a polling loop may be skipped.
      board_.setExact(plan_.exact || !plan_.trace_io.empty());
    } catch (const LoadError& e) {
      std::fprintf(err_, "quenza-sim: %s\n", e.what());
      return kExitUsage;
    }
    try {
      for (std::size_t i = 0; i < board_.sensorCount(); ++i)
        board_.sensor(i).setProfile(plan_.sensors[i]);
    } catch (const std::invalid_argument& e) {
      std::fprintf(err_, "quenza-sim: sensor: %s\n", e.what());
      return kExitUsage;
    }
    for (std::size_t i = 0; i < board_.benchPartCount(); ++i)
      board_.benchPart(i).setSchedule(plan_.parts[i]);
    if (plan_.check_readings) {
      checker_.emplace(board_, *plan_.check_readings);
      checker_->onFailure([this](const auto&) { board_.requestStop(); });
    }
    board_.addStatePart(
        {[this](StateWriter& w) { saveRun(w); }, [this](StateReader& r) { loadRun(r); }});
    if (!plan_.load_state.empty() && !loadState()) return kExitUsage;
    try {
      openInstruments();
    } catch (const std::runtime_error& e) {
      std::fprintf(err_, "quenza-sim: %s\n", e.what());
      return kExitUsage;
    }
    if (!openFiles()) return kExitUsage;
    board_.log().subscribe([this](const Event& event) {
      // Run again after the debugger went back: said already.
      if (events_seen_++ < events_said_) return;
      events_said_ = events_seen_;
      // Exception entries come every millisecond; the halt gets its own line from the run.
      if (event.kind == EventKind::ExceptionEntry || event.kind == EventKind::Halt) return;
      if (event.kind == EventKind::Fault && repeatedFault(event)) return;
      say(eventLine(event));
    });
    board_.serialReceiver().onByte([this](std::uint8_t byte, std::uint64_t cycle) {
      fault_repeats_ = 0;
      send(byte, cycle);
    });
    watchSensors();

    if (plan_.speed == 0.0 && isatty(fileno(err_)) != 0) progress_.emplace(err_, limit_);
    if (!limit_ && plan_.expect.empty() && isatty(fileno(err_)) != 0)
      say("quenza-sim: no --duration: the board runs until Ctrl-C");
    return closeInstruments(end(loop(interrupted)));
  }

  const std::string& deciding() const { return deciding_; }
  double simulatedSeconds() const { return board_.seconds(); }

 private:
  // A message on stderr, with the progress line out of its way.
  void say(const std::string& line) {
    if (!ending_) deciding_ = line.substr(line.starts_with("quenza-sim: ") ? 12 : 0);
    if (progress_) progress_->erase();
    std::fprintf(err_, "%s\n", line.c_str());
  }

  // A snapshot instead of reset, before the instruments see the board's pins.
  bool loadState() {
    try {
      const std::vector<std::uint8_t> bytes = readRegularFile(plan_.load_state, kMaxStateFileBytes);
      board_.loadState(bytes);
      char text[64];
      std::snprintf(text, sizeof text, ", taken at %.6f s", board_.seconds());
      say("quenza-sim: state loaded from " + plan_.load_state + text);
      return true;
    } catch (const std::runtime_error& e) {  // StateError, FileError
      say("quenza-sim: --load-state " + plan_.load_state + ": " + e.what());
      return false;
    }
  }

  // What the run keeps beside the board: the output's line state, the texts seen, the
  // reading check, the faults already injected.
  void saveRun(StateWriter& w) const {
    w.part("run");
    w.boolean(stamper_.atLineStart());
    w.boolean(out_at_line_start_);
    lines_.save(w);
    watcher_.save(w);
    w.u32(static_cast<std::uint32_t>(verdict_));
    w.f64(decided_at_);
    w.boolean(line_ended_);
    w.u32(fault_repeats_);
    saveEvent(w, last_fault_);
    w.boolean(fault_loop_);
    w.u64(next_fault_);
    w.u64(bytes_seen_);
    w.u64(events_seen_);
    w.boolean(checker_.has_value());
    if (checker_) checker_->save(w);
  }

  void loadRun(StateReader& r) {
    r.part("run");
    stamper_.setAtLineStart(r.boolean());
    out_at_line_start_ = r.boolean();
    lines_.load(r);
    watcher_.load(r);
    verdict_ = static_cast<TextWatcher::Verdict>(r.below(3, "a verdict"));
    decided_at_ = r.f64();
    line_ended_ = r.boolean();
    fault_repeats_ = r.u32();
    last_fault_ = loadEvent(r);
    fault_loop_ = r.boolean();
    next_fault_ = r.u64();
    if (next_fault_ > plan_.faults.size())
      throw StateError("the snapshot was taken with more --fault injections");
    bytes_seen_ = r.u64();
    events_seen_ = r.u64();
    // A file starts a run of its own: all it sends from now on is new.
    if (r.use() == StateUse::File) {
      bytes_sent_ = bytes_seen_;
      events_said_ = events_seen_;
    }
    if (r.boolean() != checker_.has_value())
      throw StateError(std::string("the snapshot was taken ") + (checker_ ? "without" : "with") +
                       " --check-readings");
    if (checker_) checker_->load(r);
  }

  // The snapshots due by now. False if one could not be written.
  bool saveStates() {
    while (next_save_ < plan_.save_states.size() &&
           reached(plan_.save_states[next_save_].at_seconds)) {
      const auto& save = plan_.save_states[next_save_++];
      const std::vector<std::uint8_t> bytes = board_.saveState();
      std::FILE* file = std::fopen(save.path.c_str(), "wb");
      const bool written =
          file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
      const int error = errno;
      if (file != nullptr && std::fclose(file) != 0 && written)
        return stateWriteFailed(save, errno);
      if (!written) return stateWriteFailed(save, error);
      char text[64];
      std::snprintf(text, sizeof text, " at %.6f s", board_.seconds());
      say("quenza-sim: state saved to " + save.path + text);
    }
    return true;
  }

  bool stateWriteFailed(const RunPlan::SaveState& save, int error) {
    say("quenza-sim: --save-state: cannot write " + save.path + ": " + std::strerror(error));
    return false;
  }

  // Snapshots the run ended before.
  void sayStatesNotSaved() {
    for (std::size_t i = next_save_; i < plan_.save_states.size(); ++i) {
      char text[96];
      std::snprintf(text, sizeof text, ": the run ended at %.6f s, before %.6f s", board_.seconds(),
                    plan_.save_states[i].at_seconds);
      say("quenza-sim: --save-state " + plan_.save_states[i].path + " not written" + text);
    }
  }

  // The run's files that are instruments too: they finish first, in this order, before the
  // serial sink and those openInstruments made.
  bool openFiles() {
    try {
      if (!plan_.plot.empty()) {
        const auto at = instruments_.insert(instruments_.begin(),
                                            std::make_unique<PlotInstrument>(plan_, board_));
        plot_ = static_cast<PlotInstrument*>(at->get());
      }
      if (!plan_.profile.empty() || !plan_.profile_collapsed.empty()) {
        instruments_.insert(instruments_.begin(),
                            std::make_unique<ProfileInstrument>(*profiler(), plan_));
        if (plot_) plot_->drawMemory(profiler_.get());
      }
      if (!plan_.trace_io.empty()) {
        try {
          instruments_.insert(
              instruments_.begin(),
              std::make_unique<TraceInstrument>(plan_.trace_io, board_, plan_.trace_io_filter));
        } catch (const std::invalid_argument& e) {
          std::fprintf(err_, "quenza-sim: --trace-io-filter: %s\n", e.what());
          return false;
        }
      }
    } catch (const UsageError& e) {
      std::fprintf(err_, "quenza-sim: %s\n", e.what());
      return false;
    }
    return true;
  }

  void watchSensors() {
    for (std::size_t i = 0; i < board_.sensorCount(); ++i) {
      board_.sensor(i).onMisuse([this, i](Misuse misuse, const auto& record) {
        if (strict_failure_ || std::find(plan_.strict_sensors.begin(), plan_.strict_sensors.end(),
                                         misuse) == plan_.strict_sensors.end())
          return;
        char at[64];
        std::snprintf(at, sizeof at, " at %.6f s (--strict-sensors): ", board_.seconds());
        strict_failure_ = board_.sensor(i).name() + ": " + UltrasonicSensor::name(misuse) + at +
                          misuseText(misuse, record);
        board_.requestStop();
      });
    }
  }

  // The serial sink, the instruments their flags open (the waveforms) and the debugger, in
  // the order they finish.
  void openInstruments() {
    auto sink = openSerialSink(plan_.serial, out_, err_);
    serial_ = sink.get();
    instruments_.push_back(std::move(sink));
    for (const auto& [instrument, value] : plan_.instruments)
      instruments_.push_back(instrument->open(value, board_, err_));
    if (plan_.gdb_port) {
      auto debugger = openDebugPort(board_, plan_.gdb_address, *plan_.gdb_port, err_);
      debugger->setProfiler([this] { return profiler(); });
      debugger_ = debugger.get();
      instruments_.push_back(std::move(debugger));
    }
    if (plan_.web_port) {
      web_ = std::make_unique<WebBench>(
          board_,
          WebBench::Options{plan_.web_address, *plan_.web_port,
                            plan_.check_readings.value_or(ReadingChecker::kDefaultToleranceCm)});
      std::fprintf(err_, "quenza-sim: web bench on %s\n", web_->url().c_str());
    }
    std::fflush(err_);
  }

  void flushInstruments() {
    for (const auto& instrument : instruments_) instrument->flush();
  }

  // The run's profiler, made on first use (by the flags, or the debugger's monitor).
  Profiler* profiler() {
    if (!profiler_) profiler_ = std::make_unique<Profiler>(board_, plan_.firmware);
    return profiler_.get();
  }

  // The flags' window: counting from --profile-from to --profile-to, once.
  void followProfileWindow() {
    if (plan_.profile.empty() && plan_.profile_collapsed.empty()) return;
    if (!window_opened_ && reached(plan_.profile_from)) {
      window_opened_ = true;
      profiler_->start();
    }
    if (window_opened_ && !window_closed_ && plan_.profile_to && reached(*plan_.profile_to)) {
      window_closed_ = true;
      profiler_->stop();
    }
  }

  // The next edge of the window the board must stop at, if any.
  std::optional<double> nextProfileEdge() const {
    if (plan_.profile.empty() && plan_.profile_collapsed.empty()) return std::nullopt;
    if (!window_opened_) return plan_.profile_from;
    if (!window_closed_) return plan_.profile_to;
    return std::nullopt;
  }

  // Every instrument finished and let go of, in the list's order; output that one of them
  // lost fails the run. The serial sink's failures are the run's own (sinkGone).
  int closeInstruments(int exit_code) {
    if (web_) {
      char why[96];
      std::snprintf(why, sizeof why, "the run ended at %.6f s (exit %d)", board_.seconds(),
                    exit_code);
      web_->close(why);
    }
    for (auto& instrument : instruments_) {
      instrument->finish();
      if (instrument.get() == serial_) {
        if (sinkGone() && sink_error_) exit_code = withOutputLost(exit_code);
      } else if (!reportFileError(instrument->writeError())) {
        exit_code = withOutputLost(exit_code);
      }
      instrument.reset();
    }
    instruments_.clear();
    serial_ = nullptr;
    plot_ = nullptr;
    debugger_ = nullptr;
    return exit_code;
  }

  // Says a file's write error, once; false if there was one.
  bool reportFileError(const std::string& error) {
    if (error.empty()) return true;
    if (error != file_error_said_) say("quenza-sim: " + error);
    file_error_said_ = error;
    return false;
  }

  // A file that cannot take more ends the run: all that followed would be lost.
  bool fileFailed() {
    return std::any_of(instruments_.begin(), instruments_.end(), [this](const auto& instrument) {
      return !reportFileError(instrument->writeError());
    });
  }

  void send(std::uint8_t byte, std::uint64_t cycle) {
    char c = static_cast<char>(byte);
    double seconds = board_.clock().secondsAt(cycle);
    if (output_closed_) return;
    if (progress_ && out_is_terminal_) progress_->erase();
    // After the debugger went back, the bytes the board sends again were sent already: the
    // stream stays the plain run's.
    const bool fresh = bytes_seen_++ >= bytes_sent_;
    if (fresh) bytes_sent_ = bytes_seen_;
    if (plan_.timestamps) {
      std::string bytes = stamper_.feed(c, seconds);
      if (fresh) serial_->write(bytes.data(), bytes.size());
    } else if (fresh) {
      serial_->write(&c, 1);
    }
    out_at_line_start_ = c == '\n';
    if (steps_end_ && out_at_line_start_) board_.requestStop();
    if (speed_ > 0.0 || c == '\n') serial_->flush();
    if (sinkGone()) return;
    if (steps_) steps_->onByte(c);
    if (auto line = lines_.feed(c, seconds)) {
      if (steps_) steps_->onLine(*line);
      reading(*line);
    }
    if (verdict_ != TextWatcher::Verdict::Pending) {
      if (c == '\n' && !line_ended_) {
        line_ended_ = true;
        if (!draining_) board_.requestStop();
      }
      return;
    }
    verdict_ = watcher_.feed(c);
    // Expected texts end the run only once the steps have passed too.
    if (verdict_ == TextWatcher::Verdict::Expected && stepsRunning())
      verdict_ = TextWatcher::Verdict::Pending;
    if (verdict_ != TextWatcher::Verdict::Pending) {
      decided_at_ = seconds;
      line_ended_ = c == '\n';
      if (line_ended_ && !draining_) board_.requestStop();
    }
  }

  // A decided run ends at the end of the line that decided it, or at the bound after it.
  bool decidedRunEnds() {
    return verdict_ != TextWatcher::Verdict::Pending &&
           (line_ended_ || reached(decided_at_ + kLineEndSeconds) || (limit_ && reached(*limit_)));
  }

  // Whoever read standard output through a pipe has gone: nobody is left to tell, so the
  // run just ends. Any other failure (a full disk, a closed descriptor, a hung-up terminal)
  // is an error, on standard output as in a serial file.
  bool sinkGone() {
    if (output_closed_ || !serial_->failed()) return output_closed_;
    output_closed_ = true;
    const bool to_stdout = plan_.serial.kind == RunPlan::Serial::Kind::Stdout;
    if (!to_stdout || serial_->error() != EPIPE) {
      const std::string cause = std::strerror(serial_->error());
      say(to_stdout ? "quenza-sim: cannot write standard output: " + cause
                    : "quenza-sim: --serial: cannot write " + plan_.serial.path + ": " + cause);
      sink_error_ = true;
    }
    board_.requestStop();
    return true;
  }

  // A handler that returns to the instruction that faulted makes the core take the same
  // fault for ever without locking up. The same fault at the same address this many times,
  // with not one byte sent in between, is taken for that loop; repeats are not printed.
  static constexpr unsigned kFaultLoop = 1000;

  bool repeatedFault(const Event& event) {
    const bool same =
        fault_repeats_ > 0 && event.pc == last_fault_.pc && event.text == last_fault_.text;
    fault_repeats_ = same ? fault_repeats_ + 1 : 1;
    if (!same) last_fault_ = event;
    if (fault_repeats_ == kFaultLoop && !fault_loop_) {
      fault_loop_ = true;
      board_.requestStop();
    }
    return same;
  }

  void reading(const ReportLine& line) {
    if (line.sensor == 0 || line.sensor > plan_.bench.sensors.size()) return;
    if (plot_) plot_->add(line);
    if (checker_) checker_->feed(line);
  }

  // True once the board is within half a cycle of `seconds`: runFor cannot go closer.
  bool reached(double seconds) {
    return board_.seconds() + 0.5 / board_.clock().frequency() >= seconds;
  }

  // The board found the firmware or its use of the sensors wrong.
  std::optional<int> judged() {
    if (checker_) checker_->poll();
    if (checker_ && checker_->failure()) {
      say("quenza-sim: reading check: " + checker_->describeFailure());
      return kExitFailed;
    }
    if (strict_failure_) {
      say("quenza-sim: " + *strict_failure_);
      return kExitFailed;
    }
    return std::nullopt;
  }

  // The instruments that hold the board (the debugger, its simulated time standing still);
  // paced runs do not make up for the wall-clock time spent there. An exit code if the run
  // ends; `held` tells whether one held it.
  std::optional<int> hold(std::optional<StopReason> after, const std::atomic<bool>& interrupted,
                          std::chrono::steady_clock::time_point& wall_start, bool& held) {
    held = false;
    for (const auto& instrument : instruments_) {
      const auto held_at = std::chrono::steady_clock::now();
      const Instrument::Hold outcome = instrument->hold(after, interrupted);
      if (outcome == Instrument::Hold::None) continue;
      wall_start += std::chrono::steady_clock::now() - held_at;
      if (outcome == Instrument::Hold::Kill) return finish("killed by the debugger");
      if (outcome == Instrument::Hold::Interrupted) return finish("interrupted", true);
      held = true;
    }
    return std::nullopt;
  }

  // What the web bench's pages asked for, at this instant of simulated time, and their next
  // frame. While paused the board stands still and the pages are still served; the wall
  // clock spent there does not count for the pacing.
  void serveWeb(const std::atomic<bool>& interrupted,
                std::chrono::steady_clock::time_point& wall_start) {
    if (!web_) return;
    while (true) {
      for (const WebCommand& command : web_->takeCommands()) apply(command, wall_start);
      web_->update({paused_, speed_});
      if (!paused_ || interrupted) return;
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      wall_start += std::chrono::steady_clock::now() - before;
    }
  }

  void apply(const WebCommand& command, std::chrono::steady_clock::time_point& wall_start) {
    char at[48];
    std::snprintf(at, sizeof at, " at %.6f s", board_.seconds());
    std::string done;
    switch (command.kind) {
      case WebCommand::Kind::Sensor:
        setSensor(command.sensor, command.setting);
        done = board_.sensor(command.sensor).name() + " set to " + command.text;
        break;
      case WebCommand::Kind::Pause:
      case WebCommand::Kind::Resume:
        paused_ = command.kind == WebCommand::Kind::Pause;
        done = paused_ ? "paused" : "resumed";
        break;
      case WebCommand::Kind::Speed: {
        // The pace goes on from here at the new rate.
        speed_ = command.speed;
        const auto behind =
            std::chrono::duration<double>(speed_ > 0.0 ? board_.seconds() / speed_ : 0.0);
        wall_start = std::chrono::steady_clock::now() -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(behind);
        char text[48];
        std::snprintf(text, sizeof text, "speed %gx", speed_);
        done = speed_ > 0.0 ? text : "speed: as fast as it goes";
        break;
      }
      case WebCommand::Kind::Reset:
        board_.resetSystem("the web bench");
        done = "system reset";
        break;
      case WebCommand::Kind::Fault:
        board_.inject(command.fault, command.irq);
        done = "fault " + faultName(command.fault, command.irq) + " injected";
        break;
    }
    if (command.kind == WebCommand::Kind::Sensor) say("quenza-sim: web bench: " + done + at);
    web_->note(done + at);
  }

  // A step at this instant, as a scenario's: the profile's past stays (the plot draws it).
  void setSensor(std::size_t index, const SensorSetting& setting) {
    SensorProfile& profile = profiles_[index];
    const double now = board_.seconds();
    const SensorSetting before = board_.sensor(index).settingAt(now);
    const auto ahead = std::find_if(profile.begin(), profile.end(),
                                    [now](const auto& point) { return point.at_seconds > now; });
    const bool ramping = ahead != profile.end() && ahead->ramp;
    profile.erase(ahead, profile.end());
    if (ramping) profile.push_back({now, before, true});
    profile.push_back({now, setting, false});
    board_.sensor(index).setProfile(profile);
    if (plot_) plot_->draw(index, profile);
  }

  int loop(const std::atomic<bool>& interrupted) {
    auto wall_start = std::chrono::steady_clock::now();
    std::size_t& next_fault = next_fault_;
    bool held = false;
    followProfileWindow();
    if (plan_.gdb_port) {
      // The debugger gets the board before its first instruction, with the faults due then.
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(plan_.faults[next_fault++]);
      debugger_->recordHistory();
    }
    if (auto code = hold(std::nullopt, interrupted, wall_start, held)) return *code;
    while (true) {
      // Between two slices, where a resumed run starts again.
      if (!saveStates()) return withOutputLost(kExitPassed);
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(plan_.faults[next_fault++]);
      serveWeb(interrupted, wall_start);
      if (output_closed_) return quietEnd();
      if (auto code = advanceSteps()) return *code;
      if (interrupted) return finish("interrupted", true);
      if (decidedRunEnds()) return decided();
      if (limit_ && reached(*limit_)) {
        if (steps_end_) {
          say(steps_end_->message);
          return steps_end_->exit_code;
        }
        if (stepsRunning()) {
          steps_->cutShort();
          return stepFailed();
        }
        return finish("time limit reached");
      }

      double now = board_.seconds();
      double until = now + kSliceSeconds;
      if (const auto deadline = steps_ ? steps_->deadline() : std::nullopt)
        until = std::min(until, *deadline);
      if (steps_end_) until = std::min(until, steps_end_->since + kLineEndSeconds);
      if (next_fault < plan_.faults.size())
        until = std::min(until, plan_.faults[next_fault].at_seconds);
      if (next_save_ < plan_.save_states.size())
        until = std::min(until, plan_.save_states[next_save_].at_seconds);
      if (limit_) until = std::min(until, *limit_);
      if (auto edge = nextProfileEdge()) until = std::min(until, *edge);
      if (verdict_ != TextWatcher::Verdict::Pending)
        until = std::min(until, decided_at_ + kLineEndSeconds);
      StopReason reason = board_.runFor(until - now);
      followProfileWindow();
      if (debugger_) debugger_->recordHistory();
      flushInstruments();
      if (sinkGone()) return quietEnd();
      if (fileFailed()) return kExitFailed;

      if (auto verdict = judged()) return *verdict;
      if (decidedRunEnds()) return decided();
      if (auto code = hold(reason, interrupted, wall_start, held)) return *code;
      if (held) continue;
      if (reason == StopReason::Halted || fault_loop_) return halted();
      if (progress_ && (out_at_line_start_ || !out_is_terminal_))
        progress_->update(board_.seconds());
      if (speed_ > 0.0) {
        auto behind = std::chrono::duration<double>(board_.seconds() / speed_);
        std::this_thread::sleep_until(
            wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(behind));
      }
    }
  }

  void inject(const FaultSpec& fault) { board_.inject(fault.kind, fault.irq); }

  bool stepsRunning() const { return steps_ && steps_state_ == StepRunner::State::Running; }

  int stepFailed() {
    say("quenza-sim: " + steps_->failure());
    return kExitFailed;
  }

  // Takes the steps due now. A failed step, or the last one passed with no expected text
  // unseen, ends the run at the end of the line being sent (as a text that decides the run
  // does), then says so.
  std::optional<int> advanceSteps() {
    if (steps_end_) {
      if (!out_at_line_start_ && !reached(steps_end_->since + kLineEndSeconds)) return std::nullopt;
      say(steps_end_->message);
      return steps_end_->exit_code;
    }
    if (!stepsRunning()) return std::nullopt;
    steps_state_ = steps_->advance();
    if (steps_state_ == StepRunner::State::Running) return std::nullopt;
    if (steps_state_ == StepRunner::State::Failed) {
      steps_end_ = {kExitFailed, board_.seconds(), "quenza-sim: " + steps_->failure()};
    } else if (!watcher_.waiting() && verdict_ == TextWatcher::Verdict::Pending) {
      steps_end_ = {kExitPassed, board_.seconds(), "quenza-sim: " + steps_->summary()};
    } else {
      say("quenza-sim: " + steps_->summary());
      return std::nullopt;
    }
    return advanceSteps();
  }

  int quietEnd() const {
    if (sink_error_) return kExitFailed;
    return watcher_.waiting() ? kExitTimedOut : kExitPassed;
  }

  int decided() {
    bool failed = verdict_ == TextWatcher::Verdict::Failed;
    char text[64];
    std::snprintf(text, sizeof text, "\" sent at %.6f s", decided_at_);
    say(std::string("quenza-sim: ") + (failed ? "fail" : "expected") + " text \"" +
        escape(watcher_.decidedBy()) + text);
    return failed ? kExitFailed : kExitPassed;
  }

  // A halted core only spins: USART1 still shifts out the byte in its shift register and the
  // one waiting in DR, at most two frames. Those reach the wire before the halt is reported.
  void drainSerial() {
    const Clock::Cycles frame = board_.usart1().frameCycles();
    if (frame == 0) return;
    draining_ = true;
    // The status as the model holds it: a read through the bus would arm TC's clear.
    board_.runUntil([this] { return (board_.usart1().status() & Usart::kTc) != 0; }, 2 * frame);
    draining_ = false;
  }

  int halted() {
    drainSerial();
    flushInstruments();
    if (auto verdict = judged()) return *verdict;
    if (verdict_ != TextWatcher::Verdict::Pending) return decided();
    const auto& halt = board_.halt();
    char text[400];
    if (fault_loop_ && !halt) {
      const std::string where = board_.symbolAt(last_fault_.pc);
      std::snprintf(text, sizeof text,
                    "quenza-sim: firmware halted in %s at %.6f s (lockup: the same fault %u "
                    "times in a row, the handler returns to it: %s)",
                    where.empty() ? "unknown code" : where.c_str(), board_.seconds(), kFaultLoop,
                    last_fault_.text.c_str());
    } else if (halt) {
      std::snprintf(text, sizeof text, "quenza-sim: firmware halted in %s at %.6f s (%s)",
                    halt->symbol.empty() ? "unknown code" : halt->symbol.c_str(), halt->seconds,
                    halt->reason.c_str());
    } else {
      std::snprintf(text, sizeof text, "quenza-sim: firmware halted at %.6f s", board_.seconds());
    }
    // Under a step that was still waiting, the halt is that step's failure too.
    if (stepsRunning()) {
      say(std::string(text) + " during " + steps_->waiting());
      return kExitFailed;
    }
    say(text);
    return kExitFailed;
  }

  int finish(const char* why, bool say_when = false) {
    flushInstruments();
    if (auto verdict = judged()) return *verdict;
    // A run stopped from outside says when, so that its output can be told complete.
    if (say_when && !watcher_.waiting()) {
      char text[160];
      std::snprintf(text, sizeof text, "quenza-sim: %s at %.6f s", why, board_.seconds());
      say(text);
    }
    if (!watcher_.waiting()) return kExitPassed;
    char text[160];
    std::snprintf(text, sizeof text,
                  "quenza-sim: %s at %.6f s with expected text still unseen:", why,
                  board_.seconds());
    std::string line = text;
    const std::vector<std::string> unseen = watcher_.unseen();
    for (std::size_t i = 0; i < unseen.size(); ++i)
      line += (i == 0 ? " \"" : ", \"") + escape(unseen[i]) + "\"";
    say(line);
    return kExitTimedOut;
  }

  // What every run reports once at its end, whatever ended it.
  int end(int code) {
    ending_ = true;
    flushInstruments();
    sayStatesNotSaved();
    if (progress_) progress_->finish(board_.seconds());
    if (checker_ && !checker_->failure()) say("quenza-sim: reading check: " + checker_->summary());
    for (std::size_t i = 0; plan_.sensor_report && i < board_.sensorCount(); ++i) {
      for (Misuse misuse : UltrasonicSensor::kAllMisuses) {
        const auto& record = board_.sensor(i).misuses(misuse);
        if (record.count == 0) continue;
        char text[96];
        std::snprintf(text, sizeof text,
                      " %llu %s, first at %.6f s: ", static_cast<unsigned long long>(record.count),
                      record.count == 1 ? "time" : "times", record.first_seconds);
        say("quenza-sim: " + board_.sensor(i).name() + ": " + UltrasonicSensor::name(misuse) +
            text + misuseText(misuse, record));
      }
    }
    return code;
  }

  const RunPlan& plan_;
  std::FILE* out_;
  std::FILE* err_;
  bool out_is_terminal_ = isatty(fileno(out_)) != 0;
  bool out_at_line_start_ = true;
  Board board_;
  LineStamper stamper_;
  TextWatcher watcher_;
  TextWatcher::Verdict verdict_ = TextWatcher::Verdict::Pending;
  double decided_at_ = 0.0;
  bool line_ended_ = false;  // the line that decided the run has ended
  bool draining_ = false;
  bool output_closed_ = false;
  bool sink_error_ = false;
  Event last_fault_{};
  unsigned fault_repeats_ = 0;
  bool fault_loop_ = false;
  std::optional<double> limit_;
  ReportLineReader lines_;
  std::optional<ReadingChecker> checker_;
  std::optional<std::string> strict_failure_;
  std::optional<ProgressLine> progress_;
  std::string file_error_said_;
  // Made before the instruments, so that it outlives those that read it.
  std::unique_ptr<Profiler> profiler_;
  bool window_opened_ = false;
  bool window_closed_ = false;
  // Every instrument of the run, finished in this order: the register trace, the plot, the
  // serial sink, the waveforms, the debugger.
  std::vector<std::unique_ptr<Instrument>> instruments_;
  SerialSink* serial_ = nullptr;    // the run writes the decoded bytes here
  PlotInstrument* plot_ = nullptr;  // the readings go here
  GdbServer* debugger_ = nullptr;   // with --gdb: records the history it runs back through
  std::optional<StepRunner> steps_;
  StepRunner::State steps_state_ = StepRunner::State::Running;
  // cppcheck reads the members through std::optional as unused.
  struct StepsEnd {
    // cppcheck-suppress unusedStructMember
    int exit_code;
    // cppcheck-suppress unusedStructMember
    double since;
    // cppcheck-suppress unusedStructMember
    std::string message;
  };
  std::optional<StepsEnd> steps_end_;  // the steps decided the run: it ends with the line
  std::string deciding_;               // the last line said before the closing reports
  bool ending_ = false;
  std::size_t next_fault_ = 0;
  std::size_t next_save_ = 0;
  // Serial bytes and log events the board has made, and how many of them went out: more
  // were made than go out again only after the debugger went back.
  std::uint64_t bytes_seen_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t events_seen_ = 0;
  std::uint64_t events_said_ = 0;
  // Each sensor's settings over time: the plan's, and the web bench's steps.
  std::vector<SensorProfile> profiles_;
  double speed_;  // the plan's, until a page changes it
  bool paused_ = false;
  std::unique_ptr<WebBench> web_;
};

}  // namespace

int runPlan(const RunPlan& plan, const std::atomic<bool>& interrupted, std::FILE* out,
            std::FILE* err) {
  Run run(plan, out, err);
  const int code = run(interrupted);
  if (plan.result_fd >= 0) {
    const std::string line = resultLine(code, run.simulatedSeconds(), run.deciding());
    // The suite takes a missing line for a crash: nothing more to do if it cannot be written.
    [[maybe_unused]] const ssize_t written = write(plan.result_fd, line.data(), line.size());
  }
  return code;
}

std::string resultLine(int exit_code, double seconds, const std::string& message) {
  char head[64];
  std::snprintf(head, sizeof head, "%d\t%.6f\t", exit_code, seconds);
  std::string line = head;
  for (char c : message) line += c == '\n' || c == '\t' ? ' ' : c;
  return line + "\n";
}

}  // namespace quenza::sim
