#pragma once

// A record of the firmware's peripheral register accesses, one CSV line each:
//   seconds,cycle,pc,function,access,block,register,size,value
//   0.000002125,34,0x08005300,HAL_Init,W,FLASH,ACR,4,0x00000200
// A register reached at a byte offset inside it is named REG+N; an address with no register
// model is "-" in the block and the address in the register column. Functions are named as
// the source names them (C++ names demangled), quoted as RFC 4180 says where they hold commas.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace quenza::sim {

class Board;
class Peripheral;
struct IoAccess;

// A symbol as its source names it: C++ names demangled, C names as they are.
std::string demangled(const std::string& symbol);

class IoTrace {
 public:
  // What a filter names: BLOCK or BLOCK.REGISTER, as the board's register tables spell
  // them (any case). An empty filter keeps every access. Throws std::invalid_argument,
  // naming the known blocks or registers, for a name the board does not have.
  IoTrace(Board& board, std::FILE* out, const std::vector<std::string>& filter);
  ~IoTrace();
  IoTrace(const IoTrace&) = delete;
  IoTrace& operator=(const IoTrace&) = delete;

  std::uint64_t lines() const { return lines_; }

 private:
  struct Wanted {
    const Peripheral* block;
    std::string register_name;  // empty: the whole block
  };

  bool wanted(const Peripheral* block, std::uint32_t offset) const;
  const std::string& function(std::uint32_t pc);
  void write(const IoAccess& access);

  Board& board_;
  std::FILE* out_;
  std::vector<Wanted> filter_;
  std::unordered_map<std::uint32_t, std::string> functions_;
  std::uint64_t lines_ = 0;
};

}  // namespace quenza::sim
