// libFuzzer harness: the firmware image loader on arbitrary bytes. Refusal is the only
// allowed failure; an accepted image must fit the memory map the board gives it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sim/core/bus.h"
#include "sim/core/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  try {
    const ElfImage image = ElfImage::parse(std::span(data, size), "fuzz.elf");
    for (const auto& seg : image.segments()) {
      const auto n = static_cast<std::uint32_t>(seg.bytes.size());
      if (!memory::inFlash(seg.address, n) && !memory::inSram(seg.address, n)) std::abort();
    }
    for (std::uint32_t pc : {image.entry(), memory::kFlashBase, memory::kSramBase})
      (void)image.symbolAt(pc);
    (void)image.find("Reset_Handler");
  } catch (const LoadError&) {
  }
  return 0;
}
