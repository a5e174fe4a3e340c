#pragma once

// Reading a whole input file that must be an ordinary file: a directory, FIFO or device
// given by mistake is refused at once instead of read as empty or waited on for ever.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenza::sim {

// Why a file could not be read; the message is the cause only, callers add the name.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t max_bytes);

}  // namespace quenza::sim
