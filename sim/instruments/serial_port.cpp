#include "sim/instruments/serial_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quenza::sim {
namespace {

class StreamSink : public SerialSink {
 public:
  explicit StreamSink(std::FILE* stream, bool owned) : stream_(stream), owned_(owned) {}
  ~StreamSink() override { closeStream(); }
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;
  // After the first failure nothing more is written: a later write must not seem to go on
  // where bytes were lost.
  void write(const char* bytes, std::size_t count) override {
    errno = 0;
    if (error_ == 0 && stream_ != nullptr && std::fwrite(bytes, 1, count, stream_) != count) fail();
  }
  void flush() override { flushStream(); }
  void finish() override { closeStream(); }
  int error() const override { return error_; }

 private:
  void flushStream() {
    errno = 0;
    if (error_ == 0 && stream_ != nullptr && std::fflush(stream_) != 0) fail();
  }
  void closeStream() {
    if (stream_ == nullptr) return;
    flushStream();
    errno = 0;
    if (owned_ && std::fclose(stream_) != 0 && error_ == 0) fail();
    stream_ = nullptr;
  }
  void fail() { error_ = errno != 0 ? errno : EIO; }

  std::FILE* stream_;
  bool owned_;
  int error_ = 0;
};

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Keeps the newest `backlog` bytes that wait for a client; the first drop is noted.
void keepNewest(std::deque<char>& pending, std::size_t backlog, std::size_t& dropped,
                std::FILE* err, const std::string& where) {
  if (pending.size() <= backlog) return;
  const std::size_t excess = pending.size() - backlog;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(excess));
  if (dropped == 0)
    std::fprintf(err,
                 "quenza-sim: note: no client reads %s: its oldest bytes are dropped from now on\n",
                 where.c_str());
  dropped += excess;
}

void noteNeverReached(std::size_t left, std::size_t dropped, std::size_t backlog, std::FILE* err,
                      const std::string& where) {
  const std::size_t lost = left + dropped;
  if (lost == 0) return;
  std::fprintf(err, "quenza-sim: note: %zu byte%s of serial output never reached a client of %s",
               lost, lost == 1 ? "" : "s", where.c_str());
  if (dropped > 0)
    std::fprintf(err, " (the oldest %zu dropped: no more than %zu wait)", dropped, backlog);
  std::fputc('\n', err);
}

}  // namespace

std::unique_ptr<SerialSink> streamSink(std::FILE* stream) {
  return std::make_unique<StreamSink>(stream, false);
}

std::unique_ptr<SerialSink> appendingFileSink(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) throw systemError("--serial: cannot open " + path + " for appending");
  return std::make_unique<StreamSink>(file, true);
}

PtySink::PtySink(const std::string& link, std::FILE* err, std::size_t backlog)
    : err_(err), backlog_(backlog) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw systemError("--serial pty: no pseudo-terminal");
  const auto fail = [this](const std::runtime_error& error) {
    for (int fd : {opens_, slave_, master_})
      if (fd >= 0) close(fd);
    return error;
  };
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname(master_) == nullptr)
    throw fail(systemError("--serial pty: cannot unlock the pseudo-terminal"));
  path_ = ptsname(master_);
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios mode{};
  if (slave_ < 0 || tcgetattr(slave_, &mode) != 0)
    throw fail(systemError("--serial pty: cannot open " + path_));
  setBaseMode();
  // Packet mode: the master learns of the slave's flushes and, with EXTPROC, of its set-ups.
  int on = 1;
  ioctl(master_, TIOCPKT, &on);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Opens and closes of the slave tell when a client comes and goes. Without them every byte
  // goes straight into the terminal, where a client's flush as it opens may take the banner.
  opens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (opens_ >= 0 && inotify_add_watch(opens_, path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(opens_);
    opens_ = -1;
  }
  released_ = opens_ < 0;
  if (link.empty()) return;
  struct stat existing {};
  if (lstat(link.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode) || unlink(link.c_str()) != 0)
      throw fail(std::runtime_error("--serial-link: " + link + " exists and is not a symlink"));
  }
  if (symlink(path_.c_str(), link.c_str()) != 0)
    throw fail(systemError("--serial-link: cannot create " + link));
  link_ = link;
}

PtySink::~PtySink() {
  deliverLast();
  reclaim();
  noteNeverReached(pending_.size(), dropped_, backlog_, err_, path_);
  if (!link_.empty()) {
    std::array<char, 256> target{};
    const ssize_t n = readlink(link_.c_str(), target.data(), target.size() - 1);
    if (n > 0 && path_ == std::string(target.data(), static_cast<std::size_t>(n)))
      unlink(link_.c_str());
  }
  if (opens_ >= 0) close(opens_);
  close(slave_);
  close(master_);
}

