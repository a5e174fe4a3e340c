/*
 * Charges the board's cycles and instructions to the code that ran, kept as a tree of calls, and
 * tracks stack depth and heap use over time. The board reports retired instructions, exceptions
 * and skipped stretches; retired(), flow() and handlerStarted() follow the call stack from them,
 * and cycles between two reports go through charge() before last_now_ moves. Costs and calls enter
 * the tree only between start() and stop(), while the stack is followed outside that window too.
 * Recorded periods let skipped ones be added without running them. The reports and both writers
 * call settle() first, then sum the tree.
 */
#include "sim/instruments/profiler.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "sim/board/board.h"
#include "sim/board/io_trace.h"
#include "sim/core/bus.h"
#include "sim/core/instruction_timing.h"

namespace quenza::sim {
namespace {

// The starting distance between memory samples; addSample() doubles the cycle count made from it
// whenever it halves the list.
constexpr double kSampleSeconds = 0.010;
constexpr std::uint32_t kBlock = 0x100;  // code outside every function: named per block

std::string hexAddress(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

ProfileCost& operator+=(ProfileCost& a, const ProfileCost& b) {
  a.cycles += b.cycles;
  a.instructions += b.instructions;
  return a;
}

// Flash as the core runs it, whether through its own address or the boot alias.
std::uint32_t canonical(std::uint32_t address) {
  return memory::inBootAlias(address) ? address + memory::kFlashBase : address;
}

}  // namespace

// The image's line table: each address to the source line whose code it is.
class Profiler::Lines {
 public:
  struct Place {
    std::int32_t file = -1;  // -1: no line
    unsigned line = 0;
  };

  // A row that ends a sequence, or has no file name, gets file -1: addresses from there up to the
  // next row then have no line instead of inheriting the previous one.
  void add(std::uint32_t address, const char* file, unsigned line, bool end) {
    rows_.push_back({address, end || file == nullptr ? -1 : fileIndex(file), line});
  }
  // Must run after the last add() and before the first at(), whose binary search needs the rows
  // sorted with one row per address.
  void finish() {
    // Of several rows for one address, the last one stands (the line table's order).
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const Row& a, const Row& b) { return a.address < b.address; });
    std::vector<Row> unique;
    for (const Row& row : rows_) {
      if (!unique.empty() && unique.back().address == row.address)
        unique.back() = row;
      else
        unique.push_back(row);
    }
    rows_.swap(unique);
  }
  Place at(std::uint32_t address) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                               [](std::uint32_t a, const Row& row) { return a < row.address; });
    if (it == rows_.begin()) return {};
    --it;
    if (it->file < 0) return {};
    const unsigned line = it->line;
    return {it->file, line};
  }
  const std::string& file(std::int32_t index) const {
    static const std::string kNone = "???";
    return index < 0 ? kNone : files_[static_cast<std::size_t>(index)];
  }

 private:
  struct Row {
    std::uint32_t address;
    std::int32_t file;
    // cppcheck-suppress unusedStructMember ; read by at(), through the found row
    unsigned line;
  };
  // The index offered is the one the name would get if new; a name already known keeps its first
  // index and files_ does not grow.
  std::int32_t fileIndex(const char* file) {
    auto [it, added] = file_index_.emplace(file, static_cast<std::int32_t>(files_.size()));
    if (added) files_.emplace_back(file);
    return it->second;
  }
  std::vector<Row> rows_;
  std::vector<std::string> files_;
  std::map<std::string, std::int32_t> file_index_;
};

// The address tables hold one entry per halfword, the smallest Thumb instruction. In them -1 means
// not known yet: no function assigned, or the instruction not yet decoded by callSize().
Profiler::Profiler(Board& board, const std::string& image_path)
    : board_(board),
      clock_(board.clock()),
      flash_function_(memory::kFlashSize / 2, -1),
      sram_function_(memory::kSramSize / 2, -1),
      flash_call_(memory::kFlashSize / 2, -1),
      lines_(std::make_unique<Lines>()) {
  readImage(image_path);
  image_path_ = image_path;
  // The first word of the vector table is the stack pointer the core loads at reset, and the core
  // ignores its two low bits.
  memory_.initial_sp = board_.read32(memory::kBootAlias) & ~3U;
  memory_.lowest_sp = interval_lowest_sp_ = memory_.initial_sp;
  // Heap figures need both symbols. The first one's address is where the current break is stored,
  // read again at each sample; the second one's address is itself the start of the heap.
  if (auto end = board_.findSymbol("__sbrk_heap_end")) {
    if (auto heap_start = board_.findSymbol("_end")) {
      heap_symbol_ = end->address;
      memory_.heap_known = true;
      memory_.heap_start = memory_.heap_break = heap_start->address;
    }
  }
  // In clock cycles: at 16 MHz, 0.010 s is 160,000 of them.
  sample_every_ = static_cast<std::uint64_t>(std::llround(kSampleSeconds * clock_.frequency()));
  last_now_ = clock_.now();
  // Last, so that a report from the board finds the tables filled and last_now_ set. The board
  // keeps this pointer until the destructor clears it.
  board_.setRetireListener(this);
}

Profiler::~Profiler() {
  board_.setRetireListener(nullptr);
}

