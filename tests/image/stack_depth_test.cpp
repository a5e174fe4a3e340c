// The worst-case stack depth of the firmware, worked out before it runs: each function's
// frame from the compiler's -fstack-usage files (our code) or from its prologue in the
// disassembly (newlib, libgcc), the call graph from the disassembly, and on top of the
// deepest thread-mode path the exception frame SysTick stacks (26 words with FP state,
// plus the word of alignment padding) and the SysTick handler's own depth. It must fit in
// the stack reserve the linker script keeps (_Min_Stack_Size).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/image/elf_inspect.h"

namespace quenza::image {
namespace {

constexpr std::uint32_t kFpExceptionFrame = 26 * 4;
constexpr std::uint32_t kAlignmentPad = 4;  // CCR.STKALIGN: the frame starts 8-byte aligned

struct Function {
  std::string name;  // demangled
  std::uint32_t frame = 0;
  bool from_stack_usage = false;
  std::set<std::uint32_t> calls;  // addresses of callees
  std::vector<std::uint32_t> indirect_at;
};

// Indirect calls on the reachable paths, resolved by what the firmware passes: sprintf's
// output goes through __ssputs_r (__sfputs_r for streams), the standard streams through the
// functions __sinit installs, _fwalk through the flush it is given; no signal handler is
// installed.
const std::map<std::string, std::vector<std::string>> kIndirectTargets = {
    {"__sflush_r", {"__swrite", "__sread", "__sseek", "__sclose"}},
    {"__sfvwrite_r", {"__swrite", "__sread", "__sseek", "__sclose"}},
    {"_fwalk", {"_fflush_r", "__sflush_r"}},
    {"_fwalk_reent", {"_fflush_r", "__sflush_r"}},
    {"_printf_float", {"__ssputs_r", "__sfputs_r"}},
    {"_printf_common", {"__ssputs_r", "__sfputs_r"}},
    {"_printf_i", {"__ssputs_r", "__sfputs_r"}},
    {"_raise_r", {}},
    {"raise", {}},
    {"__sigtramp_r", {}},
    {"__sigtramp", {}},
};

// The identifier a function is known by in a .su file and in demangled disassembly:
// "uint8_t* {anonymous}::as_bytes(const char*)" and "(anonymous namespace)::as_bytes(char
// const*)" are both "as_bytes".
std::string identifier(std::string name) {
  if (auto paren = name.find('('); paren != std::string::npos && paren > 0) name.resize(paren);
  if (auto colons = name.rfind("::"); colons != std::string::npos) name = name.substr(colons + 2);
  if (auto space = name.rfind(' '); space != std::string::npos) name = name.substr(space + 1);
  if (auto star = name.find_last_of("*&"); star != std::string::npos) name = name.substr(star + 1);
  return name;
}

// Bytes per function from every .su file of the firmware build: "file:line:col:name\tN\tstatic".
std::map<std::string, std::uint32_t> stackUsage(std::vector<std::string>& problems) {
  std::map<std::string, std::uint32_t> out;
  const std::regex line(R"(^[^:]*:\d+:\d+:(.*)\t(\d+)\t(\S+)$)");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QUENZA_FIRMWARE_DIR)) {
    if (entry.path().extension() != ".su") continue;
    std::ifstream in(entry.path());
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (!std::regex_match(text, m, line)) continue;
      if (m[3] != "static") problems.push_back("frame not static: " + text);
      auto& bytes = out[identifier(m[1])];
      bytes = std::max<std::uint32_t>(bytes, std::stoul(m[2]));
    }
  }
  return out;
}

// Bytes an instruction takes off the stack pointer, as far as a prologue goes.
std::uint32_t pushed(const std::string& mnemonic, const std::string& operands) {
  const auto registers = [&] {
    std::uint32_t n = 0;
    const std::regex range(R"(([rsd])(\d+)-[rsd](\d+)|([rsd]?)(\d+|lr|ip|fp|sl|sb))");
    const auto list = operands.substr(operands.find('{'));
    for (std::sregex_iterator it(list.begin(), list.end(), range), end; it != end; ++it) {
      const auto& m = *it;
      const bool dword = (m[1].matched ? m[1].str() : m[4].str()) == "d";
      const std::uint32_t count = m[1].matched ? std::stoul(m[3]) - std::stoul(m[2]) + 1 : 1;
      n += count * (dword ? 8 : 4);
    }
    return n;
  };
  if (mnemonic.starts_with("push") || mnemonic.starts_with("vpush") ||
      ((mnemonic.starts_with("stmdb") || mnemonic.starts_with("vstmdb")) &&
       operands.starts_with("sp!")))
    return registers();
  std::smatch m;
  if (mnemonic.starts_with("sub") &&
      std::regex_match(operands, m, std::regex(R"(sp, (?:sp, )?#(\d+).*)")))
    return static_cast<std::uint32_t>(std::stoul(m[1]));
  if (std::regex_match(operands, m, std::regex(R"(.*\[sp, #-(\d+)\]!.*)")))
    return static_cast<std::uint32_t>(std::stoul(m[1]));
  return 0;
}

