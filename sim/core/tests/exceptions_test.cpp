#include "sim/core/exceptions.h"

#include <gtest/gtest.h>

namespace quenza::sim {
namespace {

constexpr unsigned irq(unsigned n) {
  return exc::kFirstIrq + n;
}

TEST(ExceptionController, PriorityBytesKeepOnlyTheTopNibbleAndFixedOnesCannotChange) {
  ExceptionController ec;
  ec.setPriorityByte(exc::kSysTick, 0xFF);
  ec.setPriorityByte(irq(84), 0x5A);
  ec.setPriorityByte(exc::kHardFault, 0x80);
  ec.setPriorityByte(exc::kNmi, 0x80);
  ec.setPriorityByte(7, 0x80);  // reserved vector
  EXPECT_EQ(ec.priorityByte(exc::kSysTick), 0xF0);
  EXPECT_EQ(ec.priority(exc::kSysTick), 0xF0);
  EXPECT_EQ(ec.priority(irq(84)), 0x50);
  EXPECT_EQ(ec.priority(exc::kReset), -3);
  EXPECT_EQ(ec.priority(exc::kNmi), -2);
  EXPECT_EQ(ec.priority(exc::kHardFault), -1);
  EXPECT_EQ(ec.priorityByte(7), 0);
  ec.reset();
  EXPECT_EQ(ec.priority(exc::kSysTick), 0);
}

TEST(ExceptionController, PrigroupSplitsGroupFromSubPriority) {
  struct Case {
    unsigned prigroup;
    int priority;
    int group;
  };
  // With 4 implemented bits PRIGROUP 0..3 all give 16 group levels; 4..7 halve them each step.
  const int thread = ExceptionController::kThreadPriority;
  const Case cases[] = {{0, 0xF0, 0xF0}, {3, 0xF0, 0xF0},    {3, 0x10, 0x10}, {4, 0x10, 0x00},
                        {4, 0x30, 0x20}, {5, 0x70, 0x40},    {6, 0xF0, 0x80}, {7, 0xF0, 0x00},
                        {7, -1, -1},     {7, thread, thread}};
  for (const auto& c : cases) {
    ExceptionController ec;
    ec.setPrigroup(c.prigroup);
    EXPECT_EQ(ec.groupPriority(c.priority), c.group)
        << "PRIGROUP " << c.prigroup << " priority " << c.priority;
  }
}

struct MaskCase {
  const char* what;
  bool primask;
  bool faultmask;
  std::uint8_t basepri;
  int active_priority;  // of an active SysTick, or -1000 for none
  int expected;
};

TEST(ExceptionController, ExecutionPriorityFromActiveExceptionsAndMasks) {
  const MaskCase cases[] = {
      {"thread, nothing masked", false, false, 0, -1000, ExceptionController::kThreadPriority},
      {"active handler", false, false, 0, 0xF0, 0xF0},
      {"BASEPRI below handler", false, false, 0x40, 0xF0, 0x40},
      {"BASEPRI above handler has no effect", false, false, 0x80, 0x20, 0x20},
      {"BASEPRI low nibble ignored", false, false, 0x0F, -1000,
       ExceptionController::kThreadPriority},
      {"PRIMASK", true, false, 0, 0xF0, 0},
      {"FAULTMASK beats PRIMASK", true, true, 0x40, -1000, -1},
  };
  for (const auto& c : cases) {
    ExceptionController ec;
    if (c.active_priority != -1000) {
      ec.setPriorityByte(exc::kSysTick, static_cast<std::uint8_t>(c.active_priority));
      ec.activate(exc::kSysTick);
    }
    EXPECT_EQ(ec.executionPriority(c.primask, c.faultmask, c.basepri), c.expected) << c.what;
  }
}

TEST(ExceptionController, ExecutionPriorityUsesTheGroupOfTheHighestActive) {
  ExceptionController ec;
  ec.setPrigroup(5);  // group bits 7:6
  ec.setPriorityByte(exc::kPendSv, 0xB0);
  ec.setPriorityByte(irq(3), 0x70);
  ec.activate(exc::kPendSv);
  ec.activate(irq(3));
  EXPECT_EQ(ec.executionPriority(false, false, 0), 0x40);
  ec.deactivate(irq(3));
  EXPECT_EQ(ec.executionPriority(false, false, 0), 0x80);
  EXPECT_EQ(ec.activeCount(), 1U);
}

TEST(ExceptionController, PendingToTakeNeedsStrictlyHigherGroupPriority) {
  ExceptionController ec;
  ec.setPrigroup(4);  // group bits 7:5, sub-priority bit 4
  ec.setPriorityByte(exc::kSysTick, 0x30);
  ec.setPriorityByte(irq(1), 0x20);  // same group as SysTick, better sub-priority
  ec.setPriorityByte(irq(2), 0x00);
  ec.setIrqEnabled(1, true);
  ec.setIrqEnabled(2, true);
  ec.activate(exc::kSysTick);
  const int ep = ec.executionPriority(false, false, 0);
  ec.setPending(irq(1));
  EXPECT_EQ(ec.pendingToTake(ep), std::nullopt) << "sub-priority never pre-empts";
  EXPECT_EQ(ec.highestPending(), irq(1));
  ec.setPending(irq(2));
  EXPECT_EQ(ec.pendingToTake(ep), irq(2));
  ec.deactivate(exc::kSysTick);
  EXPECT_EQ(ec.pendingToTake(ec.executionPriority(false, false, 0)), irq(2));
}

TEST(ExceptionController, PendingToTakeBreaksTiesBySubPriorityThenNumber) {
  ExceptionController ec;
  ec.setPrigroup(4);
  for (unsigned n : {2U, 10U, 11U}) ec.setIrqEnabled(n, true);
  ec.setPriorityByte(irq(2), 0x50);
  ec.setPriorityByte(irq(10), 0x40);  // same group 0x40, lower sub-priority than IRQ 2
  ec.setPriorityByte(irq(11), 0x40);
  for (unsigned n : {11U, 2U, 10U}) ec.setPending(irq(n));
  const int thread = ExceptionController::kThreadPriority;
  EXPECT_EQ(ec.pendingToTake(thread), irq(10));
  ec.activate(irq(10));
  EXPECT_FALSE(ec.pending(irq(10)));
  EXPECT_EQ(ec.pendingToTake(thread), irq(11));
  ec.clearPending(irq(11));
  EXPECT_EQ(ec.pendingToTake(thread), irq(2));
}

// The controller keeps its highest pending exception between questions: every change of a
// priority, of the grouping, of what is enabled or pending, and a copy, shows at once.
TEST(ExceptionController, TheExceptionToTakeFollowsEveryChangeAfterAQuestion) {
  ExceptionController ec;
  for (unsigned n : {3U, 4U}) ec.setIrqEnabled(n, true);
  ec.setPriorityByte(irq(3), 0x40);
  ec.setPriorityByte(irq(4), 0x50);
  ec.setPending(irq(4));
  const int thread = ExceptionController::kThreadPriority;
  EXPECT_EQ(ec.pendingToTake(thread), irq(4));
  ec.setPending(irq(3));
  EXPECT_EQ(ec.pendingToTake(thread), irq(3));
  ec.setPriorityByte(irq(3), 0x60);
  EXPECT_EQ(ec.pendingToTake(thread), irq(4));
  ec.setPrigroup(7);  // no group bits: one group, sub-priority orders, then the number
  ec.setPriorityByte(irq(3), 0x50);
  EXPECT_EQ(ec.pendingToTake(thread), irq(3));
  ec.setIrqEnabled(3, false);
  EXPECT_EQ(ec.pendingToTake(thread), irq(4));
  const ExceptionController copy = ec;
  ec.clearPending(irq(4));
  EXPECT_EQ(ec.pendingToTake(thread), std::nullopt);
  EXPECT_EQ(copy.pendingToTake(thread), irq(4));
  ec.activate(irq(4));
  EXPECT_EQ(ec.activeCount(), 1U);
  ec.reset();
  EXPECT_EQ(ec.activeCount(), 0U);
  EXPECT_EQ(ec.highestPending(), std::nullopt);
}

TEST(ExceptionController, DisabledAndMaskedExceptionsWait) {
  ExceptionController ec;
  ec.setPending(irq(37));
  EXPECT_EQ(ec.pendingToTake(ExceptionController::kThreadPriority), std::nullopt);
  EXPECT_EQ(ec.highestPending(), std::nullopt);
  EXPECT_TRUE(ec.anyIrqPending());
  ec.setIrqEnabled(37, true);
  EXPECT_EQ(ec.pendingToTake(ec.executionPriority(true, false, 0)), std::nullopt);
  EXPECT_EQ(ec.pendingToTake(ExceptionController::kThreadPriority), irq(37));

  // Under FAULTMASK only NMI gets in; HardFault does not.
  ec.setPending(exc::kHardFault);
  ec.setPending(exc::kNmi);
  const int fm = ec.executionPriority(false, true, 0);
  EXPECT_EQ(ec.pendingToTake(fm), exc::kNmi);
  ec.clearPending(exc::kNmi);
  EXPECT_EQ(ec.pendingToTake(fm), std::nullopt);
  EXPECT_EQ(ec.pendingToTake(ec.executionPriority(true, false, 0)), exc::kHardFault);
}

TEST(ExceptionController, IrqsBeyondTheLastDoNotExist) {
  ExceptionController ec;
  ec.setIrqEnabled(85, true);
  ec.setPending(exc::kCount);
  ec.setPriorityByte(exc::kCount, 0x10);
  EXPECT_FALSE(ec.enabled(exc::kCount));
  EXPECT_FALSE(ec.pending(exc::kCount));
  EXPECT_EQ(ec.highestPending(), std::nullopt);
}

struct EscalationCase {
  const char* what;
  unsigned fault;
  bool enabled;
  std::uint8_t fault_priority;
  int execution_priority;
  unsigned expected;
};

TEST(ExceptionController, FaultsEscalateWhenDisabledOrUnableToPreempt) {
  const int thread = ExceptionController::kThreadPriority;
  const EscalationCase cases[] = {
      {"enabled, from thread", exc::kUsageFault, true, 0x00, thread, exc::kUsageFault},
      {"disabled", exc::kUsageFault, false, 0x00, thread, exc::kHardFault},
      {"from a higher-priority handler", exc::kBusFault, true, 0x80, 0x40, exc::kHardFault},
      {"from its own priority level", exc::kBusFault, true, 0x40, 0x40, exc::kHardFault},
      {"from a lower-priority handler", exc::kMemManage, true, 0x40, 0xF0, exc::kMemManage},
      {"under PRIMASK", exc::kUsageFault, true, 0x00, 0, exc::kHardFault},
      {"HardFault stays itself", exc::kHardFault, true, 0x00, -1, exc::kHardFault},
      {"SVC from thread", exc::kSvCall, true, 0x00, thread, exc::kSvCall},
      {"SVC from a lower-priority handler", exc::kSvCall, true, 0x40, 0xF0, exc::kSvCall},
      {"SVC from its own priority level", exc::kSvCall, true, 0x40, 0x40, exc::kHardFault},
      {"SVC under PRIMASK", exc::kSvCall, true, 0x00, 0, exc::kHardFault},
      {"PendSV is not synchronous", exc::kPendSv, true, 0xF0, 0, exc::kPendSv},
  };
  for (const auto& c : cases) {
    ExceptionController ec;
    ec.setFaultEnabled(c.fault, c.enabled);
    ec.setPriorityByte(c.fault, c.fault_priority);
    EXPECT_EQ(ec.escalate(c.fault, c.execution_priority), c.expected) << c.what;
  }
}

TEST(ExceptionController, PreemptionComparesGroupsAndFixedPrioritiesAsTheyAre) {
  struct Case {
    const char* what;
    int priority;
    int execution_priority;
    bool preempts;
  };
  const int thread = ExceptionController::kThreadPriority;
  const Case cases[] = {
      {"anything pre-empts Thread mode", 0xF0, thread, true},
      {"a higher group", 0x20, 0x40, true},
      {"the same group", 0x40, 0x40, false},
      {"the same group, lower sub-priority bits", 0x50, 0x40, false},
      {"only the sub-priority is higher", 0x40, 0x50, false},
      {"nothing configurable under FAULTMASK", 0x00, -1, false},
      {"NMI over HardFault", -2, -1, true},
      {"HardFault over PRIMASK", -1, 0, true},
  };
  for (const auto& c : cases) {
    ExceptionController ec;
    ec.setPrigroup(4);  // bit 4 is the sub-priority
    EXPECT_EQ(ec.preempts(c.priority, c.execution_priority), c.preempts) << c.what;
  }
}

// Halt detection asks whether anything that arrives on its own could end a loop.
TEST(ExceptionController, AsynchronousPreemptionCountsSysTickAndEnabledIrqsOnly) {
  ExceptionController ec;
  ec.setPriorityByte(exc::kSysTick, 0xF0);
  ec.setPriorityByte(exc::kPendSv, 0x00);
  ec.setFaultEnabled(exc::kBusFault, true);
  EXPECT_FALSE(ec.asynchronousCanPreempt(0xF0)) << "SysTick at the running level; faults, PendSV";
  EXPECT_TRUE(ec.asynchronousCanPreempt(ExceptionController::kThreadPriority)) << "SysTick";
  ec.setPriorityByte(irq(37), 0x10);
  EXPECT_FALSE(ec.asynchronousCanPreempt(0xF0)) << "the IRQ is disabled";
  ec.setIrqEnabled(37, true);
  EXPECT_TRUE(ec.asynchronousCanPreempt(0xF0));
  EXPECT_FALSE(ec.asynchronousCanPreempt(0x10));
}

TEST(ExceptionController, TakeChangedReportsOnlyChangesThatCanLetSomethingIn) {
  ExceptionController ec;
  EXPECT_TRUE(ec.takeChanged()) << "after reset";
  EXPECT_FALSE(ec.takeChanged()) << "reported once";

  ec.clearPending(exc::kPendSv);
  ec.activate(exc::kPendSv);
  ec.setIrqEnabled(3, false);
  EXPECT_FALSE(ec.takeChanged());

  ec.setPending(irq(3));
  EXPECT_TRUE(ec.takeChanged()) << "pend";
  ec.setIrqEnabled(3, true);
  EXPECT_TRUE(ec.takeChanged()) << "enable";
  ec.setPriorityByte(irq(3), 0x10);
  EXPECT_TRUE(ec.takeChanged()) << "priority";
  ec.setPrigroup(5);
  EXPECT_TRUE(ec.takeChanged()) << "PRIGROUP";
  ec.deactivate(exc::kPendSv);
  EXPECT_TRUE(ec.takeChanged()) << "return";
  ec.setFaultEnabled(exc::kBusFault, true);
  EXPECT_TRUE(ec.takeChanged()) << "fault enable";
}

// A device's request is a level: pended as it rises, and again at the handler's return
// while it is still high; a request that falls during its handler is not pended again.
TEST(ExceptionController, IrqRequestsAreLevelsSampledAtReturn) {
  ExceptionController ec;
  Signal request("USART1 request");
  ec.connectIrqLine(37, request);
  const unsigned usart1 = irq(37);

  request.set(true, 10);
  EXPECT_TRUE(ec.pending(usart1));
  ec.activate(usart1);
  EXPECT_FALSE(ec.pending(usart1));
  ec.deactivate(usart1);
  EXPECT_TRUE(ec.pending(usart1)) << "still high at return: pended anew";

  ec.activate(usart1);
  request.set(false, 20);
  ec.deactivate(usart1);
  EXPECT_FALSE(ec.pending(usart1)) << "fell during the handler";

  ec.activate(usart1);
  request.set(true, 30);  // rises while its handler runs
  EXPECT_TRUE(ec.pending(usart1));
  ec.reset();
  EXPECT_FALSE(ec.pending(usart1));
  request.set(false, 40);
  request.set(true, 50);
  EXPECT_TRUE(ec.pending(usart1)) << "the wiring outlives a reset";
}

}  // namespace
}  // namespace quenza::sim
