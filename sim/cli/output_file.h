#pragma once

// A file the run writes through a stdio stream, for the writers that want one (the register
// trace, the plot). stdio keeps only that a buffered write failed, not why, and drops the
// bytes: here every write that reaches the file is checked and the first failure is kept
// with its cause.

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace quenza::sim {

class OutputFile {
 public:
  // Creates or truncates `path`. Throws UsageError "FLAG: cannot write PATH: CAUSE".
  OutputFile(std::string flag, std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() const { return stream_; }
  // "FLAG: cannot write PATH: CAUSE" once a write has failed, else "".
  std::string error() const;
  // Hands on what is buffered and closes the file: error() then covers those too.
  void close();

 private:
  static ssize_t writeBytes(void* self, const char* bytes, std::size_t size);
  static int closeFile(void* self);
  void failed(int cause);

  std::string flag_;
  std::string path_;
  int fd_ = -1;
  int cause_ = 0;  // errno of the first failure
  std::FILE* stream_ = nullptr;
};

}  // namespace quenza::sim
