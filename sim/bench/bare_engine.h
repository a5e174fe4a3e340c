#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct uc_struct;

namespace quenza::bench {

// Unicorn alone on an image, the yardstick of the board's speed: flash (and its boot alias),
// SRAM and the peripheral space as plain memory, no hook, SP and PC from the vector table.
class BareEngine {
 public:
  static constexpr std::uint32_t kFlash = 0x0800'0000;
  static constexpr std::uint32_t kSram = 0x2000'0000;

  explicit BareEngine(const std::vector<std::uint8_t>& flash);
  ~BareEngine();
  BareEngine(const BareEngine&) = delete;
  BareEngine& operator=(const BareEngine&) = delete;

  // Runs from reset until the instruction at `until` (no Thumb bit) or `count` instructions
  // (0: no limit); returns the wall seconds the engine ran.
  double run(std::uint32_t until, std::uint64_t count = 0);
  // What one start of the engine costs, as the board starts it (a hook on every
  // instruction, an end address that is never reached) for one instruction: wall seconds.
  double secondsPerStart(std::size_t starts);
  std::uint32_t read32(std::uint32_t address);

  // What Unicorn's own work costs, each measured on a loop of its own on an engine of its own
  // (code in flash, SRAM, a peripheral window whose callbacks do nothing, as the board maps
  // its peripherals; no hook): wall seconds of one plain instruction, and what one store to
  // SRAM and one access to the window (loads and stores in turn) add to an instruction.
  struct UnitCosts {
    double instruction, ram_store, mmio_access;
  };
  static UnitCosts unitCosts();

 private:
  uc_struct* uc_ = nullptr;
  std::uint32_t sp_ = 0;
  std::uint32_t pc_ = 0;
};

}  // namespace quenza::bench
