// The bench instruments of quenza-sim proven with the clients a firmware engineer uses:
// sigrok-cli on the VCD, socat, picocom and minicom on the serial pseudo-terminal,
// gdb-multiarch on the debug port. A client whose Debian package is missing skips its tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <thread>

#include "sim/cli/tests/command_fixture.h"

namespace {

using quenza_test::Command;
using quenza_test::slurp;
using quenza_test::spawnProgram;
using quenza_test::waitExit;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kFirmware = QUENZA_FIRMWARE_ELF;
constexpr std::uint64_t kUnitsPerCycle = 625;  // 100 ps units at 16 MHz

class Instruments : public Command {
 protected:
  void needs(const char* program) {
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
  }

  // Runs a client to its end; its two outputs together.
  std::string client(std::vector<std::string> args, int* exit_code = nullptr) {
    const fs::path out = dir_ / ("client-" + std::to_string(clients_++));
    const int code = waitExit(spawnProgram(std::move(args), out, out));
    if (exit_code != nullptr) *exit_code = code;
    return slurp(out);
  }

  // Waits until the command's standard error holds a match of `pattern`.
  std::smatch awaitErr(const std::regex& pattern) {
    std::smatch m;
    for (int i = 0; i < 200; ++i) {
      err_text_ = slurp(errPath());
      if (std::regex_search(err_text_, m, pattern)) return m;
      std::this_thread::sleep_for(milliseconds(25));
    }
    ADD_FAILURE() << "no "
                  << "match on stderr: " << err_text_;
    return m;
  }

  std::string err_text_;
  std::string text_line_;
  int clients_ = 0;
};

// The VCD's edges per signal id: (time in units, level).
struct Dump {
  std::string timescale;
  std::map<std::string, char> ids;  // name -> id
  std::map<char, std::vector<std::pair<std::uint64_t, bool>>> edges;

  std::vector<std::uint64_t> highWidths(const std::string& name) const {
    std::vector<std::uint64_t> widths;
    const auto& e = edges.at(ids.at(name));
    for (std::size_t i = 1; i < e.size(); ++i)
      if (e[i - 1].second && !e[i].second) widths.push_back(e[i].first - e[i - 1].first);
    return widths;
  }
};

Dump readDump(const fs::path& path) {
  Dump dump;
  std::istringstream in(slurp(path));
  std::string token;
  std::uint64_t now = 0;
  while (in >> token) {
    if (token == "$timescale") {
      std::string value, unit;
      in >> value >> unit;
      dump.timescale = value;
      dump.timescale += " ";
      dump.timescale += unit;
    } else if (token == "$var") {
      std::string type, size, id, name;
      in >> type >> size >> id >> name;
      dump.ids[name] = id[0];
    } else if (token[0] == '#') {
      now = std::stoull(token.substr(1));
    } else if (token.size() == 2 && (token[0] == '0' || token[0] == '1')) {
      dump.edges[token[1]].push_back({now, token[0] == '1'});
    }
  }
  return dump;
}

TEST_F(Instruments, SigrokDecodesTheVcdsSerialLineIntoTheBytesOfStandardOutput) {
  needs(QUENZA_SIGROK_CLI);
  const fs::path vcd = dir_ / "run.vcd";
  auto r = run({"--duration", "1.3", "--vcd", vcd.string(), kFirmware});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.out.find("Distancia2="), std::string::npos) << r.out;
  // 625 units of 100 ps make one sample per CPU cycle.
  const std::string decoded = client(
      {QUENZA_SIGROK_CLI, "-i", vcd.string(), "-I", "vcd:downsample=625", "-P",
       std::string("uart:rx=PA9_USART1_TX:baudrate=9600:data_bits=8:parity=none:stop_bits=1"), "-A",
       "uart=rx-data"});
  std::string bytes;
  std::istringstream lines(decoded);
  std::string decoder, hex;
  while (lines >> decoder >> hex) {
    ASSERT_EQ(decoder, "uart-1:") << decoded;
    bytes += static_cast<char>(std::stoi(hex, nullptr, 16));
  }
  EXPECT_EQ(bytes, r.out);
}

