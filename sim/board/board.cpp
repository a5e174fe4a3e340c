#include "sim/board/board.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "sim/board/stm32f401.h"
#include "sim/core/elf_image.h"
#include "sim/core/hex.h"
#include "sim/parts/serial_receiver.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace quenza::sim {

CallArg::CallArg(float v) : kind(Kind::Float), bits(std::bit_cast<std::uint32_t>(v)) {}

namespace {
constexpr std::uint32_t kSerialBaud = 9600;  // the bench's serial adapter
}  // namespace

struct Board::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    std::transform(options.bench.sensors.begin(), options.bench.sensors.end(),
                   std::back_inserter(sensors), [this](const SensorWiring& wiring) {
                     return std::make_unique<UltrasonicSensor>(sensorLabel(wiring.name), clock);
                   });
    std::transform(options.bench.parts.begin(), options.bench.parts.end(),
                   std::back_inserter(parts),
                   [this](const PartWiring& wiring) { return wiring.kind->make(clock); });
  }

  Options options;
  Clock clock;
  EventLog log;
  Stm32f401 chip{clock, log};
  // The bench's parts, in its table's order.
  std::vector<std::unique_ptr<UltrasonicSensor>> sensors;
  std::vector<std::unique_ptr<Part>> parts;
  // Off the chip, so a reset of the chip leaves it be.
  SerialReceiver serial_in{clock, kSerialBaud};
  std::optional<ElfImage> image;
  std::uint64_t image_hash = 0;
  std::vector<StatePart> state_parts;
  bool reset_requested = false;
  bool reset_by_debugger = false;
  // Reported once per start of the board.
  bool framing_error_noted = false;
  HostTimes host_times;

  void wireBench();

  void resetModels() {
    chip.resetBlocks();
    for (const auto& sensor : sensors) sensor->reset();
    for (const auto& model : parts) model->reset();
    chip.resetCore();
    reset_requested = false;
    reset_by_debugger = false;
  }
  void debuggerWrite(std::uint32_t address, unsigned size, std::uint32_t value);
  void noteFramingError(std::uint64_t cycle);
  StopReason run(const Cpu::Target& target);
};

void Board::Impl::noteFramingError(std::uint64_t cycle) {
  if (framing_error_noted) return;
  framing_error_noted = true;
  log.add({EventKind::Note, cycle, clock.secondsAt(cycle), 0, 0,
           "framing error on PA9: a frame's stop bit was low, its byte is lost (reported once)"});
}

// A reset that the firmware requests (AIRCR.SYSRESETREQ) happens between two runs of the
// core and the run goes on.
StopReason Board::Impl::run(const Cpu::Target& target) {
  for (;;) {
    const StopReason r = chip.cpu.run(target);
    clock.catchUp(clock.now());  // a stopped board shows its lines as they are
    if (r != StopReason::Stopped || !reset_requested) return r;
    reset_requested = false;
    log.add({EventKind::Note, clock.now(), clock.seconds(), chip.cpu.currentPc(), 0,
             "system reset requested by the firmware"});
    // Time goes on across a software reset: the clock stays.
    resetModels();
  }
}

Board::Board() : Board(Options{}) {}

Board::Board(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& b = *impl_;
  b.chip.bus.setStrict(b.options.strict);
  b.wireBench();
  b.chip.scb.onResetRequest([&b] {
    b.reset_requested = true;
    b.reset_by_debugger = b.chip.bus.debuggerAccess();
    if (!b.reset_by_debugger) b.chip.cpu.requestStop();
  });
  b.chip.cpu.setSymbolizer([&b](std::uint32_t pc) { return b.image ? b.image->symbolAt(pc) : ""; });
  b.chip.cpu.mapMemory();
  for (std::size_t i = 0; i < b.sensors.size(); ++i)
    b.sensors[i]->setSetting(defaultSensorSetting(b.options.bench.sensors[i].name));
  reset();
}

