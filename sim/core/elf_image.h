#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/core/core_types.h"

namespace quenza::sim {

// A firmware image as the board loads it: the bytes of every loadable segment at its load
// (physical) address, and the symbol table for look-ups by name and by address.
class ElfImage {
 public:
  struct Segment {
    std::uint32_t address = 0;  // load address
    std::vector<std::uint8_t> bytes;
  };

  // Throws LoadError naming the file and the cause for anything that is not a regular
  // file holding an ARM hard-float image that fits in the STM32F401CC's flash and SRAM and
  // whose vector table a core can start from.
  static ElfImage load(const std::string& path);
  // The same checks on an image already in memory; `name` stands for the file in messages.
  static ElfImage parse(std::span<const std::uint8_t> bytes, const std::string& name);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }

  std::optional<Symbol> find(std::string_view name) const;
  // The function or object that contains `address` (Thumb bit ignored), "" if none. Of
  // several names for one address: a global strong function, else a weak name, else a local
  // one; alphabetically first among equals.
  std::string symbolAt(std::uint32_t address) const;

 private:
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::unordered_map<std::string, Symbol> by_name_;
  std::vector<Symbol> by_address_;  // sized symbols sorted by address
};

}  // namespace quenza::sim
