#include "sim/core/bus.h"

#include <algorithm>
#include <cstdio>

#include "sim/core/state_io.h"

namespace quenza::sim {

Bus::Bus(Clock& clock, EventLog& log)
    : clock_(clock), log_(log), flash_(memory::kFlashSize, 0xFF), sram_(memory::kSramSize, 0) {}

void Bus::attach(Peripheral& model) {
  models_.insert(std::upper_bound(models_.begin(), models_.end(), &model,
                                  [](const Peripheral* a, const Peripheral* b) {
                                    return a->base() < b->base();
                                  }),
                 &model);
  windows_.clear();
  for (const Peripheral* m : models_) {
    const std::uint32_t base = m->base() & ~(memory::kPageSize - 1);
    const std::uint64_t end =
        (static_cast<std::uint64_t>(m->base()) + m->size() + memory::kPageSize - 1) &
        ~static_cast<std::uint64_t>(memory::kPageSize - 1);
    if (!windows_.empty() &&
        base <= static_cast<std::uint64_t>(windows_.back().base) + windows_.back().size) {
      const std::uint64_t back_end =
          static_cast<std::uint64_t>(windows_.back().base) + windows_.back().size;
      windows_.back().size =
          static_cast<std::uint32_t>(std::max(back_end, end) - windows_.back().base);
    } else {
      windows_.push_back({base, static_cast<std::uint32_t>(end - base)});
    }
  }
  model.onUnimplementedWrite(
      [this, &model](std::uint32_t offset, const char* name, std::uint32_t bits) {
        unimplementedWrite(model, offset, name, bits);
      });
}

Peripheral* Bus::modelAt(std::uint32_t address) const {
  auto it = std::upper_bound(models_.begin(), models_.end(), address,
                             [](std::uint32_t a, const Peripheral* m) { return a < m->base(); });
  if (it == models_.begin()) return nullptr;
  Peripheral* m = *std::prev(it);
  return address - m->base() < m->size() ? m : nullptr;
}

void Bus::report(EventKind kind, std::uint32_t address, const std::string& text) {
  // The debugger's accesses come from no instruction.
  const std::uint32_t pc = debugger_access_ || !pc_ ? 0 : pc_();
  log_.add({kind, clock_.now(), clock_.seconds(), pc, address, text});
}

// The firmware's are noted once per address; the debugger's once per block (a model's, or a
// page where nothing is modelled), since one memory read of a client can span hundreds of
// registers. Neither side's access is a strict-mode violation when the debugger made it.
void Bus::unmodelled(const Peripheral* model, std::uint32_t address, bool write) {
  const char* access = write ? "write" : "read";
  char text[192];
  if (debugger_access_) {
    const std::uint32_t block = model ? model->base() : address & ~(memory::kPageSize - 1);
    if (!reported_debugger_unmodelled_.insert(block).second) return;
    if (model)
      std::snprintf(text, sizeof text,
                    "%s by the debugger of unmodelled register %s+0x%03x (0x%08x); the "
                    "debugger's others in %s are not noted",
                    access, model->name().c_str(), address - model->base(), address,
                    model->name().c_str());
    else
      std::snprintf(text, sizeof text,
                    "%s by the debugger of unmodelled address 0x%08x; the debugger's others in "
                    "0x%08x..0x%08x are not noted",
                    access, address, block, block + memory::kPageSize - 1);
    report(EventKind::UnmodelledAccess, address, text);
    return;
  }
  if (!reported_unmodelled_.insert(address).second) return;
  if (model)
    std::snprintf(text, sizeof text, "%s by the firmware of unmodelled register %s+0x%03x (0x%08x)",
                  access, model->name().c_str(), address - model->base(), address);
  else
    std::snprintf(text, sizeof text, "%s by the firmware of unmodelled address 0x%08x", access,
                  address);
  report(EventKind::UnmodelledAccess, address, text);
  if (strict_ && !violation_) violation_ = text;
}

void Bus::unmodelledBlock(const Peripheral& block, std::uint32_t address, bool write) {
  if (debugger_access_) {
    unmodelled(&block, address, write);
    return;
  }
  if (!reported_unmodelled_blocks_.insert(block.base()).second) return;
  char text[192];
  std::snprintf(text, sizeof text,
                "%s by the firmware of %s+0x%03x (0x%08x): the board does not model %s, which "
                "reads as zero and ignores writes; its other accesses are not noted",
                write ? "write" : "read", block.name().c_str(), address - block.base(), address,
                block.name().c_str());
  report(EventKind::UnmodelledAccess, address, text);
  if (strict_ && !violation_) violation_ = text;
}

void Bus::unimplementedWrite(const Peripheral& model, std::uint32_t offset, const char* name,
                             std::uint32_t bits) {
  const std::uint32_t address = model.base() + (offset & ~3U);
  if (!reported_unimplemented_.insert(address).second) return;
  char text[192];
  std::snprintf(
      text, sizeof text, "write by the %s sets unimplemented bits 0x%08x of %s_%s (0x%08x)",
      debugger_access_ ? "debugger" : "firmware", bits, model.name().c_str(), name, address);
  report(EventKind::Note, address, text);
  if (strict_ && !violation_ && !debugger_access_) violation_ = text;
}

std::uint32_t Bus::ioRead(std::uint32_t address, unsigned size) {
  const std::uint32_t value = modelRead(address, size);
  if (on_firmware_access_) on_firmware_access_({address, size, value, false, modelAt(address)});
  return value;
}

void Bus::ioWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  modelWrite(address, size, value);
  if (on_firmware_access_) on_firmware_access_({address, size, value, true, modelAt(address)});
}