// Fills functions_ and the halfword tables from the symbol table, and lines_ from the debug
// information. Throws when the file cannot be opened or read as ELF.
void Profiler::readImage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  // libelf requires this call before elf_begin().
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  if (elf == nullptr) {
    ::close(fd);
    throw std::runtime_error("cannot read " + path + ": " + elf_errmsg(-1));
  }
  // Functions: of several names for one address, a global one, else a weak one, else a
  // local one (as the board names them).
  struct Named {
    std::uint32_t address;
    std::uint32_t size;
    int rank;
    std::string name;
  };
  std::vector<Named> named;
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    // An entry size of zero gives no symbols rather than a division by zero.
    const std::size_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
      const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
      const int bind = GELF_ST_BIND(sym.st_info);
      // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the
      // address: 0x101 stands for code at 0x100.
      named.push_back({static_cast<std::uint32_t>(sym.st_value) & ~1U,
                       static_cast<std::uint32_t>(sym.st_size),
                       bind == STB_GLOBAL ? 0
                       : bind == STB_WEAK ? 1
                                          : 2,
                       name ? name : ""});
    }
  }
  // Address first, then rank: the preferred name leads its group, and the loop below keeps only
  // the first of each address.
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    return std::tie(a.address, a.rank, a.name) < std::tie(b.address, b.rank, b.name);
  });
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0 && named[i].address == named[i - 1].address) continue;
    const Named& f = named[i];
    const auto index = static_cast<std::int32_t>(functions_.size());
    functions_.push_back({demangled(f.name), f.address, f.size});
    // Marks each halfword the function covers: one at flash offset 0x100 with size 6 fills entries
    // 0x80 to 0x82. Where two functions overlap, the one starting later takes the shared
    // halfwords.
    for (std::uint32_t a = f.address; a < f.address + f.size; a += 2) {
      if (memory::inFlash(a)) flash_function_[(a - memory::kFlashBase) / 2] = index;
      if (memory::inSram(a)) sram_function_[(a - memory::kSramBase) / 2] = index;
    }
  }

  if (Dwarf* dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr)) {
    Dwarf_CU* unit = nullptr;
    Dwarf_Die die;
    while (dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, &die, nullptr) == 0) {
      Dwarf_Lines* rows = nullptr;
      std::size_t count = 0;
      if (dwarf_getsrclines(&die, &rows, &count) != 0) continue;
      for (std::size_t i = 0; i < count; ++i) {
        Dwarf_Line* row = dwarf_onesrcline(rows, i);
        Dwarf_Addr address = 0;
        int line = 0;
        bool end = false;
        if (row == nullptr || dwarf_lineaddr(row, &address) != 0) continue;
        dwarf_lineno(row, &line);
        dwarf_lineendsequence(row, &end);
        lines_->add(static_cast<std::uint32_t>(address), dwarf_linesrc(row, nullptr, nullptr),
                    static_cast<unsigned>(std::max(line, 0)), end);
      }
    }
    // add() copied the file names into strings, so nothing kept refers to memory that this call
    // frees.
    dwarf_end(dwarf);
  }
  lines_->finish();
  elf_end(elf);
  ::close(fd);
}

// The index into functions_ of the function holding `address`. It may append to functions_, so a
// lookup made before the call should be made again after it.
std::uint32_t Profiler::functionAt(std::uint32_t address) {
  std::int32_t* slot = nullptr;
  if (memory::inFlash(address)) slot = &flash_function_[(address - memory::kFlashBase) / 2];
  if (memory::inSram(address)) slot = &sram_function_[(address - memory::kSramBase) / 2];
  if (slot != nullptr && *slot >= 0) return static_cast<std::uint32_t>(*slot);
  // Code no symbol covers: one function per block, named by its address.
  const std::uint32_t block = address & ~(kBlock - 1);
  // For example, uncovered code at 0x20000134 belongs to a function named 0x20000100 with size
  // 0x100. The block is also written into the halfword's table entry, so the next lookup there
  // ends early.
  auto [it, added] = other_function_.emplace(block, static_cast<std::uint32_t>(functions_.size()));
  if (added) functions_.push_back({hexAddress(block), block, kBlock});
  if (slot != nullptr) *slot = static_cast<std::int32_t>(it->second);
  return it->second;
}

// A node stands for one function reached from one call site under one parent, so two calls of the
// same function from different lines are kept apart. The search is linear over the parent's
// children.
Profiler::Node* Profiler::child(Node* parent, std::uint32_t function, std::uint32_t call_site) {
  const auto known = std::find_if(parent->children.begin(), parent->children.end(), [&](Node* n) {
    return n->function == function && n->call_site == call_site;
  });
  if (known != parent->children.end()) return *known;
  Node& n = nodes_.emplace_back();
  n.function = function;
  n.parent = parent;
  n.call_site = call_site;
  // One cost per halfword and one to spare, so that the last byte of an odd size has an entry too:
  // size 7 gives 4 entries. Pointers to entries are kept in the ring, in the periods and in
  // gap_cost_, so the vector must not be resized later.
  n.costs.resize(functions_[function].size / 2 + 1);
  parent->children.push_back(&n);
  return &n;
}

// The parentless node of a function, one per function. The first instruction after a reset and
// exception handlers start here, so a handler's cost does not count in the inclusive cost of the
// code it interrupted.
Profiler::Node* Profiler::root(std::uint32_t function) {
  Node*& r = roots_[function];
  if (r == nullptr) {
    r = &nodes_.emplace_back();
    r->function = function;
    r->costs.resize(functions_[function].size / 2 + 1);
  }
  return r;
}

