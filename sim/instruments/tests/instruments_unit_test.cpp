// The instruments on their own: VCD time units, the GDB protocol's framing, what the GDB
// target answers to packets (on a board with no image: nothing runs), and the serial
// pseudo-terminal with clients that behave as terminal programs do.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "sim/board/board.h"
#include "sim/instruments/gdb_server.h"
#include "sim/instruments/gdb_target.h"
#include "sim/instruments/instrument.h"
#include "sim/instruments/rsp.h"
#include "sim/instruments/serial_port.h"
#include "sim/instruments/vcd_writer.h"
#include "sim/instruments/web_bench.h"
#include "sim/parts/ultrasonic_sensor.h"

namespace quenza::sim {
namespace {

TEST(VcdTimescale, IsTheLargestUnitThatCountsEveryCycleWhole) {
  const struct {
    std::uint32_t hz;
    const char* text;
    std::uint64_t units_per_cycle;
  } cases[] = {
      {16'000'000, "100 ps", 625},  // 62.5 ns
      {8'000'000, "1 ns", 125},    {1, "1 s", 1},
      {100'000'000, "10 ns", 1},   {84'000'000, "1 fs", 0},  // 11.9 ns: no whole unit
  };
  for (const auto& c : cases) {
    const VcdTimescale scale = vcdTimescale(c.hz);
    EXPECT_EQ(scale.text, c.text) << c.hz;
    EXPECT_EQ(scale.units_per_cycle, c.units_per_cycle) << c.hz;
  }
}

// The web bench answers its own page only: a Host that is an address (or localhost) with its
// port, and no Origin or the page's own. A name could be anyone's that resolves here.
TEST(WebRequestRefusal, OnlyTheServersOwnHostAndOrigin) {
  const struct {
    const char* host;
    const char* origin;
    const char* refused;  // "" for a request let through
  } cases[] = {
      {"127.0.0.1:8080", "", ""},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"localhost:8080", "http://localhost:8080", ""},
      {"[::1]:8080", "http://[::1]:8080", ""},
      {"192.168.1.20:8080", "", ""},
      {"", "", "no Host header"},
      {"attacker.example:8080", "", "not an address of this server"},
      {"127.0.0.1.nip.io:8080", "", "not an address of this server"},
      {"127.0.0.1:8081", "", "not this server's port 8080"},
      {"127.0.0.1", "", "not this server's port 8080"},
      {"127.0.0.1:80x", "", "has no port number"},
      {"[::1]", "", "not this server's port"},
      {"127.0.0.1:8080", "http://attacker.example", "Origin 'http://attacker.example'"},
      {"127.0.0.1:8080", "null", "Origin 'null'"},
      {"127.0.0.1:8080", "http://localhost:8080", "Origin"},
      {"127.0.0.1:8080", "https://127.0.0.1:8080", "Origin"},
  };
  for (const auto& c : cases) {
    const std::string refusal = webRequestRefusal(c.host, c.origin, 8080);
    if (*c.refused == '\0')
      EXPECT_EQ(refusal, "") << c.host << " " << c.origin;
    else
      EXPECT_NE(refusal.find(c.refused), std::string::npos)
          << c.host << " " << c.origin << ": " << refusal;
  }
  EXPECT_EQ(webRequestRefusal("localhost", "", 80), "");
}

// A port in use is refused by number, and boards on free ports never share one.
TEST(WebBench, APortInUseIsRefusedAndFreePortsDiffer) {
  Board board;
  WebBench first(board, {"127.0.0.1", 0, 0.08});
  WebBench second(board, {"127.0.0.1", 0, 0.08});
  EXPECT_NE(first.port(), 0);
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.url(), "http://127.0.0.1:" + std::to_string(first.port()) + "/");
  try {
    WebBench again(board, {"127.0.0.1", first.port(), 0.08});
    ADD_FAILURE() << "a second server on port " << first.port();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(":" + std::to_string(first.port())), std::string::npos)
        << e.what();
  }
}