// The parts on the chip's pins: each echo drives its chip input; each trigger pin drives
// every sensor on it, in the bench's order; the serial adapter listens on PA9.
void Board::Impl::wireBench() {
  if (auto fault = wiringFault(options.bench)) throw std::invalid_argument(fault->cause);
  Gpio& pa = chip.gpio_a;
  pa.line(Stm32f401::kUsart1TxPin).connect([this](bool level, std::uint64_t cycle) {
    serial_in.lineChanged(level, cycle);
  });
  // The adapter sends nothing, and an idle UART line is high (low would be a break).
  pa.setInput(Stm32f401::kUsart1RxPin, true);
  serial_in.onFramingError([this](std::uint8_t, std::uint64_t cycle) { noteFramingError(cycle); });
  const auto& wiring = options.bench.sensors;
  for (std::size_t i = 0; i < wiring.size(); ++i) {
    const SensorWiring& w = wiring[i];
    sensors[i]->echo().connect(
        [gpio = chip.port(w.echo.port), pin = w.echo.pin](bool level, std::uint64_t cycle) {
          gpio->setInput(pin, level, cycle);
        });
    chip.port(w.trigger.port)->line(w.trigger.pin).connect(sensors[i]->triggerInput());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartWiring& w = options.bench.parts[i];
    const auto roles = w.kind->pins();
    for (std::size_t r = 0; r < roles.size(); ++r) {
      Gpio* gpio = chip.port(w.pins[r].port);
      const unsigned pin = w.pins[r].pin;
      if (roles[r].part_drives)
        parts[i]->pin(r).connect(
            [gpio, pin](bool level, std::uint64_t cycle) { gpio->setInput(pin, level, cycle); });
      else
        gpio->line(pin).connect(parts[i]->pin(r));
    }
  }
}

Board::~Board() = default;

void Board::load(const std::string& elf_path) {
  ElfImage image = ElfImage::load(elf_path);
  Impl& b = *impl_;
  std::fill(b.chip.bus.flash().begin(), b.chip.bus.flash().end(), 0xFF);  // erased
  for (const auto& seg : image.segments()) {
    auto& mem = memory::inFlash(seg.address) ? b.chip.bus.flash() : b.chip.bus.sram();
    const std::uint32_t base =
        memory::inFlash(seg.address) ? memory::kFlashBase : memory::kSramBase;
    std::copy(seg.bytes.begin(), seg.bytes.end(), mem.begin() + (seg.address - base));
  }
  b.image = std::move(image);
  b.image_hash = stateHash(b.chip.bus.sram(), stateHash(b.chip.bus.flash()));
  reset();
}

namespace {

void checkImage(const StateHeader& header, std::uint64_t image_hash) {
  if (header.image_hash != image_hash)
    throw StateImageError("the snapshot is of another image (its hash " +
                          hexWord(header.image_hash) + ", this image's " + hexWord(image_hash) +
                          ")");
}

}  // namespace

std::uint64_t Board::imageHash() const {
  return impl_->image_hash;
}

StateWriter Board::stateWriter() const {
  const Impl& b = *impl_;
  return StateWriter({b.image_hash, b.clock.now(), b.clock.seconds()});
}

void Board::save(StateWriter& w) const {
  const Impl& b = *impl_;
  b.clock.save(w);
  b.chip.save(w);
  w.part("bench");
  w.u32(static_cast<std::uint32_t>(b.sensors.size()));
  for (const auto& part : b.sensors) part->save(w);
  // Only a bench with parts of the other kinds has their part: the standard bench's
  // snapshots stay as they were.
  if (!b.parts.empty()) {
    w.part("parts");
    w.u32(static_cast<std::uint32_t>(b.parts.size()));
    for (const auto& model : b.parts) model->save(w);
  }
  b.serial_in.save(w);
  b.log.save(w);
  w.part("board");
  w.boolean(b.reset_requested);
  w.boolean(b.reset_by_debugger);
  w.boolean(b.framing_error_noted);
}

void Board::load(StateReader& r) {
  Impl& b = *impl_;
  checkImage(r.header(), b.image_hash);
  b.clock.load(r);
  b.chip.load(r);
  r.part("bench");
  if (r.u32() != b.sensors.size())
    throw StateError("the snapshot is of another bench (another number of sensors)");
  for (const auto& part : b.sensors) part->load(r);
  if (r.partFollows("parts") == b.parts.empty())
    throw StateError("the snapshot is of another bench (another number of parts)");
  if (!b.parts.empty()) {
    r.part("parts");
    if (r.u32() != b.parts.size())
      throw StateError("the snapshot is of another bench (another number of parts)");
    for (const auto& model : b.parts) model->load(r);
  }
  b.serial_in.load(r);
  b.log.load(r);
  r.part("board");
  b.reset_requested = r.boolean();
  b.reset_by_debugger = r.boolean();
  b.framing_error_noted = r.boolean();
  b.clock.checkLoaded();
}