std::uint32_t Bus::modelRead(std::uint32_t address, unsigned size) {
  std::uint32_t value = 0;
  Peripheral* m = modelAt(address);
  if (m && !m->modelled()) {
    unmodelledBlock(*m, address, false);
  } else if (m && !m->clocked()) {
    if (reported_gated_.insert(address).second)
      report(EventKind::ClockGatedAccess, address,
             "read of " + m->name() + " while its bus clock is off");
  } else if (auto v = m ? m->read(address - m->base(), size) : std::nullopt) {
    value = *v;
  } else {
    unmodelled(m, address, false);
  }
  if (on_access_) on_access_();
  return value;
}

bool Bus::stableRead(std::uint32_t address) const {
  const Peripheral* m = modelAt(address);
  return m && m->clocked() && m->stableRead(address - m->base());
}

bool Bus::countsCycles(std::uint32_t address) const {
  const Peripheral* m = modelAt(address);
  return m && m->clocked() && m->countsCycles(address - m->base());
}

void Bus::modelWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  Peripheral* m = modelAt(address);
  if (m && !m->modelled()) {
    unmodelledBlock(*m, address, true);
  } else if (m && !m->clocked()) {
    if (reported_gated_.insert(address).second)
      report(EventKind::ClockGatedAccess, address,
             "write of " + m->name() + " while its bus clock is off");
  } else if (!m || !m->write(address - m->base(), size, value)) {
    unmodelled(m, address, true);
  }
  if (on_access_) on_access_();
}

void Bus::ignoreFlashWrite(std::uint32_t address, unsigned size) {
  if (on_flash_write_) on_flash_write_();
  if (!reported_flash_writes_.insert(address).second) return;
  const std::uint32_t pc = pc_ ? pc_() : 0;
  char text[128];
  std::snprintf(text, sizeof text,
                "%u-byte write to flash at 0x%08x by the instruction at 0x%08x ignored "
                "(FLASH_SR.PGSERR)",
                size, address, pc);
  report(EventKind::Note, address, text);
}

std::uint8_t* Bus::memoryAt(std::uint32_t address, unsigned size) {
  if (memory::inFlash(address, size)) return &flash_[address - memory::kFlashBase];
  if (memory::inBootAlias(address, size)) return &flash_[address - memory::kBootAlias];
  if (memory::inSram(address, size)) return &sram_[address - memory::kSramBase];
  return nullptr;
}

std::uint32_t Bus::loadLe(const std::uint8_t* p, unsigned size) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

void Bus::storeLe(std::uint8_t* p, unsigned size, std::uint32_t value) {
  for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool Bus::inWindow(std::uint32_t address) const {
  return std::any_of(windows_.begin(), windows_.end(),
                     [address](const Window& x) { return address - x.base < x.size; });
}

std::optional<std::uint32_t> Bus::read(std::uint32_t address, unsigned size) {
  if (const std::uint8_t* p = memoryAt(address, size)) return loadLe(p, size);
  if (!inWindow(address)) return std::nullopt;
  const DebuggerAccess scope(debugger_access_);
  clock_.catchUp(clock_.now());  // between runs every event due by now has run
  return modelRead(address, size);
}

bool Bus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (std::uint8_t* p = memoryAt(address, size)) {
    storeLe(p, size, value);
    return true;
  }
  if (!inWindow(address)) return false;
  const DebuggerAccess scope(debugger_access_);
  clock_.catchUp(clock_.now());
  modelWrite(address, size, value);
  clock_.catchUp(clock_.now());
  return true;
}

std::optional<std::string> Bus::takeViolation() {
  auto v = std::move(violation_);
  violation_.reset();
  return v;
}

void Bus::reset() {
  reported_unmodelled_.clear();
  reported_debugger_unmodelled_.clear();
  reported_unmodelled_blocks_.clear();
  reported_unimplemented_.clear();
  reported_gated_.clear();
  reported_flash_writes_.clear();
  violation_.reset();
}

namespace {

void saveSet(StateWriter& w, const std::set<std::uint32_t>& set) {
  w.u32(static_cast<std::uint32_t>(set.size()));
  for (std::uint32_t v : set) w.u32(v);
}

void loadSet(StateReader& r, std::set<std::uint32_t>& set) {
  set.clear();
  for (std::size_t n = r.count(4); n > 0; --n) set.insert(r.u32());
}

}  // namespace

void Bus::save(StateWriter& w) const {
  w.part("memory");
  // Flash changes only when a debugger programs it, which starts the history again.
  if (w.use() == StateUse::File) w.bytes(flash_);
  w.bytes(sram_);
  for (const auto* set :
       {&reported_unmodelled_, &reported_debugger_unmodelled_, &reported_unmodelled_blocks_,
        &reported_unimplemented_, &reported_gated_, &reported_flash_writes_})
    saveSet(w, *set);
  w.boolean(violation_.has_value());
  w.str(violation_.value_or(""));
}

void Bus::load(StateReader& r) {
  r.part("memory");
  if (r.use() == StateUse::File) r.bytes(flash_);
  r.bytes(sram_);
  for (auto* set :
       {&reported_unmodelled_, &reported_debugger_unmodelled_, &reported_unmodelled_blocks_,
        &reported_unimplemented_, &reported_gated_, &reported_flash_writes_})
    loadSet(r, *set);
  const bool violation = r.boolean();
  std::string text = r.str();
  violation_.reset();
  if (violation) violation_ = std::move(text);
}

}  // namespace quenza::sim
