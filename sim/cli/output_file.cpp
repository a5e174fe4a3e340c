#include "sim/cli/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sim/cli/values.h"

namespace quenza::sim {

OutputFile::OutputFile(std::string flag, std::string path)
    : flag_(std::move(flag)), path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) failed(errno);
  const cookie_io_functions_t io = {nullptr, &OutputFile::writeBytes, nullptr,
                                    &OutputFile::closeFile};
  if (fd_ >= 0) stream_ = fopencookie(this, "w", io);
  if (stream_ == nullptr) {
    if (cause_ == 0) failed(errno);
    if (fd_ >= 0) ::close(fd_);
    throw UsageError(error());
  }
}

OutputFile::~OutputFile() {
  close();
}

void OutputFile::failed(int cause) {
  if (cause_ == 0) cause_ = cause != 0 ? cause : EIO;
}

std::string OutputFile::error() const {
  if (cause_ == 0) return "";
  return flag_ + ": cannot write " + path_ + ": " + std::strerror(cause_);
}

void OutputFile::close() {
  if (stream_ == nullptr) return;
  if (std::fclose(stream_) != 0) failed(errno);
  stream_ = nullptr;
}

// stdio's write to the file: the whole buffer, or 0 (its error) at the first failure.
ssize_t OutputFile::writeBytes(void* self, const char* bytes, std::size_t size) {
  auto& file = *static_cast<OutputFile*>(self);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(file.fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file.failed(n < 0 ? errno : EIO);
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int OutputFile::closeFile(void* self) {
  auto& file = *static_cast<OutputFile*>(self);
  const int result = ::close(file.fd_);
  if (result != 0) file.failed(errno);
  file.fd_ = -1;
  return result;
}

}  // namespace quenza::sim