TEST(RspReader, SplitsPacketsAcksAndInterruptsAndRefusesTheBroken) {
  using Kind = rsp::Input::Kind;
  const struct {
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> inputs;
  } cases[] = {
      {"+$g#67", {{Kind::Ack, ""}, {Kind::Packet, "g"}}},
      {"junk-\x03", {{Kind::Nak, ""}, {Kind::Interrupt, ""}}},
      {"$g#68", {{Kind::BadChecksum, ""}}},
      {"$g#6", {}},  // incomplete: nothing yet
      {"$m1$g#67", {{Kind::BadChecksum, ""}, {Kind::Packet, "g"}}},
      {"$X0,2:}\x03}\x5d#" + std::string("7a"), {{Kind::Packet, std::string("X0,2:#}")}}},
      {"$" + std::string(40, 'a') + "#28", {{Kind::Oversized, ""}}},
  };
  for (const auto& c : cases) {
    rsp::Reader reader(32);
    std::vector<rsp::Input> got;
    reader.feed(c.bytes, got);
    ASSERT_EQ(got.size(), c.inputs.size()) << c.bytes;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.inputs[i].first) << c.bytes;
      EXPECT_EQ(got[i].payload, c.inputs[i].second) << c.bytes;
    }
  }
}

TEST(RspFrame, EscapesWhatTheFramingUsesAndReadsBack) {
  const std::string payload = std::string("l<a>#$}*\x00", 9);
  const std::string framed = rsp::frame(payload);
  EXPECT_EQ(framed.substr(0, 5), "$l<a>");
  EXPECT_EQ(framed.find('#'), framed.size() - 3);
  rsp::Reader reader(64);
  std::vector<rsp::Input> got;
  reader.feed(framed, got);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].kind, rsp::Input::Kind::Packet);
  EXPECT_EQ(got[0].payload, payload);
  EXPECT_EQ(rsp::hexLe(0x0683, 4), "83060000");
  EXPECT_FALSE(rsp::fromHex("abc"));
  EXPECT_FALSE(rsp::fromHex("zz"));
  EXPECT_FALSE(rsp::parseHexNumber(""));
}

// What was written to `file`, from its start.
std::string everythingIn(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

// A serial pseudo-terminal with its notes in a file, and clients opening it as terminal
// programs do.
class PtyTest : public testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(10);

  void TearDown() override {
    for (int fd : clients_) close(fd);
    if (notes_ != nullptr) std::fclose(notes_);
  }

  PtySink& sink(std::size_t backlog = PtySink::kBacklog) {
    sink_ = std::make_unique<PtySink>("", notes_, backlog);
    return *sink_;
  }

  int open(const std::function<void(int fd)>& setup = nullptr) {
    const int fd = ::open(sink_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << sink_->path();
    if (setup) setup(fd);
    clients_.push_back(fd);
    return fd;
  }
  void close(int fd) {
    std::erase(clients_, fd);
    ::close(fd);
  }

  // Runs the board's side for `span`: a flush every tick, as the run does after each slice.
  void pump(std::chrono::milliseconds span) {
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
      sink_->flush();
      std::this_thread::sleep_for(kTick);
    }
  }

  // What `fd` reads while the board runs: until `count` bytes have come (and then a moment
  // more, to catch any extra, unless `just_count`), or 3 s; `first` is set when the first of
  // them comes.
  std::string readWhilePumping(int fd, std::size_t count, Clock::time_point* first = nullptr,
                               bool just_count = false) {
    std::string got;
    for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
      sink_->flush();
      pollfd input{fd, POLLIN, 0};
      if (poll(&input, 1, 10) <= 0) continue;
      char chunk[256];
      const std::size_t wanted = count + (just_count ? 0 : 1) - got.size();
      const ssize_t n = read(fd, chunk, std::min(sizeof chunk, wanted));
      if (n <= 0) continue;
      if (got.empty() && first != nullptr) *first = Clock::now();
      got.append(chunk, static_cast<std::size_t>(n));
      if (got.size() == count && just_count) break;
      if (got.size() == count) end = std::min(end, Clock::now() + std::chrono::milliseconds(200));
      if (got.size() > count) break;
    }
    return got;
  }

  // The notes, once the run has ended; the next run's start afresh.
  std::string notes() {
    sink_.reset();
    std::string text = everythingIn(notes_);
    std::fclose(notes_);
    notes_ = std::tmpfile();
    return text;
  }

  std::FILE* notes_ = std::tmpfile();
  std::unique_ptr<PtySink> sink_;
  std::vector<int> clients_;
};

