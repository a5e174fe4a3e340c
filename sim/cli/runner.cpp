#include "sim/cli/runner.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/board/serial_receiver.h"
#include "sim/cli/output.h"
#include "sim/core/board.h"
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
      board_.setExact(plan_.exact);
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
    board_.log().subscribe([this](const Event& event) {
      if (event.kind != EventKind::Fault || !repeatedFault(event)) printEvent(err_, event);
    });
    board_.serialReceiver().onByte([this](std::uint8_t byte, std::uint64_t cycle) {
      fault_repeats_ = 0;
      send(byte, cycle);
    });
    return loop(interrupted);
  }

 private:
  void send(std::uint8_t byte, std::uint64_t cycle) {
    char c = static_cast<char>(byte);
    double seconds = board_.clock().secondsAt(cycle);
    if (output_closed_) return;
    bool written = false;
    if (plan_.timestamps) {
      std::string bytes = stamper_.feed(c, seconds);
      written = std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size();
    } else {
      written = std::fputc(c, out_) != EOF;
    }
    if (written && (plan_.speed > 0.0 || c == '\n')) written = std::fflush(out_) == 0;
    if (!written) {
      // Whoever read the output has gone (a closed pipe or descriptor): nobody is left to
      // tell, so the run just ends.
      output_closed_ = true;
      board_.requestStop();
      return;
    }
    if (verdict_ != TextWatcher::Verdict::Pending) return;
    verdict_ = watcher_.feed(c);
    if (verdict_ != TextWatcher::Verdict::Pending) {
      decided_at_ = seconds;
      if (!draining_) board_.requestStop();
    }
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

  // True once the board is within half a cycle of `seconds`: runFor cannot go closer.
  bool reached(double seconds) {
    return board_.seconds() + 0.5 / board_.clock().frequency() >= seconds;
  }

  int loop(const std::atomic<bool>& interrupted) {
    auto wall_start = std::chrono::steady_clock::now();
    std::size_t next_fault = 0;
    while (true) {
      while (next_fault < plan_.faults.size() && reached(plan_.faults[next_fault].at_seconds))
        inject(board_, plan_.faults[next_fault++]);
      if (output_closed_) return quietEnd();
      if (interrupted) return finish("interrupted", true);
      if (limit_ && reached(*limit_)) return finish("time limit reached");

      double now = board_.seconds();
      double until = now + kSliceSeconds;
      if (next_fault < plan_.faults.size())
        until = std::min(until, plan_.faults[next_fault].at_seconds);
      if (limit_) until = std::min(until, *limit_);
      StopReason reason = board_.runFor(until - now);

      if (output_closed_) return quietEnd();
      if (verdict_ != TextWatcher::Verdict::Pending) return decided();
      if (reason == StopReason::Halted || fault_loop_) return halted();
      if (plan_.speed > 0.0) {
        auto behind = std::chrono::duration<double>(board_.seconds() / plan_.speed);
        std::this_thread::sleep_until(
            wall_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(behind));
      }
    }
  }

  int quietEnd() const { return watcher_.waiting() ? kExitTimedOut : kExitPassed; }

  int decided() {
    std::fflush(out_);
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
    std::fflush(out_);
    const auto& halt = board_.halt();
    if (fault_loop_ && !halt) {
      const std::string where = board_.symbolAt(last_fault_.pc);
      std::fprintf(err_,
                   "quenza-sim: firmware halted in %s at %.6f s (lockup: the same fault %u times "
                   "in a row, the handler returns to it: %s)\n",
                   where.empty() ? "unknown code" : where.c_str(), board_.seconds(), kFaultLoop,
                   last_fault_.text.c_str());
    } else if (halt) {
      std::fprintf(err_, "quenza-sim: firmware halted in %s at %.6f s (%s)\n",
                   halt->symbol.empty() ? "unknown code" : halt->symbol.c_str(), halt->seconds,
                   halt->reason.c_str());
    } else {
      std::fprintf(err_, "quenza-sim: firmware halted at %.6f s\n", board_.seconds());
    }
    return kExitFailed;
  }

  int finish(const char* why, bool say_when = false) {
    std::fflush(out_);
    // A run stopped from outside says when, so that its output can be told complete.
    if (say_when && !watcher_.waiting())
      std::fprintf(err_, "quenza-sim: %s at %.6f s\n", why, board_.seconds());
    if (!watcher_.waiting()) return kExitPassed;
    std::fprintf(err_, "quenza-sim: %s at %.6f s with expected text still unseen\n", why,
                 board_.seconds());
    return kExitTimedOut;
  }

  const RunPlan& plan_;
  std::FILE* out_;
  std::FILE* err_;
  Board board_;
  LineStamper stamper_;
  TextWatcher watcher_;
  TextWatcher::Verdict verdict_ = TextWatcher::Verdict::Pending;
  double decided_at_ = 0.0;
  bool draining_ = false;
  bool output_closed_ = false;
  Event last_fault_{};
  unsigned fault_repeats_ = 0;
  bool fault_loop_ = false;
  std::optional<double> limit_;
};

}  // namespace

int runPlan(const RunPlan& plan, const std::atomic<bool>& interrupted, std::FILE* out,
            std::FILE* err) {
  Run run(plan, out, err);
  return run(interrupted);
}

}  // namespace quenza::sim
