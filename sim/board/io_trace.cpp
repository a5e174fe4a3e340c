#include "sim/board/io_trace.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "sim/board/board.h"
#include "sim/core/hex.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {
namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> registerNames(const Peripheral& block) {
  std::vector<std::string> names;
  for (std::uint32_t offset = 0; offset < block.size(); offset += 4) {
    std::string name = block.registerName(offset);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The register at `offset`, with the byte offset inside it when the access is not at its
// start.
std::string registerAt(const Peripheral& block, std::uint32_t offset) {
  std::string name = block.registerName(offset);
  if (name.empty()) {
    char text[16];
    std::snprintf(text, sizeof text, "+0x%03x", offset);
    return text;
  }
  if (offset % 4 != 0) name += "+" + std::to_string(offset % 4);
  return name;
}

// A CSV field as RFC 4180 writes it: in double quotes, with quotes doubled, when it holds a
// comma, a quote or a line break.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

}  // namespace

std::string demangled(const std::string& symbol) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

IoTrace::IoTrace(Board& board, std::FILE* out, const std::vector<std::string>& filter)
    : board_(board), out_(out) {
  const auto blocks = board.blocks();
  for (const auto& item : filter) {
    const auto dot = item.find('.');
    const std::string block_name = upper(item.substr(0, dot));
    const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const Peripheral* b) {
      return upper(b->name()) == block_name;
    });
    if (block == blocks.end()) {
      std::vector<std::string> names(blocks.size());
      std::transform(blocks.begin(), blocks.end(), names.begin(),
                     [](const Peripheral* b) { return b->name(); });
      throw std::invalid_argument("no block '" + item.substr(0, dot) +
                                  "' on the board (blocks: " + joined(names) + ")");
    }
    Wanted kept{*block, ""};
    if (dot != std::string::npos) {
      const auto names = registerNames(**block);
      const std::string register_name = upper(item.substr(dot + 1));
      const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
        return upper(n) == register_name;
      });
      if (found == names.end())
        throw std::invalid_argument("no register '" + item.substr(dot + 1) + "' in " +
                                    (*block)->name() + " (registers: " + joined(names) + ")");
      kept.register_name = *found;
    }
    filter_.push_back(std::move(kept));
  }
  std::fputs("seconds,cycle,pc,function,access,block,register,size,value\n", out_);
  board_.onIoAccess([this](const IoAccess& access) { write(access); });
}

IoTrace::~IoTrace() {
  board_.onIoAccess(nullptr);
  std::fflush(out_);
}

bool IoTrace::wanted(const Peripheral* block, std::uint32_t offset) const {
  if (filter_.empty()) return true;
  return std::any_of(filter_.begin(), filter_.end(), [&](const Wanted& w) {
    return w.block == block &&
           (w.register_name.empty() || w.register_name == block->registerName(offset));
  });
}

const std::string& IoTrace::function(std::uint32_t pc) {
  auto it = functions_.find(pc);
  if (it == functions_.end()) {
    const std::string name = board_.symbolAt(pc);
    it = functions_.emplace(pc, name.empty() ? "?" : csvField(demangled(name))).first;
  }
  return it->second;
}

void IoTrace::write(const IoAccess& access) {
  std::string block = "-";
  std::string register_name;
  if (access.block != nullptr) {
    const std::uint32_t offset = access.address - access.block->base();
    if (!wanted(access.block, offset)) return;
    block = access.block->name();
    register_name = registerAt(*access.block, offset);
  } else {
    if (!filter_.empty()) return;
    register_name = hexWord(access.address);
  }
  std::fprintf(out_, "%.9f,%llu,0x%08x,%s,%c,%s,%s,%u,0x%0*x\n", access.seconds,
               static_cast<unsigned long long>(access.cycle), access.pc,
               function(access.pc).c_str(), access.write ? 'W' : 'R', block.c_str(),
               register_name.c_str(), access.size, static_cast<int>(access.size * 2), access.value);
  ++lines_;
}

}  // namespace quenza::sim