void makeRaw(int fd, int when) {
  termios mode{};
  tcgetattr(fd, &mode);
  cfmakeraw(&mode);
  tcsetattr(fd, when, &mode);
}

// Terminal programs flush the port as they open and set it up; the bytes that waited for them
// come once the client has been quiet for the settle time, whole and in order.
TEST_F(PtyTest, ClientsThatFlushAsTheyOpenStillGetTheBacklogWhole) {
  const struct {
    const char* client;
    std::function<void(int fd)> setup;
    std::chrono::milliseconds second_flush_after;  // 0: none
  } cases[] = {
      {"tcflush as it opens (picocom)", [](int fd) { tcflush(fd, TCIOFLUSH); }, {}},
      {"raw with TCSAFLUSH", [](int fd) { makeRaw(fd, TCSAFLUSH); }, {}},
      {"raw with TCSANOW (socat)", [](int fd) { makeRaw(fd, TCSANOW); }, {}},
      {"flushes again later (pyserial)", [](int fd) { makeRaw(fd, TCSANOW); },
       std::chrono::milliseconds(300)},
  };
  const std::string banner = "INICIANDO\r\nDistancia1=25.01\r\n";
  const std::string live = "Distancia2=149.99\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    PtySink& port = sink();
    port.write(banner.data(), banner.size());
    pump(std::chrono::milliseconds(50));
    const int fd = open(c.setup);
    auto last_setup = Clock::now();
    pump(std::chrono::milliseconds(100));
    port.write(live.data(), live.size());  // while the client settles
    if (c.second_flush_after.count() > 0) {
      pump(c.second_flush_after);
      tcflush(fd, TCIFLUSH);
      last_setup = Clock::now();
    }
    Clock::time_point first{};
    EXPECT_EQ(readWhilePumping(fd, banner.size() + live.size(), &first), banner + live);
    EXPECT_GE(first, last_setup + PtySink::kSettle);
    close(fd);
    EXPECT_EQ(notes(), "");
  }
}

// What a client leaves unread when it closes goes to the next one, after what it read and
// before what came in between: nothing lost, nothing twice.
TEST_F(PtyTest, WhatAClientLeavesUnreadGoesToTheNext) {
  PtySink& port = sink();
  const std::string backlog = "INICIANDO\r\nDistancia1=25.01\r\n";
  port.write(backlog.data(), backlog.size());
  const int first = open([](int fd) { makeRaw(fd, TCSAFLUSH); });
  EXPECT_EQ(readWhilePumping(first, 3, nullptr, true), "INI");
  close(first);
  pump(std::chrono::milliseconds(50));
  const std::string between = "Distancia2=149.99\r\n";
  port.write(between.data(), between.size());
  const int second = open([](int fd) { tcflush(fd, TCIOFLUSH); });
  const std::string rest = backlog.substr(3) + between;
  EXPECT_EQ(readWhilePumping(second, rest.size()), rest);
  EXPECT_EQ(notes(), "");
}

// At the end one note counts the bytes that never reached a client, and those the bound on
// the backlog dropped.
TEST_F(PtyTest, BytesThatNeverReachedAClientAreCountedAtTheEnd) {
  const struct {
    const char* what;
    std::size_t backlog;
    bool client_opens;  // and never reads
    std::string says;
  } cases[] = {
      {"no client", 1000, false, " 100 bytes of serial output never reached a client of "},
      {"a client that never reads", 1000, true,
       " 100 bytes of serial output never reached a client of "},
      {"the backlog overflowed", 40, false,
       " 100 bytes of serial output never reached a client of %s (the oldest 60 dropped: no "
       "more than 40 wait)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtySink& port = sink(c.backlog);
    const std::string path = port.path();
    if (c.client_opens) open([](int fd) { makeRaw(fd, TCSAFLUSH); });
    for (int i = 0; i < 10; ++i) port.write("0123456789", 10);
    pump(PtySink::kSettle + std::chrono::milliseconds(100));
    const std::string text = notes();
    std::string says = c.says;
    if (const auto at = says.find("%s"); at != std::string::npos) says.replace(at, 2, path);
    EXPECT_NE(text.find("quenza-sim: note:" + says), std::string::npos) << text;
    EXPECT_EQ(text.find("never reached"), text.rfind("never reached")) << text;
    EXPECT_EQ(text.find("dropped from now on") != std::string::npos, c.backlog < 100) << text;
    while (!clients_.empty()) close(clients_.back());
  }
}

// A serial TCP port with its notes in a file, and clients that connect to it.
class TcpTest : public testing::Test {
 protected:
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    sink_.reset();
    std::fclose(notes_);
  }

  int connectClient() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(sink_->port());
    inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    clients_.push_back(fd);
    return fd;
  }
  void close(int fd) {
    std::erase(clients_, fd);
    ::close(fd);
  }

  // What `fd` reads, the board flushing every 10 ms, until it has been quiet for 200 ms
  // (or the board closed it: then `closed` is set).
  std::string readWhileFlushing(int fd, bool* closed = nullptr) {
    std::string got;
    auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < quiet_until) {
      sink_->flush();
      pollfd input{fd, POLLIN, 0};
      if (poll(&input, 1, 10) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
      quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    }
    return got;
  }

  std::string notes() {
    sink_.reset();
    return everythingIn(notes_);
  }

  std::FILE* notes_ = std::tmpfile();
  std::unique_ptr<TcpSink> sink_;
  std::vector<int> clients_;
};