class StackDepth : public ::testing::Test {
 protected:
  void SetUp() override {
    const ElfFile& elf = firmwareImage();
    const auto su = stackUsage(problems_);
    const CommandResult dis =
        runCommand(std::string(ARM_OBJDUMP) + " -d -C --no-show-raw-insn '" + elf.path() + "'");
    ASSERT_EQ(dis.status, 0) << dis.output;
    const std::regex label(R"(^([0-9a-f]{8}) <(.*)>:$)");
    const std::regex insn(R"(^ +([0-9a-f]+):\t(\S+)\s*([^@;]*).*$)");
    const std::regex target(R"(^([0-9a-f]+) <.*>$)");
    std::istringstream lines(dis.output);
    Function* current = nullptr;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> branches;  // (from function, to)
    for (std::string text; std::getline(lines, text);) {
      std::smatch m;
      if (std::regex_match(text, m, label)) {
        const auto address = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
        current = &functions_[address];
        current->name = m[2];
        by_name_[current->name] = address;
        continue;
      }
      if (current == nullptr || !std::regex_match(text, m, insn)) continue;
      const std::string mnemonic = m[2], operands = m[3];
      current->frame += pushed(mnemonic, operands);
      std::smatch t;
      const bool direct = std::regex_match(operands, t, target);
      if (mnemonic.starts_with("blx") && !direct) {
        current->indirect_at.push_back(static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16)));
      } else if (direct && (mnemonic.starts_with("bl") || mnemonic == "b" ||
                            mnemonic.starts_with("b.") || mnemonic.starts_with("b.w"))) {
        branches.emplace_back(by_name_[current->name],
                              static_cast<std::uint32_t>(std::stoul(t[1], nullptr, 16)));
      }
    }
    // A branch to the start of another function is a call (or a tail call, counted as one).
    for (const auto& [from, to] : branches)
      if (functions_.count(to) && to != from) functions_[from].calls.insert(to);
    for (auto& [address, f] : functions_) {
      if (auto it = su.find(identifier(f.name)); it != su.end() && it->second >= f.frame) {
        f.frame = it->second;
        f.from_stack_usage = true;
      }
      if (auto it = kIndirectTargets.find(f.name); it != kIndirectTargets.end()) {
        for (const auto& name : it->second)
          if (by_name_.count(name)) f.calls.insert(by_name_[name]);
        f.indirect_at.clear();
      }
    }
    // The constructors the start-up runs through __libc_init_array.
    if (auto init = elf.findSection(".init_array"); init && by_name_.count("__libc_init_array")) {
      auto& f = functions_[by_name_["__libc_init_array"]];
      for (std::uint32_t word : elf.words(init->address, init->size / 4))
        if (functions_.count(word & ~1U)) f.calls.insert(word & ~1U);
      f.indirect_at.clear();
    }
  }

  // Deepest path from `address`, not entering `excluded`; the path is written to `path`.
  // Recursion is a problem unless `cycles_bounded`, when the back edge is left out.
  std::uint32_t depth(std::uint32_t address, std::vector<std::string>& path,
                      const std::set<std::string>& excluded = {}, bool cycles_bounded = false) {
    std::vector<std::uint32_t> on_stack;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::vector<std::string>>> done;
    std::function<std::uint32_t(std::uint32_t, std::vector<std::string>&)> walk =
        [&](std::uint32_t at, std::vector<std::string>& out) -> std::uint32_t {
      if (auto it = done.find(at); it != done.end()) {
        out = it->second.second;
        return it->second.first;
      }
      const Function& f = functions_[at];
      if (std::find(on_stack.begin(), on_stack.end(), at) != on_stack.end()) {
        if (!cycles_bounded) {
          std::string cycle;
          for (std::uint32_t a : on_stack) cycle += functions_[a].name + " > ";
          problems_.push_back("recursion: " + cycle + f.name);
        }
        return 0;
      }
      for (std::uint32_t pc : f.indirect_at) {
        char where[16];
        std::snprintf(where, sizeof where, "%08x", pc);
        problems_.push_back("unresolved indirect call in " + f.name + " at " + where);
      }
      on_stack.push_back(at);
      std::uint32_t deepest = 0;
      std::vector<std::string> below;
      for (std::uint32_t callee : f.calls) {
        if (excluded.count(functions_[callee].name)) continue;
        std::vector<std::string> p;
        const std::uint32_t d = walk(callee, p);
        if (d > deepest) deepest = d, below = p;
      }
      on_stack.pop_back();
      out = {f.name + " (" + std::to_string(f.frame) + (f.from_stack_usage ? " B, .su)" : " B)")};
      out.insert(out.end(), below.begin(), below.end());
      done[at] = {f.frame + deepest, out};
      return f.frame + deepest;
    };
    return walk(address, path);
  }

  std::map<std::uint32_t, Function> functions_;
  std::map<std::string, std::uint32_t> by_name_;
  std::vector<std::string> problems_;
};

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& step : path) out += (out.empty() ? "" : " > ") + step;
  return out;
}

