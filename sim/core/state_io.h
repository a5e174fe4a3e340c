#pragma once

// A board's state as bytes: what a snapshot file holds. Each model writes its own part
// beside its state (`save(StateWriter&) const`, `load(StateReader&)`), in a fixed order,
// each part opened by its name so that a reader out of step says where. A file is a header
// (magic, format version, the image's hash, the simulated time it was taken at), the parts,
// and a checksum over all of it.
//
// The reader checks every length against what is left: a truncated, corrupt or foreign
// file is one StateError naming the cause, whatever its bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenza::sim {

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Far more than a snapshot holds (320 KB of memory, an event log of at most 100 000 events).
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{256} << 20;

// A snapshot of another firmware image than the board's.
class StateImageError : public StateError {
 public:
  using StateError::StateError;
};

// The first words of a snapshot file.
struct StateHeader {
  static constexpr std::uint32_t kVersion = 1;
  std::uint64_t image_hash = 0;
  std::uint64_t cycle = 0;  // the board clock at the snapshot
  double seconds = 0.0;     // the same instant in simulated seconds
};

// FNV-1a, 64 bits: the image's identity and the file's checksum.
std::uint64_t stateHash(std::span<const std::uint8_t> bytes,
                        std::uint64_t seed = 0xCBF2'9CE4'8422'2325ULL);

// A file, or a point of the debugger's history that only this process loads again: that
// one leaves out what can be told from its place in the run (the event log's entries, which
// going back only drops from its end) and the flash (a debugger that programs it starts the
// history again).
enum class StateUse { File, History };

class StateWriter {
 public:
  // The header goes first.
  explicit StateWriter(const StateHeader& header, StateUse use = StateUse::File);
  StateUse use() const { return use_; }

  // Starts the part of one model or record: the reader checks the name.
  void part(std::string_view name);
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v);
  void str(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  template <class T>
  void optional(const std::optional<T>& v) {
    boolean(v.has_value());
    if constexpr (std::is_floating_point_v<T>)
      f64(v.value_or(0));
    else
      u64(v.value_or(0));
  }

  // The whole file, checksum appended.
  std::vector<std::uint8_t> finish() const;

 private:
  std::vector<std::uint8_t> bytes_;
  StateUse use_;
};

class StateReader {
 public:
  // Checks the magic, version and checksum; throws StateError.
  explicit StateReader(std::span<const std::uint8_t> file, StateUse use = StateUse::File);
  StateUse use() const { return use_; }

  const StateHeader& header() const { return header_; }

  // Throws StateError unless the next part is `name`.
  void part(std::string_view name);
  // Whether the next part is `name`, read no further (a part only some snapshots have).
  bool partFollows(std::string_view name);
  std::uint8_t u8();
  bool boolean();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64();
  std::string str();
  template <class T>
  std::optional<T> optional() {
    const bool has = boolean();
    T v{};
    if constexpr (std::is_floating_point_v<T>)
      v = static_cast<T>(f64());
    else
      v = static_cast<T>(u64());
    return has ? std::optional<T>(v) : std::nullopt;
  }
  // Exactly `size` bytes into `out` (the size must match what was written).
  void bytes(std::span<std::uint8_t> out);
  // A count of items each at least `item_size` bytes long: no more than the bytes left hold.
  std::size_t count(std::size_t item_size = 1);
  // A value below `bound` (an enum, an index).
  std::uint32_t below(std::uint32_t bound, const char* what);
  // Throws StateError if anything is left.
  void finish() const;

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  [[noreturn]] void fail(const std::string& why) const;

  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
  std::string part_ = "header";
  StateHeader header_;
  StateUse use_;
};

}  // namespace quenza::sim