void Board::addStatePart(StatePart part) {
  impl_->state_parts.push_back(std::move(part));
}

std::vector<std::uint8_t> Board::saveState(StateUse use) const {
  const Impl& b = *impl_;
  StateWriter w({b.image_hash, b.clock.now(), b.clock.seconds()}, use);
  save(w);
  for (const StatePart& part : impl_->state_parts) part.save(w);
  return w.finish();
}

void Board::loadState(std::span<const std::uint8_t> file, StateUse use) {
  StateReader r(file, use);
  const auto loadAll = [this](StateReader& from) {
    load(from);
    for (const StatePart& part : impl_->state_parts) part.load(from);
    from.finish();
  };
  checkImage(r.header(), impl_->image_hash);
  const std::vector<std::uint8_t> before = saveState(use);
  try {
    loadAll(r);
  } catch (const StateError&) {
    StateReader back(before, use);
    loadAll(back);
    throw;
  }
}

void Board::reset() {
  Impl& b = *impl_;
  b.clock.reset(16'000'000);
  b.resetModels();
  b.serial_in.reset(b.chip.gpio_a.level(Stm32f401::kUsart1TxPin));
  b.chip.resetNotes();
  b.framing_error_noted = false;
}

StopReason Board::runCycles(std::uint64_t cycles) {
  return impl_->run({impl_->clock.now() + cycles, std::nullopt, nullptr});
}

StopReason Board::runFor(double seconds) {
  const Clock& board_clock = impl_->clock;
  const double end = board_clock.seconds() + seconds;
  // The core clock may change meanwhile: go in steps at the current frequency.
  for (;;) {
    const double left = end - board_clock.seconds();
    const Clock::Cycles n = board_clock.cyclesFor(left);
    if (n == 0) return StopReason::Elapsed;
    const StopReason r = runCycles(n);
    if (r != StopReason::Elapsed) return r;
  }
}

StopReason Board::runUntilSymbol(std::string_view name, std::uint64_t max_cycles) {
  const Symbol s = symbol(name);
  return impl_->run({impl_->clock.now() + max_cycles, s.address, nullptr});
}

StopReason Board::runUntil(const std::function<bool()>& done, std::uint64_t max_cycles) {
  return impl_->run({impl_->clock.now() + max_cycles, std::nullopt, &done});
}

void Board::setExact(bool exact) {
  impl_->chip.cpu.setExact(exact);
}

void Board::setBlockRuns(bool on) {
  impl_->chip.cpu.setBlockRuns(on);
}

void Board::setReturnsInRun(bool on) {
  impl_->chip.cpu.setReturnsInRun(on);
}

std::uint64_t Board::blockInstructions() const {
  return impl_->chip.cpu.blockInstructions();
}

std::uint64_t Board::skippedPasses() const {
  return impl_->chip.cpu.skippedPasses();
}

std::uint64_t Board::skippedPeriods() const {
  return impl_->chip.cpu.skippedPeriods();
}

std::uint64_t Board::skippedInstructions() const {
  return impl_->chip.cpu.skippedInstructions();
}

std::uint64_t Board::instructions() const {
  return impl_->chip.cpu.instructions();
}

namespace {

Cpu::DataWatch dataWatch(std::uint32_t address, std::uint32_t size, WatchKind kind) {
  return {address, std::max<std::uint32_t>(size, 1), kind != WatchKind::Write,
          kind != WatchKind::Read};
}

}  // namespace

void Board::setEngineRenewal(unsigned runs) {
  impl_->chip.cpu.setEngineRenewal(runs);
}

void Board::setRetireListener(RetireListener* listener) {
  impl_->chip.cpu.setRetireListener(listener);
}

CoreWorkCounts Board::workCounts() const {
  return impl_->chip.cpu.workCounts();
}

void Board::setHostTiming(bool on) {
  impl_->host_times.setEnabled(on);
  impl_->clock.setHostTimes(on ? &impl_->host_times : nullptr);
  impl_->chip.cpu.setHostTimes(on ? &impl_->host_times : nullptr);
}

