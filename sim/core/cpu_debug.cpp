// The debugger's halts, which the firmware cannot see: breakpoints, data watches, steps.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"
#include "sim/core/thumb_access.h"

#include <algorithm>

namespace quenza::sim {

// Only while the debugger watches data (setDataWatches).
void CpuHooks::watched(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                       void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  if (cpu->decoded_pc_ == cpu->current_pc_) return;  // foreseen before the instruction
  cpu->dataAccessed(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                    type == UC_MEM_WRITE);
}

bool Cpu::breakpointAt(std::uint32_t address) const {
  return address != ignore_watch_at_ && breakpoints_.contains(address);
}

// Is there a breakpoint at `address`, or will the instruction there touch a watched range?
// The access is decoded before the instruction runs, so that the core halts before it, as
// GDB expects of ARM watchpoints; an access the decoder does not know is caught by the
// engine's hook as it happens, and the core halts after it.
bool Cpu::debugPointAt(std::uint32_t address) {
  if (breakpointAt(address)) return true;
  if (data_watches_.empty() || watch_hit_pending_) return false;
  const std::uint16_t h1 = fetch16(address);
  const auto span =
      dataSpan(h1, thumbSize(h1) == 4 ? fetch16(address + 2) : 0, address, [this](unsigned n) {
        return ucRead(n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + static_cast<int>(n));
      });
  if (!span) return false;
  decoded_pc_ = address;
  if (address == ignore_watch_at_) {  // the run resumes past its own halt
    // A pass with an access that went unseen is no pattern for the passes after it.
    if (watchOver(span->address, span->size, span->write)) loop_.clean = false;
    return false;
  }
  dataAccessed(span->address, span->size, span->write);
  return watch_hit_pending_;
}

// Why a debugger's halt comes before the instruction at `address`, if it does: a watched
// access (by this instruction, or by the one before if found only as it happened), a
// breakpoint, or the end of a step.
std::optional<Cpu::Stop> Cpu::debugStopAt(std::uint32_t address) const {
  if (watch_hit_pending_) return Stop::DataWatch;
  if (!debugging_ && !stepping_) return std::nullopt;
  if (breakpointAt(address)) return Stop::DebugBreak;
  if (stepping_ && ignore_watch_at_ == 1) return Stop::Step;
  return std::nullopt;
}

void Cpu::debuggingChanged() {
  debugging_ = !breakpoints_.empty() || !data_watches_.empty();
}

void Cpu::addBreakpoint(std::uint32_t address) {
  ++breakpoints_[address & ~kThumbBit];
  debuggingChanged();
}

void Cpu::removeBreakpoint(std::uint32_t address) {
  const auto it = breakpoints_.find(address & ~kThumbBit);
  if (it == breakpoints_.end()) return;
  if (--it->second == 0) breakpoints_.erase(it);
  debuggingChanged();
}

// The engine builds its memory hooks into the code it translates (an access takes the slow
// path only where a hook existed at translation): the code is translated again when the
// first range is watched and when the last goes.
std::size_t Cpu::hookWatch(const DataWatch& watch) {
  const std::uint64_t last = static_cast<std::uint64_t>(watch.address) + watch.size - 1;
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(CpuHooks::watched), this, watch.address,
                    std::min<std::uint64_t>(last, 0xFFFF'FFFF)),
        "watchpoint hook");
  return h;
}

void Cpu::addDataWatch(const DataWatch& watch) {
  const std::size_t h = hookWatch(watch);
  data_watches_.push_back(watch);
  watch_hooks_.push_back(h);
  debuggingChanged();
  if (data_watches_.size() == 1) dropTranslatedCode();
}

void Cpu::removeDataWatch(const DataWatch& watch) {
  const auto it = std::find(data_watches_.begin(), data_watches_.end(), watch);
  if (it == data_watches_.end()) return;
  const auto hook = watch_hooks_.begin() + (it - data_watches_.begin());
  uc_hook_del(uc_, *hook);
  watch_hooks_.erase(hook);
  data_watches_.erase(it);
  debuggingChanged();
  if (data_watches_.empty()) dropTranslatedCode();
}

// An access that the decoder foresaw (or the engine's hook saw, for an instruction the
// decoder does not know: that one completes and the core stops before the next).
void Cpu::dataAccessed(std::uint32_t address, unsigned size, bool write) {
  if (watch_hit_pending_ || in_stub_) return;
  if (const DataWatch* w = watchOver(address, size, write)) {
    watch_hit_ = WatchHit{std::max(address, w->address), write};
    watch_hit_pending_ = true;
    check_at_ = 0;
  }
}

const Cpu::DataWatch* Cpu::watchOver(std::uint32_t address, unsigned size, bool write) const {
  for (const DataWatch& w : data_watches_) {
    if (!(write ? w.write : w.read)) continue;
    if (address - w.address < w.size || w.address - address < size) return &w;
  }
  return nullptr;
}

}  // namespace quenza::sim
