// A compute-bound image for the benchmark: the table-driven CRC-32 (IEEE 802.3, reflected)
// of a 64-byte block, chained over kRounds rounds, touching no peripheral. The board and the
// bare engine both run it from reset to crc_done(); the result is left in crc_result, which
// the benchmark checks against its own CRC of the same rounds.

#include <array>
#include <cstdint>
#include <numeric>

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB8'8320;  // reflected 0x04C11DB7
constexpr std::uint32_t kRounds = 200'000;
constexpr std::size_t kBlockBytes = 64;

constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

}  // namespace

extern "C" {
volatile std::uint32_t crc_result;  // NOLINT: read by the benchmark
// Where both runners stop: called once, after the last round.
__attribute__((noinline)) void crc_done() {
  __asm volatile("" ::: "memory");
}
}

int main() {
  std::array<std::uint8_t, kBlockBytes> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::uint32_t crc = 0;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    crc = ~crc;
    crc = std::accumulate(block.begin(), block.end(), crc, [](std::uint32_t c, std::uint8_t byte) {
      return kTable[(c ^ byte) & 0xFFU] ^ (c >> 8);
    });
    crc = ~crc;
  }
  crc_result = crc;
  crc_done();
  for (;;) {
  }
}