const HostTimes& Board::hostTimes() const {
  return impl_->host_times;
}

std::uint32_t Board::engineRenewals() const {
  return impl_->chip.cpu.engineRenewals();
}

void Board::addBreakpoint(std::uint32_t address) {
  impl_->chip.cpu.addBreakpoint(address);
}

void Board::removeBreakpoint(std::uint32_t address) {
  impl_->chip.cpu.removeBreakpoint(address);
}

void Board::addWatchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind) {
  impl_->chip.cpu.addDataWatch(dataWatch(address, size, kind));
}

void Board::removeWatchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind) {
  impl_->chip.cpu.removeDataWatch(dataWatch(address, size, kind));
}

std::optional<WatchHit> Board::watchHit() const {
  return impl_->chip.cpu.watchHit();
}

StopReason Board::runToInstruction(std::uint64_t count,
                                   const std::function<void(StopReason)>& met) {
  Impl& b = *impl_;
  const Cpu& cpu = b.chip.cpu;
  // Close to it by a run that looks every 256 cycles at most (an instruction takes at least
  // one), the rest one instruction at a time.
  constexpr std::uint64_t kNear = 300;
  const std::function<bool()> near = [&cpu, count] { return cpu.instructions() + kNear >= count; };
  const auto debugStop = [](StopReason r) {
    return r == StopReason::Breakpoint || r == StopReason::Watchpoint;
  };
  for (;;) {
    if (cpu.instructions() >= count) return StopReason::Elapsed;
    const StopReason r =
        cpu.instructions() + kNear < count ? b.run({Clock::kNever, std::nullopt, &near}) : step();
    if (debugStop(r)) {
      if (met && cpu.instructions() < count) met(r);
      continue;
    }
    if (r != StopReason::PredicateMet && r != StopReason::Stepped) return r;
  }
}

StopReason Board::step(std::uint64_t max_cycles) {
  Cpu::Target target{impl_->clock.now() + max_cycles, std::nullopt, nullptr};
  target.single_step = true;
  return impl_->run(target);
}

void Board::resetSystem(std::string_view by) {
  impl_->log.add({EventKind::Note, impl_->clock.now(), impl_->clock.seconds(), 0, 0,
                  "system reset by " + std::string(by)});
  impl_->resetModels();
}

void Board::requestStop() {
  impl_->chip.cpu.requestStop();
}

CallResult Board::call(std::string_view function, std::initializer_list<CallArg> args,
                       std::uint64_t max_cycles) {
  Impl& b = *impl_;
  Cpu& cpu = b.chip.cpu;
  const Symbol fn = symbol(function);

  // The interrupted context comes back after the call, as with a debugger's call.
  constexpr CoreReg kSaved[] = {CoreReg::R0,  CoreReg::R1, CoreReg::R2,  CoreReg::R3,
                                CoreReg::R4,  CoreReg::R5, CoreReg::R6,  CoreReg::R7,
                                CoreReg::R8,  CoreReg::R9, CoreReg::R10, CoreReg::R11,
                                CoreReg::R12, CoreReg::LR, CoreReg::SP,  CoreReg::PC};
  std::uint32_t saved[std::size(kSaved)];
  for (std::size_t i = 0; i < std::size(kSaved); ++i) saved[i] = cpu.reg(kSaved[i]);
  const std::uint32_t saved_flags = cpu.reg(CoreReg::XPSR);
  const bool saved_sleep = cpu.sleeping();

  unsigned next_int = 0;
  unsigned next_float = 0;
  std::vector<std::uint32_t> stacked;
  for (const CallArg& a : args) {
    if (a.kind == CallArg::Kind::Int && next_int < 4)
      cpu.setReg(static_cast<CoreReg>(static_cast<int>(CoreReg::R0) + next_int++), a.bits);
    else if (a.kind == CallArg::Kind::Float && next_float < 16)
      cpu.setSregBits(next_float++, a.bits);
    else
      stacked.push_back(a.bits);
  }
  std::uint32_t sp = saved[14] - 4 * static_cast<std::uint32_t>(stacked.size());
  sp &= ~7U;  // AAPCS: 8-byte aligned at a public interface
  for (std::size_t i = 0; i < stacked.size(); ++i)
    write32(sp + 4 * static_cast<std::uint32_t>(i), stacked[i]);
  cpu.setReg(CoreReg::SP, sp);
  cpu.setReg(CoreReg::LR, memory::kReturnPage | 1U);
  cpu.setReg(CoreReg::PC, fn.address);
  cpu.setSleeping(false);

  const std::uint64_t start = b.clock.now();
  StopReason r = b.run({start + max_cycles, memory::kReturnPage, nullptr});
  CallResult result{r, cpu.reg(CoreReg::R0), sreg(0), b.clock.now() - start};
  if (r == StopReason::SymbolReached) {
    result.reason = StopReason::CallReturned;
    for (std::size_t i = 0; i < std::size(kSaved); ++i) cpu.setReg(kSaved[i], saved[i]);
    cpu.setReg(CoreReg::XPSR, saved_flags);
    cpu.setSleeping(saved_sleep);
  }
  return result;
}

