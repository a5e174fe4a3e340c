// The quenza-sim command run as a process on the real firmware image.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include "sim/cli/tests/command_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "sim/core/tests/named_case.h"

namespace {

using quenza::cases::PrintTo;
using quenza_test::Command;
using quenza_test::Outcome;
using quenza_test::slurp;
namespace fs = std::filesystem;

const std::string kFirmware = QUENZA_FIRMWARE_ELF;
const std::string kCheckedBench = std::string(QUENZA_EXAMPLES_DIR) + "/checked-bench.yaml";
// The banner and one pair, nothing else: the echo is timed by polling, so the last digit
// may be off by one count either way.
const std::regex kFirstPair(R"(INICIANDO\r\nDistancia1=(\d+\.\d\d)\r\nDistancia2=(\d+\.\d\d)\r\n)");

bool hasFunction(const std::string& name) {
  std::string command = QUENZA_NM " --defined-only " + kFirmware;
  std::FILE* nm = popen(command.c_str(), "r");
  if (nm == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string text = line;
    found = found || text.ends_with(" " + name + "\n");
  }
  pclose(nm);
  return found;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// On a shared trigger the firmware triggers both modules again within 60 ms of the previous
// trigger, for sensor 2's measurement: the datasheet monitor's end report says so for each.
void expectOnlyTheSharedTriggerReport(const std::string& err) {
  const std::regex report(
      R"(quenza-sim: sensor [12]: trigger-within-cycle \d+ times?, first at \d+\.\d{6} s: .*)");
  const auto lines = linesOf(err);
  EXPECT_EQ(lines.size(), 2U) << err;
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, report)) << line;
}

// A pseudo-terminal: its master end, and the path of the end the command is given (-1 and ""
// if there is none).
struct Terminal {
  int master = -1;
  std::string path;
};

Terminal openTerminal() {
  Terminal terminal{posix_openpt(O_RDWR | O_NOCTTY), ""};
  if (terminal.master < 0) return terminal;
  if (grantpt(terminal.master) != 0 || unlockpt(terminal.master) != 0) {
    close(terminal.master);
    return {};
  }
  terminal.path = ptsname(terminal.master);
  return terminal;
}

void expectFirstPair(const std::string& out, double cm1, double cm2) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kFirstPair)) << out;
  EXPECT_NEAR(std::stod(m[1]), cm1, 0.015) << out;
  EXPECT_NEAR(std::stod(m[2]), cm2, 0.015) << out;
}

TEST_F(Command, StdoutIsExactlyTheSerialBytes) {
  auto r = run({"--duration", "0.3", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectFirstPair(r.out, 25.0, 150.0);
  EXPECT_EQ(r.err, "") << "a default run says nothing of what the firmware does by design";
}

TEST_F(Command, SensorFlagsReachTheFirmware) {
  auto r = run({"--duration", "0.3", "--sensor1", "580us", "--sensor2", "absent", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectFirstPair(r.out, 10.0, 0.0);
  EXPECT_NE(r.out.find("Distancia2=0.00\r\n"), std::string::npos) << r.out;
}

TEST_F(Command, ExitCodes) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* err_says;
    std::size_t lines;  // on standard output, each whole; 0: not counted
  } cases[] = {
      {{"--expect", "INICIANDO\\r\\nDistancia1=", "--timeout", "5", kFirmware},
       0,
       "expected text",
       2},
      {{"--fail", "Distancia1=", "--timeout", "5", kFirmware}, 1, "fail text \"Distancia1=\"", 2},
      {{"--expect", "Distancia1=99", "--expect", "INICIANDO", "--expect", "Distancia2=\\t",
        "--timeout", "0.3", kFirmware},
       42,
       "still unseen: \"Distancia1=99\", \"Distancia2=\\t\"\n",
       3},
      {{"--expect", "Distancia1=25.00\\r\\n", kFirmware}, 0, "expected text", 2},
      {{"--expect", "Distancia2=150.01", kFirmware}, 0, "expected text", 3},
      {{"--scenario", std::string(QUENZA_EXAMPLES_DIR) + "/approach.yaml", kFirmware},
       0,
       "expected text \"Distancia2=20.0\"",
       0},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.front() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_says), std::string::npos) << c.args.front() << "\n" << r.err;
    // A decided run goes on to the end of the line that decided it, and no further.
    ASSERT_GE(r.out.size(), 2U) << c.args.front();
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << c.args.front() << "\n" << r.out;
    if (c.lines != 0) {
      EXPECT_EQ(count(r.out, "\n"), c.lines) << c.args.front() << "\n" << r.out;
    }
  }
}

// A text written unquoted in YAML keeps its backslashes: the time-out shows each text that
// never came, escaped, so the difference can be seen.
TEST_F(Command, ATimeOutNamesTheTextsStillUnseen) {
  const std::string scenario = (dir_ / "unquoted.yaml").string();
  std::ofstream(scenario) << "expect: Distancia1=25.01\\r\\n\ntimeout: 0.3\n";
  auto r = run({"--scenario", scenario, kFirmware});
  EXPECT_EQ(r.exit_code, 42) << r.err;
  EXPECT_NE(r.err.find("with expected text still unseen: \"Distancia1=25.01\\\\r\\\\n\"\n"),
            std::string::npos)
      << r.err;
}

