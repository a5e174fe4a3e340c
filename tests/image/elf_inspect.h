#pragma once

// Reads a firmware ELF through the cross binutils (readelf, objdump), so the checks see the
// file the way the toolchain and a flasher do.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenza::image {

struct CommandResult {
  int status = -1;     // exit code, -1 if it did not run
  std::string output;  // stdout and stderr together
};

CommandResult runCommand(const std::string& command);

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;  // as stored: functions carry the Thumb bit
  std::uint32_t size = 0;
  std::string type;     // FUNC, OBJECT, NOTYPE, ...
  std::string binding;  // GLOBAL, WEAK, LOCAL
  std::string section;  // index, "ABS" or "UND"
};

struct ElfSection {
  std::string name;
  std::string type;  // PROGBITS, NOBITS, ...
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

struct ElfSegment {
  std::string type;
  std::uint32_t offset = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t physical_address = 0;
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;
};

class ElfFile {
 public:
  // Throws std::runtime_error when the tools cannot read the file.
  explicit ElfFile(std::string path);

  const std::string& path() const { return path_; }
  const std::string& header() const { return header_; }          // readelf -h
  const std::string& attributes() const { return attributes_; }  // readelf -A
  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }

  std::optional<ElfSymbol> findSymbol(const std::string& name) const;
  ElfSymbol symbol(const std::string& name) const;  // throws std::out_of_range
  std::optional<ElfSection> findSection(const std::string& name) const;
  ElfSection section(const std::string& name) const;  // throws std::out_of_range

  // Little-endian words of the loaded image from `address` on (run addresses).
  std::vector<std::uint32_t> words(std::uint32_t address, std::size_t count) const;
  std::vector<std::uint8_t> bytes(std::uint32_t address, std::size_t count) const;

 private:
  std::string path_;
  std::string header_;
  std::string attributes_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  std::multimap<std::string, ElfSymbol> symbols_;
};

// The firmware image of the build under test, read once.
const ElfFile& firmwareImage();
std::string firmwarePath(const std::string& file);

}  // namespace quenza::image
