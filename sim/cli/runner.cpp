#include "sim/cli/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "sim/core/hex.h"
#include "sim/board/board.h"
#include "sim/instruments/gdb_server.h"
#include "sim/instruments/serial_port.h"
#include "sim/instruments/vcd_writer.h"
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

class Run {
 public:
  Run(const RunPlan& plan, std::FILE* out, std::FILE* err)
      : plan_(plan),
        out_(out),
        err_(err),
        board_(Board::Options{.strict = false, .bench = plan.bench}),
        watcher_(plan.expect, plan.fail),
        lines_(plan.bench.reportLines()),
        readings_(plan.bench.sensors.size()),
        profiles_(plan.sensors),
        speed_(plan.speed) {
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
    try {
      openInstruments();
    } catch (const std::runtime_error& e) {
      std::fprintf(err_, "quenza-sim: %s\n", e.what());
      return kExitUsage;
    }
    if (!openFiles()) return kExitUsage;
    board_.log().subscribe([this](const Event& event) {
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
    if (plan_.check_readings) {
      checker_.emplace(board_, *plan_.check_readings);
      checker_->onFailure([this](const auto&) { board_.requestStop(); });
    }
    if (plan_.speed == 0.0 && isatty(fileno(err_)) != 0) progress_.emplace(err_, limit_);
    if (!limit_ && plan_.expect.empty() && isatty(fileno(err_)) != 0)
      say("quenza-sim: no --duration: the board runs until Ctrl-C");
    return closeInstruments(end(loop(interrupted)));
  }

 private:
  // A message on stderr, with the progress line out of its way.
  void say(const std::string& line) {
    if (progress_) progress_->erase();
    std::fprintf(err_, "%s\n", line.c_str());
  }

  bool openFiles() {
    try {
      if (!plan_.plot.empty()) plot_file_.emplace("--plot", plan_.plot);
      if (!plan_.trace_io.empty()) trace_file_.emplace("--trace-io", plan_.trace_io);
    } catch (const UsageError& e) {
      std::fprintf(err_, "quenza-sim: %s\n", e.what());
      return false;
    }
    if (trace_file_) {
      try {
        trace_.emplace(board_, trace_file_->stream(), plan_.trace_io_filter);
      } catch (const std::invalid_argument& e) {
        std::fprintf(err_, "quenza-sim: --trace-io-filter: %s\n", e.what());
        return false;
      }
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

  void openInstruments() {
    switch (plan_.serial.kind) {
      case RunPlan::Serial::Kind::Stdout:
        sink_ = streamSink(out_);
        break;
      case RunPlan::Serial::Kind::File:
        sink_ = appendingFileSink(plan_.serial.path);
        break;
      case RunPlan::Serial::Kind::Pty: {
        auto pty = std::make_unique<PtySink>(plan_.serial.path, err_);
        std::fprintf(err_, "quenza-sim: serial port on %s%s%s\n", pty->path().c_str(),
                     plan_.serial.path.empty() ? "" : ", linked from ", plan_.serial.path.c_str());
        sink_ = std::move(pty);
        break;
      }
      case RunPlan::Serial::Kind::Tcp: {
        auto tcp = std::make_unique<TcpSink>(plan_.serial.port, err_);
        std::fprintf(err_, "quenza-sim: serial port on %s (TCP: socat -u TCP:%s -)\n",
                     tcp->address().c_str(), tcp->address().c_str());
        sink_ = std::move(tcp);
        break;
      }
    }
    if (!plan_.vcd.empty()) vcd_ = std::make_unique<VcdWriter>(plan_.vcd, board_);
    if (plan_.gdb_port) {
      gdb_ = std::make_unique<GdbServer>(board_, err_);
      const std::uint16_t port = gdb_->listen(plan_.gdb_address, *plan_.gdb_port);
      std::fprintf(err_,
                   "quenza-sim: waiting for the debugger on %s:%u (gdb-multiarch: target remote "
                   "%s:%u)\n",
                   plan_.gdb_address.c_str(), port, plan_.gdb_address.c_str(), port);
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

  int closeInstruments(int exit_code) {
    if (web_) {
      char why[96];
      std::snprintf(why, sizeof why, "the run ended at %.6f s (exit %d)", board_.seconds(),
                    exit_code);
      web_->close(why);
    }
    sink_->finish();
    if (sinkGone() && sink_error_) exit_code = withOutputLost(exit_code);
    sink_.reset();
    if (vcd_ && !reportFileError(vcdError(vcd_->close()))) exit_code = withOutputLost(exit_code);
    return exit_code;
  }

  static std::string vcdError(const std::string& error) {
    return error.empty() ? error : "--vcd: " + error;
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
    if (trace_file_ && !reportFileError(trace_file_->error())) return true;
    return vcd_ && !reportFileError(vcdError(vcd_->error()));
  }

  void send(std::uint8_t byte, std::uint64_t cycle) {
    char c = static_cast<char>(byte);
    double seconds = board_.clock().secondsAt(cycle);
    if (output_closed_) return;
    if (progress_ && out_is_terminal_) progress_->erase();
    if (plan_.timestamps) {
      std::string bytes = stamper_.feed(c, seconds);
      sink_->write(bytes.data(), bytes.size());
    } else {
      sink_->write(&c, 1);
    }
    out_at_line_start_ = c == '\n';
    if (speed_ > 0.0 || c == '\n') sink_->flush();
    if (sinkGone()) return;
    if (auto line = lines_.feed(c, seconds)) reading(*line);
    if (verdict_ != TextWatcher::Verdict::Pending) {
      if (c == '\n' && !line_ended_) {
        line_ended_ = true;
        if (!draining_) board_.requestStop();
      }
      return;
    }
    verdict_ = watcher_.feed(c);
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
    if (output_closed_ || !sink_->failed()) return output_closed_;
    output_closed_ = true;
    const bool to_stdout = plan_.serial.kind == RunPlan::Serial::Kind::Stdout;
    if (!to_stdout || sink_->error() != EPIPE) {
      const std::string cause = std::strerror(sink_->error());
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
    if (line.sensor == 0 || line.sensor > readings_.size()) return;
    if (plot_file_) readings_[line.sensor - 1].push_back({line.seconds, line.cm});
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

  // The board waits for the debugger, its simulated time standing still; paced runs do not
  // make up for the wall-clock time spent there. Returns an exit code if the run ends.
  std::optional<int> debug(std::optional<StopReason> why, const std::atomic<bool>& interrupted,
                           std::chrono::steady_clock::time_point& wall_start) {
    const auto halted_at = std::chrono::steady_clock::now();
    const GdbServer::Outcome outcome = gdb_->serveHalted(why, interrupted);
    wall_start += std::chrono::steady_clock::now() - halted_at;
    if (outcome == GdbServer::Outcome::Kill) return finish("killed by the debugger");
    if (outcome == GdbServer::Outcome::Interrupted) return finish("interrupted", true);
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
  }

  int loop(const std::atomic<bool>& interrupted) {
    auto wall_start = std::chrono::steady_clock::now();
    std::size_t next_fault = 0;
    if (gdb_) {
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(plan_.faults[next_fault++]);
      if (auto code = debug(std::nullopt, interrupted, wall_start)) return *code;
    }
    while (true) {
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(plan_.faults[next_fault++]);
      serveWeb(interrupted, wall_start);
      if (output_closed_) return quietEnd();
      if (interrupted) return finish("interrupted", true);
      if (decidedRunEnds()) return decided();
      if (limit_ && reached(*limit_)) return finish("time limit reached");

      double now = board_.seconds();
      double until = now + kSliceSeconds;
      if (next_fault < plan_.faults.size())
        until = std::min(until, plan_.faults[next_fault].at_seconds);
      if (limit_) until = std::min(until, *limit_);
      if (verdict_ != TextWatcher::Verdict::Pending)
        until = std::min(until, decided_at_ + kLineEndSeconds);
      StopReason reason = board_.runFor(until - now);
      sink_->flush();
      if (sinkGone()) return quietEnd();
      if (fileFailed()) return kExitFailed;

      if (auto verdict = judged()) return *verdict;
      if (decidedRunEnds()) return decided();
      if (gdb_) {
        const bool stop = reason == StopReason::Breakpoint || reason == StopReason::Watchpoint ||
                          (reason == StopReason::Halted && gdb_->connected());
        if (stop || gdb_->haltRequested()) {
          if (auto code =
                  debug(stop ? std::optional(reason) : std::nullopt, interrupted, wall_start))
            return *code;
          continue;
        }
      }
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
    sink_->flush();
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
    say(text);
    return kExitFailed;
  }

  int finish(const char* why, bool say_when = false) {
    sink_->flush();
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
    sink_->flush();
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
    trace_.reset();
    if (trace_file_) {
      trace_file_->close();
      if (!reportFileError(trace_file_->error())) code = withOutputLost(code);
    }
    if (plot_file_) {
      writePlot();
      plot_file_->close();
      if (!reportFileError(plot_file_->error())) code = withOutputLost(code);
    }
    return code;
  }

  void writePlot() {
    std::vector<PlotPanel> panels;
    for (std::size_t i = 0; i < plan_.bench.sensors.size(); ++i) {
      const SensorWiring& wiring = plan_.bench.sensors[i];
      std::string title = board_.sensor(i).name();
      title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
      panels.push_back(
          {title + " (echo on " + wiring.echo.text() + ")", profiles_[i], readings_[i]});
    }
    char span[64];
    std::snprintf(span, sizeof span, ", 0 to %.3f s", board_.seconds());
    const std::string svg =
        plotSvg("quenza-sim: " + plan_.firmware + span, panels, board_.seconds());
    std::fwrite(svg.data(), 1, svg.size(), plot_file_->stream());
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
  std::optional<OutputFile> plot_file_;
  std::vector<std::vector<PlotReading>> readings_;  // each sensor's, in the bench's order
  std::optional<OutputFile> trace_file_;
  std::string file_error_said_;
  std::optional<IoTrace> trace_;
  std::unique_ptr<SerialSink> sink_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<GdbServer> gdb_;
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
  return run(interrupted);
}

}  // namespace quenza::sim
