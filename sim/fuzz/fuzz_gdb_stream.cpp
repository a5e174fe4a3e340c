// libFuzzer harness: a debugger's whole byte stream (packets, acknowledgements, interrupts
// and junk, in any mix) sent over a real socket to the board's debug port by a client that
// never reads a reply, served as the run serves it: halted, resumed for a few cycles,
// halted again, until the client's stream ends or the port drops it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "sim/board/board.h"
#include "sim/instruments/gdb_server.h"

namespace {

int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  static std::FILE* const quiet = std::fopen("/dev/null", "w");
  Board board;
  board.load(QUENZA_FUZZ_IMAGE);
  GdbServer server(board, quiet);
  const int client = connectTo(server.listen("127.0.0.1", 0));
  // All of it at once, as much as the sockets hold; then the client is done sending.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(client, SHUT_WR);
  const std::atomic<bool> interrupted{false};
  std::optional<StopReason> why;  // none at the first look, which accepts the client
  for (int round = 0; round < 64; ++round) {
    if (server.serveHalted(why, interrupted) == GdbServer::Outcome::Kill) break;
    // Resumed: runs as the run does, until a debugger's stop or the client's halt (a few
    // slices at most), looking at the client between slices.
    why.reset();
    for (int slice = 0; slice < 8 && server.connected(); ++slice) {
      const StopReason r = board.runCycles(200);
      if (r == StopReason::Breakpoint || r == StopReason::Watchpoint || r == StopReason::Halted) {
        why = r;
        break;
      }
      if (server.haltRequested()) break;
    }
    if (!server.connected()) break;
  }
  close(client);
  return 0;
}