// The size in bytes of the call instruction at `address`, or 0 when it is not a call. Only results
// for flash are kept; elsewhere the code is decoded anew each time.
unsigned Profiler::callSize(std::uint32_t address) {
  std::int8_t* cached = nullptr;
  if (memory::inFlash(address)) {
    cached = &flash_call_[(address - memory::kFlashBase) / 2];
    if (*cached >= 0) return static_cast<unsigned>(*cached);
  }
  const std::uint16_t first = board_.read16(address);
  unsigned size = 0;
  // Masks out the register number: 0x4798, BLX r3, becomes 0x4780.
  if ((first & 0xFF87) == 0x4780) {
    size = 2;  // BLX Rm
  } else if (thumbSize(first) == 4 && (first & 0xF800) == 0xF000) {
    const std::uint16_t second = board_.read16(address + 2);
    // Bits 15, 14 and 12 of the second halfword set mean BL; the plain wide branch has bit 14
    // clear and so is no call.
    if ((second & 0xD000) == 0xD000) size = 4;  // BL
  }
  if (cached != nullptr) *cached = static_cast<std::int8_t>(size);
  return size;
}

// Pushes a callee below the current frame, with the last retired instruction as its call site.
// entered_ is set even while not counting, since the ring and the recorded periods need to know
// which instruction began a call.
void Profiler::enter(std::uint32_t function, std::uint32_t return_address) {
  Node* n = child(stack_.back().node, function, last_address_);
  if (counting_) ++n->calls;
  entered_ = n;
  stack_.push_back({n, return_address, false});
}

// The instruction at `address` does not follow the one before: a call, a return, a branch
// inside the function, or a jump into another one (a tail call).
void Profiler::flow(std::uint32_t address) {
  if (address == stack_.back().return_address) {
    // Functions linked by tail calls share one return address, so one return drops them together:
    // if A was called with return 0x104 and jumped to B, reaching 0x104 pops B and A. A handler's
    // frame and the bottom frame are not popped here.
    while (stack_.size() > 1 && !stack_.back().handler && stack_.back().return_address == address)
      stack_.pop_back();
    return;
  }
  // The last instruction was a call: for a 4-byte BL at 0x200 the callee's frame gets return
  // address 0x204.
  if (const unsigned size = callSize(last_address_)) {
    enter(functionAt(address), last_address_ + size);
    return;
  }
  const Function& f = functions_[stack_.back().node->function];
  // Unsigned on purpose: an address below the function wraps to a huge value and fails the test,
  // so one comparison checks both ends.
  if (address - f.low < f.size) return;
  // A return past frames that had no return of their own (longjmp, a tail call's callee).
  for (std::size_t i = stack_.size() - 1; i > 0 && !stack_[i].handler; --i) {
    if (stack_[i].return_address == address) {
      // Drops frame i and those above it, leaving its caller on top. The loop stops at i = 1, so
      // the stack is not emptied.
      stack_.resize(i);
      return;
    }
  }
  // A tail call returns where its caller would: a child of the caller, with its return.
  const std::uint32_t function = functionAt(address);
  const std::uint32_t return_address = stack_.back().return_address;
  // Looks only at the frames sharing this return address. Functions that keep jumping to each
  // other thus go back to their existing frames instead of deepening the tree on every jump.
  for (std::size_t i = stack_.size() - 1;
       i > 0 && !stack_[i].handler && stack_[i].return_address == return_address; --i) {
    if (stack_[i].node->function == function) {  // back into one of the chain
      stack_.resize(i + 1);
      return;
    }
  }
  enter(function, return_address);
}

// Adds cycles that no instruction reported as its own to the last instruction, or to a handler's
// first one after an exception entry. The caller must then move last_now_ up to now, or the same
// cycles would be charged twice.
void Profiler::charge(std::uint64_t cycles) {
  if (cycles == 0) return;
  if (counting_ && gap_cost_ != nullptr) gap_cost_->cycles += cycles;
  // The ring entry grows as well, counting or not, so that skipped() can compare a pass's full
  // length, gaps included.
  if (gap_cycles_ != nullptr) *gap_cycles_ += cycles;
  if (recording_) {
    periods_.back().cycles += cycles;
    if (gap_cost_ != nullptr) record({gap_cost_, nullptr, cycles, 0, 0});
  }
}

// Notes a cost or call in the running period for later replay. Callers check recording_ first, as
// there may be no period otherwise.
void Profiler::record(const Added& added) {
  Period& period = periods_.back();
  if (!period.whole) return;
  // An instruction of 2 cycles followed by a gap of 3 becomes one entry of 5 cycles and 1
  // instruction. A new call always gets its own entry, so that its count is not lost.
  if (!period.added.empty() && period.added.back().cost == added.cost && added.called == nullptr) {
    period.added.back().cycles += added.cycles;  // an instruction's own cycles and its gap's
    period.added.back().instructions += added.instructions;
    return;
  }
  period.added.push_back(added);
}

