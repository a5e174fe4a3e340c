// The runtime library's system calls on a board with no operating system, files or
// processes: fixed answers, and character streams through optional board hooks.

#include <sys/stat.h>

#include <cerrno>

extern "C" {

// A board module may define these; unresolved weak functions have the address 0.
int __io_putchar(int ch) __attribute__((weak));
int __io_getchar() __attribute__((weak));

int _getpid() {
  return 1;
}

int _kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}

[[noreturn]] void _exit(int status) {
  _kill(status, -1);
  for (;;) {
  }
}

// Without an output hook the bytes are dropped: calling the missing hook would jump to 0.
__attribute__((weak)) int _write(int file, char* ptr, int len) {
  (void)file;
  if (__io_putchar == nullptr) {
    return len;
  }
  for (int i = 0; i < len; ++i) {
    __io_putchar(ptr[i]);
  }
  return len;
}

// Without an input hook every byte reads as 0.
__attribute__((weak)) int _read(int file, char* ptr, int len) {
  (void)file;
  for (int i = 0; i < len; ++i) {
    ptr[i] = __io_getchar == nullptr ? '\0' : static_cast<char>(__io_getchar());
  }
  return len;
}

int _close(int file) {
  (void)file;
  return -1;
}

int _fstat(int file, struct stat* st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  (void)file;
  return 1;
}

int _lseek(int file, int ptr, int dir) {
  (void)file;
  (void)ptr;
  (void)dir;
  return 0;
}

}  // extern "C"