namespace {
std::out_of_range noMemory(std::uint32_t address) {
  return std::out_of_range("nothing on the bus at " + hexWord(address));
}
}  // namespace

std::uint8_t Board::read8(std::uint32_t address) {
  auto v = impl_->chip.bus.read(address, 1);
  if (!v) throw noMemory(address);
  return static_cast<std::uint8_t>(*v);
}
std::uint16_t Board::read16(std::uint32_t address) {
  auto v = impl_->chip.bus.read(address, 2);
  if (!v) throw noMemory(address);
  return static_cast<std::uint16_t>(*v);
}
std::uint32_t Board::read32(std::uint32_t address) {
  auto v = impl_->chip.bus.read(address, 4);
  if (!v) throw noMemory(address);
  return *v;
}
float Board::readFloat(std::uint32_t address) {
  return std::bit_cast<float>(read32(address));
}

std::vector<std::uint8_t> Board::readBytes(std::uint32_t address, std::size_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(read8(address + static_cast<std::uint32_t>(i)));
  return out;
}

// A debugger's write of AIRCR.SYSRESETREQ resets the chip as it completes, as through a
// probe: the core is halted, so no run is due to take it.
void Board::Impl::debuggerWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (!chip.bus.write(address, size, value)) throw noMemory(address);
  if (memory::inFlash(address) || address < memory::kFlashSize || memory::inSram(address))
    chip.cpu.invalidateCode(address, size);
  if (!reset_requested || !reset_by_debugger) return;
  log.add({EventKind::Note, clock.now(), clock.seconds(), 0, 0,
           "system reset requested by the debugger (AIRCR.SYSRESETREQ)"});
  resetModels();
}

void Board::write8(std::uint32_t address, std::uint8_t value) {
  impl_->debuggerWrite(address, 1, value);
}
void Board::write16(std::uint32_t address, std::uint16_t value) {
  impl_->debuggerWrite(address, 2, value);
}
void Board::write32(std::uint32_t address, std::uint32_t value) {
  impl_->debuggerWrite(address, 4, value);
}
void Board::writeBytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!impl_->chip.bus.write(address + static_cast<std::uint32_t>(i), 1, bytes[i]))
      throw noMemory(address + static_cast<std::uint32_t>(i));
  impl_->chip.cpu.invalidateCode(address, static_cast<std::uint32_t>(bytes.size()));
}

std::uint32_t Board::reg(CoreReg r) {
  return impl_->chip.cpu.reg(r);
}
void Board::setReg(CoreReg r, std::uint32_t value) {
  impl_->chip.cpu.setReg(r, value);
}
float Board::sreg(unsigned n) {
  return std::bit_cast<float>(impl_->chip.cpu.sregBits(n));
}
void Board::setSreg(unsigned n, float value) {
  impl_->chip.cpu.setSregBits(n, std::bit_cast<std::uint32_t>(value));
}

std::optional<Symbol> Board::findSymbol(std::string_view name) const {
  return impl_->image ? impl_->image->find(name) : std::nullopt;
}
Symbol Board::symbol(std::string_view name) const {
  auto s = findSymbol(name);
  if (!s) throw std::out_of_range("no symbol " + std::string(name) + " in the image");
  return *s;
}
std::string Board::symbolAt(std::uint32_t address) const {
  return impl_->image ? impl_->image->symbolAt(address) : "";
}

