#include "sim/core/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "sim/core/bus.h"

namespace quenza::sim {
namespace {

// EABI version 5 in the top byte, and the hard-float calling convention flag.
constexpr std::uint32_t kEabiMask = 0xFF00'0000;
constexpr std::uint32_t kEabi5 = 0x0500'0000;
constexpr std::uint32_t kHardFloat = 0x0000'0400;

[[noreturn]] void refuse(const std::string& path, const std::string& cause) {
  throw LoadError(path + ": " + cause);
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

std::string hex(std::uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%08llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) refuse(path, "libelf is unusable");
  FileCloser file{::open(path.c_str(), O_RDONLY)};
  if (file.fd < 0) refuse(path, std::string("cannot open: ") + std::strerror(errno));
  const off_t file_size = ::lseek(file.fd, 0, SEEK_END);
  if (file_size <= 0) refuse(path, "empty file, not an ELF image");

  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file.fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) refuse(path, "not an ELF file");
  if (gelf_getclass(elf.get()) != ELFCLASS32) refuse(path, "not a 32-bit (ELFCLASS32) image");

  GElf_Ehdr eh;
  if (!gelf_getehdr(elf.get(), &eh)) refuse(path, "truncated ELF header");
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) refuse(path, "not a little-endian image");
  if (eh.e_machine != EM_ARM)
    refuse(path, "machine " + std::to_string(eh.e_machine) + " is not ARM (EM_ARM)");
  if ((eh.e_flags & kEabiMask) != kEabi5 || !(eh.e_flags & kHardFloat))
    refuse(path, "e_flags " + hex(eh.e_flags) + " is not a hard-float EABI5 image");

  ElfImage image;
  image.path_ = path;
  image.entry_ = static_cast<std::uint32_t>(eh.e_entry);

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) refuse(path, "unreadable program headers");
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph))
      refuse(path, "truncated program header " + std::to_string(i));
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    const auto addr = static_cast<std::uint32_t>(ph.p_paddr);
    const auto size = static_cast<std::uint32_t>(ph.p_filesz);
    if (!memory::inFlash(addr, size) && !memory::inSram(addr, size))
      refuse(path, "segment " + std::to_string(i) + " at " + hex(addr) + " (" +
                       std::to_string(size) + " bytes) lies outside flash and SRAM");
    if (ph.p_offset + ph.p_filesz > static_cast<std::uint64_t>(file_size))
      refuse(path, "truncated: segment " + std::to_string(i) + " runs past the end of the file");
    Segment seg{addr, std::vector<std::uint8_t>(size)};
    if (::pread(file.fd, seg.bytes.data(), size, static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(size))
      refuse(path, "truncated: cannot read segment " + std::to_string(i));
    image.segments_.push_back(std::move(seg));
  }
  if (image.segments_.empty()) refuse(path, "no loadable segment");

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