// Raw, so that the firmware's "\r\n" reaches the client as sent (a terminal's default input
// mode would turn the '\r' into '\n'); 9600 baud for programs that ask; EXTPROC so that a
// client's set-up is reported to the master.
void PtySink::setBaseMode() const {
  termios mode{};
  if (tcgetattr(slave_, &mode) != 0) return;
  cfmakeraw(&mode);
  mode.c_lflag |= EXTPROC;
  cfsetispeed(&mode, B9600);
  cfsetospeed(&mode, B9600);
  tcsetattr(slave_, TCSANOW, &mode);
}

void PtySink::write(const char* bytes, std::size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  keepBound();
  send();
}

void PtySink::flush() {
  watchClients(Clock::now());
  send();
}

void PtySink::keepBound() {
  keepNewest(pending_, backlog_, dropped_, err_, path_);
}

void PtySink::watchClients(Clock::time_point now) {
  std::array<char, 4096> chunk{};
  ssize_t n = 0;
  while (opens_ >= 0 && (n = read(opens_, chunk.data(), chunk.size())) > 0) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event event{};
      std::memcpy(&event, chunk.data() + at, sizeof event);
      at += sizeof event + event.len;
      if ((event.mask & IN_OPEN) != 0) {
        ++clients_;
        last_setup_ = now;
      }
      if ((event.mask & IN_CLOSE) != 0 && clients_ > 0 && --clients_ == 0) {
        released_ = false;
        reclaim();
      }
    }
  }
  // Each read of the master starts with a status byte: data (what a client typed, dropped)
  // or the slave's flushes and set-ups.
  while ((n = read(master_, chunk.data(), chunk.size())) > 0)
    if (chunk[0] != TIOCPKT_DATA) last_setup_ = now;
  if (clients_ > 0 && !released_ && now - last_setup_ >= kSettle) released_ = true;
}

void PtySink::send() {
  if (!released_) return;
  std::array<char, 4096> chunk{};
  while (!pending_.empty()) {
    const std::size_t n = std::min(pending_.size(), chunk.size());
    std::copy_n(pending_.begin(), n, chunk.begin());
    const ssize_t sent = ::write(master_, chunk.data(), n);
    if (sent <= 0) return;  // the terminal's buffer is full: the rest waits
    pending_.erase(pending_.begin(), pending_.begin() + sent);
    in_terminal_ = true;
    last_sent_ = Clock::now();
  }
}

std::size_t PtySink::unreadByClient() const {
  int queued = 0;
  return ioctl(slave_, TIOCINQ, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

// Takes back what the terminal holds unread, to go out again ahead of what waits here.
void PtySink::reclaim() {
  if (!in_terminal_) return;
  setBaseMode();
  std::string back;
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t n = read(slave_, chunk.data(), chunk.size());
    if (n > 0) {
      back.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    // Bytes written a moment ago may still be on their way into the slave's queue.
    pollfd queue{slave_, POLLIN, 0};
    if (poll(&queue, 1, 20) <= 0 || (queue.revents & POLLIN) == 0) break;
  }
  pending_.insert(pending_.begin(), back.begin(), back.end());
  in_terminal_ = false;
  keepBound();
}

// At the end, a client that has the port gets its settle time and then what is left, for as
// long as it goes on reading.
void PtySink::deliverLast() {
  constexpr auto kPatience = std::chrono::seconds(1);
  constexpr auto kArrival = std::chrono::milliseconds(20);
  const auto start = Clock::now();
  auto progressed = start;
  std::size_t left = SIZE_MAX;
  while (true) {
    const auto now = Clock::now();
    const bool was_released = released_;
    watchClients(now);
    if (clients_ == 0) return;
    send();
    if (released_ && !was_released) progressed = now;
    const std::size_t now_left = pending_.size() + unreadByClient();
    if (released_ && now_left == 0 && now - last_sent_ >= kArrival) return;
    if (now_left < left) {
      left = now_left;
      progressed = now;
    }
    if (released_ ? now - progressed >= kPatience : now - start >= 10 * kSettle) return;
    pollfd events[] = {{master_, POLLIN, 0}, {opens_, POLLIN, 0}};
    poll(events, 2, 10);
  }
}

TcpSink::TcpSink(std::uint16_t port, std::FILE* err, std::size_t backlog)
    : err_(err), backlog_(backlog) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw systemError("--serial tcp: no socket");
  const int reuse = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t size = sizeof where;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    const auto error =
        systemError("--serial tcp: cannot listen on 127.0.0.1:" + std::to_string(port));
    close(listener_);
    throw error;
  }
  port_ = ntohs(where.sin_port);
  address_ = "127.0.0.1:" + std::to_string(port_);
}

TcpSink::~TcpSink() {
  deliverLast();
  noteNeverReached(pending_.size(), dropped_, backlog_, err_, address_);
  dropClient();
  close(listener_);
}

void TcpSink::write(const char* bytes, std::size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  keepNewest(pending_, backlog_, dropped_, err_, address_);
  send();
}