void Profiler::retired(std::uint32_t address, std::uint32_t size, unsigned cycles,
                       std::uint16_t flags) {
  const std::uint64_t now = clock_.now();
  // The clock already includes this instruction. With last_now_ at 1000, now at 1015 and 3 cycles
  // reported, 12 go to the instruction before and 3 to this one.
  charge(now - cycles - last_now_);
  last_now_ = now;
  address = canonical(address);
  if (stack_.empty()) {
    // Return address 1 is odd and so matches no instruction address: the bottom frame is not taken
    // for one that can return.
    stack_.push_back({root(functionAt(address)), 1, false});
  } else {
    const Function& f = functions_[stack_.back().node->function];
    // Straight-line code inside one function skips flow() altogether. Running past the function's
    // end calls it even though the address was the expected one.
    if (address != expected_next_ || address - f.low >= f.size) flow(address);
  }
  // A return to a frame whose function does not hold the address (code that moved the
  // stack itself): the address's own function, as a jump there.
  if (const Function& top = functions_[stack_.back().node->function]; address - top.low >= top.size)
    enter(functionAt(address), stack_.back().return_address);
  Node* node = stack_.back().node;
  // Looked up again: the stack's top may have changed above, and functions_ may have grown.
  const Function& f = functions_[node->function];
  ProfileCost& cost = node->costs[(address - f.low) / 2];
  if (counting_) {
    cost.cycles += cycles;
    ++cost.instructions;
  }
  // The ring holds the last kRing instructions whether counting or not, with their costs, the
  // calls they began and their cycles, for skipped() to multiply.
  Retired& r = ring_[retired_++ % kRing];
  r = {&cost, entered_, cycles};
  // Set by the previous report: the stack pointer is read one instruction after one flagged as a
  // store or write, not at every instruction.
  const bool noted = stack_due_;
  if (noted) noteStack();
  if (recording_) {
    Period& period = periods_.back();
    period.cycles += cycles;
    ++period.instructions;
    record({&cost, entered_, cycles, 1, entered_ != nullptr ? 1U : 0U});
    // The period already holds kMostTimed instructions, so it can no longer be replayed. Its lists
    // are dropped, but its cycle and instruction totals go on.
    if (period.timed.size() == kMostTimed) period.whole = false;
    if (period.whole) {
      // A stack pointer of 0 marks an instruction at which none was read; replayMemory() passes
      // over it.
      period.timed.push_back({now - period.at, noted ? sp_ : 0, node->function});
      if (noted) {
        period.lowest_sp = std::min(period.lowest_sp, sp_);
        period.last_sp = sp_;
      }
    } else {
      period.added.clear();
      period.timed.clear();
    }
  }
  // Cleared only now, so that the call is credited to the callee's first instruction, both in the
  // ring and in the period.
  entered_ = nullptr;
  gap_cost_ = &cost;
  gap_cycles_ = &r.cycles;
  expected_next_ = address + size;
  last_address_ = address;
  stack_due_ = (flags & (InstructionCost::kStore | InstructionCost::kWrite)) != 0;
  if (counting_ && now >= next_sample_) sample(now);
}

// Accounts for loop passes that the board put on the clock without reporting their instructions.
// The last `length` ring entries are taken as one pass and multiplied: entries of 1, 1 and 3
// cycles over 1000 passes add 1000, 1000 and 3000 cycles and 1000 instructions each.
void Profiler::skipped(std::uint64_t passes, std::uint64_t pass_cycles, std::size_t length) {
  const std::uint64_t now = clock_.now();
  const std::uint64_t cycles = passes * pass_cycles;
  charge(now - cycles - last_now_);
  last_now_ = now;
  // A pass longer than the ring, or than what has retired so far, cannot be looked up.
  bool same = length <= kRing && length <= retired_;
  std::uint64_t sum = 0;
  for (std::size_t k = 1; same && k <= length; ++k) sum += ring_[(retired_ - k) % kRing].cycles;
  // The ring does not show this pass. The cycles then go to the last instruction as a gap, without
  // instruction counts, and the miss is counted.
  if (!same || sum != pass_cycles) {
    ++unmatched_skips_;
    charge(cycles);
    return;
  }
  if (recording_) {
    periods_.back().cycles += cycles;
    periods_.back().instructions += passes * length;
    for (std::size_t k = 1; k <= length; ++k) {
      const Retired& r = ring_[(retired_ - k) % kRing];
      record({r.cost, r.entered, r.cycles * passes, passes, r.entered != nullptr ? passes : 0});
    }
  }
  if (!counting_) return;
  for (std::size_t k = 1; k <= length; ++k) {
    const Retired& r = ring_[(retired_ - k) % kRing];
    r.cost->cycles += r.cycles * passes;
    r.cost->instructions += passes;
    if (r.entered != nullptr) r.entered->calls += passes;
  }
}

// Drops whatever the handler left above its own frame, then the handler's frame. When there is
// none the stack ends up empty, the result has no node, and the next instruction starts from a
// root.
Profiler::Frame Profiler::popHandler() {
  while (!stack_.empty()) {
    const Frame top = stack_.back();
    stack_.pop_back();
    if (top.handler) return top;
  }
  return {nullptr, 1, true};
}

void Profiler::handlerStarted(unsigned, std::uint32_t address, bool chained) {
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);
  last_now_ = now;
  address = canonical(address);
  // Saves where the interrupted code stood, which exceptionReturned() puts back.
  Frame frame{nullptr, 1, true, expected_next_, last_address_};
  if (chained) {
    // A chained handler replaces the one that just ended without the interrupted code running in
    // between, so it takes over that handler's saved place rather than the handler's own last
    // address.
    const Frame replaced = popHandler();
    if (replaced.node != nullptr) {
      frame.saved_expected = replaced.saved_expected;
      frame.saved_last = replaced.saved_last;
    }
  }
  const std::uint32_t function = functionAt(address);
  frame.node = root(function);
  if (counting_) ++frame.node->calls;
  // Recorded without a cost, because this call does not pass through entered_ and would otherwise
  // be missing from a replayed period.
  if (recording_) record({nullptr, frame.node, 0, 0, 1});
  stack_.push_back(frame);
  expected_next_ = address;
  // The entry's cycles go to the handler's first instruction.
  gap_cost_ = &frame.node->costs[(address - functions_[function].low) / 2];
  // Entry cycles go to a sink instead of the ring entry of the interrupted instruction, which
  // would otherwise look longer than it is to skipped().
  gap_cycles_ = &gap_sink_;
  // Exception entry pushes registers, so the stack pointer has moved without a store instruction.
  stack_due_ = true;
}

void Profiler::exceptionReturned() {
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);
  last_now_ = now;
  // Putting both addresses back keeps a call recognisable across an interrupt: if the handler ran
  // just after a BL at 0x200, the callee's first instruction is again compared with 0x200 and
  // entered as a call.
  const Frame handler = popHandler();
  expected_next_ = handler.saved_expected;
  last_address_ = handler.saved_last;
}

