#include "sim/core/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "sim/core/bus.h"
#include "sim/core/exceptions.h"
#include "sim/core/hex.h"
#include "sim/core/regular_file.h"

namespace quenza::sim {
namespace {

// EABI version 5 in the top byte, and the hard-float calling convention flag.
constexpr std::uint32_t kEabiMask = 0xFF00'0000;
constexpr std::uint32_t kEabi5 = 0x0500'0000;
constexpr std::uint32_t kHardFloat = 0x0000'0400;

[[noreturn]] void refuse(const std::string& path, const std::string& cause) {
  throw LoadError(path + ": " + cause);
}

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

// Far above any image of a 256 KB part with full debug information.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

// The bytes of the vector table the core starts from, wherever a segment put them.
class FlashView {
 public:
  explicit FlashView(const std::vector<ElfImage::Segment>& segments) : segments_(segments) {}

  std::optional<std::uint32_t> word(std::uint32_t address) const {
    for (const auto& seg : segments_) {
      if (seg.bytes.size() < 4 || address < seg.address ||
          address - seg.address > seg.bytes.size() - 4)
        continue;
      std::uint32_t v = 0;
      std::memcpy(&v, seg.bytes.data() + (address - seg.address), 4);
      return v;
    }
    return std::nullopt;
  }
  // Code at `address` comes from the image, not from erased flash.
  bool loaded(std::uint32_t address) const {
    return std::any_of(segments_.begin(), segments_.end(), [address](const auto& seg) {
      return address >= seg.address && address - seg.address < seg.bytes.size();
    });
  }

 private:
  const std::vector<ElfImage::Segment>& segments_;
};

const char* vectorName(unsigned n) {
  static constexpr const char* kNames[16] = {"initial stack pointer",
                                             "Reset",
                                             "NMI",
                                             "HardFault",
                                             "MemManage",
                                             "BusFault",
                                             "UsageFault",
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             "SVCall",
                                             "DebugMonitor",
                                             nullptr,
                                             "PendSV",
                                             "SysTick"};
  return n < 16 ? kNames[n] : nullptr;
}

// Device interrupt positions the STM32F401 leaves unused; their entries are zero.
constexpr bool reservedIrq(unsigned irq) {
  constexpr unsigned kReserved[] = {19, 20, 21, 22, 39, 43, 44, 45, 46, 48, 52, 53, 54, 55, 61,
                                    62, 63, 64, 65, 66, 74, 75, 76, 77, 78, 79, 80, 82, 83};
  return std::find(std::begin(kReserved), std::end(kReserved), irq) != std::end(kReserved);
}

// The core loads SP and PC from the table at reset and jumps through it on every exception:
// each of those words must make sense before the first instruction runs.
void checkVectorTable(const std::string& path, const FlashView& flash, unsigned entries) {
  const auto entry = [&](unsigned n) {
    auto v = flash.word(memory::kFlashBase + 4 * n);
    if (!v)
      refuse(path, "the vector table at " + hexWord(memory::kFlashBase) + " ends at entry " +
                       std::to_string(n) + " (the table needs " + std::to_string(entries) + ")");
    return *v;
  };
  const std::uint32_t sp = entry(0);
  if (sp <= memory::kSramBase || sp > memory::kSramBase + memory::kSramSize || (sp & 3) != 0)
    refuse(path, "initial stack pointer " + hexWord(sp) + " is not a word-aligned SRAM address");
  for (unsigned n = 1; n < entries; ++n) {
    const char* name = vectorName(n);
    if ((n < 16 && name == nullptr) || (n >= 16 && reservedIrq(n - 16))) continue;
    const std::string what =
        name ? std::string(name) + " vector" : "IRQ" + std::to_string(n - 16) + " vector";
    const std::uint32_t handler = entry(n);
    if (handler == 0) refuse(path, what + " (entry " + std::to_string(n) + ") is zero");
    if ((handler & 1) == 0)
      refuse(path,
             what + " " + hexWord(handler) + " lacks the Thumb bit (a Cortex-M runs Thumb only)");
    if (!memory::inFlash(handler & ~1U) || !flash.loaded(handler & ~1U))
      refuse(path, what + " " + hexWord(handler) + " points outside the image's code in flash");
  }
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  try {
    const std::vector<std::uint8_t> bytes = readRegularFile(path, kMaxFileBytes);
    return parse(bytes, path);
  } catch (const FileError& e) {
    refuse(path, e.what());
  }
}

ElfImage ElfImage::parse(std::span<const std::uint8_t> bytes, const std::string& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) refuse(path, "libelf is unusable");
  if (bytes.empty()) refuse(path, "empty file, not an ELF image");
  // libelf wants a writable buffer even to read; it gets a copy of its own.
  std::vector<char> copy(bytes.begin(), bytes.end());
  const std::uint64_t file_size = copy.size();

  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(copy.data(), copy.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) refuse(path, "not an ELF file");
  if (gelf_getclass(elf.get()) != ELFCLASS32) refuse(path, "not a 32-bit (ELFCLASS32) image");

