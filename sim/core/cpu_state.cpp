// The core's part of a snapshot, taken and loaded between two runs: the engine's registers
// through its API, and what the board keeps beside the engine.

#include "sim/core/cpu.h"

#include "sim/core/cpu_internal.h"
#include "sim/core/thumb_access.h"

#include <algorithm>

namespace quenza::sim {

// Before the LDREX runs: the address it marks, for a snapshot taken while it is open.
void Cpu::noteMonitorAddress(std::uint32_t ldrex) {
  const std::uint16_t h1 = fetch16(ldrex);
  const auto span = dataSpan(h1, fetch16(ldrex + 2), ldrex, [this](unsigned n) {
    return ucRead(n == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + static_cast<int>(n));
  });
  monitor_address_ = span ? span->address : 0;
}

// The engine has no call that sets its exclusive monitor: it runs an LDREX of the board's
// own on the marked address, r12 put back after.
void Cpu::reopenMonitor() {
  const std::uint32_t r12 = ucRead(UC_ARM_REG_R12);
  ucWrite(UC_ARM_REG_R12, monitor_address_);
  in_stub_ = attention_ = true;
  startEngine(kLdrexStub, kLdrexStub + 4);
  in_stub_ = attention_ = false;
  ucWrite(UC_ARM_REG_R12, r12);
}

void Cpu::save(StateWriter& w) const {
  w.part("core");
  const std::vector<int> ids = engineRegisters();
  w.u32(static_cast<std::uint32_t>(ids.size()));
  for (int id : ids) w.u32(ucRead(id));
  w.u8(itstate_);
  w.u8(current_itstate_);
  for (bool b : {npriv_, fpca_, monitor_open_, stack_arm_state_, unalign_trap_, sleeping_,
                 locked_up_, halt_pending_})
    w.boolean(b);
  w.u32(monitor_address_);
  w.u32(expected_next_);
  w.u32(current_pc_);
  w.u16(current_flags_);
  w.u16(current_results_);
  w.u8(current_refill_);
  w.u64(fpu_busy_until_);
  w.u32(precise_target_);
  w.u32(resume_pc_);
  w.u32(fault_address_);
  w.u64(instructions_);
  w.boolean(halt_.has_value());
  if (halt_) {
    w.u32(halt_->pc);
    w.str(halt_->symbol);
    w.u64(halt_->cycle);
    w.f64(halt_->seconds);
    w.str(halt_->reason);
  }
}

void Cpu::load(StateReader& r) {
  r.part("core");
  const std::vector<int> ids = engineRegisters();
  if (r.count(4) != ids.size()) throw StateError("snapshot: another set of core registers");
  std::vector<std::uint32_t> saved(ids.size());
  std::generate(saved.begin(), saved.end(), [&r] { return r.u32(); });
  const std::uint8_t itstate = r.u8();
  const std::uint8_t current_itstate = r.u8();
  for (bool* b : {&npriv_, &fpca_, &monitor_open_, &stack_arm_state_, &unalign_trap_, &sleeping_,
                  &locked_up_, &halt_pending_})
    *b = r.boolean();
  monitor_address_ = r.u32();
  expected_next_ = r.u32();
  current_pc_ = r.u32();
  current_flags_ = r.u16();
  current_results_ = r.u16();
  current_refill_ = r.u8();
  fpu_busy_until_ = r.u64();
  precise_target_ = r.u32();
  resume_pc_ = r.u32();
  fault_address_ = r.u32();
  instructions_ = r.u64();
  halt_.reset();
  if (r.boolean()) {
    HaltInfo h;
    h.pc = r.u32();
    h.symbol = r.str();
    h.cycle = r.u64();
    h.seconds = r.f64();
    h.reason = r.str();
    halt_ = std::move(h);
  }
  // The decoded costs follow the memory just loaded; the engine's translations go with it.
  std::fill(flash_costs_.begin(), flash_costs_.end(), InstructionCost{});
  std::fill(sram_costs_.begin(), sram_costs_.end(), InstructionCost{});
  forgetLoopRecords();  // and the loops' records with them
  try {
    openFreshEngine(saved);
  } catch (const std::logic_error& e) {
    throw StateError(std::string("snapshot: ") + e.what());
  }
  ended_runs_ = 0;
  for (uc_engine** other :
       {&blocks_uc_, &step_uc_}) {  // their translations are of the memory before
    if (*other) uc_close(*other);
    *other = nullptr;
  }
  dropBlocks();
  sram_code_run_ = false;  // the fresh engine has translated no SRAM code
  itstate_ = itstate;
  current_itstate_ = current_itstate;
  if (monitor_open_) reopenMonitor();
  loop_ = {};
  counted_ = {};
  // What period skipping has learned holds for the run before: it learns the loaded one anew.
  period_marks_ = 0;
  period_ring_first_ = 0;
  period_group_seen_ = 0;
  period_snapshots_ = 0;
  period_backoff_ = 0;
  period_misses_ = 0;
  period_guess_ = 0;
  period_hint_.clear();
  period_ = {};
  period_probe_ = {};
  probe_ = {};
  after_ = {};
  flash_undo_.clear();
  stop_ = Stop::None;
  stop_requested_ = false;
  watch_hit_pending_ = false;
  watch_hit_.reset();
  check_at_ = 0;
}

}  // namespace quenza::sim