// newlib's Balloc asserts when malloc fails: the heap is used up and the firmware is on
// its way to _exit. That path is measured on its own below. Until then the firmware only
// formats into memory (sprintf): nothing writes to a stream through __sfputs_r.
const std::set<std::string> kWhileRunning = {"__assert_func", "__sfputs_r"};

TEST_F(StackDepth, WorstCaseWithTheSysTickOnTopFitsTheReserve) {
  ASSERT_TRUE(by_name_.count("Reset_Handler") && by_name_.count("SysTick_Handler"));
  // Our own code's frames come from the compiler, not from reading its prologues.
  for (const char* own : {"main", "ECOPING_READ", "HAL_UART_Transmit", "SysTick_Handler"})
    EXPECT_TRUE(functions_[by_name_[own]].from_stack_usage) << own << " has no .su entry";

  std::vector<std::string> thread_path, tick_path;
  const std::uint32_t thread = depth(by_name_["Reset_Handler"], thread_path, kWhileRunning);
  const std::uint32_t tick = depth(by_name_["SysTick_Handler"], tick_path, kWhileRunning);
  const std::uint32_t worst = thread + kAlignmentPad + kFpExceptionFrame + tick;
  const std::uint32_t reserve = firmwareImage().symbol("_Min_Stack_Size").value;
  for (const auto& problem : problems_) ADD_FAILURE() << problem;

  std::printf("stack: thread %u B: %s\n", thread, joined(thread_path).c_str());
  std::printf("stack: SysTick %u B + exception frame %u B: %s\n", tick,
              kAlignmentPad + kFpExceptionFrame, joined(tick_path).c_str());
  std::printf("stack: worst case %u of %u bytes\n", worst, reserve);
  EXPECT_GT(thread, 200u) << "the formatted output's frames are missing: " << joined(thread_path);
  EXPECT_LE(worst, reserve) << joined(thread_path);
}

// The heap-exhaustion path prints newlib's assertion on stderr before abort: deeper than the
// reserve, into the heap it has just found full. It must still stay clear of .data and .bss
// (everything from _end up to the top of SRAM is heap or stack).
TEST_F(StackDepth, AssertionOnAFullHeapStaysAboveTheVariables) {
  std::vector<std::string> path, tick_path;
  // The assertion's own format has no %f, and __sinit runs once: their ways back into
  // _printf_float and __sinit are never taken.
  const std::uint32_t thread = depth(by_name_["Reset_Handler"], path, {}, true);
  const std::uint32_t tick = depth(by_name_["SysTick_Handler"], tick_path, kWhileRunning);
  for (const auto& problem : problems_) ADD_FAILURE() << problem;
  const std::uint32_t worst = thread + kAlignmentPad + kFpExceptionFrame + tick;
  const ElfFile& elf = firmwareImage();
  const std::uint32_t room = elf.symbol("_estack").value - elf.symbol("_end").value;
  std::printf("stack: on a full heap %u bytes (%u of them the SysTick's): %s\n", worst,
              worst - thread, joined(path).c_str());
  EXPECT_LE(worst, room);
}

}  // namespace
}  // namespace quenza::image
