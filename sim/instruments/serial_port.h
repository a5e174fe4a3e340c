#pragma once

// Where the bytes a serial adapter decodes from PA9 go: standard output, a file, or a
// pseudo-terminal that terminal programs open as they would a USB serial adapter, or a TCP
// socket for socat, netcat or a serial-over-network tool.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <cstdint>
#include <string>

#include "sim/instruments/instrument.h"

namespace quenza::sim {

// Where --serial sends the bytes: a sink of each kind, and how it is written.
struct SerialDestination {
  enum class Kind { Stdout, Pty, File, Tcp };
  Kind kind = Kind::Stdout;
  std::string path;        // File: the file appended to; Pty: an optional symlink to it
  std::uint16_t port = 0;  // Tcp: the port on 127.0.0.1; 0 takes a free one
};
// `text` as --serial takes it (stdout, pty, tcp:PORT, file:PATH) and --serial-link's `link`.
// Throws std::invalid_argument with the message for the user.
SerialDestination parseSerialDestination(const std::string& text, const std::string& link);
// The help's lines for the sinks that are not standard output, and --serial's line in the
// list of options.
const char* serialHelp();
const char* serialFlagSummary();

// A serial sink is the instrument the run writes the decoded bytes into. Its write errors
// are its own (error()): the run tells a reader that has gone from a failed output.
class SerialSink : public Instrument {
 public:
  virtual void write(const char* bytes, std::size_t count) = 0;
  // Hands on what is buffered; called at line ends and after every slice of the run.
  void flush() override = 0;
  // Hands on what is left and lets go of the file, at the end of the run.
  void finish() override { flush(); }
  // The errno of the first write, flush or close that failed, 0 while none has: EPIPE when
  // the reader has gone, ENOSPC when the disk is full, ...
  virtual int error() const { return 0; }
  bool failed() const { return error() != 0; }
};

// The sink `destination` names, standard output being `out`; the address of a pty or a TCP port is
// said on `err`. Throws std::runtime_error naming what could not be had.
std::unique_ptr<SerialSink> openSerialSink(const SerialDestination& destination, std::FILE* out,
                                           std::FILE* err);

// Standard output (or any stream the caller owns; finish() flushes it).
std::unique_ptr<SerialSink> streamSink(std::FILE* stream);
// Appends to `path`, created if missing. Throws std::runtime_error naming the file.
std::unique_ptr<SerialSink> appendingFileSink(const std::string& path);

// A pseudo-terminal in raw mode at 9600 baud, its slave end held open by the board so that
// clients may come and go. Terminal programs flush the port as they open and set it up, so
// what waits for a client is held here, not in the terminal, until the client has had the
// port for kSettle with no open, set-up or flush since: then it gets all of it, in order,
// and later bytes as they come. What a client leaves unread when it closes waits for the
// next one. The run never waits for a client: up to `backlog` bytes wait (older ones are then
// dropped, with one note on `err`). At the end, bytes that never reached a client are
// counted in one note on `err`. What a client types is read and dropped.
class PtySink final : public SerialSink {
 public:
  static constexpr std::size_t kBacklog = 4 << 20;
  static constexpr std::chrono::milliseconds kSettle{500};

  // Throws std::runtime_error if no pseudo-terminal can be had or the link cannot be made.
  // An existing symlink at `link` is replaced; any other file there is left and refused.
  PtySink(const std::string& link, std::FILE* err, std::size_t backlog = kBacklog);
  ~PtySink() override;
  PtySink(const PtySink&) = delete;
  PtySink& operator=(const PtySink&) = delete;

  const std::string& path() const { return path_; }
  void write(const char* bytes, std::size_t count) override;
  void flush() override;

 private:
  using Clock = std::chrono::steady_clock;

  void watchClients(Clock::time_point now);
  void send();
  void reclaim();
  void keepBound();
  void deliverLast();
  std::size_t unreadByClient() const;
  void setBaseMode() const;

  int master_ = -1;
  int slave_ = -1;
  int opens_ = -1;  // inotify on the slave: the clients' opens and closes
  std::string path_;
  std::string link_;
  std::FILE* err_;
  std::size_t backlog_;
  std::deque<char> pending_;
  std::size_t dropped_ = 0;
  int clients_ = 0;
  bool released_ = false;     // the client has settled: bytes go into the terminal
  bool in_terminal_ = false;  // bytes were written that no client may have read yet
  Clock::time_point last_setup_{};
  Clock::time_point last_sent_{};
};

// A TCP port on 127.0.0.1 that serves one client at a time; another that connects while one
// is served is closed at once. Until the first client connects, up to `backlog` bytes wait
// (older ones are then dropped, with one note on `err`), so that it gets the banner however
// late it comes; after that, what a client cannot take yet waits the same way. A client that
// goes away leaves the rest to the next one (what the socket had accepted for it is gone with
// it). The run never waits on the socket. What a client sends is read and dropped. At the end
// a connected client gets what is left, for as long as it goes on reading; bytes that never
// reached a client are counted in one note on `err`.
class TcpSink final : public SerialSink {
 public:
  static constexpr std::size_t kBacklog = PtySink::kBacklog;

  // Port 0 takes a free one. Throws std::runtime_error if the port cannot be had.
  TcpSink(std::uint16_t port, std::FILE* err, std::size_t backlog = kBacklog);
  ~TcpSink() override;
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as the notes name it.
  const std::string& address() const { return address_; }
  void write(const char* bytes, std::size_t count) override;
  void flush() override;

 private:
  void watchClients();
  void send();
  void dropClient();
  void deliverLast();

  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
  std::FILE* err_;
  std::size_t backlog_;
  std::deque<char> pending_;
  std::size_t dropped_ = 0;
};

}  // namespace quenza::sim
