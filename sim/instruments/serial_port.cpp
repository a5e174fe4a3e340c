#include "sim/instruments/serial_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

}  // namespace

std::unique_ptr<SerialSink> streamSink(std::FILE* stream) {
  return std::make_unique<StreamSink>(stream, false);
}

std::unique_ptr<SerialSink> appendingFileSink(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) throw systemError("--serial: cannot open " + path + " for appending");
  return std::make_unique<StreamSink>(file, true);
}

PtySink::PtySink(const std::string& link, std::FILE* err) : err_(err) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw systemError("--serial pty: no pseudo-terminal");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname(master_) == nullptr) {
    close(master_);
    throw systemError("--serial pty: cannot unlock the pseudo-terminal");
  }
  path_ = ptsname(master_);
  // Raw, so that the firmware's "\r\n" reaches the client as sent (a terminal's default
  // input mode would turn the '\r' into '\n'); 9600 baud for programs that ask.
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
  termios mode{};
  if (slave_ < 0 || tcgetattr(slave_, &mode) != 0) {
    const auto error = systemError("--serial pty: cannot open " + path_);
    if (slave_ >= 0) close(slave_);
    close(master_);
    throw error;
  }
  cfmakeraw(&mode);
  cfsetispeed(&mode, B9600);
  cfsetospeed(&mode, B9600);
  tcsetattr(slave_, TCSANOW, &mode);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (link.empty()) return;
  struct stat existing {};
  if (lstat(link.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode) || unlink(link.c_str()) != 0) {
      close(slave_);
      close(master_);
      throw std::runtime_error("--serial-link: " + link + " exists and is not a symlink");
    }
  }
  if (symlink(path_.c_str(), link.c_str()) != 0) {
    const auto error = systemError("--serial-link: cannot create " + link);
    close(slave_);
    close(master_);
    throw error;
  }
  link_ = link;
}

PtySink::~PtySink() {
  drain();
  if (!link_.empty()) {
    std::array<char, 256> target{};
    const ssize_t n = readlink(link_.c_str(), target.data(), target.size() - 1);
    if (n > 0 && path_ == std::string(target.data(), static_cast<std::size_t>(n)))
      unlink(link_.c_str());
  }
  close(slave_);
  close(master_);
}

void PtySink::write(const char* bytes, std::size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  if (pending_.size() > kBacklog) {
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() - kBacklog));
    if (!dropped_noted_)
      std::fprintf(
          err_, "quenza-sim: note: no client reads %s: its oldest bytes are dropped from now on\n",
          path_.c_str());
    dropped_noted_ = true;
  }
  drain();
}

void PtySink::drain() {
  std::array<char, 4096> chunk{};
  while (read(master_, chunk.data(), chunk.size()) > 0) {
  }
  while (!pending_.empty()) {
    const std::size_t n = std::min(pending_.size(), chunk.size());
    std::copy_n(pending_.begin(), n, chunk.begin());
    const ssize_t sent = ::write(master_, chunk.data(), n);
    if (sent <= 0) return;  // the terminal's buffer is full: the rest waits
    pending_.erase(pending_.begin(), pending_.begin() + sent);
  }
}

}  // namespace quenza::sim