// One client at a time gets what waits; another is closed at once; what a client sends is
// dropped; when it goes, the next one gets what came since.
TEST_F(TcpTest, OneClientAtATimeGetsWhatWaits) {
  sink_ = std::make_unique<TcpSink>(0, notes_);
  ASSERT_NE(sink_->port(), 0);
  const std::string banner = "INICIANDO\r\nDistancia1=25.01\r\n";
  sink_->write(banner.data(), banner.size());
  sink_->flush();
  const int first = connectClient();
  ASSERT_EQ(send(first, "typed\r", 6, 0), 6);
  EXPECT_EQ(readWhileFlushing(first), banner);
  const int second = connectClient();
  bool refused = false;
  EXPECT_EQ(readWhileFlushing(second, &refused), "");
  EXPECT_TRUE(refused) << "a second client was kept";
  close(second);
  close(first);
  sink_->flush();
  const std::string between = "Distancia2=149.99\r\n";
  sink_->write(between.data(), between.size());
  const int third = connectClient();
  EXPECT_EQ(readWhileFlushing(third), between);
  const std::string text = notes();
  EXPECT_NE(text.find("a second client of 127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("never reached"), std::string::npos) << text;
}

// Past the bound the oldest bytes go, with a note as it starts and one count at the end; a
// client that connects later gets the newest, and the end of the run closes its connection.
TEST_F(TcpTest, TheBacklogKeepsTheNewestBytes) {
  sink_ = std::make_unique<TcpSink>(0, notes_, 40);
  const std::string address = sink_->address();
  std::string sent;
  for (int i = 0; i < 10; ++i) {
    const std::string chunk = "line " + std::to_string(i) + "...\n";
    sent += chunk;
    sink_->write(chunk.data(), chunk.size());
  }
  const int client = connectClient();
  EXPECT_EQ(readWhileFlushing(client), sent.substr(sent.size() - 40));
  const std::string text = notes();
  EXPECT_EQ(text, "quenza-sim: note: no client reads " + address +
                      ": its oldest bytes are dropped from now on\n"
                      "quenza-sim: note: 60 bytes of serial output never reached a client of " +
                      address + " (the oldest 60 dropped: no more than 40 wait)\n");
  char byte = 0;
  EXPECT_EQ(read(client, &byte, 1), 0) << "the connection outlived the run";
}

TEST(TcpSinkPort, APortInUseIsRefusedByNumber) {
  TcpSink taken(0, stderr);
  try {
    TcpSink again(taken.port(), stderr);
    ADD_FAILURE() << "a second listener on the port";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("--serial tcp: cannot listen on " + taken.address()),
              std::string::npos)
        << error.what();
  }
}

// Each step's packet and the reply it gets, in order: a session's state carries over.
struct Exchange {
  std::string packet;
  std::string reply;  // the last packet of the reply
};

void expectReplies(GdbTarget& target, const std::vector<Exchange>& steps) {
  for (const auto& step : steps) {
    const GdbTarget::Reply reply = target.handle(step.packet);
    ASSERT_FALSE(reply.packets.empty()) << step.packet;
    EXPECT_EQ(reply.packets.back(), step.reply) << step.packet;
  }
}

// --serial's texts: each names its kind of sink; what is not one is refused with the cause.
TEST(SerialDestination, EachTextNamesItsSinkAndTheRestAreRefused) {
  using Kind = SerialDestination::Kind;
  struct Case {
    const char* text;
    const char* link;
    Kind kind;
    const char* path;
    std::uint16_t port;
    const char* error;  // "" when the text is good
  };
  const Case cases[] = {
      {"", "", Kind::Stdout, "", 0, ""},
      {"stdout", "", Kind::Stdout, "", 0, ""},
      {"pty", "/tmp/ttyQ", Kind::Pty, "/tmp/ttyQ", 0, ""},
      {"file:out.txt", "", Kind::File, "out.txt", 0, ""},
      {"tcp:0", "", Kind::Tcp, "", 0, ""},
      {"tcp:65535", "", Kind::Tcp, "", 65535, ""},
      {"tcp:65536", "", Kind::Stdout, "", 0,
       "--serial tcp:PORT wants a TCP port 0..65535 (0: any free one), not '65536'"},
      {"file:", "", Kind::Stdout, "", 0,
       "--serial wants stdout, pty, tcp:PORT or file:PATH, not 'file:'"},
      {"tcp:1", "/tmp/ttyQ", Kind::Stdout, "", 0, "--serial-link needs --serial pty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.error != '\0') {
      try {
        parseSerialDestination(c.text, c.link);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    const SerialDestination destination = parseSerialDestination(c.text, c.link);
    EXPECT_EQ(destination.kind, c.kind);
    EXPECT_EQ(destination.path, c.path);
    EXPECT_EQ(destination.port, c.port);
  }
}

// As an instrument, the debug port holds the board only where its client needs it: before
// the first slice, and after a slice that stopped for it; an ordinary slice goes on.
TEST(GdbServerInstrument, HoldsTheBoardOnlyWhereTheClientNeedsIt) {
  Board board;
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const std::unique_ptr<GdbServer> server = openDebugPort(board, "127.0.0.1", 0, err);
  Instrument& instrument = *server;
  const std::atomic<bool> not_interrupted{false};
  EXPECT_EQ(instrument.hold(StopReason::Elapsed, not_interrupted), Instrument::Hold::None);
  EXPECT_EQ(instrument.hold(StopReason::Halted, not_interrupted), Instrument::Hold::None)
      << "no client is connected to see the halt";
  const std::atomic<bool> interrupted{true};
  EXPECT_EQ(instrument.hold(std::nullopt, interrupted), Instrument::Hold::Interrupted)
      << "before the first slice it waits for a client";
  std::rewind(err);
  char line[160] = {};
  ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
  EXPECT_EQ(std::string(line).rfind("quenza-sim: waiting for the debugger on 127.0.0.1:", 0), 0U);
  std::fclose(err);
}

TEST(GdbTarget, NumbersTooLargeForTheirFieldAreRefused) {
  Board board;
  board.setReg(CoreReg::R0, 7);
  GdbTarget target(board);
  expectReplies(target, {
                            {"P100000000=01000000", "E01"},  // not r0
                            {"P28=01000000", "E01"},         // one past fpscr
                            {"p100000000", "E01"},
                            {"m100000000,4", "E01"},
                            {"mfffffffe,4", "E01"},  // would wrap past 4 GiB
                            {"Mfffffffe,4:00000000", "E01"},
                            {"Z2,fffffffe,4", "E01"},
                            {"Z0,108000000,2", "E01"},
                            {"c100000000", "E01"},
                        });
  EXPECT_EQ(board.reg(CoreReg::R0), 7U);
}

// As a probe: six FPB comparators for hardware breakpoints, four DWT comparators shared by
// the three kinds of watchpoint; software breakpoints have no limit.
TEST(GdbTarget, HardwarePointsStopAtTheChipsComparators) {
  Board board;
  GdbTarget target(board);
  std::vector<Exchange> steps;
  steps.reserve(120);
  for (int i = 0; i < 6; ++i) steps.push_back({"Z1,80001" + std::to_string(i) + "0,2", "OK"});
  steps.push_back({"Z1,8000200,2", "E04"});
  steps.push_back({"z1,8000100,2", "OK"});
  steps.push_back({"Z1,8000200,2", "OK"});  // a freed comparator is used again
  steps.insert(steps.end(), {{"Z2,20000100,4", "OK"},
                             {"Z3,20000100,4", "OK"},
                             {"Z4,20000100,4", "OK"},
                             {"Z2,20000100,4", "OK"}});
  steps.push_back({"Z3,20000200,1", "E04"});
  for (int i = 0; i < 100; ++i)
    steps.push_back({"Z0,8000" + std::to_string(1000 + 2 * i) + ",2", "OK"});
  expectReplies(target, steps);
  target.forget();  // the client went: everything is free again
  expectReplies(target, {{"Z3,20000200,1", "OK"}, {"Z1,8000200,2", "OK"}});
}

TEST(GdbTarget, ABareMonitorListsTheCommands) {
  Board board;
  GdbTarget target(board);
  for (const char* packet : {"qRcmd,", "qRcmd,68656c70"}) {  // "", "help"
    const GdbTarget::Reply reply = target.handle(packet);
    ASSERT_EQ(reply.packets.size(), 2U) << packet;
    const auto text = rsp::fromHex(std::string_view(reply.packets[0]).substr(1));
    ASSERT_TRUE(text) << packet;
    EXPECT_NE(std::string(text->begin(), text->end()).find("monitor sensor1 VALUE"),
              std::string::npos);
    EXPECT_EQ(reply.packets[1], "OK");
  }
}

// A monitor command's console text and its final reply.
std::pair<std::string, std::string> monitorReply(GdbTarget& target, const std::string& command) {
  const GdbTarget::Reply reply = target.handle("qRcmd," + rsp::toHex(command));
  const auto text = rsp::fromHex(std::string_view(reply.packets.at(0)).substr(1));
  return {std::string(text->begin(), text->end()), reply.packets.back()};
}

// The monitor knows the bench's sensors by name, in both spellings, and names them in its
// help and its refusals.
TEST(GdbTarget, TheMonitorSetsAnySensorOfTheBenchByName) {
  BenchLayout bench = BenchLayout::standard();
  bench.sensors.push_back({"front", {'B', 5}, {'A', 1}, "Front="});
  Board board(Board::Options{.strict = false, .bench = bench});
  GdbTarget target(board);
  const auto monitor = [&](const std::string& command) { return monitorReply(target, command); };
  EXPECT_EQ(monitor("sensor front 30cm"),
            std::pair(std::string("front now reads 30cm\n"), std::string("OK")));
  EXPECT_EQ(toText(board.sensor(2).settingAt(0)), "30cm");
  EXPECT_EQ(monitor("front open").second, "OK");
  EXPECT_EQ(board.sensor(2).settingAt(0).kind, SensorSetting::Kind::Open);
  EXPECT_EQ(monitor("sensor sensor2 580us"),
            std::pair(std::string("sensor 2 now reads 580us\n"), std::string("OK")));
  EXPECT_EQ(monitor("sensor back 3cm"),
            std::pair(std::string("no sensor 'back' on the bench (sensor1, sensor2, front)\n"),
                      std::string("E01")));
  EXPECT_EQ(monitor("sensor front far").second, "E01");
  EXPECT_EQ(board.sensor(2).settingAt(0).kind, SensorSetting::Kind::Open);
  EXPECT_NE(monitor("help").first.find("monitor sensor NAME VALUE  a sensor of the bench "
                                       "(sensor1, sensor2, front)"),
            std::string::npos);
}

// `monitor profile` refuses what it cannot do, with the reason, and an error reply.
TEST(GdbTarget, TheMonitorsProfileCommandsSayWhatTheyWant) {
  Board board;
  GdbTarget target(board);
  const auto monitor = [&](const std::string& command) { return monitorReply(target, command); };
  EXPECT_EQ(monitor("profile start"),
            std::pair(std::string("no profiler on this board\n"), std::string("E01")));
  target.setProfiler([] { return nullptr; });
  EXPECT_EQ(monitor("profile stop").second, "E01");
  EXPECT_NE(monitor("help").first.find("monitor profile save FILE"), std::string::npos);
}

}  // namespace
}  // namespace quenza::sim