// The call stack and the recorded periods are dropped, as the code starts over; the costs gathered
// so far stay in the tree.
void Profiler::coreReset() {
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);
  last_now_ = now;
  stack_.clear();
  expected_next_ = 1;
  gap_cycles_ = &gap_sink_;
  periods_.clear();
  recording_ = false;
}

// What decides how the next instruction is attributed. Two equal standings mean that the same
// instructions would add the same costs to the same nodes.
Profiler::Standing Profiler::standing() const {
  return {stack_, expected_next_, last_address_, entered_, stack_due_, sp_};
}

// Ends the running period and begins the next one here. A start that is not repeatable drops all
// periods and stops recording until a repeatable one comes.
void Profiler::periodStarted(bool repeatable) {
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);
  last_now_ = now;
  if (!repeatable) {
    periods_.clear();
    recording_ = false;
    return;
  }
  if (!recording_) periods_.clear();  // the running one was not recorded from its start
  Period next;
  // At most kMostPeriods finished periods and the running one are kept. Clearing the moved lists
  // keeps their memory for the new period.
  if (periods_.size() == kMostPeriods + 1) {  // reuse the oldest one's room
    next = std::move(periods_.front());
    periods_.pop_front();
    next.added.clear();
    next.timed.clear();
  }
  next.start = standing();
  next.at = now;
  next.cycles = next.instructions = 0;
  // The largest value lets the first stack pointer read become the minimum; last_sp stays 0 while
  // none has been read.
  next.lowest_sp = UINT32_MAX;
  next.last_sp = 0;
  next.whole = true;
  periods_.push_back(std::move(next));
  recording_ = true;
}

// The first of the latest `group` periods if they were recorded whole and the profiler is
// where it was at its start, with their cycles and instructions.
const Profiler::Period* Profiler::repeatingGroup(unsigned group, std::uint64_t& cycles,
                                                 std::uint64_t& instructions) const {
  cycles = instructions = 0;
  // The group needs that many finished periods besides the running one. With 5 periods and a group
  // of 2, the running one has index 4 and the group is 2 and 3.
  if (!recording_ || group == 0 || periods_.size() < std::size_t{group} + 1) return nullptr;
  const std::size_t running = periods_.size() - 1;
  const std::size_t first = running - group;
  for (std::size_t k = first; k < running; ++k) {
    if (!periods_[k].whole) return nullptr;
    cycles += periods_[k].cycles;
    instructions += periods_[k].instructions;
  }
  const Period& begun = periods_.back();  // nothing of it on the clock yet
  if (begun.cycles != 0 || begun.instructions != 0 || !begun.added.empty() ||
      !(periods_[first].start == standing()))
    return nullptr;
  return &periods_[first];
}

// Must be asked right at a period's start: cycles charged here since the last report land in the
// running period, and repeatingGroup() refuses one that is not empty. The caller's totals must
// also match those recorded.
bool Profiler::periodsRepeatable(unsigned group, std::uint64_t group_cycles,
                                 std::uint64_t group_instructions) {
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);
  last_now_ = now;
  std::uint64_t cycles = 0, instructions = 0;
  return repeatingGroup(group, cycles, instructions) != nullptr && cycles == group_cycles &&
         instructions == group_instructions;
}

// Each skipped period adds what the period `group` before it added; the memory samples
// fall where its instructions would have run.
bool Profiler::periodsSkipped(std::uint64_t count, unsigned group, std::uint64_t cycles,
                              std::uint64_t instructions) {
  // Nothing is charged here, unlike in the other reports: the time since last_now_ is the skipped
  // stretch itself, checked against `cycles` below.
  const std::uint64_t now = clock_.now();
  std::uint64_t group_cycles = 0, group_instructions = 0;
  const Period* first = repeatingGroup(group, group_cycles, group_instructions);
  const std::size_t base = periods_.size() - 1 - group;
  // Skipping 7 periods in a group of 3 is two whole groups and the group's first period once more,
  // so rest is 1.
  const std::uint64_t rest = group == 0 ? 0 : count % group;
  std::uint64_t want_cycles = group == 0 ? 0 : (count / group) * group_cycles;
  std::uint64_t want_instructions = group == 0 ? 0 : (count / group) * group_instructions;
  for (std::size_t k = 0; first != nullptr && k < rest; ++k) {
    want_cycles += periods_[base + k].cycles;
    want_instructions += periods_[base + k].instructions;
  }
  if (first == nullptr || want_cycles != cycles || want_instructions != instructions ||
      now - last_now_ != cycles) {
    ++unmatched_period_skips_;
    // What was recorded does not add up to what was skipped. The whole stretch goes to a
    // stand-alone entry named kUnrepeatedPeriods, made on first use, so that its cycles are still
    // counted.
    if (counting_) {
      std::uint32_t bucket = 0;
      while (bucket < functions_.size() && functions_[bucket].name != kUnrepeatedPeriods) ++bucket;
      if (bucket == functions_.size()) functions_.push_back({kUnrepeatedPeriods, 0, 2});
      ProfileCost& cost = root(bucket)->costs[0];
      cost.cycles += now - last_now_;
      cost.instructions += instructions;
    }
    last_now_ = now;
    periods_.clear();
    recording_ = false;
    return false;
  }
  // Memory is replayed period by period in time order, since samples and the lowest stack pointer
  // depend on when things happened; the costs below are sums and can be multiplied.
  std::uint64_t at = last_now_;
  for (std::uint64_t s = 0; s < count; ++s) {
    const Period& period = periods_[base + s % group];
    replayMemory(period, at);
    at += period.cycles;
  }
  if (counting_) {
    for (std::size_t k = 0; k < group; ++k) {
      // With 7 skipped in a group of 3, the first period counts 3 times and the other two twice
      // each.
      const std::uint64_t times = count / group + (k < rest ? 1 : 0);
      for (const Added& a : periods_[base + k].added) {
        if (a.cost != nullptr) {
          a.cost->cycles += a.cycles * times;
          a.cost->instructions += a.instructions * times;
        }
        if (a.called != nullptr) a.called->calls += a.calls * times;
      }
    }
  }
  // The profiler stands where it stood at the start of the period like the next one, and
  // the latest group are now the skipped periods' last ones, in turn.
  const Standing& next = periods_[base + rest].start;
  // Copied before the rotation below, which moves the period that `next` refers to.
  stack_ = next.stack;
  expected_next_ = next.expected_next;
  last_address_ = next.last_address;
  entered_ = next.entered;
  stack_due_ = next.stack_due;
  sp_ = next.sp;
  // Puts the group in the order it would have after really running: with a rest of 1, periods 0 1
  // 2 become 1 2 0. The running period at the end is left out.
  std::rotate(periods_.begin() + static_cast<std::ptrdiff_t>(base),
              periods_.begin() + static_cast<std::ptrdiff_t>(base + rest), periods_.end() - 1);
  // Older periods no longer lie directly before the group in time, so only the group and the
  // running period remain.
  periods_.erase(periods_.begin(), periods_.begin() + static_cast<std::ptrdiff_t>(base));
  periods_.back().start = standing();  // the period that begins here
  periods_.back().at = now;
  last_now_ = now;
  return true;
}

