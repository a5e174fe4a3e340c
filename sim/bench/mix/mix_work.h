// The work of the benchmark's mixed compute image (sim/bench/mix/mix_main.cpp), of the kinds an
// embedded compute benchmark mixes: a linked list over a small pool searched, reversed and
// merge-sorted; a small integer matrix added to and multiplied with constants and with another,
// its products scaled down by divisions; a state machine scanning a text of numbers (digits,
// signs, points, exponents); and a CRC-16 over every result, each iteration's seeding the next.
// The image runs it on the target; the benchmark and the tests run the same code on the host
// for the checksum the image must leave. Only fixed-width types and defined arithmetic, so the
// two agree.

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>

namespace quenza::mix {

constexpr std::uint32_t kIterations = 2'500;

// CRC-16 with the reflected polynomial 0x8005 (0xA001), bit by bit.
inline std::uint16_t crc16(std::uint16_t crc, std::uint8_t byte) {
  crc = static_cast<std::uint16_t>(crc ^ byte);
  for (int bit = 0; bit < 8; ++bit)
    crc = static_cast<std::uint16_t>((crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1);
  return crc;
}

inline std::uint16_t crc16Half(std::uint16_t crc, std::uint16_t half) {
  return crc16(crc16(crc, static_cast<std::uint8_t>(half)), static_cast<std::uint8_t>(half >> 8));
}

inline std::uint16_t crc16Word(std::uint16_t crc, std::uint32_t word) {
  return crc16Half(crc16Half(crc, static_cast<std::uint16_t>(word)),
                   static_cast<std::uint16_t>(word >> 16));
}

// --- The linked list ---

struct Node {
  Node* next;
  std::int16_t value;
  std::uint16_t index;  // its place in the pool: sorting by it gives the built order
};

constexpr std::size_t kNodes = 48;

using Before = bool (*)(const Node&, const Node&);

inline bool byValue(const Node& a, const Node& b) {
  return a.value < b.value;
}

inline bool byIndex(const Node& a, const Node& b) {
  return a.index < b.index;
}

// How many nodes come before the first that holds `value`; -1 if none does.
[[gnu::noinline]] inline int find(const Node* n, std::int16_t value) {
  for (int passed = 0; n != nullptr; n = n->next, ++passed)
    if (n->value == value) return passed;
  return -1;
}

[[gnu::noinline]] inline Node* reverse(Node* n) {
  Node* reversed = nullptr;
  while (n != nullptr) {
    Node* const rest = n->next;
    n->next = reversed;
    reversed = n;
    n = rest;
  }
  return reversed;
}

// Two sorted lists as one; of equal nodes the first list's come first.
inline Node* merge(Node* first, Node* second, Before before) {
  Node anchor{};
  Node* tail = &anchor;
  while (first != nullptr && second != nullptr) {
    Node*& from = before(*second, *first) ? second : first;
    tail->next = from;
    tail = from;
    from = from->next;
  }
  tail->next = first != nullptr ? first : second;
  return anchor.next;
}

// Stable: halves split at the middle (found by a pointer going twice as fast), each sorted.
[[gnu::noinline]] inline Node* mergeSort(Node* list, Before before) {
  if (list == nullptr || list->next == nullptr) return list;
  Node* middle = list;
  for (const Node* fast = list->next; fast != nullptr && fast->next != nullptr;
       fast = fast->next->next)
    middle = middle->next;
  Node* const second = middle->next;
  middle->next = nullptr;
  return merge(mergeSort(list, before), mergeSort(second, before), before);
}

// --- The matrix ---

constexpr std::size_t kDim = 8;
using Row16 = std::array<std::int16_t, kDim>;
using Matrix16 = std::array<Row16, kDim>;
using Matrix32 = std::array<std::array<std::int32_t, kDim>, kDim>;

[[gnu::noinline]] inline void addConstant(Matrix16& m, std::int16_t k) {
  for (Row16& row : m)
    std::transform(row.begin(), row.end(), row.begin(),
                   [k](std::int16_t x) { return static_cast<std::int16_t>(x + k); });
}

[[gnu::noinline]] inline void multiplyConstant(Matrix32& out, const Matrix16& m, std::int16_t k) {
  for (std::size_t i = 0; i < kDim; ++i)
    for (std::size_t j = 0; j < kDim; ++j) out[i][j] = static_cast<std::int32_t>(m[i][j]) * k;
}

[[gnu::noinline]] inline void multiply(Matrix32& out, const Matrix16& a, const Matrix16& b) {
  for (std::size_t i = 0; i < kDim; ++i)
    for (std::size_t j = 0; j < kDim; ++j) {
      std::int32_t sum = 0;
      for (std::size_t k = 0; k < kDim; ++k) sum += std::int32_t{a[i][k]} * b[k][j];
      out[i][j] = sum;
    }
}

// The products scaled down by `divisor` (quotient and remainder both count) and their signs
// and low bits, as one word.
[[gnu::noinline]] inline std::uint32_t fold(const Matrix32& m, std::int32_t divisor) {
  std::uint32_t acc = 0;
  for (const auto& row : m)
    for (const std::int32_t x : row) {
      const std::int32_t quotient = x / divisor;
      const std::int32_t remainder = x % divisor;
      acc =
          acc * 33U + static_cast<std::uint32_t>(quotient) + static_cast<std::uint32_t>(remainder);
      acc ^= x < 0 ? static_cast<std::uint32_t>(-x) & 0x7FU : static_cast<std::uint32_t>(x) << 3;
    }
  return acc;
}

// --- The scanner of numbers ---

enum class State : std::uint8_t {
  Start,
  Signed,    // a sign
  Integer,   // digits
  Point,     // a point with no digit yet
  Fraction,  // digits after the point
  Exponent,  // e or E
  ExponentSign,
  ExponentDigits,
  Invalid,
};

inline bool isDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

inline bool isSign(std::uint8_t c) {
  return c == '+' || c == '-';
}

inline bool isExponent(std::uint8_t c) {
  return c == 'e' || c == 'E';
}

inline State next(State s, std::uint8_t c) {
  switch (s) {
    case State::Start:
      if (isDigit(c)) return State::Integer;
      if (isSign(c)) return State::Signed;
      return c == '.' ? State::Point : State::Invalid;
    case State::Signed:
      if (isDigit(c)) return State::Integer;
      return c == '.' ? State::Point : State::Invalid;
    case State::Integer:
      if (isDigit(c)) return State::Integer;
      if (c == '.') return State::Fraction;
      return isExponent(c) ? State::Exponent : State::Invalid;
    case State::Point:
      return isDigit(c) ? State::Fraction : State::Invalid;
    case State::Fraction:
      if (isDigit(c)) return State::Fraction;
      return isExponent(c) ? State::Exponent : State::Invalid;
    case State::Exponent:
      if (isDigit(c)) return State::ExponentDigits;
      return isSign(c) ? State::ExponentSign : State::Invalid;
    case State::ExponentSign:
    case State::ExponentDigits:
      return isDigit(c) ? State::ExponentDigits : State::Invalid;
    case State::Invalid:
      break;
  }
  return State::Invalid;
}

constexpr char kNumbers[] =
    "0,-17,+305,3.25,-0.5,.75,12e3,6.02E+23,-1.5e-7,9.,e4,+-1,7.7.7,1e,42x,-.5e+1,"
    "65535,+0.001,2E-2,--3,8e+,.e1,123456,-9.75E12,0.0,+.,31,-2,4.5e,x,77E7,";
constexpr std::size_t kTextBytes = sizeof kNumbers - 1;
constexpr char kReplacements[] = "0123456789+-.eE,x";

// How many tokens of each kind (integer, decimal, with an exponent, invalid) a text holds
// between its commas, and how often the state changed.
struct Tally {
  std::array<std::uint16_t, 4> kinds;
  std::uint16_t changes;
};

inline void count(Tally& t, State s) {
  const std::size_t kind = s == State::Integer          ? 0
                           : s == State::Fraction       ? 1
                           : s == State::ExponentDigits ? 2
                                                        : 3;
  ++t.kinds[kind];
}

[[gnu::noinline]] inline Tally scan(const std::uint8_t* text, std::size_t length) {
  Tally t{};
  State s = State::Start;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t c = text[i];
    if (c == ',') {
      count(t, s);
      s = State::Start;
      continue;
    }
    const State then = next(s, c);
    if (then != s) ++t.changes;
    s = then;
  }
  if (s != State::Start) count(t, s);
  return t;
}

// --- The iterations ---

struct Work {
  std::array<Node, kNodes> pool;
  Node* head;
  Matrix16 a, b;
  Matrix32 product;
  std::array<std::uint8_t, kTextBytes> text;
};

inline void init(Work& w) {
  Node* rest = nullptr;
  for (std::size_t i = kNodes; i-- > 0;) {
    w.pool[i] = {rest, static_cast<std::int16_t>((i * 0x9E37U) ^ 0x5A5AU),
                 static_cast<std::uint16_t>(i)};
    rest = &w.pool[i];
  }
  w.head = rest;
  for (std::size_t i = 0; i < kDim; ++i)
    for (std::size_t j = 0; j < kDim; ++j) {
      w.a[i][j] = static_cast<std::int16_t>(static_cast<int>((i * kDim + j) * 37 % 97) - 48);
      w.b[i][j] = static_cast<std::int16_t>(static_cast<int>((j * kDim + i) * 53 % 89) - 44);
    }
  for (std::size_t i = 0; i < kTextBytes; ++i) w.text[i] = static_cast<std::uint8_t>(kNumbers[i]);
}

[[gnu::noinline]] inline std::uint16_t listWork(Work& w, std::uint16_t crc) {
  const auto flip = static_cast<std::int16_t>(crc & 0x0FFFU);
  for (Node* n = w.head; n != nullptr; n = n->next)
    n->value = static_cast<std::int16_t>(n->value ^ flip);
  for (unsigned t = 0; t < 4; ++t) {
    // The last one is most often in no node.
    const auto wanted =
        static_cast<std::int16_t>(w.pool[(crc + t * 13U) % kNodes].value + (t == 3 ? 1 : 0));
    crc = crc16Half(crc, static_cast<std::uint16_t>(find(w.head, wanted)));
  }
  // Mostly by value; by index (the built order again) one time in four.
  w.head = mergeSort(reverse(w.head), (crc & 3U) != 0 ? byValue : byIndex);
  std::uint32_t weighted = 0;
  unsigned place = 0;
  for (const Node* n = w.head; n != nullptr; n = n->next, ++place)
    weighted += static_cast<std::uint32_t>(n->value) * (place + n->index);
  crc = crc16Word(crc, weighted);
  return crc16Half(crc, static_cast<std::uint16_t>(w.head->value));
}

[[gnu::noinline]] inline std::uint16_t matrixWork(Work& w, std::uint16_t crc) {
  const auto k = static_cast<std::int16_t>((crc & 0x3FU) + 1);
  const std::int32_t divisor = static_cast<std::int32_t>((crc >> 6) & 0x1FU) + 3;
  addConstant(w.a, k);
  multiply(w.product, w.a, w.b);
  crc = crc16Word(crc, fold(w.product, divisor));
  multiplyConstant(w.product, w.b, k);
  crc = crc16Word(crc, fold(w.product, -divisor));
  addConstant(w.a, static_cast<std::int16_t>(-k));
  return crc;
}

// The text scanned twice, each time with one character replaced where the CRC says.
[[gnu::noinline]] inline std::uint16_t scanWork(Work& w, std::uint16_t crc) {
  for (int scans = 0; scans < 2; ++scans) {
    const std::size_t at = crc % kTextBytes;
    const std::uint8_t kept = w.text[at];
    w.text[at] = static_cast<std::uint8_t>(kReplacements[(crc >> 8) % (sizeof kReplacements - 1)]);
    const Tally t = scan(w.text.data(), w.text.size());
    w.text[at] = kept;
    crc = std::accumulate(t.kinds.begin(), t.kinds.end(), crc, crc16Half);
    crc = crc16Half(crc, t.changes);
  }
  return crc;
}

// Every iteration from `init`'s state: the last iteration's CRC in the high half, the CRC of
// the list's values in the low.
inline std::uint32_t run(Work& w, std::uint32_t iterations) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint32_t i = 0; i < iterations; ++i) {
    crc = listWork(w, crc);
    crc = matrixWork(w, crc);
    crc = scanWork(w, crc);
    crc = static_cast<std::uint16_t>(crc ^ i);
  }
  std::uint16_t values = 0;
  for (const Node* n = w.head; n != nullptr; n = n->next)
    values = crc16Half(values, static_cast<std::uint16_t>(n->value));
  return std::uint32_t{crc} << 16 | values;
}

// What the image leaves in mix_result, worked out on the host.
inline std::uint32_t expectedResult() {
  Work w{};
  init(w);
  return run(w, kIterations);
}

}  // namespace quenza::mix
