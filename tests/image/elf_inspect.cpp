#include "tests/image/elf_inspect.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quenza::image {

namespace {

std::uint32_t hex(const std::string& text) {
  return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

std::string mustRun(const std::string& command) {
  CommandResult result = runCommand(command);
  if (result.status != 0) {
    throw std::runtime_error(command + " failed:\n" + result.output);
  }
  return result.output;
}

}  // namespace

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  const std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ElfFile::ElfFile(std::string path) : path_(std::move(path)) {
  const std::string file = quoted(path_);
  header_ = mustRun(std::string(ARM_READELF) + " -h " + file);
  attributes_ = mustRun(std::string(ARM_READELF) + " -A " + file);

  std::smatch m;
  if (std::regex_search(header_, m, std::regex(R"(Entry point address:\s+0x([0-9a-fA-F]+))"))) {
    entry_ = hex(m[1]);
  }

  // [Nr] Name Type Addr Off Size ES Flg Lk Inf Al
  const std::regex section_line(
      R"(^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+\S*\s+\d+\s+\d+\s+(\d+)\s*$)");
  std::istringstream section_table(mustRun(std::string(ARM_READELF) + " -W -S " + file));
  for (std::string line; std::getline(section_table, line);) {
    if (std::regex_match(line, m, section_line)) {
      sections_.push_back({m[1], m[2], hex(m[3]), hex(m[4]), hex(m[5]),
                           static_cast<std::uint32_t>(std::stoul(m[6]))});
    }
  }

  const std::regex segment_line(
      R"(^\s*(LOAD)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s.*$)");
  std::istringstream segment_table(mustRun(std::string(ARM_READELF) + " -W -l " + file));
  for (std::string line; std::getline(segment_table, line);) {
    if (std::regex_match(line, m, segment_line)) {
      segments_.push_back({m[1], hex(m[2]), hex(m[3]), hex(m[4]), hex(m[5]), hex(m[6])});
    }
  }

  // Num: Value Size Type Bind Vis Ndx Name
  const std::regex symbol_line(
      R"(^\s*\d+:\s+([0-9a-f]{8})\s+(\d+)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)\s+(\S+)\s*$)");
  std::istringstream symbols(mustRun(std::string(ARM_READELF) + " -W -s " + file));
  for (std::string line; std::getline(symbols, line);) {
    if (std::regex_match(line, m, symbol_line)) {
      ElfSymbol s{m[6], hex(m[1]), static_cast<std::uint32_t>(std::stoul(m[2])), m[3], m[4], m[5]};
      symbols_.emplace(s.name, s);
    }
  }
}

std::optional<ElfSymbol> ElfFile::findSymbol(const std::string& name) const {
  // A name defined more than once (a local beside a global) resolves to the global one.
  auto [first, last] = symbols_.equal_range(name);
  std::optional<ElfSymbol> found;
  for (auto it = first; it != last; ++it) {
    if (!found || it->second.binding != "LOCAL") {
      found = it->second;
    }
  }
  return found;
}

ElfSymbol ElfFile::symbol(const std::string& name) const {
  auto s = findSymbol(name);
  if (!s) {
    throw std::out_of_range("no symbol " + name + " in " + path_);
  }
  return *s;
}

std::optional<ElfSection> ElfFile::findSection(const std::string& name) const {
  auto it = std::find_if(sections_.begin(), sections_.end(),
                         [&](const ElfSection& s) { return s.name == name; });
  if (it == sections_.end()) {
    return std::nullopt;
  }
  return *it;
}

ElfSection ElfFile::section(const std::string& name) const {
  auto s = findSection(name);
  if (!s) {
    throw std::out_of_range("no section " + name + " in " + path_);
  }
  return *s;
}

std::vector<std::uint8_t> ElfFile::bytes(std::uint32_t address, std::size_t count) const {
  std::ostringstream command;
  command << ARM_OBJDUMP << " -s --start-address=0x" << std::hex << address << " --stop-address=0x"
          << (address + count) << " " << quoted(path_);
  // Lines of the dump: " 8000000 00000120 59540008 55530008 59530008  ascii"
  const std::regex dump_line(R"(^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?){1,4}).*$)");
  std::vector<std::uint8_t> out;
  std::istringstream dump(mustRun(command.str()));
  std::smatch m;
  for (std::string line; std::getline(dump, line);) {
    if (!std::regex_match(line, m, dump_line)) {
      continue;
    }
    std::istringstream groups(m[2].str());
    for (std::string group; groups >> group;) {
      for (std::size_t i = 0; i + 1 < group.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(group.substr(i, 2), nullptr, 16)));
      }
    }
  }
  if (out.size() != count) {
    throw std::runtime_error("image has no " + std::to_string(count) + " bytes at that address");
  }
  return out;
}

std::vector<std::uint32_t> ElfFile::words(std::uint32_t address, std::size_t count) const {
  const std::vector<std::uint8_t> raw = bytes(address, count * 4);
  std::vector<std::uint32_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = raw[4 * i] | (raw[4 * i + 1] << 8) | (raw[4 * i + 2] << 16) |
             (static_cast<std::uint32_t>(raw[4 * i + 3]) << 24);
  }
  return out;
}

std::string firmwarePath(const std::string& file) {
  return std::string(QUENZA_FIRMWARE_DIR) + "/" + file;
}

const ElfFile& firmwareImage() {
  static const ElfFile image(firmwarePath("quenza.elf"));
  return image;
}

}  // namespace quenza::image
