/*
 * Serialises a board's state into a little-endian byte stream, framed by a header and a trailing
 * checksum, and reads it back. StateWriter appends to bytes_, and finish returns a copy with the
 * hash added. StateReader validates the frame in its constructor, then each read passes through
 * take, which advances at_. Plain values carry no type or tag, so a load must mirror its save call
 * for call. The reader only views the caller's bytes, which must outlive it.
 */
#include "sim/core/state_io.h"

#include <bit>
#include <cstring>

namespace quenza::sim {
namespace {

constexpr char kMagic[8] = {'Q', 'Z', 'S', 'T', 'A', 'T', 'E', '\n'};
// Magic, version, image hash, cycle and seconds: 8 + 4 + 8 + 8 + 8 = 36 bytes, so the smallest
// valid file has 44 with its checksum.
constexpr std::size_t kHeaderSize = sizeof kMagic + 4 + 8 + 8 + 8;
constexpr std::size_t kChecksumSize = 8;

// Works from the last byte down, whatever the host's byte order: {0x34, 0x12} gives 0x1234. At
// most 8 bytes fit the result.
std::uint64_t littleEndian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | b[i - 1];
  return v;
}

// Emits the low n bytes of v; n must not exceed 8, or the shift would reach the width of v.
void putLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Empty input returns the seed. Passing one hash as the next call's seed gives the hash of the
// joined bytes.
std::uint64_t stateHash(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x0000'0100'0000'01B3ULL;
  }
  return h;
}

StateWriter::StateWriter(const StateHeader& header, StateUse use) : use_(use) {
  // The magic goes in raw, without a length prefix, because the reader compares it at offset 0.
  bytes_.assign(kMagic, kMagic + sizeof kMagic);
  u32(StateHeader::kVersion);
  u64(header.image_hash);
  u64(header.cycle);
  f64(header.seconds);
}

// A part is only marked by its name, with no length for its body, so a reader cannot skip one it
// does not know.
void StateWriter::part(std::string_view name) {
  str(name);
}

void StateWriter::u16(std::uint16_t v) {
  putLittleEndian(bytes_, v, 2);
}
void StateWriter::u32(std::uint32_t v) {
  putLittleEndian(bytes_, v, 4);
}
void StateWriter::u64(std::uint64_t v) {
  putLittleEndian(bytes_, v, 8);
}
// Stores the bit pattern, so the value returns exactly, negative zero included.
void StateWriter::f64(double v) {
  u64(std::bit_cast<std::uint64_t>(v));
}

void StateWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
}

void StateWriter::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  bytes_.insert(bytes_.end(), b.begin(), b.end());
}

// Leaves bytes_ without the checksum, so more can be written and finish called again.
std::vector<std::uint8_t> StateWriter::finish() const {
  std::vector<std::uint8_t> file = bytes_;
  putLittleEndian(file, stateHash(bytes_), kChecksumSize);
  return file;
}

// The checks run from general to specific: a foreign file, a short one and another format version
// each get their own message before the checksum is compared.
StateReader::StateReader(std::span<const std::uint8_t> file, StateUse use) : use_(use) {
  if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
    throw StateError("not a quenza-sim snapshot (no snapshot header)");
  if (file.size() < kHeaderSize + kChecksumSize)
    throw StateError("truncated snapshot (" + std::to_string(file.size()) + " bytes)");
  const auto body = file.first(file.size() - kChecksumSize);
  const std::uint32_t version =
      static_cast<std::uint32_t>(littleEndian(file.subspan(sizeof kMagic, 4)));
  if (version != StateHeader::kVersion)
    throw StateError("snapshot format version " + std::to_string(version) +
                     ", this build reads version " + std::to_string(StateHeader::kVersion));
  if (stateHash(body) != littleEndian(file.last(kChecksumSize)))
    throw StateError("corrupt or truncated snapshot (its checksum does not match)");
  // The header reads below go through take, so body_ and at_ must be set first; at_ starts at 12,
  // past magic and version.
  body_ = body;
  at_ = sizeof kMagic + 4;
  header_.image_hash = u64();
  header_.cycle = u64();
  header_.seconds = f64();
}

// at_ may already lie past the offending value, since boolean and below reject only after reading.
void StateReader::fail(const std::string& why) const {
  throw StateError("corrupt snapshot: " + why + " (in part " + part_ + ", at byte " +
                   std::to_string(at_) + ")");
}

std::span<const std::uint8_t> StateReader::take(std::size_t n) {
  // Comparing with the bytes left avoids overflow in at_ + n, and at_ never passes the end of
  // body_.
  if (n > body_.size() - at_) fail("it ends early");
  const auto s = body_.subspan(at_, n);
  at_ += n;
  return s;
}

void StateReader::part(std::string_view name) {
  const std::size_t n = count();
  const auto s = take(n);
  const std::string found(s.begin(), s.end());
  if (found != name) fail("expected part " + std::string(name) + ", found \"" + found + "\"");
  // Updated only after a match, so a mismatch is reported under the preceding part.
  part_ = found;
}

// Tries part() and then rewinds, so the caller must still call part() to enter it. The end of the
// data or an unreadable name also counts as false.
bool StateReader::partFollows(std::string_view name) {
  const std::size_t at = at_;
  const std::string in = part_;
  bool follows = true;
  try {
    part(name);
  } catch (const StateError&) {
    follows = false;
  }
  at_ = at;
  part_ = in;
  return follows;
}

std::uint8_t StateReader::u8() {
  return take(1)[0];
}
bool StateReader::boolean() {
  const std::uint8_t v = u8();
  if (v > 1) fail("a flag of " + std::to_string(v));
  return v == 1;
}
std::uint16_t StateReader::u16() {
  return static_cast<std::uint16_t>(littleEndian(take(2)));
}
std::uint32_t StateReader::u32() {
  return static_cast<std::uint32_t>(littleEndian(take(4)));
}
std::uint64_t StateReader::u64() {
  return littleEndian(take(8));
}
double StateReader::f64() {
  return std::bit_cast<double>(u64());
}

std::string StateReader::str() {
  const auto s = take(count());
  return {s.begin(), s.end()};
}

void StateReader::bytes(std::span<std::uint8_t> out) {
  const std::size_t n = count();
  // Checked before copying, so `out` is untouched on failure.
  if (n != out.size())
    fail(std::to_string(n) + " bytes where " + std::to_string(out.size()) + " belong");
  const auto s = take(n);
  std::memcpy(out.data(), s.data(), n);
}

std::size_t StateReader::count(std::size_t item_size) {
  const std::uint32_t n = u32();
  if (item_size == 0) item_size = 1;
  // Dividing avoids the overflow a multiplication could have: with 100 bytes left and 8-byte
  // items, 12 passes and 13 fails. A corrupt count is thus rejected before a caller sizes anything
  // by it.
  if (n > (body_.size() - at_) / item_size) fail("a count of " + std::to_string(n));
  return n;
}

// The bound is exclusive, so a bound of 0 rejects every value.
std::uint32_t StateReader::below(std::uint32_t bound, const char* what) {
  const std::uint32_t v = u32();
  if (v >= bound) fail(std::string(what) + " " + std::to_string(v));
  return v;
}

// Call after the last part; leftover bytes mean the loads consumed less than was saved.
void StateReader::finish() const {
  if (at_ != body_.size())
    throw StateError("corrupt snapshot: " + std::to_string(body_.size() - at_) +
                     " bytes after its last part");
}

}  // namespace quenza::sim
