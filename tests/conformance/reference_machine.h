#pragma once

// The reference model: QEMU's netduinoplus2 (an STM32F405 with the same memory map), run as
// a child process on one image with a time-out, its output captured through pipes.

#include <chrono>
#include <string>

namespace quenza::conformance {

struct ReferenceRun {
  std::string out;  // USART1
  std::string err;  // QEMU's own messages
  bool timed_out = false;
  int exit_code = -1;   // when it exited
  int term_signal = 0;  // when a signal ended it
  std::string failure;  // the process could not be started
};

ReferenceRun runOnReference(const std::string& qemu, const std::string& elf,
                            std::chrono::milliseconds time_out);

}  // namespace quenza::conformance