// What noteStack() and sample() did while `period` ran, for a skipped one from `at`.
void Profiler::replayMemory(const Period& period, std::uint64_t at) {
  // Whether a sample falls due before the period's last instruction.
  const bool sampled =
      counting_ && !period.timed.empty() && at + period.timed.back().at >= next_sample_;
  if (!sampled && !(counting_ && period.lowest_sp < memory_.lowest_sp)) {
    // No sample is due and no new lowest point can arise while counting, so the period's minimum
    // and last value have the same effect as going through it one instruction at a time.
    if (period.last_sp != 0) {
      interval_lowest_sp_ = std::min(interval_lowest_sp_, period.lowest_sp);
      sp_ = period.last_sp;
    }
    return;
  }
  // Otherwise each instruction is gone through in the order retired() uses: the stack pointer
  // first, then the sample.
  for (const Timed& t : period.timed) {
    if (t.sp != 0) noteStackAt(t.sp, at + t.at, t.function);
    if (counting_ && at + t.at >= next_sample_) sample(at + t.at);
  }
}

void Profiler::noteStack() {
  noteStackAt(board_.reg(CoreReg::SP), clock_.now(), stack_.back().node->function);
}

// Keeps two minima: one since the last sample, kept even while not counting, and one for the whole
// count, with its time and function.
void Profiler::noteStackAt(std::uint32_t sp, std::uint64_t at, std::uint32_t function) {
  sp_ = sp;
  if (sp < interval_lowest_sp_) interval_lowest_sp_ = sp;
  if (counting_ && sp < memory_.lowest_sp) {
    memory_.lowest_sp = sp;
    memory_.lowest_at = clock_.secondsAt(at);
    memory_.lowest_in = functions_[function].name;
  }
}

// The samples fall on a fixed grid from the start of the count, so that a run gives the
// same ones whether its loops' passes were skipped or run.
void Profiler::sample(std::uint64_t now) {
  // One report may cover several grid points: with samples due every 160,000 cycles from 160,000
  // on, a report at 500,000 adds those at 160,000, 320,000 and 480,000. The first carries the
  // interval's lowest point, the later ones the current stack pointer.
  while (now >= next_sample_) {
    addSample(next_sample_, sp_);
    next_sample_ += sample_every_;  // twice as far once the samples were halved
  }
}

void Profiler::addSample(std::uint64_t at, std::uint32_t sp) {
  std::uint32_t heap = 0;
  if (memory_.heap_known) {
    const std::uint32_t end = board_.read32(heap_symbol_);
    memory_.heap_break = end == 0 ? memory_.heap_start : end;  // 0 until the first _sbrk
    heap = memory_.heap_break - memory_.heap_start;
    // Seen only at samples, so a break that rose and fell again between two of them is not in the
    // peak.
    memory_.heap_peak_bytes = std::max(memory_.heap_peak_bytes, heap);
  }
  auto& samples = memory_.samples;
  // The stack figure is the deepest point since the previous sample, not the depth at this moment;
  // the next interval then starts from `sp`.
  samples.push_back({clock_.secondsAt(at), memory_.initial_sp - interval_lowest_sp_, heap});
  interval_lowest_sp_ = sp;
  if (samples.size() == kMaxSamples) {  // half as many, twice as far apart
    // Each pair becomes its later sample with the deeper stack of the two, so halving loses no
    // peak: depths 120 and 80 give 120. Writing in place works because entry i is filled from 2i
    // and 2i + 1.
    for (std::size_t i = 0; i < kMaxSamples / 2; ++i) {
      MemorySample merged = samples[2 * i + 1];
      merged.stack_bytes = std::max(merged.stack_bytes, samples[2 * i].stack_bytes);
      samples[i] = merged;
    }
    samples.resize(kMaxSamples / 2);
    sample_every_ *= 2;
  }
}

// Opens a counting window; a second call inside one does nothing. Earlier costs are not cleared,
// so a window opened after stop() adds to them.
void Profiler::start() {
  if (counting_) return;
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);  // before the window: not counted
  last_now_ = span_start_ = now;
  counting_ = true;
  interval_lowest_sp_ = sp_ = board_.reg(CoreReg::SP);
  stack_due_ = true;
  next_sample_ = now + sample_every_;
}

