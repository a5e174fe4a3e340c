#pragma once

// Where the bytes a serial adapter decodes from PA9 go: standard output, a file, or a
// pseudo-terminal that terminal programs open as they would a USB serial adapter.

#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

namespace quenza::sim {

class SerialSink {
 public:
  virtual ~SerialSink() = default;
  virtual void write(const char* bytes, std::size_t count) = 0;
  // Hands on what is buffered; called at line ends and after every slice of the run.
  virtual void flush() = 0;
  // Hands on what is left and lets go of the file, at the end of the run.
  virtual void finish() { flush(); }
  // The errno of the first write, flush or close that failed, 0 while none has: EPIPE when
  // the reader has gone, ENOSPC when the disk is full, ...
  virtual int error() const { return 0; }
  bool failed() const { return error() != 0; }
};

// Standard output (or any stream the caller owns; finish() flushes it).
std::unique_ptr<SerialSink> streamSink(std::FILE* stream);
// Appends to `path`, created if missing. Throws std::runtime_error naming the file.
std::unique_ptr<SerialSink> appendingFileSink(const std::string& path);

// A pseudo-terminal in raw mode at 9600 baud, its slave end held open by the board so that
// clients may come and go. Bytes that no client reads wait, first in the terminal's own
// buffer and then here, up to kBacklog bytes (older ones are then dropped, with one note on
// `err`): the run never waits for a client. What a client types is read and dropped.
class PtySink final : public SerialSink {
 public:
  static constexpr std::size_t kBacklog = 4 << 20;

  // Throws std::runtime_error if no pseudo-terminal can be had or the link cannot be made.
  // An existing symlink at `link` is replaced; any other file there is left and refused.
  PtySink(const std::string& link, std::FILE* err);
  ~PtySink() override;
  PtySink(const PtySink&) = delete;
  PtySink& operator=(const PtySink&) = delete;

  const std::string& path() const { return path_; }
  void write(const char* bytes, std::size_t count) override;
  void flush() override { drain(); }

 private:
  void drain();

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string link_;
  std::FILE* err_;
  std::deque<char> pending_;
  bool dropped_noted_ = false;
};

}  // namespace quenza::sim
