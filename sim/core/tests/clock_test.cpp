#include "sim/core/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenza::sim {
namespace {

TEST(Clock, RunsDueEventsInTimeOrderThenScheduleOrder) {
  Clock clock;
  std::vector<int> order;
  clock.schedule(20, [&] { order.push_back(3); });
  clock.schedule(10, [&] { order.push_back(1); });
  clock.schedule(10, [&] { order.push_back(2); });
  clock.advance(15);
  clock.runDue();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.nextEvent(), 20U);
  clock.advanceTo(20);
  clock.runDue();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.nextEvent(), Clock::kNever);
}

TEST(Clock, CancelledEventNeverRunsAndEventsMayScheduleMore) {
  Clock clock;
  int runs = 0;
  const auto id = clock.schedule(5, [&] { runs += 100; });
  clock.schedule(5, [&] { clock.schedule(5, [&] { runs += 1; }); });
  clock.cancel(id);
  clock.advance(5);
  clock.runDue();
  EXPECT_EQ(runs, 1);
}

TEST(Clock, SecondsFollowFrequencyChangesPiecewise) {
  Clock clock(16'000'000);
  clock.advance(16'000'000);
  EXPECT_DOUBLE_EQ(clock.seconds(), 1.0);
  clock.setFrequency(8'000'000);
  clock.advance(4'000'000);
  EXPECT_DOUBLE_EQ(clock.seconds(), 1.5);
  EXPECT_EQ(clock.cyclesForMicroseconds(580), 4640U);
}

}  // namespace
}  // namespace quenza::sim
