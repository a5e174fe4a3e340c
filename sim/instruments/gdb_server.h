#pragma once

// The board's debug port: a TCP server speaking the GDB remote serial protocol to one
// client at a time. The run drives it: it serves the client while the board is halted and
// looks at the socket between slices while the board runs. Nothing it does blocks: the
// client's socket is non-blocking, what it has not taken yet waits in a bounded queue, and
// a client that lets that fill up (it sends requests but does not read the replies) is
// dropped.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/instruments/gdb_target.h"
#include "sim/instruments/instrument.h"
#include "sim/instruments/rsp.h"

namespace quenza::sim {

class GdbServer;
// A debug port listening on `address`:`port` (0: a free one), its address said on `err`.
// Throws std::runtime_error.
std::unique_ptr<GdbServer> openDebugPort(Board& board, const std::string& address,
                                         std::uint16_t port, std::FILE* err);

class GdbServer final : public Instrument {
 public:
  // What waits for a client to read; far more than any exchange of GDB's (a reply is at
  // most twice the packet size), so only a client that stopped reading gets there.
  static constexpr std::size_t kMaxQueued = std::size_t{1} << 20;
  // Read at most this much per look, so that the run and signals get their turn.
  static constexpr std::size_t kReadPerLook = std::size_t{1} << 16;

  GdbServer(Board& board, std::FILE* err);
  ~GdbServer() override;

  // Binds to `address` (an IPv4 address) and listens; port 0 takes a free one. Returns the
  // port. Throws std::runtime_error.
  std::uint16_t listen(const std::string& address, std::uint16_t port);
  // What `monitor profile` uses (GdbTarget::setProfiler), for every client.
  void setProfiler(GdbTarget::ProfilerSource source) { profiler_ = std::move(source); }

  enum class Outcome {
    Resume,       // the board runs on (continue, detach, or the client went)
    Kill,         // the client killed the target: the run ends
    Interrupted,  // `interrupted` was set while waiting
  };
  // The board is halted, after a run that ended with `why` (none: a halt that the client
  // asked for, or the start). Waits for a client if none is connected, then serves it until
  // it lets the board run.
  Outcome serveHalted(std::optional<StopReason> why, const std::atomic<bool>& interrupted);
  // While the board runs: true when it must halt for the client (Ctrl-C, or a new client).
  bool haltRequested();
  bool connected() const { return client_ >= 0; }
  // Between two slices of the run: the history the client can run back through.
  void recordHistory() { history_.record(); }
  const History& history() const { return history_; }

  // As an instrument of a run (--gdb): it holds the board before the first slice, waiting for
  // a client, and after a slice that stopped for the client (a breakpoint, a watchpoint, a
  // halt while one is connected) or when the client asks for a halt.
  Hold hold(std::optional<StopReason> after, const std::atomic<bool>& interrupted) override;

 private:
  enum class Input { Nothing, Halt, Resume, Kill, Gone };
  bool accept();
  void drop(const char* why, const char* detail = "");
  void send(const std::string& payload);
  void sendRaw(std::string_view bytes);
  // Sends what the socket takes now; false if the client went.
  bool sendQueued();
  // Reads what is there (waiting up to `timeout_ms`, at most kReadPerLook) and acts on it.
  Input serviceClient(int timeout_ms, bool running);
  Input actOnQueued(bool running);
  Input act(const rsp::Input& input, bool running);
  void refuseExtraClients();

  Board& board_;
  History history_{board_};
  std::FILE* err_;
  int listener_ = -1;
  int client_ = -1;
  std::optional<GdbTarget> target_;
  GdbTarget::ProfilerSource profiler_;
  rsp::Reader reader_{GdbTarget::kMaxPacket};
  std::deque<rsp::Input> queued_;  // read, not yet acted on (what followed a resume)
  std::string out_;                // for the client, not yet taken by the socket
  std::string last_sent_;
  bool awaiting_stop_ = false;  // the client resumed the board and waits for its stop reply
  bool interrupt_ = false;      // the halt was the client's Ctrl-C
};

}  // namespace quenza::sim
