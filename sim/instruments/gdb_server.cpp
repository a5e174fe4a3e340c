#include "sim/instruments/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quenza::sim {

GdbServer::GdbServer(Board& board, std::FILE* err) : board_(board), err_(err) {}

GdbServer::~GdbServer() {
  if (client_ >= 0) {
    sendQueued();  // a last reply (to vKill, say), if the socket takes it
    close(client_);
  }
  if (listener_ >= 0) close(listener_);
}

std::uint16_t GdbServer::listen(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    throw std::runtime_error("--gdb-address: '" + address + "' is no IPv4 address");
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0)
    throw std::runtime_error(std::string("--gdb: socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener_, 1) != 0)
    throw std::runtime_error("--gdb: cannot listen on " + address + ":" + std::to_string(port) +
                             ": " + std::strerror(errno));
  socklen_t size = sizeof where;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size);
  return ntohs(where.sin_port);
}

bool GdbServer::accept() {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  client_ =
      ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client_ < 0) return false;
  const int on = 1;
  setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  std::fprintf(err_, "quenza-sim: debugger connected from %s:%u, board halted at %.6f s\n", text,
               ntohs(peer.sin_port), board_.seconds());
  target_.emplace(board_, &history_);
  target_->setProfiler(profiler_);
  reader_ = rsp::Reader(GdbTarget::kMaxPacket);
  queued_.clear();
  out_.clear();
  last_sent_.clear();
  awaiting_stop_ = false;
  interrupt_ = false;
  return true;
}

void GdbServer::drop(const char* why, const char* detail) {
  std::fprintf(err_, "quenza-sim: debugger %s at %.6f s%s; the board runs on\n", why,
               board_.seconds(), detail);
  if (target_) target_->forget();
  target_.reset();
  sendQueued();  // a last reply (to a detach, say), if the socket takes it
  close(client_);
  client_ = -1;
  out_.clear();
  queued_.clear();
  awaiting_stop_ = false;
}

bool GdbServer::sendQueued() {
  while (!out_.empty()) {
    const ssize_t n = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;  // the rest when the socket has room
    } else {
      return false;  // the next read sees the client gone
    }
  }
  return true;
}

void GdbServer::sendRaw(std::string_view bytes) {
  if (client_ < 0) return;
  out_.append(bytes);
  sendQueued();
  if (out_.size() > kMaxQueued)
    drop("dropped", ": it does not read the replies (1 MiB of them waits)");
}

void GdbServer::send(const std::string& payload) {
  last_sent_ = rsp::frame(payload);
  sendRaw(last_sent_);
}

void GdbServer::refuseExtraClients() {
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return;
  const int extra = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (extra < 0) return;
  std::fprintf(err_, "quenza-sim: a second debugger was refused: one is connected\n");
  close(extra);
}

// A send may drop the client (it does not read): then nothing more is done for it.
GdbServer::Input GdbServer::act(const rsp::Input& input, bool running) {
  if (!target_) return Input::Gone;
  const bool ack = !target_->noAckMode();
  switch (input.kind) {
    case rsp::Input::Kind::Ack:
      return Input::Nothing;
    case rsp::Input::Kind::Nak:
      if (!last_sent_.empty()) sendRaw(last_sent_);
      return Input::Nothing;
    case rsp::Input::Kind::Interrupt:
      if (!running) return Input::Nothing;
      interrupt_ = true;
      return Input::Halt;
    case rsp::Input::Kind::BadChecksum:
      if (ack)
        sendRaw("-");
      else
        send("E01");
      return Input::Nothing;
    case rsp::Input::Kind::Oversized:
      if (ack) sendRaw("+");
      send("E01");
      return Input::Nothing;
    case rsp::Input::Kind::Packet:
      break;
  }
  if (ack) sendRaw("+");
  if (running) {  // all-stop: nothing but Ctrl-C is due until the stop reply
    send("E03");
    return Input::Nothing;
  }
  if (!target_) return Input::Gone;
  GdbTarget::Reply reply = target_->handle(input.payload);
  for (const auto& packet : reply.packets) send(packet);
  if (reply.then == GdbTarget::Reply::Then::Kill) return Input::Kill;
  if (!target_) return Input::Gone;
  switch (reply.then) {
    case GdbTarget::Reply::Then::Stay:
      return Input::Nothing;
    case GdbTarget::Reply::Then::Continue:
      awaiting_stop_ = true;
      return Input::Resume;
    case GdbTarget::Reply::Then::Detach:
      drop("detached");
      return Input::Resume;
    case GdbTarget::Reply::Then::Kill:
      return Input::Kill;
  }
  return Input::Nothing;
}