// Images made for the table below: one flash segment holding the sixteen system vectors
// and a few Thumb instructions after them.
namespace image {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kFlash = 0x0800'0000;
constexpr std::uint32_t kCode = kFlash + 16 * 4;
constexpr std::uint16_t kUdf = 0xDE00;   // udf #0: an undefined instruction
constexpr std::uint16_t kBxLr = 0x4770;  // bx lr: back to the faulting instruction
constexpr std::uint16_t kSpin = 0xE7FE;  // b .

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Reset runs `reset_code`, HardFault `hard_fault_code`, every other handler spins.
Bytes tiny(std::uint16_t reset_code, std::uint16_t hard_fault_code) {
  constexpr std::size_t kHeader = 52, kProgramHeader = 32, kSegment = kHeader + kProgramHeader;
  Bytes seg(16 * 4 + 6, 0);
  put32(seg, 0, 0x2001'0000);
  for (std::size_t n : {2, 4, 5, 6, 11, 12, 14, 15}) put32(seg, 4 * n, (kCode + 4) | 1);
  put32(seg, 4, kCode | 1);
  put32(seg, 12, (kCode + 2) | 1);
  put16(seg, 64, reset_code);
  put16(seg, 66, hard_fault_code);
  put16(seg, 68, kSpin);

  Bytes elf(kSegment + seg.size(), 0);
  std::copy(seg.begin(), seg.end(), elf.begin() + kSegment);
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put16(elf, 16, 2);            // ET_EXEC
  put16(elf, 18, 40);           // EM_ARM
  put32(elf, 20, 1);            // EV_CURRENT
  put32(elf, 24, kCode | 1);    // entry
  put32(elf, 28, kHeader);      // program headers
  put32(elf, 36, 0x0500'0400);  // EABI5, hard float
  put16(elf, 40, kHeader);
  put16(elf, 42, kProgramHeader);
  put16(elf, 44, 1);
  put32(elf, kHeader + 0, 1);  // PT_LOAD
  put32(elf, kHeader + 4, kSegment);
  put32(elf, kHeader + 8, kFlash);
  put32(elf, kHeader + 12, kFlash);
  put32(elf, kHeader + 16, static_cast<std::uint32_t>(seg.size()));
  put32(elf, kHeader + 20, static_cast<std::uint32_t>(seg.size()));
  put32(elf, kHeader + 24, 5);  // R X
  put32(elf, kHeader + 28, 4);
  return elf;
}

// The good tiny image with one header field or vector changed.
Bytes with(std::size_t offset, std::uint32_t value, unsigned bytes = 4) {
  Bytes b = tiny(kSpin, kSpin);
  if (bytes == 2)
    put16(b, offset, static_cast<std::uint16_t>(value));
  else
    put32(b, offset, value);
  return b;
}
constexpr std::size_t kVectors = 84;  // file offset of the vector table
constexpr std::size_t kPaddr = 52 + 12;

}  // namespace image

// Every kind of bad input: one line on stderr that names the flag or file (and the line
// in a scenario) and the cause, nothing on stdout, exit 2. An image that starts and then
// faults for ever ends with a lockup report and exit 1, and no input makes the board hang.
TEST_F(Command, BadInputGivesOneClearMessage) {
  using image::Bytes;
  const auto file = [&](const std::string& name, const Bytes& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
  };
  const auto text = [&](const std::string& name, const std::string& content) {
    return file(name, Bytes(content.begin(), content.end()));
  };
  const auto yaml = [&](const std::string& content) {
    static int n = 0;
    return text("s" + std::to_string(++n) + ".yaml", content);
  };
  std::ifstream in(kFirmware, std::ios::binary);
  const Bytes firmware{std::istreambuf_iterator<char>(in), {}};
  const auto patched = [&](const std::string& name, std::size_t at, std::uint32_t v) {
    Bytes b = firmware;
    image::put32(b, at, v);
    return file(name, b);
  };
  const std::uint32_t fw_vectors = image::get32(firmware, 52 + 4);  // segment 0's offset
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.string();
  const std::string firmware_copy = file("copy.elf", firmware);
  const std::string read_scenario = yaml("duration: 1\n");
  // One anchored text of half a megabyte, named again and again: 65 GB once expanded.
  std::string aliases = "fail: [&s \"" + std::string(500'000, 'x') + "\"";
  for (int i = 0; i < 130'000; ++i) aliases += ", *s";
  aliases += "]\n";

  const struct {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> says;  // each part of the message
  } cases[] = {
      // Flags and their values.
      {"unknown flag", {"--bogus", kFirmware}, 2, {"--bogus"}},
      {"flag twice", {"--duration", "1", "--duration", "2", kFirmware}, 2, {"--duration"}},
      {"two images", {kFirmware, kFirmware}, 2, {"not expected"}},
      {"flag without value", {kFirmware, "--sensor1"}, 2, {"--sensor1"}},
      {"sensor junk",
       {"--sensor1", "far", kFirmware},
       2,
       {"--sensor1", "unknown sensor value 'far'"}},
      {"sensor too far", {"--sensor1", "1e308", kFirmware}, 2, {"--sensor1", "out of range"}},
      {"echo too long", {"--sensor2", "2000ms", kFirmware}, 2, {"--sensor2", "out of range"}},
      {"air too hot", {"--sensor2", "25@1e308C", kFirmware}, 2, {"--sensor2", "out of range"}},
      {"time junk", {"--duration", "nan", kFirmware}, 2, {"--duration", "unknown time 'nan'"}},
      {"time too long", {"--duration", "1e300", kFirmware}, 2, {"--duration", "out of range"}},
      {"time negative", {"--timeout", "-2", kFirmware}, 2, {"--timeout", "negative"}},
      {"fault junk", {"--fault", "melt", kFirmware}, 2, {"--fault", "unknown fault 'melt'"}},
      {"fault irq", {"--fault", "irq:85", kFirmware}, 2, {"--fault", "0 to 84"}},
      {"fault late", {"--fault", "irq:5@1e9", kFirmware}, 2, {"--fault", "out of range"}},
      {"speed tiny", {"--speed", "1e-300", kFirmware}, 2, {"--speed", "0.001 to 1000"}},
      {"text empty", {"--expect", "", kFirmware}, 2, {"--expect", "not empty"}},
      {"value empty", {"--duration", "", kFirmware}, 2, {"--duration needs a value"}},
      {"file name empty", {"--vcd", "", kFirmware}, 2, {"--vcd needs a value"}},
      {"optional value empty", {"--check-readings=", kFirmware}, 2, {"--check-readings needs"}},
      {"datasheet rules empty",
       {"--strict-sensors=,", kFirmware},
       2,
       {"--strict-sensors: an empty kind in ','"}},
      {"text escape", {"--fail", "\\q", kFirmware}, 2, {"--fail", "unknown escape"}},
      {"tolerance negative",
       {"--check-readings=-1", kFirmware},
       2,
       {"--check-readings", "'-1' is not a number of cm"}},
      {"datasheet rule unknown",
       {"--strict-sensors=bogus", kFirmware},
       2,
       {"--strict-sensors", "unknown kind 'bogus'"}},
      {"serial sink unknown", {"--serial", "tty", kFirmware}, 2, {"--serial wants", "'tty'"}},
      {"serial file unnamed", {"--serial", "file:", kFirmware}, 2, {"--serial wants"}},
      {"serial link alone", {"--serial-link", "/tmp/q", kFirmware}, 2, {"needs --serial pty"}},
      {"gdb port too big", {"--gdb", "70000", kFirmware}, 2, {"--gdb wants a TCP port", "70000"}},
      {"gdb address junk",
       {"--gdb-address", "nowhere.invalid", "--gdb", "0", kFirmware},
       2,
       {"--gdb-address", "no IPv4 address"}},
      {"trace filter alone",
       {"--trace-io-filter", "USART1", kFirmware},
       2,
       {"--trace-io-filter needs --trace-io"}},
      // Files the run is to write.
      {"waveform nowhere",
       {"--vcd", "/nonexistent/run.vcd", kFirmware},
       2,
       {"--vcd: cannot create /nonexistent/run.vcd"}},
      {"waveform a directory", {"--vcd", folder, kFirmware}, 2, {"--vcd", folder}},
      {"profile nowhere",
       {"--profile", "/nonexistent/p.out", kFirmware},
       2,
       {"--profile: cannot write /nonexistent/p.out"}},
      {"serial file nowhere",
       {"--serial", "file:/nonexistent/out", kFirmware},
       2,
       {"--serial: cannot open /nonexistent/out"}},
      {"output over the firmware",
       {"--vcd", firmware_copy, firmware_copy},
       2,
       {"--vcd " + firmware_copy + " is the same file as the firmware image"}},
      {"output over the scenario",
       {"--plot", read_scenario, "--scenario", read_scenario, kFirmware},
       2,
       {"is the same file as --scenario"}},
      {"two outputs one file",
       {"--trace-io", folder + "/x", "--plot", folder + "/./x", kFirmware},
       2,
       {"--trace-io " + folder + "/x is the same file as --plot " + folder + "/./x",
        "a file of its own"}},
      // Firmware files.
      {"image missing", {"/nonexistent/quenza.elf"}, 2, {"/nonexistent/quenza.elf", "cannot open"}},
      {"image a directory", {folder}, 2, {folder, "is a directory"}},
      {"image a FIFO", {fifo}, 2, {fifo, "FIFO"}},
      {"image a device", {"/dev/zero"}, 2, {"/dev/zero", "character device"}},
      {"image empty", {text("empty.elf", "")}, 2, {"empty.elf", "empty file"}},
      {"image text", {text("notes.elf", "hello\n")}, 2, {"notes.elf", "not an ELF file"}},
      {"image truncated",
       {file("cut.elf", Bytes(firmware.begin(), firmware.begin() + 3000))},
       2,
       {"cut.elf", "truncated"}},
      {"image for x86",
       {patched("x86.elf", 16, 3 << 16 | 2)},
       2,
       {"x86.elf", "machine 3 is not ARM"}},
      {"image relocatable",
       {file("rel.elf", image::with(16, 1, 2))},
       2,
       {"rel.elf", "not an executable"}},
      {"segment outside",
       {file("far.elf", image::with(image::kPaddr, 0x3000'0000))},
       2,
       {"far.elf", "segment 0 at 0x30000000", "outside flash and SRAM"}},
      {"stack outside SRAM",
       {file("sp.elf", image::with(image::kVectors, 0x0800'1000))},
       2,
       {"sp.elf", "initial stack pointer 0x08001000"}},
      {"HardFault vector zero",
       {file("hf0.elf", image::with(image::kVectors + 12, 0))},
       2,
       {"hf0.elf", "HardFault vector (entry 3) is zero"}},
      {"vector outside flash",
       {file("nmi.elf", image::with(image::kVectors + 8, 0x3000'0001))},
       2,
       {"nmi.elf", "NMI vector 0x30000001", "outside the image's code"}},
      {"vector past the code",
       {file("pend.elf", image::with(image::kVectors + 12, 0x0800'4001))},
       2,
       {"pend.elf", "HardFault vector 0x08004001"}},
      {"vector in ARM state",
       {file("arm.elf", image::with(image::kVectors + 4, 0x0800'0040))},
       2,
       {"arm.elf", "Reset vector 0x08000040 lacks the Thumb bit"}},
      {"device vector zero",
       {patched("irq0.elf", fw_vectors + 4 * 16, 0)},
       2,
       {"irq0.elf", "IRQ0 vector (entry 16) is zero"}},
      // Scenario files.
      {"scenario missing",
       {"--scenario", "/nonexistent/s.yaml", kFirmware},
       2,
       {"/nonexistent/s.yaml", "cannot open"}},
      {"scenario a directory", {"--scenario", folder, kFirmware}, 2, {folder, "is a directory"}},
      {"scenario a FIFO", {"--scenario", fifo, kFirmware}, 2, {fifo, "FIFO"}},
      {"scenario a device", {"--scenario", "/dev/zero", kFirmware}, 2, {"/dev/zero", "device"}},
      {"scenario not text",
       {"--scenario", yaml("duration: 1\n\xff\xfe"), kFirmware},
       2,
       {".yaml:2: not UTF-8"}},
      {"scenario truncated",
       {"--scenario", yaml("sensor2:\n  - {at: 0,\n"), kFirmware},
       2,
       {".yaml:3: "}},
      {"key a list",
       {"--scenario", yaml("[sensor1]: 5\n"), kFirmware},
       2,
       {".yaml:1: a key of the scenario must be a plain word"}},
      {"key a map",
       {"--scenario", yaml("duration: 1\n{a: 1}: 5\n"), kFirmware},
       2,
       {".yaml:2: a key of the scenario must be a plain word"}},
      {"point key a list",
       {"--scenario", yaml("sensor1:\n  - {[at]: 1, value: 5}\n"), kFirmware},
       2,
       {".yaml:2: a key of a point of sensor1"}},
      {"fault key a map",
       {"--scenario", yaml("faults:\n  - {{a: 1}: 2}\n"), kFirmware},
       2,
       {".yaml:2: a key of a fault"}},
      {"key twice",
       {"--scenario", yaml("sensor1: 5\nduration: 1\nsensor1: 6\n"), kFirmware},
       2,
       {".yaml:3: key 'sensor1' appears twice"}},
      {"point key twice",
       {"--scenario", yaml("sensor1:\n  - {at: 0, value: 5, at: 1}\n"), kFirmware},
       2,
       {".yaml:2: key 'at' appears twice"}},
      {"times out of order",
       {"--scenario", yaml("sensor1:\n  - {at: 2, value: 5}\n  - {at: 1, value: 6}\n"), kFirmware},
       2,
       {".yaml:3: the points of sensor1 must be in increasing time"}},
      {"time twice",
       {"--scenario", yaml("faults:\n  - {fault: usart-stalled@1, at: 2}\n"), kFirmware},
       2,
       {".yaml:2: a fault's time is given twice"}},
      {"value out of range",
       {"--scenario", yaml("sensor2: 1e308\n"), kFirmware},
       2,
       {".yaml:1: sensor value '1e308' is out of range"}},
      {"time out of range",
       {"--scenario", yaml("\nduration: 1e300\n"), kFirmware},
       2,
       {".yaml:2: time '1e300' is out of range"}},
      {"list for a value",
       {"--scenario", yaml("timeout: [1]\n"), kFirmware},
       2,
       {".yaml:1: timeout must be a single value"}},
      {"map for a list",
       {"--scenario", yaml("faults: {fault: usart-stalled}\n"), kFirmware},
       2,
       {".yaml:1: faults must be a list"}},
      {"nothing for a value",
       {"--scenario", yaml("duration:\ntimeout: 3\n"), kFirmware},
       2,
       {".yaml:1: duration needs a value"}},
      {"tolerance out of range",
       {"--scenario", yaml("check_readings: -3\n"), kFirmware},
       2,
       {".yaml:1: the tolerance '-3'"}},
      {"scalar for the file",
       {"--scenario", yaml("hello\n"), kFirmware},
       2,
       {".yaml:1: a scenario is a mapping"}},
      {"aliases expanding too far",
       {"--scenario", yaml(aliases), kFirmware},
       2,
       {".yaml: too large once its aliases are expanded"}},
      {"nested too deep",
       {"--scenario", yaml("fail: " + std::string(500, '[') + std::string(500, ']')), kFirmware},
       2,
       {".yaml:1: lists and mappings nested more than 64 levels deep"}},
      // Images that start and then fault for ever.
      {"fault in HardFault",
       {file("lockup.elf", image::tiny(image::kUdf, image::kUdf))},
       1,
       {"firmware halted", "lockup"}},
      {"HardFault returns to the fault",
       {file("loop.elf", image::tiny(image::kUdf, image::kBxLr))},
       1,
       {"firmware halted", "lockup", "the same fault"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
    if (c.exit_code == 2) {
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err.rfind("quenza-sim: ", 0), 0u) << c.what << "\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << "\n" << r.err;
    }
    for (const auto& part : c.says)
      EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ": no '" << part << "' in\n"
                                                     << r.err;
  }
  EXPECT_TRUE(slurp(firmware_copy) == std::string(firmware.begin(), firmware.end()))
      << "an output was written over the firmware image";
}

// Every example that waits for a text ends with the exit status its README gives it.
TEST_F(Command, ExamplesEndWithTheExitStatusTheirReadmeGives) {
  const fs::path examples = QUENZA_EXAMPLES_DIR;
  const std::string readme = slurp(examples / "README.md");
  const std::regex waits_for_text(R"((^|\n)expect:)");
  int examples_run = 0;
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (entry.path().extension() != ".yaml") continue;
    if (!std::regex_search(slurp(entry.path()), waits_for_text)) continue;
    const std::string name = entry.path().filename().string();
    const std::regex documented("- `" + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                                R"(` \(exit (\d+)\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, documented)) << name << ": no exit status in README";
    auto r = run({"--scenario", entry.path().string(), kFirmware});
    EXPECT_EQ(r.exit_code, std::stoi(m[1])) << name << "\n" << r.err;
    ++examples_run;
  }
  EXPECT_GT(examples_run, 0) << "no example waits for a text in " << examples;
}

TEST_F(Command, StuckFlashLatencyHaltsInErrorHandlerWithNoOutput) {
  // The clock set-up reads the wait states back and gives up on a mismatch. The halt report
  // names the function by its symbol, so the image must keep one.
  ASSERT_TRUE(hasFunction("Error_Handler")) << "the image has no Error_Handler symbol";
  auto r = run({"--fault", "flash-latency-stuck", "--duration", "5", kFirmware});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("injected: flash-latency-stuck"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("firmware halted in Error_Handler at"), std::string::npos) << r.err;
}

// The core stops for good but USART1 keeps shifting: the byte the firmware had already handed
// to it reaches stdout before the halt is reported. Between lines nothing is in flight.
TEST_F(Command, HaltStillSendsTheBytesTheUsartHolds) {
  const std::string full = run({"--duration", "0.3", kFirmware}).out;
  const struct {
    const char* at;
    std::size_t in_flight;
  } cases[] = {{"0.016", 1}, {"0.0165", 1}, {"0.017", 1}, {"0.25", 0}};
  for (const auto& c : cases) {
    const std::string sent_by_then = run({"--duration", c.at, kFirmware}).out;
    auto r = run({"--fault", std::string("irq:37@") + c.at, "--duration", "1", kFirmware});
    EXPECT_EQ(r.exit_code, 1) << c.at << "\n" << r.err;
    EXPECT_EQ(r.out, full.substr(0, sent_by_then.size() + c.in_flight)) << c.at;
    EXPECT_NE(r.err.find("firmware halted in Default_Handler"), std::string::npos) << r.err;
  }
}

TEST_F(Command, TimestampsStampEachLineInOrder) {
  auto r = run({"--timestamps", "--duration", "1.0", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> texts;
  std::vector<double> stamps;
  double last = -1.0;
  const std::regex stamped(R"(\[ *(\d+\.\d{6})\] (.*\r))");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    EXPECT_EQ(line.find(']'), 12u) << line;  // fixed width
    double at = std::stod(m[1]);
    EXPECT_GT(at, last) << line;
    last = at;
    texts.push_back(m[2]);
    stamps.push_back(at);
  }
  ASSERT_EQ(texts.size(), 5u) << r.out;
  EXPECT_EQ(texts[0], "INICIANDO\r");
  EXPECT_EQ(texts[1].rfind("Distancia1=25.0", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2].rfind("Distancia2=", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3].rfind("Distancia1=25.0", 0), 0u) << texts[3];
  EXPECT_EQ(texts[4].rfind("Distancia2=", 0), 0u) << texts[4];
  // The pairs leave every 0.54 to 0.78 s.
  for (std::size_t first : {1u, 2u}) {
    EXPECT_GE(stamps[first + 2] - stamps[first], 0.54) << texts[first];
    EXPECT_LE(stamps[first + 2] - stamps[first], 0.78) << texts[first];
  }
}

// A program that sets USART1 up and writes to it, but never clocks GPIOA nor puts PA9 in
// AF7: nothing leaves the pin, as on the chip, and one note says why.
TEST_F(Command, ForgottenPinSetUpSendsNothingAndSaysWhyOnce) {
  auto r = run({"--duration", "0.05", QUENZA_SERIAL_FIXTURE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::regex note(
      R"(quenza-sim: \[   0\.\d{6}\] note: USART1 is sending but PA9 is not in AF7 \(GPIOA's )"
      R"(clock is off\)[^\n]* \(pc 0x080000[0-9a-f]{2}\)\n)");
  EXPECT_TRUE(std::regex_match(r.err, note)) << r.err;
}

// A run ended from outside (SIGINT, SIGTERM) or by a fail text still writes every byte
// USART1 had sent: the same bytes, time stamps included, as a run to the instant it ended.
TEST_F(Command, OutputSurvivesTheEndOfTheRun) {
  const struct {
    int signal;  // 0: ended by the fail text
    std::vector<std::string> flags;
  } cases[] = {
      {SIGTERM, {}},
      {SIGINT, {"--timestamps"}},
      {SIGTERM, {"--timestamps", "--sensor2", "open"}},
      {0, {"--fail", "Distancia2=1"}},
      {0, {"--timestamps", "--fail", "INICIANDO\\r\\nDist"}},
  };
  const std::regex ended(R"(quenza-sim: (interrupted|fail text .*sent) at (\d+\.\d{6}) s)");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--speed", "0", kFirmware});
    Outcome r;
    if (c.signal != 0) {
      const pid_t pid = start(args);
      // Well into the run, and at a different point of a line each time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const auto lines = [&] {
        const std::string out = slurp(outPath());
        return std::count(out.begin(), out.end(), '\n');
      };
      while (lines() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * static_cast<int>(i)));
      kill(pid, c.signal);
      r = finish(pid);
    } else {
      r = run(args);
    }
    EXPECT_EQ(r.exit_code, c.signal != 0 ? 0 : 1) << i << "\n" << r.err;
    // The line that says when, then the datasheet monitor's end-of-run report.
    const auto lines = linesOf(r.err);
    ASSERT_FALSE(lines.empty()) << i;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, ended)) << i << "\n" << r.err;
    for (std::size_t l = 1; l < lines.size(); ++l)
      EXPECT_NE(lines[l].find("trigger-within-cycle"), std::string::npos) << lines[l];
    // The board is deterministic: a run to the same instant sends the same bytes.
    std::vector<std::string> again = c.flags;
    again.erase(std::remove(again.begin(), again.end(), "--fail"), again.end());
    if (c.signal == 0) again.pop_back();  // the fail text
    // The fail text's last byte is stamped to the nearest microsecond: run a microsecond on;
    // a run it ends goes on to the end of that line.
    const double until = std::stod(m[2]) + (c.signal == 0 ? 0.2 : 0.0);
    again.insert(again.end(), {"--duration", std::to_string(until), kFirmware});
    std::string reference = run(again).out;
    if (c.signal == 0) {  // the lines up to the one that holds the fail text's last byte
      const auto lines_sent =
          static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
      std::size_t end = 0;
      for (std::size_t n = 0; n < lines_sent && end != std::string::npos; ++n)
        end = reference.find('\n', end) + 1;
      reference.resize(std::min(end, reference.size()));
      EXPECT_TRUE(r.out.ends_with("\r\n")) << i << "\n" << r.out;
    }
    EXPECT_EQ(r.out, reference) << i;
    EXPECT_GT(r.out.size(), 20u) << i;
  }
}

// However the run ends (a signal, a fail text, a halt, the time limit), the files it was
// asked for are whole: the waveform up to the moment it ended, the plot closed, every
// trace row complete.
TEST_F(Command, FilesAreWholeHoweverTheRunEnds) {
  const struct {
    const char* what;
    int signal;
    std::vector<std::string> flags;
    int exit_code;
  } cases[] = {
      {"SIGTERM", SIGTERM, {}, 0},
      {"SIGINT", SIGINT, {"--timestamps"}, 0},
      {"SIGHUP", SIGHUP, {}, 0},
      {"fail text", 0, {"--fail", "Distancia2"}, 1},
      {"halt", 0, {"--fault", "flash-latency-stuck"}, 1},
      {"time limit", 0, {"--duration", "0.7"}, 0},
  };
  const std::regex ended(R"(at (\d+\.\d{6}) s)");
  for (const auto& c : cases) {
    const fs::path vcd = dir_ / "run.vcd", svg = dir_ / "run.svg", csv = dir_ / "io.csv";
    const fs::path profile = dir_ / "run.callgrind", folded = dir_ / "run.folded";
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--speed", "0", "--vcd", vcd.string(), "--plot", svg.string(),
                             "--trace-io", csv.string(), "--profile", profile.string(),
                             "--profile-collapsed", folded.string(), kFirmware});
    Outcome r;
    if (c.signal != 0) {
      const pid_t pid = start(args);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (slurp(outPath()).find("Distancia2=") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kill(pid, c.signal);
      r = finish(pid);
    } else {
      r = run(args);
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
    // When the run says it ended; the time limit's run says nothing and ends on the limit.
    double end_s = 0.7;
    std::smatch m;
    if (c.exit_code != 0 || c.signal != 0) {
      ASSERT_TRUE(std::regex_search(r.err, m, ended)) << c.what << "\n" << r.err;
      end_s = std::stod(m[1]);
    }
    if (c.signal != 0) {
      EXPECT_EQ(r.err.rfind("quenza-sim: interrupted at ", 0), 0U) << c.what << "\n" << r.err;
    }

    const std::string wave = slurp(vcd);
    EXPECT_NE(wave.find("$enddefinitions $end\n"), std::string::npos) << c.what;
    ASSERT_TRUE(wave.ends_with("\n")) << c.what;
    const auto last = wave.rfind('\n', wave.size() - 2);
    ASSERT_EQ(wave[last + 1], '#') << c.what << ": " << wave.substr(last + 1);
    const double wave_end_s = std::stod(wave.substr(last + 2)) * 1e-10;
    EXPECT_GE(wave_end_s, end_s - 1e-6) << c.what;
    EXPECT_LE(wave_end_s, end_s + 0.011) << c.what;

    const std::string plot = slurp(svg);
    EXPECT_EQ(plot.rfind("<?xml", 0), 0U) << c.what;
    EXPECT_TRUE(plot.ends_with("</svg>\n")) << c.what;

    const std::string trace = slurp(csv);
    ASSERT_TRUE(trace.ends_with("\n")) << c.what;
    const auto rows = linesOf(trace);
    ASSERT_GT(rows.size(), 10U) << c.what;
    EXPECT_EQ(rows[0], "seconds,cycle,pc,function,access,block,register,size,value") << c.what;
    for (const auto& row : rows) {  // nine fields; a function's commas are inside quotes
      bool quoted = false;
      const auto separators = std::count_if(row.begin(), row.end(), [&quoted](char ch) {
        if (ch == '"') quoted = !quoted;
        return ch == ',' && !quoted;
      });
      ASSERT_EQ(separators, 8) << c.what << ": " << row;
    }

    // The profile counts every cycle up to the end: its summary, its totals and the sum of
    // the folded stacks agree.
    const std::string calls = slurp(profile);
    std::smatch summary, totals;
    ASSERT_TRUE(std::regex_search(calls, summary, std::regex(R"(\nsummary: (\d+) \d+\n)")))
        << c.what;
    ASSERT_TRUE(std::regex_search(calls, totals, std::regex(R"(\ntotals: (\d+) \d+\n$)")))
        << c.what;
    EXPECT_EQ(summary[1], totals[1]) << c.what;
    const double profile_s = std::stod(summary[1]) / 16e6;
    EXPECT_GE(profile_s, end_s - 1e-6) << c.what;
    EXPECT_LE(profile_s, end_s + 0.011) << c.what;
    const auto stacks = linesOf(slurp(folded));
    const std::uint64_t stacked = std::accumulate(
        stacks.begin(), stacks.end(), std::uint64_t{0}, [](std::uint64_t sum, const auto& line) {
          return sum + std::stoull(line.substr(line.rfind(' ') + 1));
        });
    EXPECT_EQ(std::to_string(stacked), summary[1].str()) << c.what;
    fs::remove(vcd), fs::remove(svg), fs::remove(csv), fs::remove(profile), fs::remove(folded);
  }
}

// The terminal the run is in goes away (an ssh session drops): the kernel hangs the terminal
// up and sends SIGHUP, and every later write to it fails. The run still ends as interrupted,
// by an exit and not the signal, with its files whole.
TEST_F(Command, HungUpTerminalEndsTheRunWithItsFilesWhole) {
  const auto [master, terminal] = openTerminal();
  ASSERT_GE(master, 0) << "no pseudo-terminal";
  const fs::path vcd = dir_ / "run.vcd";
  std::vector<std::string> args = {QUENZA_SIM, "--speed", "0", "--vcd", vcd.string(), kFirmware};
  std::vector<char*> argv(args.size() + 1, nullptr);
  std::transform(args.begin(), args.end(), argv.begin(), [](auto& a) { return a.data(); });
  // A session of its own whose controlling terminal is the pseudo-terminal, as a login's is.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&files, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, STDIN_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&files, master);  // else the terminal never hangs up
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, QUENZA_SIM, &files, &attributes, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);

  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  fcntl(master, F_SETFL, O_NONBLOCK);
  while (screen.find("Distancia2=") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(screen.find("Distancia2="), std::string::npos) << screen;
  close(master);  // the hang-up
  const Outcome r = finish(pid);
  EXPECT_EQ(r.killed_by, 0) << "killed by signal " << r.killed_by;
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
  const std::string wave = slurp(vcd);
  EXPECT_NE(wave.find("$enddefinitions $end\n"), std::string::npos);
  ASSERT_TRUE(wave.ends_with("\n"));
  EXPECT_EQ(wave[wave.rfind('\n', wave.size() - 2) + 1], '#') << "no end time";
}

// An output that cannot take more (here a full disk) ends the run with one line naming it and
// the cause, and exit 1: on standard output too, which is not a reader that left.
TEST_F(Command, OutputThatCannotBeWrittenIsNamedWithTheCause) {
  const struct {
    std::vector<std::string> flags;
    const char* out;
    const char* says;
  } cases[] = {
      {{}, "/dev/full", "quenza-sim: cannot write standard output: No space left on device"},
      {{"--vcd", "/dev/full"}, "", "quenza-sim: --vcd: cannot write /dev/full: "},
      {{"--plot", "/dev/full"}, "", "quenza-sim: --plot: cannot write /dev/full: "},
      {{"--trace-io", "/dev/full"}, "", "quenza-sim: --trace-io: cannot write /dev/full: "},
      {{"--serial", "file:/dev/full"}, "", "quenza-sim: --serial: cannot write /dev/full: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {QUENZA_SIM, "--speed", "0", "--duration", "2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(kFirmware);
    const std::string out = *c.out != '\0' ? c.out : outPath();
    const int exit_code = quenza_test::waitExit(quenza_test::spawnProgram(args, out, errPath()));
    const std::string err = slurp(errPath());
    EXPECT_EQ(exit_code, 1) << c.says << "\n" << err;
    EXPECT_NE(err.find(std::string(c.says)), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device\n"), std::string::npos) << err;
    EXPECT_EQ(count(err, "cannot write"), 1U) << err;
  }
}

// A reader that goes away ends the run without a word; no standard output at all is an
// error as any other.
TEST_F(Command, ClosedStdoutEndsTheRunQuietly) {
  for (bool pipe_reader_gone : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (pipe_reader_gone)
      posix_spawn_file_actions_adddup2(&files, fds[1], STDOUT_FILENO);
    else
      posix_spawn_file_actions_addclose(&files, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&files, fds[0]);
    posix_spawn_file_actions_addclose(&files, fds[1]);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string sim = QUENZA_SIM, speed = "--speed", zero = "0", elf = kFirmware;
    char* argv[] = {sim.data(), speed.data(), zero.data(), elf.data(), nullptr};
    close(fds[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QUENZA_SIM, &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
    close(fds[1]);
    auto r = finish(pid, std::chrono::seconds(30));
    EXPECT_EQ(r.killed_by, 0) << pipe_reader_gone;
    EXPECT_EQ(r.exit_code, pipe_reader_gone ? 0 : 1) << pipe_reader_gone;
    EXPECT_EQ(r.err, pipe_reader_gone
                         ? ""
                         : "quenza-sim: cannot write standard output: Bad file descriptor\n")
        << pipe_reader_gone;
  }
}

TEST_F(Command, ReadingCheckPassesTheFirmwareWithOneSummaryLine) {
  auto r = run({"--scenario", kCheckedBench, kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::regex summary(
      R"(quenza-sim: reading check: (\d+) lines checked, largest error (\d+\.\d+) cm \(line \d+ at [0-9.]+ s\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, summary)) << r.err;
  EXPECT_EQ(std::stoul(m[1]), count(r.out, "Distancia")) << r.out;
  EXPECT_LE(std::stod(m[2]), 0.05);
  EXPECT_EQ(count(r.err, "reading check"), 1U) << r.err;
}

// Benches a correct firmware once failed: a line high when its measurement began (no trigger
// of its own, 0.00) after good readings, and a SysTick taken at an echo's edge.
TEST_F(Command, ReadingCheckPassesTheFirmwareOnLinesStuckHighAndTicksAtAnEdge) {
  const std::string stuck = (dir_ / "stuck.yaml").string();
  std::ofstream(stuck) << "sensor1:\n  - {at: 0, value: 100cm}\n  - {at: 5, value: stuck}\n"
                          "duration: 8\ncheck_readings: 0.08\n";
  const std::vector<std::string> ways[] = {
      {"--speed", "0", "--scenario", stuck, kFirmware},
      {"--sensor1", "240cm", "--check-readings", "--duration", "10", kFirmware},
  };
  for (const auto& args : ways) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("quenza-sim: reading check: "), std::string::npos) << r.err;
  }
}

// No two-decimal reading is within 0.001 cm of 1000 us / 58 = 17.241 cm (the pin's echo may
// be a cycle or two longer): the first line of sensor 1 is off, and the run ends there, by
// flag or by scenario.
TEST_F(Command, ReadingCheckEndsTheRunAtTheFirstLineOff) {
  const std::string scenario = (dir_ / "tight.yaml").string();
  std::ofstream(scenario) << "sensor1: 1000us\ncheck_readings: 0.001\n";
  const std::vector<std::string> ways[] = {
      {"--sensor1", "1000us", "--check-readings=0.001", "--duration", "5", kFirmware},
      {"--scenario", scenario, "--duration", "5", kFirmware},
  };
  for (const auto& args : ways) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(INICIANDO\r\nDistancia1=17\.2\d\r\n)")))
        << r.out;
    for (const char* part :
         {"quenza-sim: reading check: line 2 at 0.0", "\"Distancia1=17.2", "the truth is 17.24",
          "us echo answered the trigger at", "sensor 1 set to 1000us", "more than 0.001 cm"})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(r.err.find("lines checked"), std::string::npos) << r.err;
  }
}

TEST_F(Command, DatasheetMonitorReportsAtTheEndOrEndsTheRunWhenStrict) {
  auto r = run({"--duration", "3", "--sensor-report", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectOnlyTheSharedTriggerReport(r.err);
  // Once per pair: sensor 2's trigger is 21 ms after sensor 1's.
  const std::regex times(R"(sensor 1: trigger-within-cycle (\d+) times, first at 0\.0\d+ s)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, times)) << r.err;
  const auto pairs = count(r.out, "Distancia2=");
  EXPECT_GE(std::stoul(m[1]), pairs);
  EXPECT_LE(std::stoul(m[1]), pairs + 1);

  auto strict = run({"--strict-sensors=all", "--duration", "3", kFirmware});
  EXPECT_EQ(strict.exit_code, 1) << strict.err;
  EXPECT_TRUE(std::regex_match(strict.out, std::regex(R"(INICIANDO\r\nDistancia1=25\.0\d\r\n)")))
      << strict.out;
  EXPECT_NE(strict.err.find("quenza-sim: sensor 1: trigger-within-cycle at 0.0"), std::string::npos)
      << strict.err;
  EXPECT_NE(strict.err.find("(--strict-sensors): a trigger within 60 ms of the previous one"),
            std::string::npos)
      << strict.err;

  // The firmware keeps to the other two rules on this bench: the default strict kinds, whose
  // run reports the counts at its end.
  for (const char* flag :
       {"--strict-sensors", "--strict-sensors=short-trigger,trigger-during-echo"}) {
    auto others = run({flag, "--duration", "2", kFirmware});
    EXPECT_EQ(others.exit_code, 0) << flag << "\n" << others.err;
    expectOnlyTheSharedTriggerReport(others.err);
  }
}

TEST_F(Command, RegisterTraceHoldsEveryByteTheUsartWasGiven) {
  const std::string trace = (dir_ / "io.csv").string();
  auto r =
      run({"--trace-io", trace, "--trace-io-filter", "USART1.DR", "--duration", "0.3", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto rows = linesOf(slurp(trace));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "seconds,cycle,pc,function,access,block,register,size,value");
  std::string written;
  const std::regex dr_write(
      R"([0-9.]+,\d+,0x[0-9a-f]{8},HAL_UART_Transmit,W,USART1,DR,4,0x([0-9a-f]{8}))");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows[i], m, dr_write)) << rows[i];
    written += static_cast<char>(std::stoul(m[1], nullptr, 16));
  }
  EXPECT_EQ(written, r.out);

  const struct {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"--trace-io", trace, "--trace-io-filter", "USART9", "--duration", "0.1", kFirmware},
       "--trace-io-filter: no block 'USART9' on the board (blocks: "},
      {{"--trace-io", "/nonexistent/io.csv", "--duration", "0.1", kFirmware},
       "--trace-io: cannot write /nonexistent/io.csv"},
      {{"--plot", "/nonexistent/run.svg", "--duration", "0.1", kFirmware},
       "--plot: cannot write /nonexistent/run.svg"},
  };
  for (const auto& c : bad) {
    auto b = run(c.args);
    EXPECT_EQ(b.exit_code, 2) << c.says;
    EXPECT_NE(b.err.find(c.says), std::string::npos) << b.err;
  }
}

// The command with standard output in its file and standard error on `terminal`.
pid_t startWithStderrOn(const std::string& terminal, std::vector<std::string> args,
                        const std::string& out) {
  args.insert(args.begin(), QUENZA_SIM);
  std::vector<char*> argv(args.size() + 1, nullptr);
  std::transform(args.begin(), args.end(), argv.begin(), [](auto& a) { return a.data(); });
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, QUENZA_SIM, &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// The progress line only on a terminal: stderr here is a pseudo-terminal.
TEST_F(Command, ProgressLineUpdatesOnATerminalAtFullSpeed) {
  const auto [master, terminal] = openTerminal();
  ASSERT_GE(master, 0) << "no pseudo-terminal";

  const pid_t pid = startWithStderrOn(
      terminal, {"--speed", "0", "--duration", "10", "--sensor-report", kFirmware}, outPath());
  ASSERT_GT(pid, 0);

  // Read while it runs, so that the terminal's buffer never holds the command up.
  std::string screen;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
    done = waitpid(pid, &status, WNOHANG) == pid;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
      screen.append(buffer, static_cast<std::size_t>(n));
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

  const std::regex update(
      R"(\r(quenza-sim: \d+\.\d{3} s simulated \((\d+)% of 10 s\), [0-9.]+x real time)\x1b\[K)");
  std::vector<int> shares;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), update);
       it != std::sregex_iterator(); ++it)
    shares.push_back(std::stoi((*it)[2]));
  ASSERT_GE(shares.size(), 2U) << screen;
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << screen;
  EXPECT_EQ(shares.back(), 100) << screen;
  // The last state stays on its own line; the end-of-run report follows it.
  EXPECT_NE(screen.find("real time\x1b[K\r\nquenza-sim: sensor 1:"), std::string::npos) << screen;
  EXPECT_EQ(slurp(outPath()).rfind("INICIANDO\r\n", 0), 0U);

  // Not a terminal: nothing of it.
  auto r = run({"--speed", "0", "--duration", "1", kFirmware});
  EXPECT_EQ(r.err.find("simulated"), std::string::npos) << r.err;
}

// On a terminal, a run with no end says once how it ends.
TEST_F(Command, ARunWithNoEndSaysItRunsUntilCtrlC) {
  const auto [master, terminal] = openTerminal();
  ASSERT_GE(master, 0) << "no pseudo-terminal";
  const pid_t pid = startWithStderrOn(terminal, {"--speed", "1", kFirmware}, outPath());
  ASSERT_GT(pid, 0);
  std::string screen;
  fcntl(master, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count(slurp(outPath()), "\n") < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<std::size_t>(n));
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_EQ(count(screen, "quenza-sim: no --duration: the board runs until Ctrl-C\r\n"), 1U)
      << screen;
  // Not on a terminal, and not with an end of its own.
  auto r = run({"--duration", "0.2", kFirmware});
  EXPECT_EQ(r.err.find("Ctrl-C"), std::string::npos) << r.err;
}

// ---- The plot, as a person sees it ----

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;

  struct Rgb {
    int r, g, b;
  };
  Rgb at(unsigned x, unsigned y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  // Pixels within a small distance of `colour` in rows [from, to).
  std::size_t near(Rgb colour, unsigned from, unsigned to) const {
    std::size_t n = 0;
    for (unsigned y = from; y < std::min(to, height); ++y)
      for (unsigned x = 0; x < width; ++x) {
        const Rgb p = at(x, y);
        if (std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) < 60)
          ++n;
      }
    return n;
  }
};

std::optional<Picture> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) == 0)
    return std::nullopt;
  return picture;
}

// Chromium as QUENZA_CHROMIUM names it, else the first on PATH.
std::string findChromium() {
  if (const char* set = std::getenv("QUENZA_CHROMIUM"); set != nullptr && *set != '\0') return set;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(dir) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return "";
}

// Runs a command to its end or for at most `seconds`; its exit status, or -1.
int runFor(std::vector<std::string> args, const fs::path& log, int seconds) {
  std::vector<char*> argv(args.size() + 1, nullptr);
  std::transform(args.begin(), args.end(), argv.begin(), [](auto& a) { return a.data(); });
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, to end it whole
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Command, PlotDrawsEveryReadingOfTheRun) {
  const std::string svg_path = (dir_ / "bench.svg").string();
  auto r = run({"--scenario", kCheckedBench, "--plot", svg_path, kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string svg = slurp(svg_path);
  EXPECT_EQ(count(svg, "class=\"panel\""), 2U);
  const auto zeros = count(r.out, "=0.00\r\n");
  EXPECT_GT(zeros, 0U);
  EXPECT_EQ(count(svg, "class=\"failed\""), zeros);
  EXPECT_EQ(count(svg, "class=\"reading\"") + zeros, count(r.out, "Distancia"));
  EXPECT_EQ(count(svg, "class=\"no-distance\""), 3U);  // open, absent, stuck
}

// With a profile the plot has a last panel: the memory the profile sampled, every 10 ms.
TEST_F(Command, PlotWithAProfileDrawsTheMemoryOverTime) {
  const std::string svg_path = (dir_ / "bench.svg").string();
  const std::string profile = (dir_ / "run.callgrind").string();
  auto r = run({"--duration", "2", "--plot", svg_path, "--profile", profile, kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string svg = slurp(svg_path);
  EXPECT_EQ(count(svg, "class=\"panel\""), 3U);
  const std::regex stack("class=\"stack\"[^>]*points=\"([^\"]*)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, stack)) << svg;
  EXPECT_EQ(count(m[1].str(), ","), 200U);
  EXPECT_NE(svg.find("class=\"heap\""), std::string::npos);
  EXPECT_EQ(count(slurp(profile), "\n# 0."), 99U);  // the samples at 0.01 to 0.99 s
}

// Chromium renders the plot of a scenario run; the picture must show both panels' lines,
// readings and failures. CI installs Chromium (tools/install-deps.sh), so there it must run.
TEST_F(Command, PlotRendersInChromium) {
  const std::string chromium = findChromium();
  if (chromium.empty()) {
    if (std::getenv("CI") != nullptr)
      FAIL() << "no chromium on PATH on CI: tools/install-deps.sh installs it";
    GTEST_SKIP() << "no chromium on PATH (tools/install-deps.sh installs it; or set "
                    "QUENZA_CHROMIUM)";
  }
  const fs::path svg = dir_ / "bench.svg";
  const fs::path png = dir_ / "bench.png";
  auto r = run({"--scenario", kCheckedBench, "--plot", svg.string(), kFirmware});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = slurp(svg);
  std::smatch size;
  ASSERT_TRUE(std::regex_search(text, size, std::regex(R"(width="(\d+)\.00" height="(\d+)\.00")")));
  const unsigned width = std::stoul(size[1]);
  const unsigned height = std::stoul(size[2]);

  std::vector<std::string> args = {
      chromium,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--user-data-dir=" + (dir_ / "chromium-profile").string(),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--screenshot=" + png.string()};
  // Chromium refuses to start as root inside its sandbox; users are not root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + svg.string());
  const fs::path log = dir_ / "chromium.log";
  ASSERT_EQ(runFor(args, log, 120), 0) << slurp(log);

  const auto picture = readPng(png.string());
  ASSERT_TRUE(picture) << "no PNG from chromium\n" << slurp(log);
  EXPECT_EQ(picture->width, width);
  EXPECT_EQ(picture->height, height);
  const std::size_t all = static_cast<std::size_t>(width) * height;
  const std::size_t white = picture->near({255, 255, 255}, 0, height);
  EXPECT_LT(white, all * 95 / 100) << "blank picture";
  EXPECT_GT(white, all / 2) << "no white background";
  // Each panel half: the setting's blue line, orange readings, the grey spans; the red
  // crosses of the failed measurements in the picture.
  for (unsigned half = 0; half < 2; ++half) {
    const unsigned from = half * height / 2;
    const unsigned to = from + height / 2;
    EXPECT_GT(picture->near({0x1f, 0x77, 0xb4}, from, to), 800U) << "setting, half " << half;
    EXPECT_GT(picture->near({0xff, 0x7f, 0x0e}, from, to), 100U) << "readings, half " << half;
    EXPECT_GT(picture->near({0xe3, 0xe3, 0xe3}, from, to), 5000U) << "spans, half " << half;
  }
  EXPECT_GT(picture->near({0xd6, 0x27, 0x28}, height / 2, height), 60U) << "failed readings";
}

}  // namespace

namespace {

// The fast board against the reference (--exact: every instruction, nothing skipped): over a
// minute of each scenario (or as long as its case says) the same bytes on standard output, with
// their times, the same standard error and the same waveforms.
struct ExactnessCase {
  const char* name;
  std::vector<std::string> args;
  std::string firmware = kFirmware;
  std::string seconds = "60";
};

void PrintTo(const ExactnessCase& c, std::ostream* os) {
  *os << c.name;
}

class Exactness : public Command, public testing::WithParamInterface<ExactnessCase> {};

TEST_P(Exactness, FastBoardGivesTheReferenceRun) {
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args)
    if (a == "RAMP") {
      a = (dir_ / "ramp.yaml").string();
      std::ofstream(a) << "sensor1:\n  - {at: 0, value: 20cm}\n  - {at: 30, ramp: 300cm}\n"
                          "  - {at: 55, ramp: 10cm}\nsensor2:\n  - {at: 0, value: 150cm}\n"
                          "  - {at: 10, value: 40cm}\n  - {at: 50, ramp: 5cm}\n";
    }
  args.insert(args.end(), {"--speed", "0", "--duration", GetParam().seconds, "--timestamps",
                           GetParam().firmware});
  const std::string fast_vcd = (dir_ / "fast.vcd").string();
  const std::string exact_vcd = (dir_ / "exact.vcd").string();
  args.insert(args.begin(), {"--vcd", fast_vcd});
  const Outcome fast = run(args);
  args[1] = exact_vcd;
  args.insert(args.begin(), "--exact");
  const Outcome exact = run(args);
  EXPECT_EQ(fast.exit_code, exact.exit_code);
  // The two runs may start in different seconds: their $date lines may differ.
  const auto undated = [](std::string dump) { return dump.erase(0, dump.find('\n') + 1); };
  EXPECT_TRUE(undated(slurp(fast_vcd)) == undated(slurp(exact_vcd))) << "the waveforms differ";
  EXPECT_FALSE(exact.out.empty() && exact.err.empty()) << "the run said nothing";
  EXPECT_EQ(fast.out, exact.out);
  EXPECT_EQ(fast.err, exact.err);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Exactness,
    testing::Values(ExactnessCase{"Default", {}},
                    ExactnessCase{"BothOpen", {"--sensor1", "open", "--sensor2", "open"}},
                    ExactnessCase{"BothAbsent", {"--sensor1", "absent", "--sensor2", "absent"}},
                    ExactnessCase{"NearAndFar", {"--sensor1", "10cm", "--sensor2", "400cm"}},
                    ExactnessCase{"Stuck", {"--sensor1", "stuck"}},
                    ExactnessCase{"EchoWidth", {"--sensor1", "580us"}},
                    ExactnessCase{"Ramps", {"--scenario", "RAMP"}},
                    ExactnessCase{"UsartStalled", {"--fault", "usart-stalled@2"}},
                    ExactnessCase{"RaisedIrq", {"--fault", "irq:5@1"}},
                    ExactnessCase{"ClockSwitchStuck", {"--fault", "clock-switch-stuck"}},
                    // CRC rounds under SysTick, then bursts of about 560 bytes on PA9 (15
                    // of each in 10 s; --exact polls the transmitter at every instruction).
                    ExactnessCase{"ComputeAndSerialBurst", {}, QUENZA_BURST_ELF, "10"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no waveform the fast board's frames put their edges on PA9 late, --exact's an event an
// edge: a minute of report lines, the stalled transmitter's among them, is the same both ways.
TEST_F(Command, UnwatchedSerialLinesAreTheExactRunsByteForByte) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--fault", "usart-stalled@20"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--speed", "0", "--duration", "60", "--timestamps", kFirmware});
    const Outcome fast = run(args);
    args.insert(args.begin(), "--exact");
    const Outcome exact = run(args);
    EXPECT_EQ(fast.exit_code, exact.exit_code);
    EXPECT_GT(exact.out.size(), 2000U) << "report lines";
    EXPECT_EQ(fast.out, exact.out);
    EXPECT_EQ(fast.err, exact.err);
  }
}

}  // namespace
