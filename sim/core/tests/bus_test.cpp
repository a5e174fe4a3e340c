#include "sim/core/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenza::sim {
namespace {

// A block answering at every word offset but 0x10, and recording what reached it.
class Block : public Peripheral {
 public:
  Block(std::string name, std::uint32_t base, std::uint32_t size)
      : Peripheral(std::move(name), base, size) {}
  void reset() override {}
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override {
    accesses.push_back({offset, size, 0});
    if (offset == kHole) return std::nullopt;
    return 0xAB00'0000 | offset;
  }
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    accesses.push_back({offset, size, value});
    if ((offset & ~3U) == kReserved) reportUnimplementedWrite(offset, "RES", value);
    return offset != kHole;
  }
  static constexpr std::uint32_t kHole = 0x10;
  // A register whose every written bit is unimplemented.
  static constexpr std::uint32_t kReserved = 0x20;
  struct Access {
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
  };
  std::vector<Access> accesses;
};

class BusTest : public testing::Test {
 protected:
  BusTest() {
    bus.setPcSource([this] { return pc; });
  }
  Clock clock;
  EventLog log;
  Bus bus{clock, log};
  std::uint32_t pc = 0x0800'0100;
};

TEST_F(BusTest, WindowsCoverWholePagesAndMergeNeighbours) {
  Block systick("SysTick", 0xE000'E010, 0x10), scb("SCB", 0xE000'ED00, 0x90),
      fpu("FPU", 0xE000'EF30, 0x10), gpio_a("GPIOA", 0x4002'0000, 0x400),
      gpio_b("GPIOB", 0x4002'0400, 0x400), usart("USART1", 0x4001'1000, 0x400);
  for (Peripheral* p :
       std::initializer_list<Peripheral*>{&scb, &gpio_b, &systick, &usart, &fpu, &gpio_a})
    bus.attach(*p);
  const auto w = bus.windows();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
      {0x4001'1000, 0x400}, {0x4002'0000, 0x800}, {0xE000'E000, 0x400}, {0xE000'EC00, 0x400}};
  ASSERT_EQ(w.size(), expected.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].base, expected[i].first) << i;
    EXPECT_EQ(w[i].size, expected[i].second) << i;
  }
  EXPECT_EQ(bus.modelAt(0xE000'ED8C), &scb);
  EXPECT_EQ(bus.modelAt(0xE000'ED90), nullptr);
  EXPECT_EQ(bus.modelAt(0x4002'07FF), &gpio_b);
}

TEST_F(BusTest, RoutesAccessesWithOffsetAndSize) {
  Block gpio("GPIOB", 0x4002'0400, 0x400);
  bus.attach(gpio);
  EXPECT_EQ(bus.ioRead(0x4002'0406, 2), 0xAB00'0006U);
  bus.ioWrite(0x4002'0419, 1, 0x5A);
  ASSERT_EQ(gpio.accesses.size(), 2U);
  EXPECT_EQ(gpio.accesses[0].offset, 6U);
  EXPECT_EQ(gpio.accesses[0].size, 2U);
  EXPECT_EQ(gpio.accesses[1].offset, 0x19U);
  EXPECT_EQ(gpio.accesses[1].size, 1U);
  EXPECT_EQ(gpio.accesses[1].value, 0x5AU);
  EXPECT_EQ(log.events().size(), 0U);
}

TEST_F(BusTest, UnmodelledRegistersReadZeroAndAreLoggedOncePerAddress) {
  Block rcc("RCC", 0x4002'3800, 0x400);
  bus.attach(rcc);
  int accesses = 0;
  bus.onPeripheralAccess([&] { ++accesses; });
  EXPECT_EQ(bus.ioRead(0x4002'3810, 4), 0U);
  bus.ioWrite(0x4002'3810, 4, 1);
  EXPECT_EQ(bus.ioRead(0x4002'3C00 - 4, 4), 0xAB00'03FCU);
  EXPECT_EQ(bus.ioRead(0x4002'3400, 4), 0U) << "in no model's block";
  EXPECT_EQ(accesses, 4);
  const auto events = log.of(EventKind::UnmodelledAccess);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].address, 0x4002'3810U);
  EXPECT_EQ(events[0].pc, pc);
  EXPECT_EQ(events[0].text, "read by the firmware of unmodelled register RCC+0x010 (0x40023810)");
  EXPECT_EQ(events[1].text, "read by the firmware of unmodelled address 0x40023400");
  EXPECT_FALSE(bus.takeViolation()) << "not strict";
}

TEST_F(BusTest, StrictModeRecordsTheFirstViolation) {
  Block rcc("RCC", 0x4002'3800, 0x400);
  bus.attach(rcc);
  bus.setStrict(true);
  bus.ioWrite(0x4002'3810, 4, 1);
  bus.ioRead(0x4002'3400, 4);
  ASSERT_TRUE(bus.violationPending());
  EXPECT_EQ(bus.takeViolation(),
            "write by the firmware of unmodelled register RCC+0x010 (0x40023810)");
  EXPECT_FALSE(bus.takeViolation());
}

TEST_F(BusTest, UnimplementedBitsAreNotedOncePerRegisterUntilReset) {
  Block rcc("RCC", 0x4002'3800, 0x400);
  bus.attach(rcc);
  bus.ioWrite(0x4002'3820, 4, 0x30);
  bus.ioWrite(0x4002'3821, 1, 0x01);
  ASSERT_EQ(log.count(EventKind::Note), 1U) << "once per register";
  EXPECT_EQ(log.events().back().text,
            "write by the firmware sets unimplemented bits 0x00000030 of RCC_RES (0x40023820)");
  EXPECT_EQ(log.events().back().pc, pc);
  EXPECT_FALSE(bus.takeViolation()) << "not strict";
  bus.reset();
  bus.setStrict(true);
  bus.ioWrite(0x4002'3820, 4, 0x1);
  EXPECT_EQ(log.count(EventKind::Note), 2U);
  EXPECT_EQ(bus.takeViolation(),
            "write by the firmware sets unimplemented bits 0x00000001 of RCC_RES (0x40023820)");
}

TEST_F(BusTest, ClockGatedModelIsNotReachedAndIsLogged) {
  Block usart("USART1", 0x4001'1000, 0x400);
  bool clocked = false;
  usart.setClockGate([&] { return clocked; });
  bus.attach(usart);
  EXPECT_EQ(bus.ioRead(0x4001'1004, 4), 0U);
  bus.ioWrite(0x4001'1004, 4, 0x41);
  bus.ioRead(0x4001'1008, 4);
  EXPECT_TRUE(usart.accesses.empty());
  EXPECT_EQ(log.count(EventKind::ClockGatedAccess), 2U) << "once per address";
  clocked = true;
  EXPECT_EQ(bus.ioRead(0x4001'1004, 4), 0xAB00'0004U);
}

TEST_F(BusTest, MemoriesWithTheBootAliasAndTheirEdges) {
  ASSERT_TRUE(bus.write(0x0800'0000, 4, 0x2001'0000));
  EXPECT_EQ(bus.read(0x0000'0000, 4), 0x2001'0000U) << "flash aliased at 0";
  EXPECT_EQ(bus.read(0x0803'FFFE, 2), 0xFFFFU) << "erased flash";
  EXPECT_FALSE(bus.read(0x0803'FFFE, 4)) << "runs past the end of flash";
  EXPECT_TRUE(bus.write(0x2000'FFFC, 4, 0xCAFE'F00D));
  EXPECT_EQ(bus.read(0x2000'FFFE, 2), 0xCAFEU);
  EXPECT_FALSE(bus.read(0x2001'0000, 1));
  EXPECT_FALSE(bus.write(0x3000'0000, 4, 0));
  EXPECT_FALSE(bus.read(0x1FFF'0000, 4)) << "the call return page is the CPU's";
}

}  // namespace
}  // namespace quenza::sim
