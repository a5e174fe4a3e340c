#pragma once

// The lines the firmware sends, cut from its byte stream, with the distance reports read.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quenza::sim {

class StateReader;
class StateWriter;

struct ReportLine {
  std::size_t number = 0;    // 1 for the first line sent
  std::string text;          // without its CR LF
  double seconds = 0.0;      // when its first byte had been sent (end of its stop bit)
  unsigned sensor = 0;       // N for the Nth sensor's report line ("Distancia1=", ...), else 0
  std::optional<double> cm;  // the reading, when what follows '=' is a number

  void save(StateWriter& w) const;
  static ReportLine load(StateReader& r);
};

class ReportLineReader {
 public:
  // The standard bench's lines, "Distancia1=" and "Distancia2=".
  ReportLineReader();
  // What each sensor's report line starts with, in the bench's order.
  explicit ReportLineReader(std::vector<std::string> sensor_lines);

  // One byte and the time it had been sent; a line once its '\n' arrives.
  std::optional<ReportLine> feed(char byte, double seconds);

  // The line under way and how many came before.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  std::vector<std::string> sensor_lines_;
  std::string text_;
  double first_seconds_ = 0.0;
  std::size_t count_ = 0;
};

}  // namespace quenza::sim
