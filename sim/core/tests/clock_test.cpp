#include "sim/core/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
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

// A caller that overshoots (an instruction ends past the due cycle, a skipped loop) must
// not make the event's own work late: it sees its own time, and so does what it schedules.
TEST(Clock, EventRunsAtItsOwnTimeAndSchedulesFromThere) {
  Clock clock;
  std::vector<Clock::Cycles> seen;
  clock.schedule(10, [&] {
    seen.push_back(clock.now());
    clock.scheduleIn(5, [&] { seen.push_back(clock.now()); });
    clock.scheduleIn(500, [&] { seen.push_back(clock.now()); });
  });
  clock.advance(100);
  clock.runDue();
  EXPECT_EQ(seen, (std::vector<Clock::Cycles>{10, 15}));
  EXPECT_EQ(clock.now(), 100U);
  EXPECT_EQ(clock.nextEvent(), 510U);
}

TEST(Clock, EventScheduledInThePastRunsAfterTheOneThatMadeIt) {
  Clock clock;
  std::vector<Clock::Cycles> seen;
  clock.schedule(20, [&] { clock.schedule(5, [&] { seen.push_back(clock.now()); }); });
  clock.advance(30);
  clock.runDue();
  EXPECT_EQ(seen, (std::vector<Clock::Cycles>{20}));
}

TEST(Clock, PendingEventsAreListedByNameEarliestFirst) {
  Clock clock;
  clock.schedule(30, "late", [] {});
  const auto cancelled = clock.schedule(10, "cancelled", [] {});
  clock.schedule(20, "second", [] {});
  clock.schedule(20, "third", [] {});
  clock.schedule(5, [] {});
  clock.cancel(cancelled);
  const auto pending = clock.pending();
  std::vector<std::string> names(pending.size());
  std::transform(pending.begin(), pending.end(), names.begin(),
                 [](const auto& e) { return std::to_string(e.at) + " " + e.name; });
  EXPECT_EQ(names, (std::vector<std::string>{"5 event", "20 second", "20 third", "30 late"}));
}

// What a skip over the next event may not pass: the event after it, the next one's own time
// when two are due together, never later than the truth (a cancelled one may make it early).
TEST(Clock, EventAfterTheNextIsTheSecondEarliest) {
  Clock clock;
  EXPECT_EQ(clock.eventAfterNext(), Clock::kNever);
  clock.schedule(40, [] {});
  EXPECT_EQ(clock.eventAfterNext(), Clock::kNever);
  clock.schedule(70, [] {});
  clock.schedule(55, [] {});
  EXPECT_EQ(clock.eventAfterNext(), 55U);
  const auto first = clock.schedule(10, [] {});
  EXPECT_EQ(clock.eventAfterNext(), 40U);
  clock.cancel(first);
  EXPECT_EQ(clock.eventAfterNext(), 55U);
  clock.schedule(40, [] {});
  EXPECT_EQ(clock.eventAfterNext(), 40U);

  Clock other;
  other.schedule(40, [] {});
  other.schedule(55, [] {});
  other.cancel(other.schedule(45, [] {}));
  EXPECT_GE(other.eventAfterNext(), 45U);
  EXPECT_LE(other.eventAfterNext(), 55U);
}

// A slot holds one event: scheduling again moves it, and the slot is free again once its
// event ran or was cancelled, so the model can ask it instead of keeping ids.
TEST(Timer, HoldsOneEventThatSchedulingAgainReplaces) {
  Clock clock;
  Timer timer(clock, "frame step");
  std::vector<Clock::Cycles> seen;
  timer.schedule(10, [&] { seen.push_back(clock.now()); });
  timer.schedule(20, [&] { seen.push_back(clock.now()); });
  EXPECT_TRUE(timer.pending());
  ASSERT_EQ(clock.pending().size(), 1U);
  EXPECT_STREQ(clock.pending()[0].name, "frame step");
  clock.advance(30);
  clock.runDue();
  EXPECT_EQ(seen, (std::vector<Clock::Cycles>{20}));
  EXPECT_FALSE(timer.pending());

  // The action may use its own slot again, as a frame's steps do.
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) timer.scheduleIn(5, again);
  };
  timer.scheduleIn(5, again);
  clock.advance(100);
  clock.runDue();
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(timer.pending());

  timer.scheduleIn(5, [&] { runs = 100; });
  timer.cancel();
  EXPECT_FALSE(timer.pending());
  clock.advance(10);
  clock.runDue();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.nextEvent(), Clock::kNever);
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