  GElf_Ehdr eh;
  if (!gelf_getehdr(elf.get(), &eh)) refuse(path, "truncated ELF header");
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) refuse(path, "not a little-endian image");
  if (eh.e_machine != EM_ARM)
    refuse(path, "machine " + std::to_string(eh.e_machine) + " is not ARM (EM_ARM)");
  if ((eh.e_flags & kEabiMask) != kEabi5 || !(eh.e_flags & kHardFloat))
    refuse(path, "e_flags " + hexWord(eh.e_flags) + " is not a hard-float EABI5 image");
  if (eh.e_type != ET_EXEC)
    refuse(path, "ELF type " + std::to_string(eh.e_type) + " is not an executable (ET_EXEC)");

  ElfImage image;
  image.path_ = path;
  image.entry_ = static_cast<std::uint32_t>(eh.e_entry);

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) refuse(path, "unreadable program headers");
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph))
      refuse(path, "truncated program header " + std::to_string(i));
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const std::string segment = "segment " + std::to_string(i) + " ";
    if (ph.p_filesz > ph.p_memsz)
      refuse(path, segment + "holds more bytes in the file than in memory");
    // Where the bytes are stored (load address) and where the code sees them (run address).
    const auto paddr = static_cast<std::uint32_t>(ph.p_paddr);
    const auto vaddr = static_cast<std::uint32_t>(ph.p_vaddr);
    const auto filesz = static_cast<std::uint32_t>(ph.p_filesz);
    const auto memsz = static_cast<std::uint32_t>(ph.p_memsz);
    const auto inMap = [](std::uint32_t a, std::uint32_t n) {
      return memory::inFlash(a, n) || memory::inSram(a, n);
    };
    if ((filesz > 0 && !inMap(paddr, filesz)) || !inMap(vaddr, memsz))
      refuse(path, segment + "at " + hexWord(filesz > 0 && !inMap(paddr, filesz) ? paddr : vaddr) +
                       " (" + std::to_string(memsz) + " bytes) lies outside flash and SRAM");
    if (filesz == 0) continue;
    if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
      refuse(path, "truncated: " + segment + "runs past the end of the file");
    const auto* first = copy.data() + ph.p_offset;
    Segment seg{paddr, std::vector<std::uint8_t>(first, first + filesz)};
    image.segments_.push_back(std::move(seg));
  }
  if (image.segments_.empty()) refuse(path, "no loadable segment");

  // The table's length: the section that holds it if the image names one (as start-up
  // files do), else the entries no Cortex-M program can do without: stack pointer, reset,
  // and the two exceptions that cannot be switched off. Small test programs often stop
  // their table there and put code in the place of the rest.
  unsigned vector_entries = exc::kHardFault + 1;
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) == 0) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh)) continue;
      const char* name = elf_strptr(elf.get(), shstrndx, sh.sh_name);
      if (name && std::strcmp(name, ".isr_vector") == 0 && sh.sh_addr == memory::kFlashBase &&
          sh.sh_size / 4 > vector_entries)
        vector_entries =
            static_cast<unsigned>(std::min<std::uint64_t>(sh.sh_size / 4, exc::kCount));
    }
  }
  checkVectorTable(path, FlashView(image.segments_), vector_entries);

  // Names sharing an address are ranked: a global strong function, then weak names, then
  // local ones, so that aliases report the definition they stand for.
  std::vector<std::pair<int, Symbol>> located;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) refuse(path, "truncated symbol table");
    const std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) refuse(path, "truncated symbol table");
      const int type = GELF_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) ||
          sym.st_shndx == SHN_UNDEF)
        continue;
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
      auto address = static_cast<std::uint32_t>(sym.st_value);
      if (type == STT_FUNC) address &= ~1U;
      Symbol s{name, address, static_cast<std::uint32_t>(sym.st_size)};
      const int bind = GELF_ST_BIND(sym.st_info);
      // A global definition wins over a local one of the same name.
      if (bind != STB_LOCAL || !image.by_name_.count(s.name)) image.by_name_[s.name] = s;
      const int rank = 2 * (bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2) + (type != STT_FUNC);
      if (s.size > 0 && type != STT_NOTYPE) located.emplace_back(rank, std::move(s));
    }
  }
  // symbolAt looks backwards from the address: the preferred name comes last of its address.
  std::sort(located.begin(), located.end(), [](const auto& a, const auto& b) {
    if (a.second.address != b.second.address) return a.second.address < b.second.address;
    if (a.first != b.first) return a.first > b.first;
    return a.second.name > b.second.name;
  });
  image.by_address_.reserve(located.size());
  for (auto& ranked : located) image.by_address_.push_back(std::move(ranked.second));
  return image;
}

std::optional<Symbol> ElfImage::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::string ElfImage::symbolAt(std::uint32_t address) const {
  address &= ~1U;
  auto it = std::upper_bound(by_address_.begin(), by_address_.end(), address,
                             [](std::uint32_t a, const Symbol& s) { return a < s.address; });
  // Symbols may nest (an object inside a section symbol); search back a little.
  for (int back = 0; it != by_address_.begin() && back < 8; ++back) {
    --it;
    if (address - it->address < it->size) return it->name;
  }
  return "";
}

}  // namespace quenza::sim
