#include "sim/bench/bare_engine.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quenza::bench {
namespace {

constexpr std::size_t kSramBytes = std::size_t{64} * 1024;

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

BareEngine::BareEngine(const std::vector<std::uint8_t>& flash) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "opening the bare engine");
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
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
    if (++static_cast<Stop*>(user)->calls == 2) uc_emu_stop(uc);
  };
  uc_hook hook = 0;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(second), &stop, 1, 0),
        "the start-cost hook");
  check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp_), "SP");
  constexpr std::uint64_t kNowhere = 0x3000'0001;  // unmapped, as the board's runs end
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < starts; ++i) {
    stop.calls = 0;
    check(uc_emu_start(uc_, pc_ | 1U, kNowhere, 0, 0), "starting the bare engine");
  }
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