TEST_F(Instruments, VcdPulsesLastWhatTheBenchSetToTheCycle) {
  const fs::path vcd = dir_ / "run.vcd";
  auto r = run({"--duration", "1.3", "--sensor1", "580us", "--sensor2", "37.5cm", "--vcd",
                vcd.string(), kFirmware});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Dump dump = readDump(vcd);
  EXPECT_EQ(dump.timescale, "100 ps");
  for (const char* name :
       {"PB0_trigger", "PB1_echo1", "PB2_echo2", "PA9_USART1_TX", "PA10_USART1_RX"})
    EXPECT_TRUE(dump.ids.count(name)) << name;
  // Beside it, a GTKWave save file that shows every wire in the bench's order.
  EXPECT_EQ(slurp(vcd.string() + ".gtkw"),
            "[*] quenza-sim: the bench's wires\n[dumpfile] \"" + fs::absolute(vcd).string() +
                "\"\n[timestart] 0\n@28\nboard.PB0_trigger\nboard.PB1_echo1\n"
                "board.PB2_echo2\nboard.PA9_USART1_TX\nboard.PA10_USART1_RX\n");
  EXPECT_TRUE(std::regex_search(
      slurp(vcd), std::regex(R"(^\$date \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \$end\n)")));
  // The idle adapter holds its TX, the chip's RX, high from start to end.
  const std::vector<std::pair<std::uint64_t, bool>> idle_high = {{0, true}};
  EXPECT_EQ(dump.edges.at(dump.ids.at("PA10_USART1_RX")), idle_high);
  const struct {
    const char* signal;
    std::uint64_t cycles;
  } echoes[] = {{"PB1_echo1", std::uint64_t{580} * 16},
                {"PB2_echo2", std::uint64_t{2175} * 16}};  // 37.5 cm: 2175 us
  for (const auto& echo : echoes) {
    const auto widths = dump.highWidths(echo.signal);
    ASSERT_GE(widths.size(), 2U) << echo.signal;
    for (const auto w : widths) EXPECT_EQ(w, echo.cycles * kUnitsPerCycle) << echo.signal;
  }
  const auto triggers = dump.highWidths("PB0_trigger");
  ASSERT_GE(triggers.size(), 4U);
  for (const auto w : triggers) EXPECT_GE(w, 10'000U * 10U) << "shorter than 10 us";
}

// A raw client: bytes in, everything the board answers within a moment out.
class RawClient {
 public:
  explicit RawClient(const std::string& port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }

  // Everything that comes until the board has been quiet for a moment.
  std::string exchange(const std::string& bytes) {
    sendAll(bytes);
    std::string got;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 150) > 0) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Waits until the board has taken all of `bytes` (or the connection broke).
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends what the sockets' buffers take right now, never waiting; the bytes sent.
  std::size_t sendWhatFits(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A board on a serial pseudo-terminal, paced, and clients that open it late, as a user does.
class SerialPort : public Instruments {
 protected:
  static constexpr const char* kDuration = "4.8";  // ends between two lines

  void TearDown() override {
    if (!tmux_socket_.empty()) {
      client(tmux({"kill-server"}));
      fs::remove(tmux_socket_);
    }
    Instruments::TearDown();
  }

  // What the firmware sends in the run, as a client that ends lines at '\n' shows it.
  std::string expectedLines() {
    auto plain = run({"--duration", kDuration, kFirmware});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_TRUE(plain.out.starts_with("INICIANDO\r\n") && plain.out.ends_with("\r\n"));
    std::erase(plain.out, '\r');
    return plain.out;
  }

  // Starts the board and waits until its pseudo-terminal is there, then `late` more.
  pid_t startBoard(milliseconds late) {
    const pid_t sim = start({"--speed", "1", "--duration", kDuration, "--serial", "pty",
                             "--serial-link", link_.string(), kFirmware});
    pts_ = awaitErr(std::regex(R"(serial port on (/dev/pts/\d+))"))[1].str();
    std::this_thread::sleep_for(late);
    return sim;
  }

  // A terminal program on a screen of its own, kept when the program ends.
  void onScreen(const std::string& command) {
    // The socket's path has to be short; the test directory's may not be.
    tmux_socket_ = fs::temp_directory_path() / ("quenza-tmux-" + std::to_string(getpid()));
    client(tmux({"new-session", "-d", "-x", "120", "-y", "60", command, ";", "set-option", "-w",
                 "remain-on-exit", "on"}));
  }
  std::string screen() { return client(tmux({"capture-pane", "-p", "-S", "-"})); }

  // Polls `text` for up to 5 s until it holds `wanted`; its last value.
  static std::string awaitText(const std::function<std::string()>& text,
                               const std::string& wanted) {
    std::string got;
    for (int i = 0; i < 100 && (got = text()).find(wanted) == std::string::npos; ++i)
      std::this_thread::sleep_for(milliseconds(50));
    return got;
  }

  std::vector<std::string> tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {QUENZA_TMUX, "-S", tmux_socket_.string(), "-f", "/dev/null"});
    return args;
  }

  const fs::path link_ = dir_ / "ttyQUENZA";
  std::string pts_;  // the pseudo-terminal the board announced
  fs::path tmux_socket_;
};

TEST_F(SerialPort, SocatOpenedLateReceivesEveryByteUnchanged) {
  needs(QUENZA_SOCAT);
  auto plain = run({"--duration", kDuration, kFirmware});
  const pid_t sim = startBoard(milliseconds(900));  // the banner and a pair have gone out
  ASSERT_TRUE(fs::is_symlink(link_));
  EXPECT_EQ(fs::read_symlink(link_).string(), pts_);
  int code = -1;
  const std::string got =
      client({QUENZA_SOCAT, "-u", "OPEN:" + link_.string() + ",rawer", "STDOUT"}, &code);
  const auto outcome = finish(sim);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(got, plain.out);
  EXPECT_EQ(outcome.err.find("never reached"), std::string::npos) << outcome.err;
  EXPECT_FALSE(fs::exists(link_)) << "the symlink outlived the run";
}

// picocom flushes the port as it opens it: the banner that waited is shown all the same, as
// the first line, and every line after it whole.
TEST_F(SerialPort, PicocomOpenedSecondsLateShowsTheBannerFirstAndEveryLine) {
  needs(QUENZA_PICOCOM);
  const std::string lines = expectedLines();
  const pid_t sim = startBoard(milliseconds(2500));
  onScreen(std::string(QUENZA_PICOCOM) + " -q -b 9600 " + link_.string());
  const auto outcome = finish(sim);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("never reached"), std::string::npos) << outcome.err;
  // picocom ends when the port goes with the run, saying so below the lines.
  const std::string shown = awaitText([this] { return screen(); }, "FATAL");
  EXPECT_EQ(shown.substr(0, lines.size() + 6), lines + "\nFATAL");
}

// minicom, set up from no configuration, with its capture file: the banner first, then
// every line.
TEST_F(SerialPort, MinicomOpenedSecondsLateCapturesTheBannerFirstAndEveryLine) {
  needs(QUENZA_MINICOM);
  const std::string lines = expectedLines();
  const fs::path capture = dir_ / "minicom.cap";
  const pid_t sim = startBoard(milliseconds(2500));
  onScreen("HOME=" + dir_.string() + " " + QUENZA_MINICOM + " -D " + link_.string() +
           " -b 9600 -o -con -C " + capture.string());
  // On the screen, before the port goes with the run: the banner right below minicom's own.
  const std::string header = "Press CTRL-A Z for help on special keys\n\n";
  const std::string shown = awaitText([this] { return screen(); }, "Distancia2");
  EXPECT_NE(shown.find(header + lines.substr(0, lines.find("Distancia2"))), std::string::npos)
      << shown;
  const auto outcome = finish(sim);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("never reached"), std::string::npos) << outcome.err;
  EXPECT_EQ(awaitText([&] { return slurp(capture); }, lines), lines);
}

