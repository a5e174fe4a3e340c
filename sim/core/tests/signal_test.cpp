#include "sim/core/signal.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quenza::sim {
namespace {

// Every listener hears each change once, in the order the driver made them, and nothing
// for a level the wire already has: a listener may count edges.
TEST(Signal, ListenersHearEachChangeOnceWithItsCycle) {
  Signal line("TX", true);
  std::vector<std::pair<bool, std::uint64_t>> first;
  int second = 0;
  line.connect([&](bool level, std::uint64_t cycle) { first.emplace_back(level, cycle); });
  line.connect([&](bool, std::uint64_t) { ++second; });
  line.set(true, 5);
  line.set(false, 10);
  line.set(false, 11);
  line.set(true, 20);
  EXPECT_EQ(first, (std::vector<std::pair<bool, std::uint64_t>>{{false, 10}, {true, 20}}));
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(line.level());
  EXPECT_STREQ(line.name(), "TX");
}

}  // namespace
}  // namespace quenza::sim
