// The linker script must refuse an image whose .data and .bss leave less than the minimum
// heap (512 bytes) and stack (1024 bytes) of SRAM: the test runs the real link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/image/elf_inspect.h"

namespace quenza::image {
namespace {

constexpr std::uint32_t kSram = 64 * 1024;
constexpr std::uint32_t kReserve = 0x200 + 0x400;

// The firmware's target and link flags; -nostartfiles keeps the runtime's own .data and
// .bss out, so the object's array is all there is in SRAM.
const char* const kFlags = QUENZA_CPU_FLAGS
    " --specs=nano.specs -static -ffunction-sections -fdata-sections -Wl,--gc-sections "
    "-nostartfiles";

class LinkLimit : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quenza-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { runCommand("rm -rf '" + dir_ + "'"); }

  // Links a program whose only static data is a zero-filled array of `bytes` bytes.
  CommandResult link(std::uint32_t bytes) const {
    const std::string source = dir_ + "/oversized.c";
    std::ofstream(source) << "unsigned char filler[" << bytes << "] __attribute__((aligned(8)));\n"
                          << "void Reset_Handler(void) {\n"
                          << "  for (;;) { ((volatile unsigned char*)filler)[0]++; }\n"
                          << "}\n";
    return runCommand(std::string(ARM_GCC) + " " + kFlags + " -T '" + QUENZA_LINKER_SCRIPT +
                      "' -o '" + dir_ + "/oversized.elf' '" + source + "'");
  }

  std::string dir_;
};

class LinkFits : public LinkLimit {};
class LinkRefused : public LinkLimit {};

TEST_P(LinkFits, Links) {
  const CommandResult result = link(GetParam());
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST_P(LinkRefused, FailsNamingSram) {
  const CommandResult result = link(GetParam());
  EXPECT_NE(result.status, 0) << "linked although heap and stack do not fit";
  EXPECT_NE(result.output.find("RAM"), std::string::npos) << result.output;
}

// Byte counts of .bss: what leaves exactly the reserve fits, a single byte more does not.
INSTANTIATE_TEST_SUITE_P(Sizes, LinkFits,
                         ::testing::Values(1024U, kSram - kReserve - 8U, kSram - kReserve));
INSTANTIATE_TEST_SUITE_P(Sizes, LinkRefused,
                         ::testing::Values(kSram - kReserve + 1U, kSram - kReserve + 8U,
                                           kSram - 0x400U, kSram));

}  // namespace
}  // namespace quenza::image