// Brings the costs and the span up to now without closing the window, so that results can be read
// while counting goes on.
void Profiler::settle() {
  if (!counting_) return;
  const std::uint64_t now = clock_.now();
  charge(now - last_now_);
  last_now_ = now;
  span_ += now - span_start_;
  span_start_ = now;
}

void Profiler::stop() {
  if (!counting_) return;
  settle();
  const std::uint64_t now = clock_.now();
  // The samples already due come first; the closing one is added only if none falls exactly on the
  // end.
  sample(now);
  if (memory_.samples.empty() || clock_.secondsAt(now) > memory_.samples.back().seconds)
    addSample(now, board_.reg(CoreReg::SP));  // the end of the count
  counting_ = false;
}

std::uint64_t Profiler::countedSpan() {
  settle();
  return span_;
}

ProfileCost Profiler::total() {
  settle();
  return std::accumulate(nodes_.begin(), nodes_.end(), ProfileCost{},
                         [](ProfileCost sum, const Node& n) { return sum += selfCost(n); });
}

const Profiler::Memory& Profiler::memory() {
  settle();
  return memory_;
}

ProfileCost Profiler::selfCost(const Node& node) {
  return std::accumulate(node.costs.begin(), node.costs.end(), ProfileCost{},
                         [](ProfileCost a, const ProfileCost& b) { return a += b; });
}

std::map<const Profiler::Node*, ProfileCost> Profiler::inclusiveCosts() const {
  std::map<const Node*, ProfileCost> inclusive;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {  // children after parents
    // A child is created after its parent, so walking backwards completes each node before it is
    // added to its parent: with own costs of main 10, f 5 and g 3, g gives f 8 and f gives main
    // 18.
    ProfileCost& own = inclusive[&*it];
    own += selfCost(*it);
    if (it->parent != nullptr) inclusive[it->parent] += own;
  }
  return inclusive;
}

// Sums the nodes by function name, so functions with the same name share one entry. Callers appear
// only where calls were counted.
std::map<std::string, Profiler::FunctionProfile> Profiler::functions() {
  settle();
  std::map<const Node*, ProfileCost> inclusive = inclusiveCosts();
  std::map<std::string, FunctionProfile> out;
  for (const Node& n : nodes_) {
    FunctionProfile& p = out[functions_[n.function].name];
    p.self += selfCost(n);
    p.calls += n.calls;
    if (n.parent != nullptr && n.calls != 0)
      p.callers[functions_[n.parent->function].name] += n.calls;
    // In a recursion the outer node's inclusive cost already holds the inner one's. If f costs 10
    // and its call to itself 4, the outer node gives 14 and the inner 4 must not be added again.
    bool outermost = true;
    for (const Node* up = n.parent; up != nullptr && outermost; up = up->parent)
      outermost = up->function != n.function;
    if (outermost) p.inclusive += inclusive[&n];
  }
  return out;
}

std::map<std::pair<std::string, unsigned>, ProfileCost> Profiler::lines() {
  settle();
  std::map<std::pair<std::string, unsigned>, ProfileCost> out;
  for (const Node& n : nodes_) {
    const std::uint32_t low = functions_[n.function].low;
    for (std::size_t i = 0; i < n.costs.size(); ++i) {
      if (n.costs[i].instructions == 0 && n.costs[i].cycles == 0) continue;
      const Lines::Place place = lines_->at(low + 2 * static_cast<std::uint32_t>(i));
      out[{lines_->file(place.file), place.line}] += n.costs[i];
    }
  }
  return out;
}

namespace {

struct CallgrindCall {
  std::uint64_t calls = 0;
  ProfileCost inclusive;
};
struct SourcePlace {
  std::int32_t file;
  unsigned line;
  bool operator<(const SourcePlace& other) const {
    return std::tie(file, line) < std::tie(other.file, other.line);
  }
};
// One function's own cost by source line and its calls by call site and callee.
struct CallgrindFunction {
  std::map<SourcePlace, ProfileCost> self;
  // cppcheck-suppress unusedStructMember ; read through structured bindings
  std::map<std::tuple<SourcePlace, std::uint32_t>, CallgrindCall> calls;
};

// Names written once in full, then by number (callgrind's name compression).
class Compressed {
 public:
  // The first use of a name gives "(1) name", later ones just "(1)".
  std::string operator()(const std::string& name) {
    auto [it, added] = ids_.emplace(name, ids_.size() + 1);
    return "(" + std::to_string(it->second) + ")" + (added ? " " + name : "");
  }

 private:
  std::map<std::string, std::size_t> ids_;
};

}  // namespace

