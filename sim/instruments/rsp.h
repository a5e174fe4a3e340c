#pragma once

// The GDB Remote Serial Protocol's framing: "$payload#checksum", acknowledgements and the
// interrupt byte, and the hex and binary encodings its packets carry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenza::sim::rsp {

// One thing the debugger sent.
struct Input {
  enum class Kind {
    Packet,       // `payload` holds it, binary escapes undone
    BadChecksum,  // a packet whose checksum did not match
    Oversized,    // a packet longer than the limit, dropped
    Interrupt,    // the 0x03 byte outside a packet (Ctrl-C)
    Ack,          // '+'
    Nak,          // '-': resend the last packet
  };
  Kind kind;
  std::string payload;
};

// Splits the debugger's byte stream. Bytes outside packets other than '+', '-' and 0x03 are
// ignored; a '$' inside a packet abandons it (a BadChecksum) and starts a new one.
class Reader {
 public:
  explicit Reader(std::size_t max_payload) : max_(max_payload) {}
  void feed(std::string_view bytes, std::vector<Input>& out);

 private:
  enum class State { Idle, Body, Sum1, Sum2 };
  std::size_t max_;
  State state_ = State::Idle;
  std::string body_;
  bool oversized_ = false;
  std::uint8_t sum_ = 0;
  int given_ = 0;
};

// "$payload#cs", with '#', '$', '}' and '*' escaped.
std::string frame(std::string_view payload);

std::string toHex(std::string_view bytes);
std::string toHex(const std::vector<std::uint8_t>& bytes);
// Little-endian hex of the low `size` bytes of `value`, as registers travel.
std::string hexLe(std::uint64_t value, unsigned size);
// Nothing for odd lengths or non-hex characters.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);
std::optional<std::uint64_t> parseHexNumber(std::string_view text);

}  // namespace quenza::sim::rsp
