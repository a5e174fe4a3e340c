// libFuzzer harness: a debugger's byte stream, split into packets and each one handled by
// the GDB target on a board that holds a small image, as a client would drive it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/instruments/gdb_target.h"
#include "sim/instruments/rsp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<rsp::Input> inputs;
  rsp::Reader reader(GdbTarget::kMaxPacket);
  reader.feed(bytes, inputs);

  Board board;
  board.load(QUENZA_FUZZ_IMAGE);
  GdbTarget target(board);
  for (const auto& input : inputs) {
    if (input.kind == rsp::Input::Kind::Oversized && input.payload.size() > GdbTarget::kMaxPacket)
      std::abort();
    if (input.kind != rsp::Input::Kind::Packet) continue;
    const GdbTarget::Reply reply = target.handle(input.payload);
    // Every reply travels intact: framed and read back, it is the same payload.
    for (const auto& payload : reply.packets) {
      std::vector<rsp::Input> back;
      rsp::Reader check(payload.size() + 1);
      check.feed(rsp::frame(payload), back);
      if (back.size() != 1 || back[0].kind != rsp::Input::Kind::Packet ||
          back[0].payload != payload)
        std::abort();
    }
    if (reply.then == GdbTarget::Reply::Then::Kill) break;
  }
  return 0;
}
