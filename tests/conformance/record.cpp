#include "tests/conformance/record.h"

#include <cstdio>
#include <sstream>

namespace quenza::conformance {

namespace {

bool parseHex(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  std::uint32_t v = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  out = v;
  return true;
}

std::string hex(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

}  // namespace

std::optional<Record> parseRecord(std::string_view text, std::string& error) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool started = false;
  Record record;
  while (std::getline(in, line)) {
    if (!started) {
      started = line == "record";  // anything before it is not the program's
      continue;
    }
    if (line.rfind("end ", 0) == 0) {
      std::uint32_t count = 0;
      if (!parseHex(std::string_view(line).substr(4), count)) {
        error = "bad end line: '" + line + "'";
        return std::nullopt;
      }
      if (count != record.size()) {
        error = "end line counts " + std::to_string(count) + " words, " +
                std::to_string(record.size()) + " printed";
        return std::nullopt;
      }
      return record;
    }
    RecordedWord w;
    if (line.size() != 17 || line[8] != ' ' ||
        !parseHex(std::string_view(line).substr(0, 8), w.tag) ||
        !parseHex(std::string_view(line).substr(9), w.value)) {
      error = "bad record line: '" + line + "'";
      return std::nullopt;
    }
    record.push_back(w);
  }
  error = started ? "the record has no end line" : "no record printed";
  return std::nullopt;
}

std::vector<std::string> compareRecords(const Record& board, const Record& reference,
                                        const std::function<std::string(std::uint32_t)>& label_of,
                                        std::string_view reference_name) {
  std::vector<std::string> out;
  const std::size_t n = std::max(board.size(), reference.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::ostringstream line;
    line << "[" << i << "] ";
    if (i >= board.size()) {
      line << label_of(reference[i].tag) << ": board recorded nothing, " << reference_name << " "
           << hex(reference[i].value);
    } else if (i >= reference.size()) {
      line << label_of(board[i].tag) << ": board " << hex(board[i].value) << ", " << reference_name
           << " recorded nothing";
    } else if (label_of(board[i].tag) != label_of(reference[i].tag)) {
      line << "board recorded " << label_of(board[i].tag) << " = " << hex(board[i].value) << ", "
           << reference_name << " " << label_of(reference[i].tag) << " = "
           << hex(reference[i].value);
    } else if (board[i].value != reference[i].value) {
      line << label_of(board[i].tag) << ": board " << hex(board[i].value) << ", " << reference_name
           << " " << hex(reference[i].value);
    } else {
      continue;
    }
    out.push_back(line.str());
  }
  return out;
}

}  // namespace quenza::conformance