// Bytes no client read are counted in one note at the end: with no client at all, and with
// one that holds the port open and never reads.
TEST_F(SerialPort, BytesNoClientReadAreCountedAtTheEnd) {
  const std::size_t sent = run({"--duration", kDuration, kFirmware}).out.size();
  EXPECT_EQ(sent, 344U) << "README.md quotes the note with no client";
  for (const bool holder : {false, true}) {
    SCOPED_TRACE(holder ? "a client that never reads" : "no client");
    const pid_t sim = startBoard(milliseconds(300));
    const int fd = holder ? open(link_.c_str(), O_RDONLY | O_NOCTTY) : -1;
    const auto outcome = finish(sim);
    if (fd >= 0) close(fd);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    const std::string note = "quenza-sim: note: " + std::to_string(sent) +
                             " bytes of serial output never reached a client of " + pts_ + "\n";
    EXPECT_NE(outcome.err.find(note), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("never reached"), outcome.err.rfind("never reached"));
  }
}

// The same bytes on a TCP port, for socat and other network clients.
class TcpSerialPort : public SerialPort {
 protected:
  // Starts the board on a free port and waits until it names it, then `late` more.
  pid_t startBoard(milliseconds late) {
    const pid_t sim =
        start({"--speed", "1", "--duration", kDuration, "--serial", "tcp:0", kFirmware});
    port_ = awaitErr(std::regex(R"(serial port on 127\.0\.0\.1:(\d+) \(TCP)"))[1].str();
    std::this_thread::sleep_for(late);
    return sim;
  }
  std::vector<std::string> socat() const {
    return {QUENZA_SOCAT, "-u", "TCP:127.0.0.1:" + port_, "STDOUT"};
  }

  std::string port_;
};

// socat connecting seconds late: the banner first, then every line, byte for byte.
TEST_F(TcpSerialPort, SocatConnectedLateReceivesTheBannerFirstAndEveryLine) {
  needs(QUENZA_SOCAT);
  const auto plain = run({"--duration", kDuration, kFirmware});
  const pid_t sim = startBoard(milliseconds(1500));
  int code = -1;
  const std::string got = client(socat(), &code);
  const auto outcome = finish(sim);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(code, 0) << got;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(got.starts_with("INICIANDO\r\n")) << got;
  EXPECT_EQ(got, plain.out);
  EXPECT_EQ(outcome.err.find("never reached"), std::string::npos) << outcome.err;
}

// A client that reads a line and goes lets the run go on; socat, connecting next, gets every
// byte after it.
TEST_F(TcpSerialPort, AClientThatGoesLeavesTheRestToTheNext) {
  needs(QUENZA_SOCAT);
  const auto plain = run({"--duration", kDuration, kFirmware});
  const pid_t sim = startBoard(milliseconds(1000));
  std::string first;
  {
    RawClient leaving(port_);
    ASSERT_TRUE(leaving.connected());
    // The banner and the first pair came while no one was there; then a moment's quiet.
    first = leaving.exchange("typed and dropped\r");
  }
  ASSERT_TRUE(first.starts_with("INICIANDO\r\n") && first.ends_with("\r\n")) << first;
  std::this_thread::sleep_for(milliseconds(300));
  const std::string rest = client(socat());
  const auto outcome = finish(sim);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(first + rest, plain.out);
  EXPECT_EQ(outcome.err.find("never reached"), std::string::npos) << outcome.err;
}

TEST_F(TcpSerialPort, BytesNoClientReadAreCountedAtTheEnd) {
  const std::size_t sent = run({"--duration", kDuration, kFirmware}).out.size();
  const auto outcome = run({"--duration", kDuration, "--serial", "tcp:0", kFirmware});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(outcome.err, port,
                                std::regex(R"(serial port on (127\.0\.0\.1:\d+) \(TCP)")))
      << outcome.err;
  const std::string note = "quenza-sim: note: " + std::to_string(sent) +
                           " bytes of serial output never reached a client of " + port[1].str() +
                           "\n";
  EXPECT_NE(outcome.err.find(note), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("never reached"), outcome.err.rfind("never reached"));
}

