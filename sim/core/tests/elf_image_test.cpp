#include "sim/core/elf_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/core/bus.h"

namespace quenza::sim {
namespace {

using Bytes = std::vector<char>;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// ELF32 header offsets.
constexpr std::size_t kClass = 4, kMachine = 18, kPhoff = 28, kFlags = 36;
constexpr std::size_t kPhdrPaddr = 12;

struct RefusalCase {
  const char* name;
  std::function<Bytes(Bytes)> make;  // from the good image's bytes; empty: no file at all
  const char* cause;
};

TEST(ElfImage, RefusesAnythingButAnArmHardFloatImageInTheMemoryMap) {
  const Bytes good = readFile(QUENZA_CORE_FIXTURE);
  ASSERT_GT(good.size(), 0x1000U);
  const RefusalCase cases[] = {
      {"missing", nullptr, "cannot open"},
      {"empty", [](const Bytes&) { return Bytes{}; }, "empty file"},
      {"text", [](const Bytes&) { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; },
       "not an ELF file"},
      {"truncated", [](Bytes b) { return Bytes(b.begin(), b.begin() + 200); }, "truncated"},
      {"elf64",
       [](Bytes b) {
         b[kClass] = 2;
         return b;
       },
       "not a 32-bit"},
      {"wrong_machine",
       [](Bytes b) {
         b[kMachine] = 62;  // x86-64
         return b;
       },
       "machine 62 is not ARM"},
      {"soft_float",
       [](Bytes b) {
         put32(b, kFlags, 0x0500'0200);
         return b;
       },
       "not a hard-float EABI5"},
      {"segment_outside_map",
       [](Bytes b) {
         put32(b, get32(b, kPhoff) + kPhdrPaddr, 0x3000'0000);
         return b;
       },
       "outside flash and SRAM"},
  };
  const std::string dir = testing::TempDir();
  for (const auto& c : cases) {
    const std::string path = dir + "/refused_" + c.name + ".elf";
    std::filesystem::remove(path);
    if (c.make) {
      const Bytes bytes = c.make(good);
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    try {
      ElfImage::load(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const LoadError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.cause), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(ElfImage, PlacesSegmentsAtTheirLoadAddresses) {
  const ElfImage image = ElfImage::load(QUENZA_CORE_FIXTURE);
  ASSERT_FALSE(image.segments().empty());
  EXPECT_EQ(image.segments().front().address, memory::kFlashBase);
  // Initialised data runs from SRAM but is loaded into flash, after the code.
  const auto data = image.find("initialised_word");
  ASSERT_TRUE(data);
  EXPECT_TRUE(memory::inSram(data->address));
  bool found = false;
  for (const auto& seg : image.segments()) {
    EXPECT_TRUE(memory::inFlash(seg.address, static_cast<std::uint32_t>(seg.bytes.size())));
    for (std::size_t i = 0; i + 4 <= seg.bytes.size(); i += 4)
      found |= seg.bytes[i] == 0x78 && seg.bytes[i + 1] == 0x56 && seg.bytes[i + 2] == 0x34 &&
               seg.bytes[i + 3] == 0x12;
  }
  EXPECT_TRUE(found) << "the initial value 0x12345678 is in a flash segment";
}

TEST(ElfImage, KeepsSymbolsForLookupByNameAndAddress) {
  const ElfImage image = ElfImage::load(QUENZA_CORE_FIXTURE);
  const auto fn = image.find("weighted_sum");
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn->address & 1, 0U) << "functions without the Thumb bit";
  EXPECT_GT(fn->size, 0U);
  EXPECT_EQ(image.symbolAt(fn->address), "weighted_sum");
  EXPECT_EQ(image.symbolAt(fn->address + fn->size - 2), "weighted_sum");
  EXPECT_EQ(image.symbolAt((fn->address + 4) | 1), "weighted_sum") << "Thumb bit ignored";
  EXPECT_NE(image.symbolAt(fn->address + fn->size), "weighted_sum");
  EXPECT_EQ(image.symbolAt(0x2000'8000), "");
  EXPECT_FALSE(image.find("no_such_symbol"));
}

// Aliases share an address and a size: the halt report names the definition behind them.
TEST(ElfImage, NamesAnAddressByItsStrongestSymbol) {
  const ElfImage image = ElfImage::load(QUENZA_CORE_FIXTURE);
  const struct {
    const char* any_name;
    const char* expected;
  } cases[] = {
      {"a_weak_alias", "shared_handler"},  // global strong over weak and local
      {"z_local_alias", "shared_handler"},
      {"a_local_spin", "weak_spin"},  // weak over local
  };
  for (const auto& c : cases) {
    const auto s = image.find(c.any_name);
    ASSERT_TRUE(s) << c.any_name;
    EXPECT_EQ(image.symbolAt(s->address), c.expected) << c.any_name;
    EXPECT_EQ(image.symbolAt(s->address + s->size - 1), c.expected) << c.any_name;
  }
}

}  // namespace
}  // namespace quenza::sim
