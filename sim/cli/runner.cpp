#include "sim/cli/runner.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/board/serial_receiver.h"
#include "sim/cli/output.h"
#include "sim/core/board.h"
#include "sim/instruments/gdb_server.h"
#include "sim/instruments/serial_port.h"
#include "sim/instruments/vcd_writer.h"
#include "sim/periph/flash_interface.h"
#include "sim/periph/rcc.h"
#include "sim/periph/ultrasonic_sensor.h"
#include "sim/periph/usart.h"

namespace quenza::sim {
namespace {

// Short enough to answer a signal and to pace output smoothly, long enough to cost nothing.
constexpr double kSliceSeconds = 0.010;
constexpr std::uint32_t kUsart1Sr = 0x4001'1000 + Usart::kSr;

void inject(Board& board, const FaultSpec& fault) {
  switch (fault.kind) {
    case FaultSpec::Kind::ClockSwitchStuck:
      board.rcc().setClockSwitchStuck(true);
      break;
    case FaultSpec::Kind::FlashLatencyStuck:
      board.flash().setLatencyStuck(true);
      break;
    case FaultSpec::Kind::UsartStalled:
      board.usart1().setStalled(true);
      break;
    case FaultSpec::Kind::Irq:
      board.enableIrq(fault.irq);
      board.raiseIrq(fault.irq);
      break;
  }
  board.log().add({EventKind::FaultInjected, board.cycles(), board.seconds(), 0,
                   fault.kind == FaultSpec::Kind::Irq ? fault.irq : 0, describe(fault)});
}

void printEvent(std::FILE* err, const Event& event) {
  // Exception entries come every millisecond; the halt gets its own line from the run.
  if (event.kind == EventKind::ExceptionEntry || event.kind == EventKind::Halt) return;
  std::string line =
      "quenza-sim: " + timestampPrefix(event.seconds) + toString(event.kind) + ": " + event.text;
  if (event.pc != 0) {
    char pc[24];
    std::snprintf(pc, sizeof pc, " (pc 0x%08x)", event.pc);
    line += pc;
  }
  std::fprintf(err, "%s\n", line.c_str());
}

class Run {
 public:
  Run(const RunPlan& plan, std::FILE* out, std::FILE* err)
      : plan_(plan), out_(out), err_(err), watcher_(plan.expect, plan.fail) {
    if (plan.duration) limit_ = *plan.duration;
    if (plan.timeout && (!limit_ || *plan.timeout < *limit_)) limit_ = plan.timeout;
  }

  int operator()(const std::atomic<bool>& interrupted) {
    try {
      board_.load(plan_.firmware);
    } catch (const LoadError& e) {
      std::fprintf(err_, "quenza-sim: %s\n", e.what());
      return kExitUsage;
    }
    try {
      for (unsigned i = 0; i < 2; ++i) board_.sensor(i).setProfile(plan_.sensors[i]);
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
    board_.log().subscribe([this](const Event& event) { printEvent(err_, event); });
    board_.serialReceiver().onByte(
        [this](std::uint8_t byte, std::uint64_t cycle) { send(byte, cycle); });
    return closeInstruments(loop(interrupted));
  }

 private:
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
    std::fflush(err_);
  }

  int closeInstruments(int exit_code) {
    sink_.reset();
    if (!vcd_) return exit_code;
    const std::string error = vcd_->close();
    if (error.empty()) return exit_code;
    std::fprintf(err_, "quenza-sim: --vcd: %s\n", error.c_str());
    return exit_code == kExitPassed ? kExitFailed : exit_code;
  }

  void send(std::uint8_t byte, std::uint64_t cycle) {
    char c = static_cast<char>(byte);
    double seconds = board_.clock().secondsAt(cycle);
    if (plan_.timestamps) {
      std::string bytes = stamper_.feed(c, seconds);
      sink_->write(bytes.data(), bytes.size());
    } else {
      sink_->write(&c, 1);
    }
    if (plan_.speed > 0.0 || c == '\n') sink_->flush();
    if (verdict_ != TextWatcher::Verdict::Pending) return;
    verdict_ = watcher_.feed(c);
    if (verdict_ != TextWatcher::Verdict::Pending) {
      decided_at_ = seconds;
      if (!draining_) board_.requestStop();
    }
  }

