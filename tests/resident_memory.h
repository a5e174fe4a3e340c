#pragma once

// The process's resident set size (VmRSS), what long runs of the board are bounded by.

#include <fstream>
#include <string>

namespace quenza::test {

// In KB; -1 where /proc/self/status is not there.
inline long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace quenza::test
