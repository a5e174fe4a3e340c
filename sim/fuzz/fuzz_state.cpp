// libFuzzer harness: snapshot files as --load-state and `monitor load` read them. An input
// is either a whole file, or changes to a real snapshot of the small image (bytes flipped, the
// file cut short) whose checksum is then made right again, so that the parts behind the
// checksum are read too. Every one loads or is one StateError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/state_io.h"

namespace {

const std::vector<std::uint8_t>& realSnapshot() {
  static const std::vector<std::uint8_t> bytes = [] {
    quenza::sim::Board board;
    board.load(QUENZA_FUZZ_IMAGE);
    board.runCycles(50'000);
    return board.saveState();
  }();
  return bytes;
}

std::uint32_t word(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  std::vector<std::uint8_t> file;
  if (size > 0 && (data[0] & 1) == 0) {
    file.assign(data + 1, data + size);
  } else if (size >= 5) {
    file = realSnapshot();
    const std::size_t body = file.size() - 8;
    file.resize(body);
    std::size_t at = 5;
    for (; at + 5 <= size; at += 5) file[word(data + at) % body] ^= data[at + 4];
    if (data[0] & 2) file.resize(word(data + 1) % (body + 1));
    const std::uint64_t sum = stateHash(file);
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  }
  Board board;
  board.load(QUENZA_FUZZ_IMAGE);
  try {
    board.loadState(file);
  } catch (const StateError&) {
  }
  return 0;
}
