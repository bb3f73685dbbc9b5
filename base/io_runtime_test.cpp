/*
 * Checks how a worker pool adds threads, bounds its backlog, outlives throwing jobs and finishes
 * queued work on destruction. Both tests compare the process's thread count before, during and
 * after a pool's life. The end of the inner block destroys the pool, so the totals read after it
 * are final.
 */
#include "base/io_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/sync.hpp"

namespace lumrik::base {
namespace {

std::size_t ThreadCount() {
#ifdef _WIN32
  return 0;  // the counts below are checked where /proc tells them
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
#endif
}

TEST(WorkerPool, StartsAThreadOnlyWhenEveryStartedOneIsBusyUpToItsCap) {
  const std::size_t before = ThreadCount();
  Signal release;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3, 5);
#ifndef _WIN32
    EXPECT_EQ(ThreadCount(), before + 1) << "an idle pool holds one thread";
#endif
    auto blocking = [&] {
      release.Wait();
      ++ran;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TryPost(blocking)) << i;
    EXPECT_FALSE(pool.TryPost(blocking)) << "the backlog is full";
    // Running jobs count as pending too: three sit in Wait and two are queued, which already makes
    // the limit of five.
    EXPECT_EQ(pool.Pending(), 5u);
#ifndef _WIN32
    EXPECT_EQ(ThreadCount(), before + 3) << "three busy threads, two jobs waiting";
#endif
    // Must come before the block ends, since the pool's destruction waits for jobs that wait for
    // this signal.
    release.Set();
  }
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(ThreadCount(), before);
}

TEST(WorkerPool, AnIdleThreadTakesTheNextJobAndAThrowingJobCostsOnlyItself) {
  const std::size_t before = ThreadCount();
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.TryPost([&ran, i] {
        ++ran;
        // Odd jobs throw after counting, so all twenty still add to ran.
        if (i % 2) throw std::runtime_error("lost");
      }));
      while (pool.Pending() != 0) std::this_thread::yield();
    }
#ifndef _WIN32
    EXPECT_EQ(ThreadCount(), before + 1) << "one job at a time needs one thread";
#endif
    // Queued work still runs when the pool goes.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.TryPost([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 30);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace lumrik::base
