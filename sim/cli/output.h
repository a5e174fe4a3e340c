#pragma once

// What happens to the bytes the firmware sends: optional time stamps in front of each line,
// and the watch for expected and failing texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenza::sim {

class StateReader;
class StateWriter;

// "[   0.123456] ": simulated seconds, microsecond resolution.
std::string timestampPrefix(double seconds);

// Puts the simulated time of each line's first byte (the end of its stop bit) in front of
// the line. Lines end with '\n'; a lone '\r' does not start a new line.
class LineStamper {
 public:
  std::string feed(char byte, double seconds);
  bool atLineStart() const { return at_line_start_; }
  void setAtLineStart(bool at) { at_line_start_ = at; }

 private:
  bool at_line_start_ = true;
};

// Watches the output stream for the texts that end a run.
class TextWatcher {
 public:
  enum class Verdict { Pending, Expected, Failed };

  TextWatcher(std::vector<std::string> expect, std::vector<std::string> fail);

  // Expected once every expected text has appeared (in any order); Failed as soon as a fail
  // text appears, which wins over an expectation met by the same byte.
  Verdict feed(char byte);
  bool waiting() const { return unseen_ > 0; }
  // The text that decided the verdict.
  const std::string& decidedBy() const { return decided_by_; }
  // The expected texts not sent yet, in the order they were given.
  std::vector<std::string> unseen() const;

  // What it has seen so far, in a snapshot (the texts are the run's own, given again).
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  bool tailEndsWith(const std::string& text) const;

  std::vector<std::string> expect_;
  std::vector<bool> seen_;
  std::size_t unseen_;
  std::vector<std::string> fail_;
  std::string tail_;  // the latest bytes, as many as the longest text
  std::size_t keep_ = 0;
  std::string decided_by_;
};

}  // namespace quenza::sim
