#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/event_log.h"
#include "sim/core/peripheral.h"

namespace quenza::sim {

class StateReader;
class StateWriter;

// The STM32F401CC's memory map as the board models it.
namespace memory {
inline constexpr std::uint32_t kFlashBase = 0x0800'0000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kBootAlias = 0x0000'0000;  // flash, selected by BOOT0 = 0
inline constexpr std::uint32_t kSramBase = 0x2000'0000;
inline constexpr std::uint32_t kSramSize = 64 * 1024;
// A page in the unused system-memory area: a firmware call returns here.
inline constexpr std::uint32_t kReturnPage = 0x1FFF'0000;
inline constexpr std::uint32_t kPageSize = 0x400;  // Unicorn's mapping granule on ARM

constexpr bool inFlash(std::uint32_t a, std::uint32_t n = 1) {
  return a >= kFlashBase && n <= kFlashSize && a - kFlashBase <= kFlashSize - n;
}
constexpr bool inBootAlias(std::uint32_t a, std::uint32_t n = 1) {
  return n <= kFlashSize && a <= kFlashSize - n;
}
constexpr bool inSram(std::uint32_t a, std::uint32_t n = 1) {
  return a >= kSramBase && n <= kSramSize && a - kSramBase <= kSramSize - n;
}
// The default memory map's execute-never regions: Peripheral, Device and System.
constexpr bool executeNever(std::uint32_t a) {
  return (a >= 0x4000'0000 && a < 0x6000'0000) || a >= 0xA000'0000;
}
}  // namespace memory

// Thrown in strict mode when the firmware touches a peripheral register no model covers, or
// sets a register bit its model does not implement.
class StrictAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One peripheral access made by the firmware, as the bus saw it.
struct BusAccess {
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;  // read or written, in the low bits
  bool write;
  const Peripheral* model;  // nullptr: nothing modelled at that address
};

// Flash, SRAM and the peripheral models behind one address decoder. The CPU maps the
// memories into Unicorn directly and sends the peripheral windows here; the test API uses
// read()/write() for every address.
class Bus {
 public:
  Bus(Clock& clock, EventLog& log);

  std::vector<std::uint8_t>& flash() { return flash_; }
  std::vector<std::uint8_t>& sram() { return sram_; }

  void attach(Peripheral& model);
  Peripheral* modelAt(std::uint32_t address) const;

  // Whole pages that hold models (neighbours merged), for the CPU to map as MMIO.
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
  };
  const std::vector<Window>& windows() const { return windows_; }

  // The firmware's access inside a window. Unmodelled registers, blocks the board does not
  // model (UnmodelledBlock) and clock-gated models read 0 and drop writes; each is logged.
  std::uint32_t ioRead(std::uint32_t address, unsigned size);
  // The model's promise for a read at `address` (see Peripheral::stableRead).
  bool stableRead(std::uint32_t address) const;
  // A read of the core's own look-ahead (a loop pass tried, not run): the model answers as
  // to the firmware, but no observer of firmware accesses hears of it.
  std::uint32_t lookAheadRead(std::uint32_t address, unsigned size) {
    return modelRead(address, size);
  }
  bool countsCycles(std::uint32_t address) const;
  void ioWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  // Called for each of the firmware's accesses (not for the debugger's read() and write()).
  void onFirmwareAccess(std::function<void(const BusAccess&)> listener) {
    on_firmware_access_ = std::move(listener);
  }

  // Any address. No value / false: nothing answers there (a bus fault for the firmware).
  // Flash is writable here: this is the debugger's view, used to program images. What
  // models log of these accesses names the debugger, at no instruction.
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned size);
  bool write(std::uint32_t address, unsigned size, std::uint32_t value);
  // True while a model handles read() or write(): the debugger's access, not the firmware's.
  bool debuggerAccess() const { return debugger_access_; }

  // A CPU store into flash or its boot alias: without a programming sequence the flash
  // interface drops it and flags the error (the CPU undoes the store). Logged once per
  // address.
  void ignoreFlashWrite(std::uint32_t address, unsigned size);
  void onIgnoredFlashWrite(std::function<void()> listener) {
    on_flash_write_ = std::move(listener);
  }

  // Strict: an unmodelled access, or a write that sets a bit a model does not implement
  // (Peripheral::onUnimplementedWrite), stops the firmware (StrictAccessError). Either is
  // logged once per register (address) whether strict or not, an access to a block the
  // board does not model once per block; the debugger's unmodelled accesses once per block,
  // and they are no violation.
  void setStrict(bool strict) { strict_ = strict; }
  // The instruction address reported with logged accesses.
  void setPcSource(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }
  // Called after every peripheral access (it may have pended an exception or scheduled an
  // event).
  void onPeripheralAccess(std::function<void()> listener) { on_access_ = std::move(listener); }
  // Strict mode: the first unmodelled access (or unimplemented bit) since the last call.
  std::optional<std::string> takeViolation();
  bool violationPending() const { return violation_.has_value(); }

  // SRAM keeps its contents over a system reset; the once-per-address logging restarts.
  void reset();

  // Flash, SRAM and what has been logged once already.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  static std::uint32_t loadLe(const std::uint8_t* p, unsigned size);
  static void storeLe(std::uint8_t* p, unsigned size, std::uint32_t value);
  std::uint8_t* memoryAt(std::uint32_t address, unsigned size);
  bool inWindow(std::uint32_t address) const;
  void report(EventKind kind, std::uint32_t address, const std::string& text);
  void unmodelled(const Peripheral* model, std::uint32_t address, bool write);
  void unmodelledBlock(const Peripheral& block, std::uint32_t address, bool write);
  void unimplementedWrite(const Peripheral& model, std::uint32_t offset, const char* name,
                          std::uint32_t bits);
  std::uint32_t modelRead(std::uint32_t address, unsigned size);
  void modelWrite(std::uint32_t address, unsigned size, std::uint32_t value);

  Clock& clock_;
  EventLog& log_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<Peripheral*> models_;  // sorted by base
  // Made when a model is attached: every read and write outside memory looks here.
  std::vector<Window> windows_;
  bool strict_ = false;
  std::function<std::uint32_t()> pc_;
  std::function<void()> on_access_;
  std::function<void()> on_flash_write_;
  std::function<void(const BusAccess&)> on_firmware_access_;
  std::set<std::uint32_t> reported_unmodelled_;
  std::set<std::uint32_t> reported_debugger_unmodelled_;  // by block
  bool debugger_access_ = false;
  struct DebuggerAccess {
    explicit DebuggerAccess(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~DebuggerAccess() { flag_ = was_; }
    DebuggerAccess(const DebuggerAccess&) = delete;
    DebuggerAccess& operator=(const DebuggerAccess&) = delete;
    bool& flag_;
    bool was_;
  };
  std::set<std::uint32_t> reported_unmodelled_blocks_;  // by base
  std::set<std::uint32_t> reported_unimplemented_;
  std::set<std::uint32_t> reported_gated_;
  std::set<std::uint32_t> reported_flash_writes_;
  std::optional<std::string> violation_;
};

}  // namespace quenza::sim
