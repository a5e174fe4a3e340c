#include "sim/instruments/gdb_target.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "sim/core/bus.h"
#include "sim/core/regular_file.h"
#include "sim/instruments/profiler.h"
#include "sim/instruments/rsp.h"
#include "sim/parts/part_kind.h"
#include "sim/parts/sensor_setting.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace quenza::sim {
namespace {

// Register numbers as the target description gives them (the order of 'g').
constexpr unsigned kXpsr = 16;
constexpr unsigned kFirstSystem = 17;  // msp psp primask basepri faultmask control
constexpr unsigned kFirstDouble = 23;  // d0..d15: s(2n) low, s(2n+1) high
constexpr unsigned kFpscr = 39;
constexpr unsigned kRegisters = 40;
constexpr CoreReg kSystemRegs[] = {CoreReg::MSP,     CoreReg::PSP,       CoreReg::PRIMASK,
                                   CoreReg::BASEPRI, CoreReg::FAULTMASK, CoreReg::CONTROL};

constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>armv7e-m</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="uint32" group="general"/>
    <reg name="r1" bitsize="32" type="uint32" group="general"/>
    <reg name="r2" bitsize="32" type="uint32" group="general"/>
    <reg name="r3" bitsize="32" type="uint32" group="general"/>
    <reg name="r4" bitsize="32" type="uint32" group="general"/>
    <reg name="r5" bitsize="32" type="uint32" group="general"/>
    <reg name="r6" bitsize="32" type="uint32" group="general"/>
    <reg name="r7" bitsize="32" type="uint32" group="general"/>
    <reg name="r8" bitsize="32" type="uint32" group="general"/>
    <reg name="r9" bitsize="32" type="uint32" group="general"/>
    <reg name="r10" bitsize="32" type="uint32" group="general"/>
    <reg name="r11" bitsize="32" type="uint32" group="general"/>
    <reg name="r12" bitsize="32" type="uint32" group="general"/>
    <reg name="sp" bitsize="32" type="data_ptr" group="general"/>
    <reg name="lr" bitsize="32" type="uint32" group="general"/>
    <reg name="pc" bitsize="32" type="code_ptr" group="general"/>
    <reg name="xpsr" bitsize="32" regnum="16" type="uint32" group="general"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" type="uint32" group="system"/>
    <reg name="basepri" bitsize="32" type="uint32" group="system"/>
    <reg name="faultmask" bitsize="32" type="uint32" group="system"/>
    <reg name="control" bitsize="32" type="uint32" group="system"/>
  </feature>
  <feature name="org.gnu.gdb.arm.vfp">
    <reg name="d0" bitsize="64" regnum="23" type="ieee_double" group="general"/>
    <reg name="d1" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d2" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d3" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d4" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d5" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d6" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d7" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d8" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d9" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d10" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d11" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d12" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d13" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d14" bitsize="64" type="ieee_double" group="general"/>
    <reg name="d15" bitsize="64" type="ieee_double" group="general"/>
    <reg name="fpscr" bitsize="32" regnum="39" type="uint32" group="general"/>
  </feature>
</target>
)";

// The STM32F401CC's flash sectors (four of 16 KB, one of 64 KB, one of 128 KB), the boot
// alias as read-only memory, and what a debugger may read or write directly.
constexpr std::string_view kMemoryMap = R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
  <memory type="rom" start="0x00000000" length="0x40000"/>
  <memory type="flash" start="0x08000000" length="0x10000">
    <property name="blocksize">0x4000</property>
  </memory>
  <memory type="flash" start="0x08010000" length="0x10000">
    <property name="blocksize">0x10000</property>
  </memory>
  <memory type="flash" start="0x08020000" length="0x20000">
    <property name="blocksize">0x20000</property>
  </memory>
  <memory type="ram" start="0x20000000" length="0x10000"/>
  <memory type="ram" start="0x40000000" length="0x20000000"/>
  <memory type="ram" start="0xe0000000" length="0x20000000"/>
</memory-map>
)";

