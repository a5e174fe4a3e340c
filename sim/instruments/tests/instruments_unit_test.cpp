// The instruments' encodings on their own: VCD time units, the GDB protocol's framing and
// what the GDB target answers to packets (on a board with no image: nothing runs).

#include <gtest/gtest.h>

#include "sim/instruments/gdb_target.h"
#include "sim/instruments/rsp.h"
#include "sim/instruments/vcd_writer.h"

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

}  // namespace
}  // namespace quenza::sim
