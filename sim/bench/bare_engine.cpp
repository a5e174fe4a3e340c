/*
 * Measures how fast Unicorn runs Cortex-M4 code with no simulated board around it. A BareEngine
 * loads a flash image into one engine and keeps SP and PC from the image's first two words, which
 * run() and secondsPerStart() use to start the code; read32() then shows what a run left in
 * memory. unitCosts() uses no image: it times short Thumb loops, each on a throwaway engine, and
 * derives the costs from their differences.
 */
#include "sim/bench/bare_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenza::bench {
namespace {

constexpr std::size_t kSramBytes = std::size_t{64} * 1024;

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// A pass of the unit-cost loops: kBody instructions, then SUBS r4 and BNE back.
constexpr unsigned kBody = 64;
constexpr std::uint32_t kWindow = 0x4000'0000;
// No body instruction writes r1, r2 or r4, so the addresses and the pass count hold; SUBS sets the
// flags last, so ADDS cannot sway the BNE.
constexpr std::uint16_t kAdds = 0x3001;     // ADDS r0, #1
constexpr std::uint16_t kStrSram = 0x6008;  // STR r0, [r1]
constexpr std::uint16_t kStrIo = 0x6010;    // STR r0, [r2]
constexpr std::uint16_t kLdrIo = 0x6813;    // LDR r3, [r2]

// Wall seconds of `passes` passes of a loop whose body repeats `pattern`.
double loopSeconds(const std::vector<std::uint16_t>& pattern, std::uint32_t passes) {
  std::vector<std::uint16_t> code;
  for (unsigned i = 0; i < kBody; ++i) code.push_back(pattern[i % pattern.size()]);
  code.push_back(0x3C01);                                 // SUBS r4, #1
  // With 64 body halfwords and the SUBS, size is 65 and back is -67: the BNE sits at halfword 65,
  // its PC reads as 67, and the branch lands on 0. The signed 8-bit offset reaches no further than
  // -128, so kBody may not exceed 125.
  const int back = -(static_cast<int>(code.size()) + 2);  // halfwords from the BNE's PC + 4
  code.push_back(static_cast<std::uint16_t>(0xD100 | (back & 0xFF)));  // BNE to the start
  const std::uint32_t end = BareEngine::kFlash + 2 * static_cast<std::uint32_t>(code.size());
  code.push_back(0xE7FE);  // B . : the run ends before it
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "opening the unit-cost engine");
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  check(uc_mem_map(uc, BareEngine::kFlash, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "its flash");
  check(uc_mem_write(uc, BareEngine::kFlash, code.data(), code.size() * 2), "its code");
  check(uc_mem_map(uc, BareEngine::kSram, 0x1000, UC_PROT_ALL), "its SRAM");
  const auto read = +[](uc_engine*, std::uint64_t, unsigned, void*) -> std::uint64_t { return 0; };
  const auto write = +[](uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {};
  check(uc_mmio_map(uc, kWindow, 0x1000, read, nullptr, write, nullptr), "its window");
  const std::uint32_t sram = BareEngine::kSram, window = kWindow;
  check(uc_reg_write(uc, UC_ARM_REG_R1, &sram), "R1");
  check(uc_reg_write(uc, UC_ARM_REG_R2, &window), "R2");
  // Must be at least 1: SUBS comes before the test, so 0 would wrap and loop 2^32 times.
  check(uc_reg_write(uc, UC_ARM_REG_R4, &passes), "R4");
  const auto start = std::chrono::steady_clock::now();
  check(uc_emu_start(uc, BareEngine::kFlash | 1U, end, 0, 0), "running the unit-cost loop");
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uc_close(uc);
  return wall;
}

// Needs a non-empty v; an even size gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

BareEngine::UnitCosts BareEngine::unitCosts() {
  constexpr std::uint32_t kPasses = 200'000;
  constexpr double kInstructions = double{kPasses} * (kBody + 2);
  constexpr double kAccesses = double{kPasses} * kBody;
  std::vector<double> plain, store, io;
  for (int round = 0; round < 7; ++round) {  // in turn, so that the machine's load hits all
    const double p = loopSeconds({kAdds}, kPasses);
    plain.push_back(p / kInstructions);
    // Both loops share the SUBS and BNE, so taking off the same round's ADDS time leaves what 64
    // stores a pass cost beyond 64 ADDS, over 200,000 x 64 = 12.8 million accesses.
    store.push_back((loopSeconds({kStrSram}, kPasses) - p) / kAccesses);
    io.push_back((loopSeconds({kLdrIo, kStrIo}, kPasses) - p) / kAccesses);
  }
  return {median(plain), median(store), median(io)};
}

BareEngine::BareEngine(const std::vector<std::uint8_t>& flash) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "opening the bare engine");
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  // Alias and flash are two mappings holding the same bytes; the guest can write neither, so they
  // cannot drift apart.
  check(uc_mem_map(uc_, 0x0000'0000, flash.size(), UC_PROT_READ | UC_PROT_EXEC), "boot alias");
  check(uc_mem_map(uc_, kFlash, flash.size(), UC_PROT_READ | UC_PROT_EXEC), "flash");
  check(uc_mem_write(uc_, 0x0000'0000, flash.data(), flash.size()), "boot alias");
  check(uc_mem_write(uc_, kFlash, flash.data(), flash.size()), "flash");
  check(uc_mem_map(uc_, kSram, kSramBytes, UC_PROT_ALL), "SRAM");
  check(uc_mem_map(uc_, 0x4000'0000, 0x8'0000, UC_PROT_ALL), "peripherals");
  check(uc_mem_map(uc_, 0xE000'0000, 0x10'0000, UC_PROT_ALL), "system peripherals");
  std::memcpy(&sp_, flash.data(), 4);
  std::memcpy(&pc_, flash.data() + 4, 4);
}

BareEngine::~BareEngine() {
  uc_close(uc_);
}

// Only SP and PC are set back: other registers and memory keep what an earlier run left, so a
// clean start needs a new engine.
double BareEngine::run(std::uint32_t until, std::uint64_t count) {
  check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp_), "SP");
  const auto start = std::chrono::steady_clock::now();
  check(uc_emu_start(uc_, pc_ | 1U, until, 0, count), "running the bare engine");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double BareEngine::secondsPerStart(std::size_t starts) {
  struct Stop {
    unsigned calls = 0;
  } stop;
  const auto second = +[](uc_engine* uc, std::uint64_t, std::uint32_t, void* user) {
    // The hook fires before an instruction executes, so stopping at the second call lets just one
    // finish.
    if (++static_cast<Stop*>(user)->calls == 2) uc_emu_stop(uc);
  };
  uc_hook hook = 0;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(second), &stop, 1, 0),
        "the start-cost hook");
  check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp_), "SP");
  constexpr std::uint64_t kNowhere = 0x3000'0001;  // unmapped, as the board's runs end
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < starts; ++i) {
    // Otherwise later starts would count on past 2 and the hook would not stop them.
    stop.calls = 0;
    check(uc_emu_start(uc_, pc_ | 1U, kNowhere, 0, 0), "starting the bare engine");
  }
  // Read before the hook is removed, so the removal is not timed.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uc_hook_del(uc_, hook);
  return wall / static_cast<double>(starts);
}

std::uint32_t BareEngine::read32(std::uint32_t address) {
  std::uint32_t v = 0;
  check(uc_mem_read(uc_, address, &v, sizeof v), "reading the bare engine's memory");
  return v;
}

}  // namespace quenza::bench
