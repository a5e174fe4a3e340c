/*
 * Decides a scenario's steps in file order against a running board. advance() starts each step and
 * goes on until one has to wait, one fails or none is left. A waiting step is fed by onByte() and
 * onLine(), which only record a match and request a stop; the step itself passes in the next
 * advance() call. Neither matches for a step that advance() has not started, so advance() has to
 * be called before the board runs on. Once a failure message is set, it is final.
 */
#include "sim/cli/steps.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/cli/values.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/gpio.h"

namespace quenza::sim {
namespace {

// What a wait-serial searches is kept to the last this many bytes while no wait-serial runs,
// however long the steps before it take.
constexpr std::size_t kSerialKept = 1 << 16;

std::string number(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string at(double seconds) {
  return number("%.6f s", seconds);
}

}  // namespace

// Only the file name is owned: the board and the steps are held by reference and have to outlive
// the runner.
StepRunner::StepRunner(Board& board, const std::vector<ScenarioStep>& steps, std::string file)
    : board_(board), steps_(steps), file_(std::move(file)) {}

// Half a clock period of slack, so a time that rounding leaves just under the limit still counts.
// At 1 MHz the slack is 0.5 us, and a limit of 2 s is reached from 1.9999995 s on.
bool StepRunner::reached(double seconds) const {
  return board_.seconds() + 0.5 / board_.clock().frequency() >= seconds;
}

void StepRunner::onByte(char byte) {
  serial_ += byte;
  if (current_ >= steps_.size() || current().kind != ScenarioStep::Kind::WaitSerial || !started_ ||
      matched_) {
    // Trimming only at twice the kept size saves an erase on each byte: past 131072 bytes the
    // buffer drops back to its last 65536.
    if (serial_.size() > 2 * kSerialKept) serial_.erase(0, serial_.size() - kSerialKept);
    return;
  }
  const std::string& text = current().text;
  // Looking at the end is enough, since the text can only become complete with the byte just
  // added. A text whose first bytes came before the step started matches too, as they are still in
  // the buffer.
  if (serial_.ends_with(text)) {
    matched_ = true;
    serial_.clear();
    board_.requestStop();
  } else if (serial_.size() > 2 * (kSerialKept + text.size())) {
    // The kept part is longer by the text's size, so a trim cannot cut off a text that has partly
    // arrived.
    serial_.erase(0, serial_.size() - (kSerialKept + text.size()));
  }
}

void StepRunner::onLine(const ReportLine& line) {
  if (current_ >= steps_.size() || !started_ || reading_) return;
  const ScenarioStep& step = current();
  // Report lines number the sensors from 1, steps from 0: a step for sensor 0 takes lines with
  // sensor 1.
  if (step.kind != ScenarioStep::Kind::ExpectReading || line.sensor != step.sensor + 1) return;
  reading_ = line;
  board_.requestStop();
}

void StepRunner::next() {
  // A wait-serial keeps what came after its text; after any other step the next wait-serial
  // looks only at what is sent from then on.
  if (current().kind != ScenarioStep::Kind::WaitSerial) serial_.clear();
  ++current_;
  started_ = false;
  passed_at_ = board_.seconds();
}

StepRunner::State StepRunner::fail(const std::string& what) {
  // waiting() describes the step at current_, so a failure has to be recorded before next() moves
  // on.
  failure_ = waiting() + ": " + what;
  return State::Failed;
}

std::string StepRunner::waiting() const {
  if (current_ >= steps_.size()) return file_ + ": after the last step";
  return file_ + ":" + std::to_string(current().line) + ": step " + std::to_string(current_ + 1) +
         ", " + describe(current());
}

// Steps that need no waiting finish in the call that starts them, so several can pass at one board
// time. A waiting step returns Running and keeps its start time for the next call.
StepRunner::State StepRunner::advance() {
  if (!failure_.empty()) return State::Failed;
  while (current_ < steps_.size()) {
    const ScenarioStep& step = current();
    if (!started_) {
      started_ = true;
      started_at_ = board_.seconds();
      matched_ = false;
      reading_.reset();
      if (step.kind == ScenarioStep::Kind::WaitSerial) {
        // Sent while the steps before ran: found at once.
        if (const auto found = serial_.find(step.text); found != std::string::npos) {
          // With "boot\nready\n" in the buffer, a wait for "boot" leaves "\nready\n", and a wait
          // for "ready" right after it passes in the same call.
          serial_.erase(0, found + step.text.size());
          matched_ = true;
        }
      }
    }
    const double limit = started_at_ + step.seconds;
    switch (step.kind) {
      case ScenarioStep::Kind::WaitSerial:
        // Tested before the limit, so a text that arrives just at the limit still passes.
        if (matched_) break;
        if (!reached(limit)) return State::Running;
        return fail("not sent within " + number("%g", step.seconds) + " s (from " +
                    at(started_at_) + "); " + lastLineSeen());
      case ScenarioStep::Kind::Delay:
        if (!reached(limit)) return State::Running;
        break;
      case ScenarioStep::Kind::Set:
        for (const auto& [sensor, setting] : step.settings) {
          board_.sensor(sensor).setSetting(setting);
          if (on_set_) on_set_(sensor, board_.seconds(), setting);
        }
        for (const auto& [part, setting] : step.part_settings) board_.benchPart(part).set(setting);
        break;
      case ScenarioStep::Kind::ExpectPin:
        for (const auto& [pin, level] : step.pins) {
          const bool now = board_.gpio(pin.port).level(pin.pin);
          if (now != level)
            return fail(pin.text() + " reads " + (now ? "1" : "0") + " at " + at(board_.seconds()));
        }
        break;
      case ScenarioStep::Kind::ExpectReading: {
        const std::string& name = board_.bench().sensors[step.sensor].name;
        if (!reading_) {
          if (!reached(limit)) return State::Running;
          return fail("no reading of " + name + " within " + number("%g", step.seconds) +
                      " s (from " + at(started_at_) + ")");
        }
        const std::string seen = "\"" + escape(reading_->text) + "\" at " + at(reading_->seconds);
        if (!reading_->cm) return fail(seen + " is not a number");
        // For cm 20 and within_cm 0.08, a reading of 20.05 is 0.05 off and passes; 20.1 is 0.10
        // off and fails.
        const double off = std::fabs(*reading_->cm - step.cm);
        if (off > step.within_cm + 1e-9)  // a float's last bit on a tolerance of 0
          return fail(seen + " is " + number("%.2f", off) + " cm off, more than " +
                      number("%g", step.within_cm) + " cm");
        break;
      }
      case ScenarioStep::Kind::Fault:
        board_.inject(step.fault.kind, step.fault.irq);
        break;
      case ScenarioStep::Kind::SaveState:
        if (auto error = writeState(step.path)) return fail(*error);
        break;
    }
    next();
  }
  return State::Passed;
}

// The whole board now, into `path`; the cause when it cannot be written.
std::optional<std::string> StepRunner::writeState(const std::string& path) const {
  const std::vector<std::uint8_t> bytes = board_.saveState();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot write " + path + ": " + std::strerror(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Saved because fclose() may change errno. fclose() is checked as well: buffered bytes may reach
  // the disk only there.
  const int error = errno;
  if (std::fclose(file) != 0 || !written)
    return "cannot write " + path + ": " + std::strerror(written ? errno : error);
  return std::nullopt;
}

std::optional<double> StepRunner::deadline() const {
  if (current_ >= steps_.size() || !started_ || !failure_.empty()) return std::nullopt;
  switch (current().kind) {
    case ScenarioStep::Kind::WaitSerial:
    case ScenarioStep::Kind::Delay:
    case ScenarioStep::Kind::ExpectReading:
      return started_at_ + current().seconds;
    // The other kinds are decided inside advance() and never wait.
    default:
      return std::nullopt;
  }
}

void StepRunner::cutShort() {
  // A finished or already failed run is left alone, which keeps the first failure's message.
  if (current_ >= steps_.size() || !failure_.empty()) return;
  fail("the run's time limit came first, at " + at(board_.seconds()));
}

std::string StepRunner::summary() const {
  return std::to_string(steps_.size()) + (steps_.size() == 1 ? " step" : " steps") + " passed by " +
         at(passed_at_);
}

std::string StepRunner::describe(const ScenarioStep& step) const {
  std::string text = stepKeyword(step.kind);
  const auto& sensors = board_.bench().sensors;
  switch (step.kind) {
    case ScenarioStep::Kind::WaitSerial:
      return text + " \"" + escape(step.text) + "\"";
    case ScenarioStep::Kind::Set:
      for (std::size_t i = 0; i < step.settings.size(); ++i)
        text += (i == 0 ? " " : ", ") + sensors[step.settings[i].first].name + ": " +
                toText(step.settings[i].second);
      return text;
    case ScenarioStep::Kind::Delay:
      return text + " " + number("%g", step.seconds) + " s";
    case ScenarioStep::Kind::ExpectPin:
      for (std::size_t i = 0; i < step.pins.size(); ++i)
        text += (i == 0 ? " " : ", ") + step.pins[i].first.text() + ": " +
                (step.pins[i].second ? "1" : "0");
      return text;
    case ScenarioStep::Kind::ExpectReading:
      return text + " " + sensors[step.sensor].name + ": " + number("%g", step.cm) + "cm within " +
             number("%g", step.within_cm) + " cm";
    case ScenarioStep::Kind::Fault:
      // Qualified because the member describe() hides the free function.
      return text + " " + quenza::sim::describe(step.fault);
    case ScenarioStep::Kind::SaveState:
      return text + " " + step.path;
  }
  return text;
}

// The last line the serial port carried since the previous wait-serial, for a message.
std::string StepRunner::lastLineSeen() const {
  // From "boot\r\nrange 12\r\n" the trim leaves "boot\r\nrange 12", and what follows the last
  // newline is "range 12".
  std::string_view bytes = serial_;
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  if (bytes.empty()) return "nothing was sent in that time";
  const std::size_t start = bytes.find_last_of('\n');
  std::string_view line = start == std::string_view::npos ? bytes : bytes.substr(start + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::size_t kShown = 80;
  const bool cut = line.size() > kShown;
  if (cut) line = line.substr(line.size() - kShown);
  return std::string("the last line sent: \"") + (cut ? "..." : "") + escape(line) + "\"";
}

}  // namespace quenza::sim