// The standard bench's help reads as it always has; another lists its own sensors.
std::string monitorHelp(const BenchLayout& bench) {
  std::string help =
      "monitor reset            system reset: the firmware starts again, time goes on\n";
  if (bench == BenchLayout::standard()) {
    help +=
        "monitor sensor1 VALUE    sensor 1 (echo on PB1): 25, 37.5cm, 100cm@30C, 580us, open,\n"
        "monitor sensor2 VALUE      absent or stuck, as quenza-sim's --sensor1 and --sensor2\n";
  } else {
    help +=
        "monitor sensor NAME VALUE  a sensor of the bench (" + bench.names() +
        "): 25, 37.5cm,\n"
        "                           100cm@30C, 580us, open, absent or stuck, as --sensor NAME=V\n";
  }
  for (const PartKind* kind : partKinds()) {
    const std::string names = std::accumulate(bench.parts.begin(), bench.parts.end(), std::string(),
                                              [kind](std::string out, const PartWiring& part) {
                                                if (part.kind == kind)
                                                  out += (out.empty() ? "" : ", ") + part.name;
                                                return out;
                                              });
    if (!names.empty())
      help += "monitor " + std::string(kind->noun()) + " NAME VALUE  a " + kind->noun() +
              " of the bench (" + names + "): " + kind->settingsHelp() + "\n";
  }
  return help +
         "monitor time             the board's simulated time\n"
         "monitor profile start    count where every cycle goes from now on (as --profile)\n"
         "monitor profile stop     stop counting\n"
         "monitor profile save FILE  write what was counted, in callgrind's format\n";
}

// "addr,length" in hex.
bool parseRange(std::string_view text, std::uint32_t& address, std::uint32_t& length) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const auto a = rsp::parseHexNumber(text.substr(0, comma));
  const auto n = rsp::parseHexNumber(text.substr(comma + 1));
  if (!a || !n || *a > 0xFFFF'FFFF || *n > 0xFFFF'FFFF) return false;
  address = static_cast<std::uint32_t>(*a);
  length = static_cast<std::uint32_t>(*n);
  return true;
}

// Sector boundaries of the flash, for erase requests.
bool sectorBoundary(std::uint32_t address) {
  constexpr std::uint32_t kStarts[] = {0x0800'0000, 0x0800'4000, 0x0800'8000, 0x0800'C000,
                                       0x0801'0000, 0x0802'0000, 0x0804'0000};
  return std::find(std::begin(kStarts), std::end(kStarts), address) != std::end(kStarts);
}

// [address, address + length) ends inside the 32-bit address space.
bool fitsAddressSpace(std::uint32_t address, std::uint32_t length) {
  return length == 0 || address <= 0xFFFF'FFFF - (length - 1);
}

}  // namespace

std::string_view gdbTargetXml() {
  return kTargetXml;
}
std::string_view gdbMemoryMapXml() {
  return kMemoryMap;
}

std::string GdbTarget::readRegister(unsigned n) {
  if (n <= kXpsr) {
    const auto r = n == kXpsr
                       ? CoreReg::XPSR
                       : static_cast<CoreReg>(static_cast<int>(CoreReg::R0) + static_cast<int>(n));
    return rsp::hexLe(board_.reg(r), 4);
  }
  if (n < kFirstDouble) return rsp::hexLe(board_.reg(kSystemRegs[n - kFirstSystem]), 4);
  if (n < kFpscr) {
    const unsigned s = 2 * (n - kFirstDouble);
    const auto bits = [&](unsigned i) {
      return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(board_.sreg(i)));
    };
    return rsp::hexLe(bits(s) | bits(s + 1) << 32, 8);
  }
  if (n == kFpscr) return rsp::hexLe(board_.reg(CoreReg::FPSCR), 4);
  return {};
}

