#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quenza::sim {

// An address or register word as every message writes it: "0x" and at least eight digits.
inline std::string hexWord(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace quenza::sim