void TcpSink::flush() {
  watchClients();
  send();
}

void TcpSink::dropClient() {
  if (client_ < 0) return;
  close(client_);
  client_ = -1;
}

// Takes in a new client if none is served and closes any other; reads what the client sent,
// to drop it, and lets it go when it has closed its end.
void TcpSink::watchClients() {
  int incoming = -1;
  while ((incoming = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
    if (client_ < 0) {
      client_ = incoming;
    } else {
      std::fprintf(err_, "quenza-sim: a second client of %s was refused: one is connected\n",
                   address_.c_str());
      close(incoming);
    }
  }
  std::array<char, 4096> chunk{};
  while (client_ >= 0) {
    const ssize_t n = recv(client_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) dropClient();
    break;
  }
}

void TcpSink::send() {
  std::array<char, 4096> chunk{};
  while (client_ >= 0 && !pending_.empty()) {
    const std::size_t n = std::min(pending_.size(), chunk.size());
    std::copy_n(pending_.begin(), n, chunk.begin());
    const ssize_t sent = ::send(client_, chunk.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dropClient();
      return;  // the socket's buffer is full: the rest waits
    }
    pending_.erase(pending_.begin(), pending_.begin() + sent);
  }
}

// At the end, a connected client gets what is left, for as long as it goes on taking it.
void TcpSink::deliverLast() {
  constexpr auto kPatience = std::chrono::seconds(1);
  using Clock = std::chrono::steady_clock;
  auto progressed = Clock::now();
  while (true) {
    const std::size_t left = pending_.size();
    flush();
    if (client_ < 0 || pending_.empty()) break;
    if (pending_.size() < left) progressed = Clock::now();
    if (Clock::now() - progressed >= kPatience) break;
    pollfd room{client_, POLLOUT, 0};
    poll(&room, 1, 10);
  }
  if (client_ >= 0) shutdown(client_, SHUT_WR);
}

namespace {
std::uint16_t parseTcpPort(const std::string& text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535)
    throw std::invalid_argument(
        "--serial tcp:PORT wants a TCP port 0..65535 (0: any free one), not '" + text + "'");
  return static_cast<std::uint16_t>(value);
}
}  // namespace

SerialDestination parseSerialDestination(const std::string& text, const std::string& link) {
  SerialDestination destination;
  if (text.empty() || text == "stdout") {
    destination.kind = SerialDestination::Kind::Stdout;
  } else if (text == "pty") {
    destination.kind = SerialDestination::Kind::Pty;
    destination.path = link;
  } else if (text.starts_with("file:") && text.size() > 5) {
    destination.kind = SerialDestination::Kind::File;
    destination.path = text.substr(5);
  } else if (text.starts_with("tcp:")) {
    destination.kind = SerialDestination::Kind::Tcp;
    destination.port = parseTcpPort(text.substr(4));
  } else {
    throw std::invalid_argument("--serial wants stdout, pty, tcp:PORT or file:PATH, not '" + text +
                                "'");
  }
  if (!link.empty() && destination.kind != SerialDestination::Kind::Pty)
    throw std::invalid_argument("--serial-link needs --serial pty");
  return destination;
}

const char* serialHelp() {
  return R"(  --serial pty     a pseudo-terminal for picocom, minicom, screen or pyserial; bytes that no
                   client reads wait for one (the run never does)
  --serial tcp:PORT  the same bytes on 127.0.0.1:PORT (0: a free one, on stderr), waiting
                   as for the pty; one client at a time: socat -u TCP:127.0.0.1:PORT -
)";
}

const char* serialFlagSummary() {
  return "Where PA9's bytes go: stdout (default), pty (a pseudo-terminal, its path on stderr), "
         "tcp:PORT (127.0.0.1; 0: a free one, on stderr) or file:PATH (appended)";
}

std::unique_ptr<SerialSink> openSerialSink(const SerialDestination& destination, std::FILE* out,
                                           std::FILE* err) {
  switch (destination.kind) {
    case SerialDestination::Kind::Stdout:
      return streamSink(out);
    case SerialDestination::Kind::File:
      return appendingFileSink(destination.path);
    case SerialDestination::Kind::Pty: {
      auto pty = std::make_unique<PtySink>(destination.path, err);
      std::fprintf(err, "quenza-sim: serial port on %s%s%s\n", pty->path().c_str(),
                   destination.path.empty() ? "" : ", linked from ", destination.path.c_str());
      return pty;
    }
    case SerialDestination::Kind::Tcp: {
      auto tcp = std::make_unique<TcpSink>(destination.port, err);
      std::fprintf(err, "quenza-sim: serial port on %s (TCP: socat -u TCP:%s -)\n",
                   tcp->address().c_str(), tcp->address().c_str());
      return tcp;
    }
  }
  return nullptr;
}

}  // namespace quenza::sim