  // True once the board is within half a cycle of `seconds`: runFor cannot go closer.
  bool reached(double seconds) {
    return board_.seconds() + 0.5 / board_.clock().frequency() >= seconds;
  }

  // The board waits for the debugger, its simulated time standing still; paced runs do not
  // make up for the wall-clock time spent there. Returns an exit code if the run ends.
  std::optional<int> debug(std::optional<StopReason> why, const std::atomic<bool>& interrupted,
                           std::chrono::steady_clock::time_point& wall_start) {
    const auto halted_at = std::chrono::steady_clock::now();
    const GdbServer::Outcome outcome = gdb_->serveHalted(why, interrupted);
    wall_start += std::chrono::steady_clock::now() - halted_at;
    if (outcome == GdbServer::Outcome::Kill) return finish("killed by the debugger");
    if (outcome == GdbServer::Outcome::Interrupted) return finish("interrupted");
    return std::nullopt;
  }

  int loop(const std::atomic<bool>& interrupted) {
    auto wall_start = std::chrono::steady_clock::now();
    std::size_t next_fault = 0;
    if (gdb_) {
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(board_, plan_.faults[next_fault++]);
      if (auto code = debug(std::nullopt, interrupted, wall_start)) return *code;
    }
    while (true) {
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(board_, plan_.faults[next_fault++]);
      if (interrupted) return finish("interrupted");
      if (limit_ && reached(*limit_)) return finish("time limit reached");

      double now = board_.seconds();
      double until = now + kSliceSeconds;
      if (next_fault < plan_.faults.size())
        until = std::min(until, plan_.faults[next_fault].at_seconds);
      if (limit_) until = std::min(until, *limit_);
      StopReason reason = board_.runFor(until - now);
      sink_->flush();

      if (verdict_ != TextWatcher::Verdict::Pending) return decided();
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
      if (reason == StopReason::Halted) return halted();
      if (plan_.speed > 0.0) {
        auto behind = std::chrono::duration<double>(board_.seconds() / plan_.speed);
        std::this_thread::sleep_until(
            wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(behind));
      }
    }
  }

  int decided() {
    bool failed = verdict_ == TextWatcher::Verdict::Failed;
    std::fprintf(err_, "quenza-sim: %s text \"%s\" sent at %.6f s\n", failed ? "fail" : "expected",
                 escape(watcher_.decidedBy()).c_str(), decided_at_);
    return failed ? kExitFailed : kExitPassed;
  }

  // A halted core only spins: USART1 still shifts out the byte in its shift register and the
  // one waiting in DR, at most two frames. Those reach the wire before the halt is reported.
  void drainSerial() {
    const Clock::Cycles frame = board_.usart1().frameCycles();
    if (frame == 0) return;
    draining_ = true;
    board_.runUntil([this] { return (board_.read32(kUsart1Sr) & Usart::kTc) != 0; }, 2 * frame);
    draining_ = false;
  }

  int halted() {
    drainSerial();
    sink_->flush();
    const auto& halt = board_.halt();
    if (halt) {
      std::fprintf(err_, "quenza-sim: firmware halted in %s at %.6f s (%s)\n",
                   halt->symbol.empty() ? "unknown code" : halt->symbol.c_str(), halt->seconds,
                   halt->reason.c_str());
    } else {
      std::fprintf(err_, "quenza-sim: firmware halted at %.6f s\n", board_.seconds());
    }
    return kExitFailed;
  }

  int finish(const char* why) {
    sink_->flush();
    if (!watcher_.waiting()) return kExitPassed;
    std::fprintf(err_, "quenza-sim: %s at %.6f s with expected text still unseen\n", why,
                 board_.seconds());
    return kExitTimedOut;
  }

  const RunPlan& plan_;
  std::FILE* out_;
  std::FILE* err_;
  Board board_;  // before the instruments, which observe it
  LineStamper stamper_;
  TextWatcher watcher_;
  TextWatcher::Verdict verdict_ = TextWatcher::Verdict::Pending;
  double decided_at_ = 0.0;
  bool draining_ = false;
  std::optional<double> limit_;
  std::unique_ptr<SerialSink> sink_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<GdbServer> gdb_;
};

}  // namespace

int runPlan(const RunPlan& plan, const std::atomic<bool>& interrupted, std::FILE* out,
            std::FILE* err) {
  Run run(plan, out, err);
  return run(interrupted);
}

}  // namespace quenza::sim
