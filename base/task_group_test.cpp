/*
 * Exercises TaskGroup with real threads: destruction cancels and joins, a parent's cancellation
 * reaches the tasks, and a cancelled group refuses new ones. Signals order the steps, so there are
 * no sleeps.
 */
#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lumrik::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, DestructionCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  Signal both_running;
  std::atomic<int> running{0};
  {
    TaskGroup group;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(group.Go([&](const Context& ctx) {
        if (++running == 2) both_running.Set();
        ctx.Done().Wait();  // only the group's cancellation ends this
        ++ended;
      }));
    }
    // A finished task's thread is reaped when the next task starts.
    ASSERT_TRUE(group.Go([](const Context&) {}));
    // Makes sure that both tasks are running when the group is destroyed.
    both_running.Wait();
  }
  EXPECT_EQ(ended.load(), 2);
}

TEST(TaskGroup, RefusesTasksOnceCancelledAndFollowsItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  TaskGroup group(parent);
  Signal saw_cancel;
  ASSERT_TRUE(group.Go([&](const Context& ctx) {
    ctx.Done().Wait();
    saw_cancel.Set();
  }));
  cancel_parent();
  // Would block for ever if the parent's cancellation did not reach the task.
  group.Wait();
  EXPECT_TRUE(saw_cancel.IsSet());
  // The parent's cancellation does not close the group; Cancel does.
  group.Cancel();
  bool ran = false;
  EXPECT_FALSE(group.Go([&](const Context&) { ran = true; }));
  group.Wait();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace lumrik::base