TEST_F(Instruments, PtyWithNoClientNeverHoldsTheRunUp) {
  const auto begin = std::chrono::steady_clock::now();
  auto r = run({"--duration", "20", "--serial", "pty", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_NE(r.err.find("serial port on /dev/pts/"), std::string::npos) << r.err;
}

TEST_F(Instruments, SerialFileIsAppendedTo) {
  const fs::path file = dir_ / "serial.log";
  auto plain = run({"--duration", "0.3", kFirmware});
  for (int i = 0; i < 2; ++i) {
    auto r = run({"--duration", "0.3", "--serial", "file:" + file.string(), kFirmware});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(slurp(file), plain.out + plain.out);
}

TEST_F(Instruments, BadInstrumentSettingsAreRefused) {
  const fs::path regular = dir_ / "regular";
  std::ofstream(regular) << "keep me";
  const struct {
    std::vector<std::string> args;
    const char* err_says;
  } cases[] = {
      {{"--serial", "usb"}, "--serial wants stdout, pty, tcp:PORT or file:PATH"},
      {{"--serial", "tcp:x"}, "--serial tcp:PORT wants a TCP port 0..65535"},
      {{"--serial", "tcp:65536"}, "--serial tcp:PORT wants a TCP port 0..65535"},
      {{"--serial", "tcp:"}, "--serial tcp:PORT wants a TCP port 0..65535"},
      {{"--serial", "tcp:0", "--serial-link", "/tmp/x"}, "--serial-link needs --serial pty"},
      {{"--serial-link", "/tmp/x"}, "--serial-link needs --serial pty"},
      {{"--serial", "pty", "--serial-link", regular.string()}, "exists and is not a symlink"},
      {{"--serial", "file:/nonexistent/dir/log"}, "/nonexistent/dir/log"},
      {{"--vcd", "/nonexistent/dir/run.vcd"}, "/nonexistent/dir/run.vcd"},
      {{"--gdb", "65536"}, "--gdb wants a TCP port"},
      {{"--gdb-address", "127.0.0.1"}, "--gdb-address needs --gdb"},
      {{"--gdb", "0", "--gdb-address", "localhost"}, "no IPv4 address"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--duration", "0.1", kFirmware});
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << c.err_says;
    EXPECT_NE(r.err.find(c.err_says), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(regular), "keep me");
}

// The profile's cycles, as its summary line gives them; -1 if it has none.
long long profileCycles(const std::string& callgrind) {
  std::smatch m;
  return std::regex_search(callgrind, m, std::regex(R"(\nsummary: (\d+) \d+\n)")) ? std::stoll(m[1])
                                                                                  : -1;
}

// The profile as valgrind's callgrind_annotate reads it, and the folded stacks beside it; the
// same with --exact; a window counts only its own cycles.
TEST_F(Instruments, CallgrindAnnotateReadsTheProfile) {
  needs(QUENZA_CALLGRIND_ANNOTATE);
  const fs::path profile = dir_ / "run.callgrind", exact = dir_ / "exact.callgrind";
  const fs::path folded = dir_ / "run.folded", exact_folded = dir_ / "exact.folded";
  ASSERT_EQ(run({"--duration", "1.5", "--profile", profile.string(), "--profile-collapsed",
                 folded.string(), kFirmware})
                .exit_code,
            0);
  const std::string text = slurp(profile);
  // The run ends with the instruction that reaches 1.5 s: a few cycles past it at most.
  const long long cycles = profileCycles(text);
  EXPECT_NEAR(cycles, 24'000'000, 64) << text.substr(0, 400);
  int code = -1;
  const std::string annotated = client({QUENZA_CALLGRIND_ANNOTATE, profile.string()}, &code);
  EXPECT_EQ(code, 0) << annotated;
  EXPECT_EQ(annotated.find("WARNING"), std::string::npos) << annotated;
  EXPECT_TRUE(std::regex_search(
      annotated,
      std::regex(R"(\n24,000,0\d\d \(100\.0%\) +[0-9,]+ \(100\.0%\)  PROGRAM TOTALS\n)")))
      << annotated;
  EXPECT_TRUE(std::regex_search(
      annotated,
      std::regex(
          R"(\n +[0-9,]+ \( ?\d+\.\d+%\) +[0-9,]+ \( ?\d+\.\d+%\)  [^\n]*/Core/Liberias/ECOPING\.cpp:ECOPING_READ\n)")))
      << annotated;
  // The inclusive view follows the calls from the reset path down to the pin read.
  const std::string inclusive =
      client({QUENZA_CALLGRIND_ANNOTATE, "--inclusive=yes", profile.string()});
  EXPECT_TRUE(std::regex_search(inclusive,
                                std::regex(R"(-\n *[0-9,]+ \(99\.\d\d%\)[^\n]*:Reset_Handler\n)")))
      << inclusive;
  std::uint64_t stacked = 0;
  bool pin_read = false;
  for (std::istringstream lines(slurp(folded)); std::getline(lines, text_line_);) {
    stacked += std::stoull(text_line_.substr(text_line_.rfind(' ') + 1));
    pin_read |=
        text_line_.starts_with("Reset_Handler;start_runtime;main;ECOPING_READ;HAL_GPIO_ReadPin ");
  }
  EXPECT_EQ(static_cast<long long>(stacked), cycles);
  EXPECT_TRUE(pin_read) << slurp(folded);

  ASSERT_EQ(run({"--duration", "1.5", "--exact", "--profile", exact.string(), "--profile-collapsed",
                 exact_folded.string(), kFirmware})
                .exit_code,
            0);
  EXPECT_EQ(slurp(exact), text);
  EXPECT_EQ(slurp(exact_folded), slurp(folded));

  ASSERT_EQ(run({"--duration", "1.5", "--profile", profile.string(), "--profile-from", "0.5",
                 "--profile-to", "1", kFirmware})
                .exit_code,
            0);
  EXPECT_NEAR(profileCycles(slurp(profile)), 8'000'000, 64);
}

// A session on the debug port: the board started with `args`, waiting for the debugger.
class Debugger : public Instruments {
 protected:
  void SetUp() override {
    Instruments::SetUp();
    if (IsSkipped()) return;
    needs(QUENZA_GDB);
  }
  void TearDown() override {
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      waitExit(sim_);
    }
    Instruments::TearDown();
  }

  void startBoard(std::vector<std::string> args) {
    args.push_back(kFirmware);
    sim_ = start(std::move(args));
    const auto m = awaitErr(std::regex(R"(waiting for the debugger on 127\.0\.0\.1:(\d+))"));
    port_ = m.size() > 1 ? m[1].str() : "0";
  }

  std::vector<std::string> gdbCommand(const std::string& script) {
    const fs::path file = dir_ / ("session-" + std::to_string(clients_) + ".gdb");
    std::ofstream(file) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" << port_
                        << "\n"
                        << script;
    return {QUENZA_GDB, "--batch", "-nx", "-x", file.string(), kFirmware};
  }
  std::string gdb(const std::string& script) { return client(gdbCommand(script)); }

  // The board's exit code and outputs once it has run to its --duration.
  quenza_test::Outcome boardEnd(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto outcome = finish(sim_, limit);
    sim_ = -1;
    return outcome;
  }

  pid_t sim_ = -1;
  std::string port_;
};

double returned(const std::string& text, const std::string& name) {
  std::smatch m;
  const std::regex value("Value returned is \\" + name + " = ([-0-9.e]+)");
  return std::regex_search(text, m, value) ? std::stod(m[1]) : NAN;
}

TEST_F(Debugger, GdbMultiarchWorksAsWithAHardwareProbe) {
  startBoard({"--gdb", "0", "--sensor1", "40cm", "--duration", "3"});
  const std::string out = gdb(R"(info registers
break ECOPING_READ
continue
print SystemCoreClock
x/wx 0x40011008
finish
delete
watch distancia1
continue
delete
monitor sensor2 60cm
break ECOPING_READ
continue
finish
delete
stepi
info registers pc
load
info mem
detach
)");
  // The target description: the M-profile core with its FPU registers.
  for (const char* reg : {"r12 ", "xpsr ", "msp ", "primask ", "control ", "d0 ", "d15 ", "fpscr "})
    EXPECT_NE(out.find(std::string("\n") + reg), std::string::npos) << reg << " missing:\n" << out;
  EXPECT_NE(out.find("$1 = 16000000"), std::string::npos) << out;
  EXPECT_NE(out.find("0x40011008:\t0x00000683"), std::string::npos) << out;
  // One pass of the echo wait is about 21 cycles: 1.3 us, 0.023 cm.
  EXPECT_NEAR(returned(out, "$2"), 40.0, 0.025) << out;
  EXPECT_NEAR(returned(out, "$3"), 60.0, 0.025) << out;
  // The watchpoint halts where main stores the reading, before the next call.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(
               R"(Old value = 0\nNew value = (39\.9|40\.0)\d+\nmain \(\) at [^\n]*main\.cpp:4\d)")))
      << out;
  // Breakpoints in flash and `load` use the memory map.
  EXPECT_NE(out.find("flash blocksize 0x4000"), std::string::npos) << out;
  EXPECT_NE(out.find("Start address 0x080051a0"), std::string::npos) << out;
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  const auto board = boardEnd();
  EXPECT_EQ(board.exit_code, 0) << board.err;
  EXPECT_NE(board.err.find("debugger detached"), std::string::npos) << board.err;
}

// On a bench of its own the monitor knows the sensors by the names the bench file gives.
TEST_F(Debugger, TheMonitorSetsTheBenchsSensorsByName) {
  const fs::path bench = dir_ / "named.yaml";
  std::ofstream(bench) << "bench:\n  sensors:\n"
                          "    - {name: near, trigger: PB0, echo: PB1}\n"
                          "    - {name: far, trigger: PB0, echo: PB2}\n";
  startBoard({"--bench", bench.string(), "--gdb", "0", "--duration", "1.2"});
  const std::string out =
      gdb("monitor sensor far 60cm\nmonitor\nmonitor sensor farther 1\n"
          "detach\n");
  EXPECT_NE(out.find("far now reads 60cm"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor sensor NAME VALUE  a sensor of the bench (near, far)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("no sensor 'farther' on the bench (near, far)"), std::string::npos) << out;
  const auto end = boardEnd();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_TRUE(std::regex_search(end.out, std::regex(R"(Distancia2=(59\.9\d|60\.0\d)\r\n)")))
      << end.out;
}

// The bench's other kinds of part have a monitor word each: a button pressed from GDB pulls
// its pin low in GPIOA's IDR.
TEST_F(Debugger, TheMonitorSetsAPartOfAnotherKindByItsKindsWord) {
  const fs::path bench = dir_ / "button.yaml";
  std::ofstream(bench) << "bench:\n  sensors:\n"
                          "    - {name: sensor1, trigger: PB0, echo: PB1}\n"
                          "    - {name: sensor2, trigger: PB0, echo: PB2}\n"
                          "  buttons: [{name: start, pin: PA3}]\n";
  startBoard({"--bench", bench.string(), "--gdb", "0", "--duration", "1"});
  const std::string out = gdb(
      "break HAL_Delay\ncontinue\ndelete\nprint/x *(unsigned *)0x40020010 & 8\n"
      "monitor button start pressed\nprint/x *(unsigned *)0x40020010 & 8\nmonitor\n"
      "python\ntry:\n  gdb.execute('monitor button stop pressed')\nexcept gdb.error:\n  pass\nend\n"
      "monitor button start down\n");
  EXPECT_NE(out.find("$1 = 0x8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("start now pressed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("$2 = 0x0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("monitor button NAME VALUE  a button of the bench (start): pressed or "
                     "released\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("no button 'stop' on the bench\n"), std::string::npos) << out;
  EXPECT_NE(out.find("start: unknown button value 'down' (pressed or released)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(boardEnd().exit_code, 0);
}

// The profile from GDB: counted between two monitor commands, saved where the client says.
TEST_F(Debugger, TheMonitorProfilesBetweenStartAndStop) {
  needs(QUENZA_CALLGRIND_ANNOTATE);
  const fs::path saved = dir_ / "session.callgrind";
  startBoard({"--gdb", "0", "--duration", "2"});
  const std::string out =
      gdb("break HAL_Delay\ncontinue\nmonitor profile start\ndelete\n"
          "break ECOPING_READ\ncontinue\nmonitor profile stop\n"
          "monitor profile save " +
          saved.string() + "\ndetach\n");
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(profiling from 0\.0\d{5} s\n)"))) << out;
  std::smatch stopped;
  ASSERT_TRUE(std::regex_search(
      out, stopped, std::regex(R"(profile stopped at \d\.\d{6} s: (\d+) cycles counted\n)")))
      << out;
  EXPECT_NE(out.find("profile of " + stopped[1].str() + " cycles written to " + saved.string()),
            std::string::npos)
      << out;
  // From the first delay to the first measurement: the banner's delay, 100 ms at least.
  const std::string text = slurp(saved);
  EXPECT_EQ(std::to_string(profileCycles(text)), stopped[1].str());
  EXPECT_GT(profileCycles(text), 1'600'000);
  const std::string annotated = client({QUENZA_CALLGRIND_ANNOTATE, saved.string()});
  EXPECT_NE(annotated.find(":HAL_Delay\n"), std::string::npos) << annotated;
  EXPECT_EQ(boardEnd().exit_code, 0);
}

TEST_F(Debugger, CtrlCInterruptsAndContinueGoesOn) {
  startBoard({"--gdb", "0", "--speed", "1"});
  const pid_t gdb_pid =
      spawnProgram(gdbCommand("continue\nmonitor time\nbreak ECOPING_READ\ncontinue\nbt 1\nkill\n"),
                   dir_ / "gdb.out", dir_ / "gdb.out");
  std::this_thread::sleep_for(milliseconds(1500));
  kill(gdb_pid, SIGINT);
  waitExit(gdb_pid);
  const std::string out = slurp(dir_ / "gdb.out");
  EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+\.\d+) s, cycle)"))) << out;
  EXPECT_GT(std::stod(m[1]), 0.5) << "the paced board ran before the interrupt";
  EXPECT_NE(out.find("#0  ECOPING_READ"), std::string::npos) << out;
  const auto board = boardEnd();
  EXPECT_EQ(board.exit_code, 0) << board.err;
  EXPECT_NE(board.err.find("killed by the debugger"), std::string::npos) << board.err;
}

std::string pkt(const std::string& payload) {
  const unsigned sum = std::accumulate(payload.begin(), payload.end(), 0U, [](unsigned a, char c) {
    return a + static_cast<unsigned char>(c);
  });
  char tail[8];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + payload + tail;
}

TEST_F(Debugger, MalformedPacketsGetErrorsAndTheNextClientIsServed) {
  startBoard({"--gdb", "0"});
  {
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    const struct {
      std::string sent;
      std::string answer;  // how the board's answer starts
      std::string ends;
    } cases[] = {
        {"$g#00", "-", ""},                                        // wrong checksum
        {"$m0800000#zz", "-", ""},                                 // checksum not hex
        {"$" + std::string(0x5000, 'm') + "#00", "+$E01#a6", ""},  // oversized
        {pkt("m20000000,q"), "+$E01#a6", ""},                      // bad range
        {pkt("vFlashWrite:8000000:ab"), "+$E03#a8", ""},           // write before erase
        {pkt("vFlashErase:8000100,100"), "+$E02#a7", ""},          // not a sector
        {pkt("M8000000,1:00"), "+$E02#a7", ""},                    // flash needs vFlash
        {pkt("qRcmd,73656e736f7231206661"), "+$O", "$E01#a6"},     // "sensor1 fa": no value
        {pkt("Z0,8000000,9"), "+$E01#a6", ""},                     // no Thumb breakpoint kind
        {pkt("P100000000=01000000"), "+$E01#a6", ""},              // no register 2^32
        {pkt("Z1,8000100,2") + pkt("Z1,8000104,2") + pkt("Z1,8000108,2") + pkt("Z1,800010c,2") +
             pkt("Z1,8000110,2") + pkt("Z1,8000114,2"),
         "+$OK#9a", "+$OK#9a"},                 // the FPB's six comparators
        {pkt("Z1,8000118,2"), "+$E04#a9", ""},  // and no seventh
        {pkt("x"), "+$#00", ""},                // unknown: empty reply
        {pkt("m20000000,4"), "+$", ""},         // and it still answers
    };
    for (const auto& c : cases) {
      const std::string got = raw.exchange(c.sent);
      EXPECT_TRUE(got.starts_with(c.answer) && got.ends_with(c.ends))
          << c.sent.substr(0, 40) << " got " << got;
    }
  }  // the client vanishes without a detach
  awaitErr(std::regex("debugger disconnected"));
  const std::string out = gdb("print SystemCoreClock\nbreak ECOPING_READ\ncontinue\nkill\n");
  EXPECT_NE(out.find("= 16000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1, ECOPING_READ"), std::string::npos) << out;
}

// Simulated time stands still while the debugger holds the board: a minute's halt in the
// middle of a measurement changes no byte of what the firmware sends.
TEST_F(Debugger, AMinutesHaltLeavesTheReadingsUnchanged) {
  auto plain = run({"--duration", "2.5", kFirmware});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  startBoard({"--gdb", "0", "--duration", "2.5"});
  const std::string out = gdb(R"(break ECOPING_READ
continue
continue
delete
break HAL_GPIO_ReadPin
ignore 2 40
continue
delete
shell sleep 60
detach
)");
  EXPECT_NE(out.find("Breakpoint 2, HAL_GPIO_ReadPin"), std::string::npos) << out;
  const auto board = boardEnd();
  EXPECT_EQ(board.exit_code, 0) << board.err;
  EXPECT_EQ(board.out, plain.out);
}

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Junk that is no packet, sent faster than the board reads it, is read in bounded pieces
// and skipped; the packet after it is answered and a signal still ends the run.
TEST_F(Debugger, JunkStreamedFasterThanItIsReadIsSkipped) {
  startBoard({"--gdb", "0"});
  RawClient raw(port_);
  ASSERT_TRUE(raw.connected());
  const std::string junk(std::size_t{1} << 20, 'A');
  for (int mib = 0; mib < 64; ++mib)
    ASSERT_TRUE(raw.sendAll(junk)) << "gone after " << mib << " MiB";
  const std::string answer = raw.exchange(pkt("?"));
  EXPECT_TRUE(answer.starts_with("+$S05")) << answer;
  kill(sim_, SIGTERM);
  const auto board = boardEnd(std::chrono::seconds(10));
  EXPECT_EQ(board.killed_by, 0);
  EXPECT_EQ(board.exit_code, 0) << board.err;
}

// SIGTERM ends the run in every state of the debug port: waiting for a client, halted with
// one that is quiet, and with one that sends requests but reads none of the replies (it is
// dropped once a megabyte of them waits).
TEST_F(Debugger, SignalsEndTheRunWhateverTheClientDoes) {
  enum class Client { None, Quiet, NotReading };
  for (const Client c : {Client::None, Client::Quiet, Client::NotReading}) {
    SCOPED_TRACE(static_cast<int>(c));
    startBoard({"--gdb", "0"});
    std::optional<RawClient> raw;
    if (c != Client::None) {
      raw.emplace(port_);
      ASSERT_TRUE(raw->connected());
      awaitErr(std::regex("debugger connected"));
    }
    if (c == Client::NotReading) {
      std::string requests;
      for (int i = 0; i < 4000; ++i) requests += pkt("m20000000,2000");
      EXPECT_GT(raw->sendWhatFits(requests), 0U);
      awaitErr(std::regex("debugger dropped at [0-9.]+ s: it does not read the replies"));
    }
    kill(sim_, SIGTERM);
    const auto board = boardEnd(std::chrono::seconds(10));
    EXPECT_EQ(board.exit_code, 0) << board.err;
    EXPECT_NE(board.err.find("interrupted at"), std::string::npos) << board.err;
  }
}

// A watchpoint costs memory in proportion to its length, given back when it goes: the board
// stays small through inserts and removals, and the watch still halts the firmware.
TEST_F(Debugger, AWatchpointCostsLittleMemory) {
  startBoard({"--gdb", "0"});
  RawClient raw(port_);
  ASSERT_TRUE(raw.connected());
  EXPECT_EQ(raw.exchange(pkt("g")).substr(0, 2), "+$");
  const long before = residentKb(sim_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(raw.exchange(pkt("Z2,2000fff0,4")), "+$OK#9a");
    EXPECT_EQ(raw.exchange(pkt("z2,2000fff0,4")), "+$OK#9a");
  }
  EXPECT_EQ(raw.exchange(pkt("Z2,2000fff0,4")), "+$OK#9a");
  const std::string stop = raw.exchange(pkt("c"));
  EXPECT_NE(stop.find("watch:2000fff"), std::string::npos) << stop;
  const long after = residentKb(sim_);
  EXPECT_LT(after - before, 64 * 1024) << before << " kB before, " << after << " kB after";
}

// The debugger's own accesses are logged as its own: a reset through AIRCR is the debugger's
// (and happens at once), and one read across the system control space notes its unmodelled
// registers once per block, not once per register.
TEST_F(Debugger, TheDebuggersAccessesAreLoggedAsItsOwn) {
  startBoard({"--gdb", "0"});
  RawClient raw(port_);
  ASSERT_TRUE(raw.connected());
  EXPECT_EQ(raw.exchange(pkt("Me000ed0c,4:0400fa05")), "+$OK#9a");  // VECTKEY, SYSRESETREQ
  EXPECT_TRUE(raw.exchange(pkt("me000e000,1000")).starts_with("+$0"));
  kill(sim_, SIGTERM);
  const auto board = boardEnd(std::chrono::seconds(10));
  EXPECT_NE(board.err.find("note: system reset requested by the debugger (AIRCR.SYSRESETREQ)\n"),
            std::string::npos)
      << board.err;
  EXPECT_EQ(board.err.find("by the firmware"), std::string::npos) << board.err;
  const std::regex unmodelled("unmodelled: read by the debugger of unmodelled [^\n]*not noted\n");
  const auto lines = std::distance(
      std::sregex_iterator(board.err.begin(), board.err.end(), unmodelled), std::sregex_iterator());
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 8) << board.err;
}

// Software breakpoints cost little: fifty thousand over the whole of the code go in, and
// when the client vanishes, out again at once; the next client finds none of them left.
TEST_F(Debugger, FiftyThousandBreakpointsComeAndGoAtOnce) {
  startBoard({"--gdb", "0"});
  {
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_EQ(raw.exchange(pkt("QStartNoAckMode")), "+$OK#9a");
    std::string inserts;
    constexpr int kCount = 50'000;
    for (int i = 0; i < kCount; ++i) {
      char address[16];
      std::snprintf(address, sizeof address, "%x", 0x0800'0000 + 2 * i);
      inserts += pkt(std::string("Z0,") + address + ",2");
    }
    const auto begin = std::chrono::steady_clock::now();
    const std::string replies = raw.exchange(inserts);
    const auto took = std::chrono::steady_clock::now() - begin;
    std::size_t ok = 0;
    for (auto at = replies.find("$OK#9a"); at != std::string::npos;
         at = replies.find("$OK", at + 1))
      ++ok;
    EXPECT_EQ(ok, std::size_t{kCount});
    EXPECT_LT(took, std::chrono::seconds(5)) << "a quadratic insert";
  }
  // Gone without a detach: the note comes once the breakpoints are gone (within 5 s).
  awaitErr(std::regex("debugger disconnected"));
  const std::string out = gdb("break ECOPING_READ\ncontinue\nkill\n");
  EXPECT_NE(out.find("Breakpoint 1, ECOPING_READ"), std::string::npos) << out;
}

// The port refuses hardware breakpoints past the FPB's six as a probe does, and a bare
// `monitor` lists the monitor commands.
TEST_F(Debugger, GdbIsToldWhatThePortRefuses) {
  startBoard({"--gdb", "0"});
  std::string script = "monitor\n";
  for (int i = 0; i < 7; ++i) script += "hbreak *(0x08000200 + " + std::to_string(4 * i) + ")\n";
  const std::string out = gdb(script + "continue\nkill\n");
  EXPECT_NE(out.find("monitor time             the board's simulated time"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Protocol error with Rcmd"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot insert hardware breakpoint 7"), std::string::npos) << out;
}

// The simulated times that `monitor time` said, in order.
std::vector<double> monitorTimes(const std::string& out) {
  std::vector<double> times;
  const std::regex said(R"((\d+\.\d{9}) s, cycle \d+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), said); it != std::sregex_iterator();
       ++it)
    times.push_back(std::stod((*it)[1]));
  return times;
}

// Running backwards: a breakpoint's earlier hit, then the start of history; and going
// forward again afterwards sends the plain run's bytes, each once, and dumps its edges.
TEST_F(Debugger, ReverseContinueFindsTheBreakpointsEarlierHit) {
  const std::string plain_vcd = (dir_ / "plain.vcd").string();
  const std::string debugged_vcd = (dir_ / "debugged.vcd").string();
  auto plain = run({"--duration", "2.5", "--vcd", plain_vcd, kFirmware});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  startBoard({"--gdb", "0", "--duration", "2.5", "--vcd", debugged_vcd});
  const std::string out = gdb(R"(break ECOPING_READ
continue
continue
continue
monitor time
reverse-continue
monitor time
reverse-continue
monitor time
reverse-continue
monitor time
continue
monitor time
delete
detach
)");
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 5U) << out;
  EXPECT_LT(times[1], times[0]) << out;
  EXPECT_LT(times[2], times[1]) << out;
  EXPECT_EQ(times[3], 0.0) << "the start of history is the start of the run\n" << out;
  EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
  EXPECT_EQ(times[4], times[2]) << "forward again, the first hit as before\n" << out;
  const auto board = boardEnd();
  EXPECT_EQ(board.exit_code, 0) << board.err;
  EXPECT_EQ(board.out, plain.out);
  const auto changes = [](const std::string& vcd) {
    return vcd.substr(vcd.find("$enddefinitions"));
  };
  EXPECT_EQ(changes(slurp(debugged_vcd)), changes(slurp(plain_vcd)));
}

// "Who wrote this value, and when?": a watchpoint found backwards at the store in main.
TEST_F(Debugger, ReverseContinueFindsTheLastWriteOfAWatchedVariable) {
  startBoard({"--gdb", "0", "--duration", "2.5"});
  const std::string out = gdb(R"(break ECOPING_READ
continue
continue
continue
delete
watch distancia1
reverse-continue
print distancia1
monitor time
kill
)");
  EXPECT_NE(out.find("Hardware watchpoint 2: distancia1\n\nOld value = 25.00"), std::string::npos)
      << out;
  EXPECT_NE(out.find("New value = 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" in main () at "), std::string::npos) << out;
  EXPECT_NE(out.find("main.cpp:40\n40\t    distancia1 = ECOPING_READ("), std::string::npos) << out;
  EXPECT_NE(out.find("$1 = 0\n"), std::string::npos) << out;
}

// stepi and reverse-stepi: back to the same registers and memory; reverse-next and
// reverse-finish by lines and frames.
TEST_F(Debugger, ReverseSteppingComesBackToTheSameState) {
  startBoard({"--gdb", "0", "--duration", "2.5"});
  const std::string out = gdb(R"(break ECOPING_READ
continue
continue
delete
info registers
x/4xw $sp
stepi
stepi
stepi
stepi
reverse-stepi
reverse-stepi
reverse-stepi
reverse-stepi
info registers
x/4xw $sp
break main.cpp:41
continue
reverse-step
bt 1
reverse-finish
bt 1
continue
reverse-next
info line *$pc
kill
)");
  const std::regex dump(R"((r0 .*\n(?:.*\n)*?xpsr[^\n]*\n(?:[^\n]*\n)*?0x2000[0-9a-f]+:[^\n]*\n))");
  std::vector<std::string> dumps;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), dump); it != std::sregex_iterator();
       ++it)
    dumps.push_back((*it)[1]);
  ASSERT_EQ(dumps.size(), 2U) << out;
  EXPECT_EQ(dumps[0], dumps[1]);
  EXPECT_NE(out.find("Line 40 of \""), std::string::npos) << "reverse-next: the line before\n"
                                                          << out;
  EXPECT_NE(out.find(" in ECOPING_READ ("), std::string::npos) << "reverse-step: into the call\n"
                                                               << out;
  EXPECT_TRUE(
      std::regex_search(out, std::regex(R"(#0  0x[0-9a-f]+ in main \(\) at .*main\.cpp:40)")))
      << "reverse-finish: back at the call\n"
      << out;
}

// monitor save and monitor load: a snapshot from the debugger, and back to it.
TEST_F(Debugger, MonitorSaveAndLoadGoBackToTheSnapshot) {
  const std::string snapshot = (dir_ / "at-bp.qz").string();
  startBoard({"--gdb", "0", "--duration", "2.5"});
  const std::string out = gdb("break ECOPING_READ\ncontinue\nmonitor save " + snapshot +
                              "\nmonitor time\ncontinue\ncontinue\nmonitor time\nmonitor load " +
                              snapshot + "\nmonitor time\nmonitor load /nonexistent.qz\n");
  const auto times = monitorTimes(out);
  ASSERT_EQ(times.size(), 3U) << out;
  EXPECT_GT(times[1], times[0]);
  EXPECT_EQ(times[2], times[0]);
  char saved[64];
  std::snprintf(saved, sizeof saved, " at %.6f s\n", times[0]);
  EXPECT_NE(out.find("state saved to " + snapshot + saved), std::string::npos) << out;
  EXPECT_NE(out.find("state loaded from " + snapshot + ", taken" + saved), std::string::npos)
      << out;
  EXPECT_NE(out.find("/nonexistent.qz: "), std::string::npos) << out;
  // The file loads as --load-state too.
  const quenza_test::Outcome resumed =
      run({"--load-state", snapshot, "--duration", "1", kFirmware});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
}

}  // namespace