void Board::inject(Fault fault, unsigned irq) {
  Impl& b = *impl_;
  switch (fault) {
    case Fault::ClockSwitchStuck:
      b.chip.rcc.setClockSwitchStuck(true);
      break;
    case Fault::FlashLatencyStuck:
      b.chip.flash.setLatencyStuck(true);
      break;
    case Fault::UsartStalled:
      b.chip.usart1.setStalled(true);
      break;
    case Fault::Irq:
      if (irq >= exc::kIrqCount)
        throw std::out_of_range("no device interrupt " + std::to_string(irq));
      enableIrq(irq);
      raiseIrq(irq);
      break;
  }
  b.log.add({EventKind::FaultInjected, b.clock.now(), b.clock.seconds(), 0,
             fault == Fault::Irq ? irq : 0, faultName(fault, irq)});
}

void Board::raiseIrq(unsigned irq) {
  impl_->chip.exceptions.setPending(exc::kFirstIrq + irq);
  impl_->chip.cpu.recheck();
}
void Board::enableIrq(unsigned irq) {
  impl_->chip.exceptions.setIrqEnabled(irq, true);
  impl_->chip.cpu.recheck();
}
void Board::pendException(unsigned number) {
  impl_->chip.exceptions.setPending(number);
  impl_->chip.cpu.recheck();
}

Clock& Board::clock() {
  return impl_->clock;
}
std::uint64_t Board::cycles() const {
  return impl_->clock.now();
}
double Board::seconds() const {
  return impl_->clock.seconds();
}
EventLog& Board::log() {
  return impl_->log;
}
const std::optional<HaltInfo>& Board::halt() const {
  return impl_->chip.cpu.halt();
}

void Board::onIoAccess(std::function<void(const IoAccess&)> listener) {
  Impl& b = *impl_;
  if (!listener) {
    b.chip.bus.onFirmwareAccess(nullptr);
    return;
  }
  b.chip.bus.onFirmwareAccess([&b, listener = std::move(listener)](const BusAccess& a) {
    listener({b.clock.now(), b.clock.seconds(), b.chip.cpu.currentPc(), a.address, a.size, a.value,
              a.write, a.model});
  });
}

std::vector<const Peripheral*> Board::blocks() const {
  return impl_->chip.blocks();
}

std::vector<BlockInfo> Board::map() const {
  return impl_->chip.map();
}

Nvic& Board::nvic() {
  return impl_->chip.nvic;
}
Scb& Board::scb() {
  return impl_->chip.scb;
}
FpuControl& Board::fpu() {
  return impl_->chip.fpu;
}
SysTick& Board::systick() {
  return impl_->chip.systick;
}
Dwt& Board::dwt() {
  return impl_->chip.dwt;
}
CoreDebug& Board::coreDebug() {
  return impl_->chip.core_debug;
}
Rcc& Board::rcc() {
  return impl_->chip.rcc;
}
Pwr& Board::pwr() {
  return impl_->chip.pwr;
}
FlashInterface& Board::flash() {
  return impl_->chip.flash;
}
Gpio& Board::gpioA() {
  return impl_->chip.gpio_a;
}
Gpio& Board::gpioB() {
  return impl_->chip.gpio_b;
}
Usart& Board::usart1() {
  return impl_->chip.usart1;
}
Gpio& Board::gpio(char port) {
  Gpio* gpio = impl_->chip.port(port);
  if (gpio == nullptr) throw std::out_of_range(std::string("GPIO") + port + " is off the bus");
  return *gpio;
}
const BenchLayout& Board::bench() const {
  return impl_->options.bench;
}
std::size_t Board::sensorCount() const {
  return impl_->sensors.size();
}
UltrasonicSensor& Board::sensor(std::size_t index) {
  if (index >= impl_->sensors.size())
    throw std::out_of_range("the bench has " + std::to_string(impl_->sensors.size()) +
                            " sensors, no sensor " + std::to_string(index));
  return *impl_->sensors[index];
}
std::size_t Board::benchPartCount() const {
  return impl_->parts.size();
}
Part& Board::benchPart(std::size_t index) {
  if (index >= impl_->parts.size())
    throw std::out_of_range("the bench has " + std::to_string(impl_->parts.size()) +
                            " parts, no part " + std::to_string(index));
  return *impl_->parts[index];
}
SerialReceiver& Board::serialReceiver() {
  return impl_->serial_in;
}

}  // namespace quenza::sim
