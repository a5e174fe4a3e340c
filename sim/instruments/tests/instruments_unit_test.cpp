// The instruments' encodings on their own: VCD time units and the GDB protocol's framing.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quenza::sim
