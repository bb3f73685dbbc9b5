/*
 * Runs listeners and requests against real events within one process, with a fresh event name for
 * each test. The cases cover refusal of a second listener, delivery of a request, release of the
 * name on close, and errors for unusable names and unknown channels. One POSIX-only case breaks
 * the cancel event on purpose to prove that closing still ends the wait. Tests that expect the
 * done signal wait for it, because a background thread raises it.
 */
#include "launcher/internal/shutdownsignal/shutdownsignal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "launcher/internal/shutdownsignal/event.hpp"

namespace lumrik::shutdownsignal {
namespace {

using namespace std::chrono_literals;

// Every test gets event names of its own, so parallel runs never meet.
class ShutdownsignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID separates parallel test processes and the counter separates tests within one
    // process.
    static std::atomic<int> counter{0};
    const std::string unique = fmt::format("test-{}-{}", ::getpid(), counter++);
    instanceEventName = [unique](std::string_view product_id) {
      // Windows takes a backslash only after a namespace such as "Local".
      return "Local\\" + unique + "." + std::string(product_id);
    };
  }
  // The name function is a global, so a replacement left in place would leak into whatever runs
  // next.
  void TearDown() override { instanceEventName = DefaultInstanceEventName; }
};

TEST_F(ShutdownsignalTest, DefaultName) {
  EXPECT_EQ(DefaultInstanceEventName("Lumrik-Test"), "Local\\Lumrik-Test.Launcher.Instance");
}

TEST_F(ShutdownsignalTest, SecondListenerIsRefusedUntilTheFirstCloses) {
  auto first = ListenForChannel("test");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = ListenForChannel("test");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning));
  // Exact equality also shows that no close error was joined to the refusal.
  EXPECT_EQ(second.error().Text(), "launcher is already running");

  auto other_channel = ListenForChannel("stable");
  ASSERT_TRUE(other_channel) << "stable and test launchers run side by side";

  ASSERT_TRUE((*first)->Close());
  // Close wakes the wait through the cancel event, which must not look like a request to the
  // launcher.
  EXPECT_FALSE((*first)->Done().IsSet()) << "closing is no shutdown request";
  auto again = ListenForChannel("test");
  ASSERT_TRUE(again) << "closing releases the instance: " << again.error().Text();
}

TEST_F(ShutdownsignalTest, RequestRaisesDoneAndIsNoErrorWithoutLauncher) {
  auto none = RequestForChannel("test");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  auto listener = ListenForChannel("test");
  ASSERT_TRUE(listener);
  auto sent = RequestForChannel("test");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(*sent);
  // The 30 seconds are only an upper limit for a slow machine; the wait returns as soon as the
  // thread raises the signal.
  EXPECT_TRUE((*listener)->Done().WaitFor(30s));

  // Set stays set: the event still exists while the requested launcher unwinds.
  EXPECT_TRUE(ListenForChannel("test").error().Is(ErrAlreadyRunning));
  // A repeated request still succeeds, because the event exists until Close even though the thread
  // has stopped waiting.
  EXPECT_TRUE(RequestForChannel("test").value());
  auto closed = (*listener)->Close();
  EXPECT_TRUE(closed);
  auto closed_again = (*listener)->Close();
  // The second call returns the stored result of the first instead of joining the thread again.
  EXPECT_EQ(closed_again.has_value(), closed.has_value());
}

TEST_F(ShutdownsignalTest, ASilentConnectionDoesNotHideALaterRequest) {
  auto listener = ListenForChannel("stable");
  ASSERT_TRUE(listener);
  // Opens the event without setting it. The literal has to equal the stable channel's product ID,
  // otherwise the open yields null and the next assertion fails.
  auto silent = platform::OpenNamedEvent(instanceEventName("Lumrik"));
  ASSERT_TRUE(silent && *silent);
  ASSERT_TRUE(RequestForChannel("stable").value());
  EXPECT_TRUE((*listener)->Done().WaitFor(30s));
  (void)(*silent)->Close();
}

#ifndef _WIN32
// The eventfd descriptors the process holds now.
std::set<int> EventFds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // Linux shows an eventfd as this link target, which tells it from the process's other
    // descriptors. Links that vanish during the walk are skipped through the error code.
    if (!ec && target.string() == "anon_inode:[eventfd]")
      fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

TEST_F(ShutdownsignalTest, AFailedCancelStillEndsTheWaitAndReleasesTheInstance) {
  // Taken before the listener exists, so the difference afterwards holds only descriptors that it
  // opened.
  const std::set<int> before = EventFds();
  auto listener = ListenForChannel("test");
  ASSERT_TRUE(listener) << listener.error().Text();
  std::vector<int> added;
  for (int fd : EventFds())
    if (!before.contains(fd)) added.push_back(fd);
  ASSERT_EQ(added.size(), 1u) << "the listener's cancel event";

  // Swap the cancel event for a pipe's read end: writing to it fails and it never
  // becomes readable, so only the owner's own means can end the wait.
  int pipe_fds[2];
  // Both ends must stay open until the test is done: with the write end closed, the read end would
  // report a hang-up and could wake the wait by itself.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // dup2 replaces the file behind the same descriptor number, so the listener goes on using that
  // number without noticing the swap.
  ASSERT_GE(::dup2(pipe_fds[0], added[0]), 0);

  auto closed = (*listener)->Close();
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Text(), ::testing::HasSubstr("cancel launcher shutdown listener"));
  EXPECT_FALSE((*listener)->Done().IsSet()) << "a failed cancel is no shutdown request";
  // A new listener is accepted only if the failed Close still went on to release the named event.
  auto again = ListenForChannel("test");
  EXPECT_TRUE(again) << "the wait ended and the instance event was released: "
                     << again.error().Text();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}
#endif

TEST_F(ShutdownsignalTest, UnusableNameIsReportedUnwrapped) {
#ifdef _WIN32
  // An event name is UTF-16 on Windows: bytes that are no UTF-8 have no such form.
  instanceEventName = [](std::string_view) { return std::string("Local\\bad\xff"); };
  auto l = ListenForChannel("test");
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Text(), ::testing::HasSubstr("is not valid UTF-8 text"));
#else
  instanceEventName = [](std::string_view) { return std::string(200, 'x'); };
  auto l = ListenForChannel("test");
  ASSERT_FALSE(l);
  // Comparing the whole text shows that the name check ran before the creation step could add its
  // prefix.
  EXPECT_EQ(l.error().Text(), "event name " + std::string(200, 'x') + " cannot be represented");
#endif
  EXPECT_EQ(RequestForChannel("test").error().Text(), l.error().Text());
}

TEST_F(ShutdownsignalTest, UnknownChannel) {
  // The channel lookup fails first, so no event name is formed and no event is created.
  auto l = ListenForChannel("beta");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), R"(unknown release channel "beta")");
  EXPECT_EQ(RequestForChannel("").error().Text(), R"(unknown release channel "")");
}

}  // namespace
}  // namespace lumrik::shutdownsignal