GdbServer::Input GdbServer::actOnQueued(bool running) {
  while (!queued_.empty() && client_ >= 0) {
    const rsp::Input input = std::move(queued_.front());
    queued_.pop_front();
    const Input result = act(input, running);
    if (result != Input::Nothing) return result;
  }
  return client_ >= 0 ? Input::Nothing : Input::Gone;
}

GdbServer::Input GdbServer::serviceClient(int timeout_ms, bool running) {
  // What came in the same read as a resume is handled at the next look.
  if (const Input result = actOnQueued(running); result != Input::Nothing) return result;
  pollfd p{client_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  if (poll(&p, 1, timeout_ms) <= 0) return Input::Nothing;
  if (!sendQueued()) {
    drop("disconnected");
    return Input::Gone;
  }
  std::array<char, 4096> bytes{};
  for (std::size_t taken = 0; taken < kReadPerLook;) {
    const ssize_t n = read(client_, bytes.data(), bytes.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n <= 0) {
      drop("disconnected");
      return Input::Gone;
    }
    taken += static_cast<std::size_t>(n);
    std::vector<rsp::Input> inputs;
    reader_.feed(std::string_view(bytes.data(), static_cast<std::size_t>(n)), inputs);
    queued_.insert(queued_.end(), std::make_move_iterator(inputs.begin()),
                   std::make_move_iterator(inputs.end()));
    if (const Input result = actOnQueued(running); result != Input::Nothing) return result;
  }
  return Input::Nothing;
}

GdbServer::Outcome GdbServer::serveHalted(std::optional<StopReason> why,
                                          const std::atomic<bool>& interrupted) {
  if (client_ >= 0 && awaiting_stop_) {
    send(why ? target_->stopped(*why) : interrupt_ ? target_->interrupted() : "T05");
    awaiting_stop_ = false;
  } else if (client_ >= 0 && why) {
    target_->stopped(*why);
  }
  interrupt_ = false;
  for (;;) {
    if (interrupted) return Outcome::Interrupted;
    if (client_ < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) accept();
      continue;
    }
    refuseExtraClients();
    switch (serviceClient(100, false)) {
      case Input::Resume:
      case Input::Gone:
        return Outcome::Resume;
      case Input::Kill:
        std::fprintf(err_, "quenza-sim: killed by the debugger at %.6f s\n", board_.seconds());
        return Outcome::Kill;
      default:
        break;
    }
  }
}

bool GdbServer::haltRequested() {
  if (client_ < 0) {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && accept();
  }
  refuseExtraClients();
  return serviceClient(0, true) == Input::Halt;
}

Instrument::Hold GdbServer::hold(std::optional<StopReason> after,
                                 const std::atomic<bool>& interrupted) {
  std::optional<StopReason> why;
  if (after) {
    const bool stop = after == StopReason::Breakpoint || after == StopReason::Watchpoint ||
                      (after == StopReason::Halted && connected());
    if (!stop && !haltRequested()) return Hold::None;
    if (stop) why = after;
  }
  switch (serveHalted(why, interrupted)) {
    case Outcome::Kill:
      return Hold::Kill;
    case Outcome::Interrupted:
      return Hold::Interrupted;
    case Outcome::Resume:
      break;
  }
  return Hold::Resumed;
}

std::unique_ptr<GdbServer> openDebugPort(Board& board, const std::string& address,
                                         std::uint16_t port, std::FILE* err) {
  auto server = std::make_unique<GdbServer>(board, err);
  const std::uint16_t bound = server->listen(address, port);
  std::fprintf(err,
               "quenza-sim: waiting for the debugger on %s:%u (gdb-multiarch: target remote "
               "%s:%u)\n",
               address.c_str(), bound, address.c_str(), bound);
  return server;
}

}  // namespace quenza::sim