bool GdbTarget::writeRegister(unsigned n, const std::vector<std::uint8_t>& bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
  const std::size_t size = n >= kFirstDouble && n < kFpscr ? 8 : 4;
  if (n >= kRegisters || bytes.size() != size) return false;
  const auto low = static_cast<std::uint32_t>(v);
  if (n < kXpsr)
    board_.setReg(static_cast<CoreReg>(static_cast<int>(CoreReg::R0) + static_cast<int>(n)), low);
  else if (n == kXpsr)
    board_.setReg(CoreReg::XPSR, low);
  else if (n < kFirstDouble)
    board_.setReg(kSystemRegs[n - kFirstSystem], low);
  else if (n < kFpscr) {
    const unsigned s = 2 * (n - kFirstDouble);
    board_.setSreg(s, std::bit_cast<float>(low));
    board_.setSreg(s + 1, std::bit_cast<float>(static_cast<std::uint32_t>(v >> 32)));
  } else {
    board_.setReg(CoreReg::FPSCR, low);
  }
  return true;
}

// Whole words and halfwords where they are aligned, as a probe reads peripheral registers.
// A part that answers is returned; nothing at all is an error.
std::string GdbTarget::readMemory(std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint8_t> bytes;
  try {
    for (std::uint32_t a = address; a - address < length;) {
      const std::uint32_t left = length - (a - address);
      if (a % 4 == 0 && left >= 4) {
        const std::uint32_t w = board_.read32(a);
        for (unsigned i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        a += 4;
      } else if (a % 2 == 0 && left >= 2) {
        const std::uint16_t h = board_.read16(a);
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
        a += 2;
      } else {
        bytes.push_back(board_.read8(a));
        a += 1;
      }
    }
  } catch (const std::out_of_range&) {
    if (bytes.empty()) return "E02";
  }
  return rsp::toHex(bytes);
}

// Flash is programmed only through vFlash packets, as on the chip.
bool GdbTarget::writeMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  if (n == 0) return true;
  if (memory::inFlash(address) || memory::inBootAlias(address) ||
      memory::inFlash(address + n - 1) || memory::inBootAlias(address + n - 1))
    return false;
  try {
    for (std::uint32_t i = 0; i < n;) {
      const std::uint32_t a = address + i;
      if (a % 4 == 0 && n - i >= 4) {
        board_.write32(a, static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8 |
                                                     bytes[i + 2] << 16 | bytes[i + 3] << 24));
        i += 4;
      } else if (a % 2 == 0 && n - i >= 2) {
        board_.write16(a, static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
        i += 2;
      } else {
        board_.write8(a, bytes[i]);
        i += 1;
      }
    }
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

namespace {

WatchKind watchKind(char type) {
  return type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
}

}  // namespace

std::size_t GdbTarget::pointsOfType(char type) const {
  const auto first = points_.lower_bound({type, 0, 0});
  const auto end = type == '1' ? points_.lower_bound({'2', 0, 0}) : points_.end();
  return static_cast<std::size_t>(std::distance(first, end));
}

std::string GdbTarget::point(std::string_view packet, bool insert) {
  // Z type,addr,kind
  if (packet.size() < 4 || packet[2] != ',' || packet[1] < '0' || packet[1] > '4') return "E01";
  std::uint32_t address = 0;
  std::uint32_t kind = 0;
  const auto rest = packet.substr(3);
  if (!parseRange(rest.substr(0, rest.find(';')), address, kind)) return "E01";
  const char type = packet[1];
  const bool code = type <= '1';
  if (code && kind != 2 && kind != 3 && kind != 4) return "E01";  // Thumb sizes
  if (!code && (kind == 0 || !fitsAddressSpace(address, kind))) return "E01";
  const Point p{type, address, kind};
  if (insert) {
    // Past the chip's comparators a probe refuses, and the client says it cannot insert.
    if (type == '1' && pointsOfType('1') >= kHardwareBreakpoints) return "E04";
    if (!code && pointsOfType('2') >= kWatchpoints) return "E04";
    points_.insert(p);
    if (code)
      board_.addBreakpoint(address);
    else
      board_.addWatchpoint(address, kind, watchKind(type));
    return "OK";
  }
  const auto it = points_.find(p);
  if (it == points_.end()) return "OK";  // removing what is not there is harmless
  points_.erase(it);
  if (code)
    board_.removeBreakpoint(address);
  else
    board_.removeWatchpoint(address, kind, watchKind(type));
  return "OK";
}

void GdbTarget::forget() {
  for (const Point& p : points_) {
    if (p.type <= '1')
      board_.removeBreakpoint(p.address);
    else
      board_.removeWatchpoint(p.address, p.kind, watchKind(p.type));
  }
  points_.clear();
  erased_.clear();
}

// qXfer:OBJECT:read:ANNEX:offset,length
std::string GdbTarget::transfer(std::string_view packet) {
  std::string_view document;
  std::string_view args;
  constexpr std::string_view kFeatures = "qXfer:features:read:target.xml:";
  constexpr std::string_view kMap = "qXfer:memory-map:read::";
  if (packet.starts_with(kFeatures)) {
    document = kTargetXml;
    args = packet.substr(kFeatures.size());
  } else if (packet.starts_with(kMap)) {
    document = kMemoryMap;
    args = packet.substr(kMap.size());
  } else {
    return "E00";
  }
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  if (!parseRange(args, offset, length)) return "E01";
  if (offset > document.size()) return "E01";
  const auto part = document.substr(offset, std::min<std::size_t>(length, kMaxPacket - 16));
  return (offset + part.size() < document.size() ? "m" : "l") + std::string(part);
}

// vFlashErase:addr,length  vFlashWrite:addr:data  vFlashDone
std::string GdbTarget::flash(std::string_view packet) {
  // The history does not hold the flash: it starts again from the new image.
  if (history_) history_->restart();
  if (packet == "vFlashDone") {
    erased_.clear();
    return "OK";
  }
  if (packet.starts_with("vFlashErase:")) {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    if (!parseRange(packet.substr(12), address, length) || length == 0) return "E01";
    if (!memory::inFlash(address, length) || !sectorBoundary(address) ||
        !sectorBoundary(address + length))
      return "E02";
    board_.writeBytes(address, std::vector<std::uint8_t>(length, 0xFF));
    erased_.push_back({address, length});
    return "OK";
  }
  if (packet.starts_with("vFlashWrite:")) {
    const auto colon = packet.find(':', 12);
    if (colon == std::string_view::npos) return "E01";
    const auto address = rsp::parseHexNumber(packet.substr(12, colon - 12));
    const auto data = packet.substr(colon + 1);
    if (!address || *address > 0xFFFF'FFFF) return "E01";
    const auto a = static_cast<std::uint32_t>(*address);
    const auto n = static_cast<std::uint32_t>(data.size());
    if (!memory::inFlash(a, std::max<std::uint32_t>(n, 1))) return "E02";
    // Only into sectors erased in this programming sequence: anything else is out of order.
    const bool erased = std::any_of(erased_.begin(), erased_.end(), [&](const Range& r) {
      return a >= r.address && a - r.address <= r.length && n <= r.length - (a - r.address);
    });
    if (!erased) return "E03";
    board_.writeBytes(a, std::vector<std::uint8_t>(data.begin(), data.end()));
    return "OK";
  }
  return "";
}

std::string GdbTarget::profile(std::string_view words, bool& ok) {
  Profiler* profiler = profiler_ ? profiler_() : nullptr;
  char text[160];
  if (profiler == nullptr) {
    ok = false;
    return "no profiler on this board\n";
  }
  if (words == "start") {
    profiler->start();
    std::snprintf(text, sizeof text, "profiling from %.6f s\n", board_.seconds());
    return text;
  }
  if (words == "stop") {
    profiler->stop();
    std::snprintf(text, sizeof text, "profile stopped at %.6f s: %llu cycles counted\n",
                  board_.seconds(), static_cast<unsigned long long>(profiler->total().cycles));
    return text;
  }
  if (words.starts_with("save ") && words.size() > 5) {
    const std::string path(words.substr(5));
    std::FILE* file = std::fopen(path.c_str(), "w");
    const bool written = file != nullptr && profiler->writeCallgrind(file);
    const int cause = errno;
    if (file != nullptr && std::fclose(file) != 0 && written) {
      ok = false;
      return "cannot write " + path + ": " + std::strerror(errno) + "\n";
    }
    if (!written) {
      ok = false;
      return "cannot write " + path + ": " + std::strerror(cause) + "\n";
    }
    std::snprintf(text, sizeof text, "profile of %llu cycles written to ",
                  static_cast<unsigned long long>(profiler->total().cycles));
    return text + path + "\n";
  }
  ok = false;
  return "monitor profile wants start, stop or save FILE\n";
}

GdbTarget::Reply GdbTarget::monitor(std::string_view hex_command) {
  const auto bytes = rsp::fromHex(hex_command);
  if (!bytes) return {{"E01"}};
  std::string command(bytes->begin(), bytes->end());
  while (!command.empty() && (command.back() == ' ' || command.back() == '\n')) command.pop_back();
  const auto say = [](const std::string& text) { return "O" + rsp::toHex(text); };
  if (command.empty() || command == "help") return {{say(monitorHelp(board_.bench())), "OK"}};
  if (command.starts_with("save ") || command.starts_with("load ")) return snapshot(command);
  if (command == "reset") {
    changed();
    board_.resetSystem();
    return {{say("system reset: the firmware starts again from the reset vector\n"), "OK"}};
  }
  if (command == "time") {
    char text[96];
    std::snprintf(text, sizeof text, "%.9f s, cycle %llu\n", board_.seconds(),
                  static_cast<unsigned long long>(board_.cycles()));
    return {{say(text), "OK"}};
  }
  if (command == "profile" || command.starts_with("profile ")) {
    bool ok = true;
    const std::string text =
        profile(std::string_view(command).substr(std::min<std::size_t>(command.size(), 8)), ok);
    return {{say(text), ok ? "OK" : "E01"}};
  }
  const auto kinds = partKinds();
  const auto kind = std::find_if(kinds.begin(), kinds.end(), [&command](const PartKind* k) {
    return command.starts_with(std::string(k->noun()) + " ");
  });
  if (kind != kinds.end()) return setPart(**kind, command);
  // "sensor NAME VALUE", or "NAME VALUE" short ("sensor1 25cm").
  std::string_view words = command;
  const bool spelled_out = words.starts_with("sensor ");
  if (spelled_out) words.remove_prefix(7);
  const std::string name(words.substr(0, words.find(' ')));
  const auto index = board_.bench().find(name);
  if (spelled_out && !index)
    return {
        {say("no sensor '" + name + "' on the bench (" + board_.bench().names() + ")\n"), "E01"}};
  if (index && words.size() > name.size() + 1) {
    const std::string value(words.substr(name.size() + 1));
    UltrasonicSensor& sensor = board_.sensor(*index);
    try {
      changed();
      sensor.setSetting(parseSensorValue(value));
    } catch (const std::exception& e) {
      return {{say(name + ": " + e.what() + "\n"), "E01"}};
    }
    return {{say(sensor.name() + " now reads " + value + "\n"), "OK"}};
  }
  return {{say("unknown monitor command '" + command + "'; 'monitor help' lists them\n"), "E01"}};
}

// monitor KIND NAME VALUE: a part of one of the other kinds set from now on.
GdbTarget::Reply GdbTarget::setPart(const PartKind& kind, std::string_view command) {
  const auto say = [](const std::string& text) { return "O" + rsp::toHex(text); };
  std::string_view words = command.substr(std::strlen(kind.noun()) + 1);
  const std::string name(words.substr(0, words.find(' ')));
  const auto index = board_.bench().findPart(name);
  if (!index || board_.bench().parts[*index].kind != &kind)
    return {{say("no " + std::string(kind.noun()) + " '" + name + "' on the bench\n"), "E01"}};
  if (words.size() <= name.size() + 1)
    return {{say("monitor " + std::string(kind.noun()) + " " + name + " wants a value (" +
                 kind.settingsHelp() + ")\n"),
             "E01"}};
  try {
    const std::string setting = kind.parseSetting(words.substr(name.size() + 1));
    changed();
    board_.benchPart(*index).set(setting);
    return {{say(name + " now " + setting + "\n"), "OK"}};
  } catch (const PartValueError& e) {
    return {{say(name + ": " + e.what() + "\n"), "E01"}};
  }
}

// monitor save FILE, monitor load FILE: a snapshot as quenza-sim's --save-state and
// --load-state read and write it.
GdbTarget::Reply GdbTarget::snapshot(const std::string& command) {
  const auto say = [](const std::string& text) { return "O" + rsp::toHex(text); };
  const std::string path = command.substr(5);
  char at[64];
  if (command.starts_with("save ")) {
    const std::vector<std::uint8_t> bytes = board_.saveState();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool written =
        file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int error = errno;
    if (file != nullptr) written = std::fclose(file) == 0 && written;
    if (!written)
      return {
          {say("cannot write " + path + ": " + std::strerror(error != 0 ? error : errno) + "\n"),
           "E01"}};
    std::snprintf(at, sizeof at, " at %.6f s\n", board_.seconds());
    return {{say("state saved to " + path + at), "OK"}};
  }
  try {
    board_.loadState(readRegularFile(path, kMaxStateFileBytes));
  } catch (const std::runtime_error& e) {  // StateError, FileError
    return {{say(path + ": " + e.what() + "\n"), "E01"}};
  }
  if (history_) history_->restart();
  std::snprintf(at, sizeof at, ", taken at %.6f s\n", board_.seconds());
  return {{say("state loaded from " + path + at), "OK"}};
}

GdbTarget::Reply GdbTarget::resume(std::string_view packet, bool step) {
  // c [addr], s [addr], C sig[;addr], S sig[;addr]: the signal means nothing on a bare board.
  std::string_view address = packet.substr(1);
  if (packet[0] == 'C' || packet[0] == 'S') {
    const auto semi = address.find(';');
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
  }
  if (!address.empty()) {
    const auto a = rsp::parseHexNumber(address);
    if (!a || *a > 0xFFFF'FFFF) return {{"E01"}};
    board_.setReg(CoreReg::PC, static_cast<std::uint32_t>(*a));
  }
  if (!step) return {{}, Reply::Then::Continue};
  return {{stopped(board_.step())}};
}

std::string GdbTarget::stopped(StopReason reason) {
  return stopped(reason, board_.watchHit());
}

std::string GdbTarget::stopped(StopReason reason, const std::optional<WatchHit>& watch_hit) {
  std::string reply = "T05";
  if (reason == StopReason::Breakpoint) {
    const std::uint32_t pc = board_.reg(CoreReg::PC);
    const auto at = points_.lower_bound({'1', pc, 0});
    const bool hardware = at != points_.end() && at->type == '1' && at->address == pc;
    if (hardware && client_hwbreak_) reply += "hwbreak:;";
    if (!hardware && client_swbreak_) reply += "swbreak:;";
  } else if (reason == StopReason::Watchpoint) {
    if (const auto& hit = watch_hit) {
      // The most specific kind that the access matches.
      const char* kind = "awatch";
      for (auto p = points_.lower_bound({'2', 0, 0}); p != points_.end(); ++p) {
        const bool covers = hit->address - p->address < p->kind;
        if (covers && p->type == (hit->write ? '2' : '3')) kind = hit->write ? "watch" : "rwatch";
      }
      char text[40];
      std::snprintf(text, sizeof text, "%s:%08x;", kind, hit->address);
      reply += text;
    }
  }
  last_stop_ = reply;
  return reply;
}

std::string GdbTarget::interrupted() {
  last_stop_ = "T02";
  return last_stop_;
}

// Backwards by one instruction or to the latest breakpoint or watchpoint; at the oldest
// point kept, GDB's "No more reverse-execution history."
std::string GdbTarget::reverse(bool step) {
  if (!history_) return "";
  if (step) {
    if (history_->stepBack() == History::Where::Start) return last_stop_ = "T05replaylog:begin;";
    return stopped(StopReason::Stepped, std::nullopt);
  }
  const History::Found found = history_->continueBack();
  if (found.where == History::Where::Start) return last_stop_ = "T05replaylog:begin;";
  return stopped(found.reason, found.hit);
}

GdbTarget::Reply GdbTarget::handle(std::string_view packet) {
  if (packet.empty()) return {{""}};
  const char command = packet[0];
  const auto body = packet.substr(1);
  switch (command) {
    case '?':
      return {{last_stop_}};
    case 'g': {
      std::string all;
      for (unsigned n = 0; n < kRegisters; ++n) all += readRegister(n);
      return {{all}};
    }
    case 'G': {
      changed();
      const auto bytes = rsp::fromHex(body);
      if (!bytes || bytes->size() != (kRegisters - 16) * 4 + 16 * 8) return {{"E01"}};
      std::size_t at = 0;
      for (unsigned n = 0; n < kRegisters; ++n) {
        const std::size_t size = n >= kFirstDouble && n < kFpscr ? 8 : 4;
        writeRegister(n, std::vector<std::uint8_t>(bytes->begin() + static_cast<long>(at),
                                                   bytes->begin() + static_cast<long>(at + size)));
        at += size;
      }
      return {{"OK"}};
    }
    case 'p': {
      const auto n = rsp::parseHexNumber(body);
      if (!n || *n >= kRegisters) return {{"E01"}};
      return {{readRegister(static_cast<unsigned>(*n))}};
    }
    case 'P': {
      changed();
      const auto eq = body.find('=');
      const auto n = rsp::parseHexNumber(body.substr(0, eq));
      const auto bytes =
          eq == std::string_view::npos ? std::nullopt : rsp::fromHex(body.substr(eq + 1));
      if (!n || *n >= kRegisters || !bytes || !writeRegister(static_cast<unsigned>(*n), *bytes))
        return {{"E01"}};
      return {{"OK"}};
    }
    case 'm': {
      std::uint32_t address = 0;
      std::uint32_t length = 0;
      if (!parseRange(body, address, length) || length > kMaxPacket / 2 ||
          !fitsAddressSpace(address, length))
        return {{"E01"}};
      return {{readMemory(address, length)}};
    }
    case 'M':
    case 'X': {
      const auto colon = body.find(':');
      std::uint32_t address = 0;
      std::uint32_t length = 0;
      if (colon == std::string_view::npos || !parseRange(body.substr(0, colon), address, length) ||
          !fitsAddressSpace(address, length))
        return {{"E01"}};
      const auto data = body.substr(colon + 1);
      std::optional<std::vector<std::uint8_t>> bytes;
      if (command == 'M')
        bytes = rsp::fromHex(data);
      else
        bytes = std::vector<std::uint8_t>(data.begin(), data.end());
      if (!bytes || bytes->size() != length) return {{"E01"}};
      changed();
      return {{writeMemory(address, *bytes) ? "OK" : "E02"}};
    }
    case 'c':
    case 'C':
      return resume(packet, false);
    case 's':
    case 'S':
      return resume(packet, true);
    case 'b':
      if (history_ && (packet == "bs" || packet == "bc")) return {{reverse(packet == "bs")}};
      break;
    case 'D':
      forget();
      return {{"OK"}, Reply::Then::Detach};
    case 'k':
      return {{}, Reply::Then::Kill};
    case 'Z':
    case 'z':
      return {{point(packet, command == 'Z')}};
    case 'H':
    case 'T':
      return {{"OK"}};
    default:
      break;
  }
  if (packet.starts_with("qSupported")) {
    client_swbreak_ = packet.find("swbreak+") != std::string_view::npos;
    client_hwbreak_ = packet.find("hwbreak+") != std::string_view::npos;
    char features[128];
    std::snprintf(features, sizeof features,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                  "swbreak+;hwbreak+%s",
                  kMaxPacket, history_ ? ";ReverseStep+;ReverseContinue+" : "");
    return {{features}};
  }
  if (packet == "QStartNoAckMode") {
    no_ack_ = true;
    return {{"OK"}};
  }
  if (packet.starts_with("qXfer:")) return {{transfer(packet)}};
  if (packet.starts_with("vFlash")) return {{flash(packet)}};
  if (packet.starts_with("qRcmd,")) return monitor(packet.substr(6));
  if (packet == "qAttached" || packet.starts_with("qAttached:")) return {{"1"}};
  if (packet == "qC") return {{"QC1"}};
  if (packet == "qfThreadInfo") return {{"m1"}};
  if (packet == "qsThreadInfo") return {{"l"}};
  if (packet == "qSymbol::") return {{"OK"}};
  if (packet.starts_with("vKill")) return {{"OK"}, Reply::Then::Kill};
  return {{""}};  // not supported: the client falls back or does without
}

}  // namespace quenza::sim
