/*
 * Exercises the context tree first: cancellation and deadlines passing from parent to child, and a
 * Canceler acting on destruction. The later cases cover the signal and queue beneath it, including
 * waits over both and callbacks on a raised signal. The 1h limits are there to be cut short, so a
 * broken cancel shows up as a hang.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace lumrik::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  // The grandchild is checked below without a wait, so the cancel must travel down the tree within
  // this call.
  cancel_child();
  EXPECT_FALSE(parent.Err());
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Done().IsSet());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Err()->Is(ErrCanceled));
}

TEST(ContextTest, DeadlineExpiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ctx.Done().Wait();
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  // The inherited deadline is the earlier one, so WithDeadline falls back to WithCancel, and
  // linking to a parent already raised cancels the child at once with the parent's error.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded)) << "a child of an expired context is expired";
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "a later deadline never extends the parent's";
  EXPECT_EQ(*child.Remaining(), Clock::duration::zero());

  // A deadline already past cancels the node directly, with no timer scheduled.
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(ContextTest, CancelerCancelsWhenDestroyedAndSleepStops) {
  Context kept = Context::Background();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // kept shares the node, so it still shows the cancel made when the Canceler dies at the end of
    // this block.
    kept = ctx;
  }
  EXPECT_TRUE(kept.Err()->Is(ErrCanceled));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = std::move(cancel)]() mutable { c(); });
  auto slept = SleepFor(ctx, 1h);
  t.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(ErrCanceled));
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(SyncTest, SignalQueueAndWaitAny) {
  Signal signal;
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_TRUE(queue.TryPush(2));
  EXPECT_FALSE(queue.TryPush(3)) << "a full queue drops";
  EXPECT_EQ(queue.TryPop(), 1);
  // The queue still holds 2, so its index answers even with a zero limit.
  EXPECT_EQ(WaitAny({&signal, &queue}, 0ms), 1u);
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(WaitAny({&signal, &queue}, 10ms), std::nullopt);

  // Copies share one state: setting the copy wakes the wait on the original.
  std::thread t([s = signal] { Signal(s).Set(); });
  EXPECT_EQ(WaitAny({&queue, &signal}), 1u);
  t.join();
  EXPECT_FALSE(signal.Set()) << "one shot";

  std::atomic<int> calls = 0;
  Signal other;
  auto sub = other.OnSet([&] { ++calls; });
  {
    // This subscription ends with its block, before the signal is raised, so the 100 is not added.
    auto dropped = other.OnSet([&] { calls += 100; });
  }
  other.Set();
  EXPECT_EQ(calls, 1);
  auto late = other.OnSet([&] { ++calls; });
  EXPECT_EQ(calls, 2) << "a raised signal runs new callbacks at once";
}

// A waiter may destroy the signal as soon as it sees it raised, while Set still runs on
// the raising thread (a watcher waking its owner's teardown). AddressSanitizer catches
// Set touching the destroyed signal.
TEST(SyncTest, SignalDestroyedByItsWaiterWhileSetRuns) {
  // The overlap depends on timing, hence the many rounds; resetting before the join is what leaves
  // room for it.
  for (int i = 0; i < 200; ++i) {
    auto signal = std::make_unique<Signal>();
    std::thread raiser([s = signal.get()] { s->Set(); });
    signal->Wait();
    signal.reset();
    raiser.join();
  }
}

}  // namespace
}  // namespace lumrik::base
