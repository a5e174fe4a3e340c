// Placement of the image in flash and SRAM, the linker symbols the start-up code, the heap
// and the runtime library read, and the ELF flags a loader checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/image/elf_inspect.h"

namespace quenza::image {
namespace {

constexpr std::uint32_t kFlashStart = 0x08000000;
constexpr std::uint32_t kFlashEnd = kFlashStart + 256 * 1024;
constexpr std::uint32_t kSramStart = 0x20000000;
constexpr std::uint32_t kSramEnd = kSramStart + 64 * 1024;

std::uint32_t sym(const char* name) {
  return firmwareImage().symbol(name).value;
}

std::uint32_t end(const ElfSection& s) {
  return s.address + s.size;
}

TEST(MemoryImage, FlashSectionsInOrderAndInsideFlash) {
  const std::vector<std::string> order = {".isr_vector", ".text",      ".rodata",
                                          ".ARM.extab",  ".ARM",       ".preinit_array",
                                          ".init_array", ".fini_array"};
  std::uint32_t previous_end = kFlashStart;
  for (const auto& name : order) {
    SCOPED_TRACE(name);
    const ElfSection s = firmwareImage().section(name);
    EXPECT_GE(s.address, previous_end) << "overlaps or precedes the section before it";
    EXPECT_LE(end(s), kFlashEnd);
    previous_end = end(s);
  }
  EXPECT_EQ(firmwareImage().section(".isr_vector").address, kFlashStart);
  // The initial values of .data follow the last list directly.
  EXPECT_EQ(sym("_sidata"), end(firmwareImage().section(".fini_array")));
}

TEST(MemoryImage, SramSectionsInOrderAndInsideSram) {
  const ElfSection data = firmwareImage().section(".data");
  const ElfSection bss = firmwareImage().section(".bss");
  const ElfSection reserve = firmwareImage().section("._user_heap_stack");
  EXPECT_EQ(data.address, kSramStart);
  EXPECT_GE(bss.address, end(data));
  EXPECT_GE(reserve.address, end(bss));
  EXPECT_LE(end(reserve), kSramEnd);
}

TEST(MemoryImage, DataIsLoadedFromSidata) {
  // The segment that holds .data must store its bytes at _sidata, and the words there are
  // what start-up copies: they must equal the section's own contents.
  const ElfSection data = firmwareImage().section(".data");
  bool found = false;
  for (const auto& seg : firmwareImage().segments()) {
    if (seg.virtual_address == data.address && seg.file_size > 0) {
      found = true;
      EXPECT_EQ(seg.physical_address, sym("_sidata"));
      EXPECT_GE(seg.file_size, data.size);
    }
  }
  EXPECT_TRUE(found) << "no loadable segment starts at .data";
  EXPECT_LT(sym("_sidata") + data.size, kFlashEnd);
  EXPECT_EQ(firmwareImage().words(sym("SystemCoreClock"), 1)[0], 16000000U);
}

TEST(MemoryImage, StartupBoundsAreWordAligned) {
  // Reset_Handler copies and clears whole words between these bounds.
  struct Bound {
    const char* name;
    std::uint32_t expected;
  };
  const ElfSection data = firmwareImage().section(".data");
  const ElfSection bss = firmwareImage().section(".bss");
  const std::vector<Bound> bounds = {
      {"_sdata", data.address}, {"_edata", end(data)},          {"_sbss", bss.address},
      {"_ebss", end(bss)},      {"__bss_start__", bss.address}, {"__bss_end__", end(bss)},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(sym(b.name), b.expected);
    EXPECT_EQ(sym(b.name) % 4, 0U);
  }
  EXPECT_EQ(sym("_sdata"), kSramStart);
  EXPECT_EQ(sym("_sbss"), sym("_edata")) << ".bss starts right after .data";
  EXPECT_EQ(sym("_sidata") % 4, 0U);
}

TEST(MemoryImage, HeapAndStackSymbols) {
  EXPECT_EQ(sym("_estack"), kSramEnd);
  EXPECT_EQ(sym("_estack") % 8, 0U);
  EXPECT_EQ(sym("_end") % 8, 0U);
  EXPECT_GE(sym("_end"), sym("_ebss"));
  EXPECT_LT(sym("_end") - sym("_ebss"), 8U);
  EXPECT_EQ(firmwareImage().symbol("_Min_Heap_Size").section, "ABS");
  EXPECT_EQ(sym("_Min_Heap_Size"), 0x200U);
  EXPECT_EQ(firmwareImage().symbol("_Min_Stack_Size").section, "ABS");
  EXPECT_EQ(sym("_Min_Stack_Size"), 0x400U);
}

TEST(MemoryImage, ReservationTakesNoFileBytes) {
  const ElfSection reserve = firmwareImage().section("._user_heap_stack");
  EXPECT_EQ(reserve.type, "NOBITS");
  EXPECT_EQ(reserve.address, sym("_ebss"));
  EXPECT_GE(end(reserve), sym("_end") + 0x200 + 0x400);
  for (const auto& seg : firmwareImage().segments()) {
    if (seg.virtual_address >= reserve.address && seg.virtual_address < end(reserve)) {
      EXPECT_EQ(seg.file_size, 0U);
    }
  }
}

TEST(MemoryImage, InitialisationListsHoldOnlyTheCompilerRuntime) {
  // A constructor of our own would run before main with the clock and FPU state unknown,
  // and a table built at run time would not exist when the core reads it at reset.
  EXPECT_EQ(firmwareImage().section(".preinit_array").size, 0U);
  const ElfSection init = firmwareImage().section(".init_array");
  ASSERT_EQ(init.size, 4U);
  EXPECT_EQ(firmwareImage().words(init.address, 1)[0], firmwareImage().symbol("frame_dummy").value);
}

TEST(MemoryImage, HardFloatEabi5CortexM4) {
  const ElfFile& image = firmwareImage();
  for (const char* field :
       {"ELF32", "little endian", "EXEC", "ARM", "Version5 EABI", "hard-float ABI"}) {
    EXPECT_NE(image.header().find(field), std::string::npos) << field;
  }
  for (const char* tag :
       {"Tag_CPU_arch: v7E-M", "Tag_THUMB_ISA_use: Thumb-2", "Tag_FP_arch: VFPv4-D16",
        "Tag_ABI_HardFP_use: SP only", "Tag_ABI_VFP_args: VFP registers"}) {
    EXPECT_NE(image.attributes().find(tag), std::string::npos) << tag;
  }
}

TEST(MemoryImage, PrescalerTablesAreTheShiftAmounts) {
  const std::vector<std::uint8_t> ahb = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
  const std::vector<std::uint8_t> apb = {0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(firmwareImage().bytes(sym("AHBPrescTable"), ahb.size()), ahb);
  EXPECT_EQ(firmwareImage().bytes(sym("APBPrescTable"), apb.size()), apb);
  for (const char* table : {"AHBPrescTable", "APBPrescTable"}) {
    const std::uint32_t at = sym(table);
    EXPECT_TRUE(at >= kFlashStart && at < kFlashEnd) << table << " belongs in flash";
  }
}

}  // namespace
}  // namespace quenza::image