// Collects everything before printing, because the summary with the totals stands ahead of the
// functions. Returns false when writing failed.
bool Profiler::writeCallgrind(std::FILE* out) {
  settle();
  // Per function: its own cost by (file, line), and its calls by call site and callee.
  std::map<std::uint32_t, CallgrindFunction> by_function;
  std::map<const Node*, ProfileCost> inclusive = inclusiveCosts();
  auto placeOf = [this](std::uint32_t address) {
    const Lines::Place p = lines_->at(address);
    return SourcePlace{p.file, p.line};
  };
  ProfileCost sum;
  for (const Node& n : nodes_) {
    CallgrindFunction& agg = by_function[n.function];
    const std::uint32_t low = functions_[n.function].low;
    for (std::size_t i = 0; i < n.costs.size(); ++i) {
      if (n.costs[i].instructions == 0 && n.costs[i].cycles == 0) continue;
      agg.self[placeOf(low + 2 * static_cast<std::uint32_t>(i))] += n.costs[i];
      sum += n.costs[i];
    }
    // A function entered before start() has no counted call but may have cycles; its edge is
    // written with 0 calls so that the caller still shows the cost.
    if (n.parent != nullptr && (n.calls != 0 || inclusive[&n].cycles != 0)) {
      CallgrindCall& call =
          by_function[n.parent->function].calls[{placeOf(n.call_site), n.function}];
      call.calls += n.calls;
      call.inclusive += inclusive[&n];
    }
  }

  std::fprintf(out,
               "# callgrind format\nversion: 1\ncreator: quenza-sim\ncmd: %s\npart: 1\n"
               "positions: line\nevents: Cycles Instructions\n",
               image_path_.c_str());
  std::fprintf(out, "summary: %llu %llu\n", static_cast<unsigned long long>(sum.cycles),
               static_cast<unsigned long long>(sum.instructions));
  // The memory results go out as comment lines, which callgrind readers ignore.
  const Memory& m = memory_;
  std::fprintf(
      out, "# stack: deepest %u bytes below the initial SP 0x%08x (SP 0x%08x at %.6f s in %s)\n",
      m.initial_sp - m.lowest_sp, m.initial_sp, m.lowest_sp, m.lowest_at,
      m.lowest_in.empty() ? "-" : m.lowest_in.c_str());
  if (m.heap_known)
    std::fprintf(out, "# heap: break 0x%08x, %u bytes above its start 0x%08x (at most %u)\n",
                 m.heap_break, m.heap_break - m.heap_start, m.heap_start, m.heap_peak_bytes);
  else
    std::fprintf(out, "# heap: the image has no __sbrk_heap_end and _end\n");
  std::fprintf(out, "# memory samples (seconds, deepest stack bytes, heap bytes):\n");
  for (const MemorySample& s : m.samples)
    std::fprintf(out, "# %.6f %u %u\n", s.seconds, s.stack_bytes, s.heap_bytes);

  // Files and functions are numbered separately, each in its own sequence.
  Compressed files;
  Compressed names;
  auto fileName = [this](std::int32_t f) { return lines_->file(f); };
  for (const auto& [function, agg] : by_function) {
    if (agg.self.empty() && agg.calls.empty()) continue;
    const SourcePlace entry = placeOf(functions_[function].low);
    // The function's own file first, then any other (inlined code) with fi=.
    std::vector<std::int32_t> order{entry.file};
    for (const auto& [place, cost] : agg.self)
      if (std::find(order.begin(), order.end(), place.file) == order.end())
        order.push_back(place.file);
    for (const auto& [key, call] : agg.calls)
      if (std::find(order.begin(), order.end(), std::get<0>(key).file) == order.end())
        order.push_back(std::get<0>(key).file);
    std::fprintf(out, "\nfl=%s\nfn=%s\n", files(fileName(entry.file)).c_str(),
                 names(functions_[function].name).c_str());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::int32_t file = order[k];
      // The cost lines after this one belong to another file, as for inlined code.
      if (k > 0) std::fprintf(out, "fi=%s\n", files(fileName(file)).c_str());
      for (const auto& [place, cost] : agg.self) {
        if (place.file != file) continue;
        std::fprintf(out, "%u %llu %llu\n", place.line,
                     static_cast<unsigned long long>(cost.cycles),
                     static_cast<unsigned long long>(cost.instructions));
      }
      for (const auto& [key, call] : agg.calls) {
        const SourcePlace& site = std::get<0>(key);
        if (site.file != file) continue;
        const std::uint32_t callee = std::get<1>(key);
        const SourcePlace target = placeOf(functions_[callee].low);
        // The format ties the calls= line to the cost line right after it: the first has the call
        // count and the callee's line, the second the call site's line and the inclusive cost.
        std::fprintf(out, "cfi=%s\ncfn=%s\ncalls=%llu %u\n%u %llu %llu\n",
                     files(fileName(target.file)).c_str(), names(functions_[callee].name).c_str(),
                     static_cast<unsigned long long>(call.calls), target.line, site.line,
                     static_cast<unsigned long long>(call.inclusive.cycles),
                     static_cast<unsigned long long>(call.inclusive.instructions));
      }
    }
  }
  std::fprintf(out, "\ntotals: %llu %llu\n", static_cast<unsigned long long>(sum.cycles),
               static_cast<unsigned long long>(sum.instructions));
  // A write error may only show once the buffer is flushed, so the flush comes before the check.
  return std::fflush(out) == 0 && std::ferror(out) == 0;
}

// Writes one line per call path with its own cycles, such as "main;f 120", the form flame graph
// tools read. Paths without cycles are left out.
bool Profiler::writeCollapsed(std::FILE* out) {
  settle();
  std::map<std::string, std::uint64_t> stacks;
  for (const Node& n : nodes_) {
    const std::uint64_t cycles = selfCost(n).cycles;
    if (cycles == 0) continue;
    std::vector<const Node*> path;
    for (const Node* up = &n; up != nullptr; up = up->parent) path.push_back(up);
    std::string key;
    // The path was gathered from the node up to its root, so it is walked in reverse to put the
    // root first.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      key += (key.empty() ? "" : ";") + functions_[(*it)->function].name;
    // Nodes that differ only in their call site have the same text and are added together.
    stacks[key] += cycles;
  }
  for (const auto& [key, cycles] : stacks)
    std::fprintf(out, "%s %llu\n", key.c_str(), static_cast<unsigned long long>(cycles));
  return std::fflush(out) == 0 && std::ferror(out) == 0;
}

}  // namespace quenza::sim
