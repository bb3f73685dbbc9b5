#include "launcher/internal/app/app.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "launcher/internal/app/internal.hpp"

namespace lumrik::app {
namespace {

using namespace std::chrono_literals;

TEST(AppTest, AcquireLauncherInstance) {
  auto already =
      AcquireLauncherInstance([]() -> base::Result<std::unique_ptr<shutdownsignal::Listener>> {
        return base::Fail(*base::Error::Join(
            {shutdownsignal::ErrAlreadyRunning, base::Error("close: bad handle")}));
      });
  ASSERT_TRUE(already) << "a running launcher is no error, even with a failed close joined to it";
  EXPECT_FALSE(already->acquired);
  EXPECT_FALSE(already->listener);

  auto wrapped =
      AcquireLauncherInstance([]() -> base::Result<std::unique_ptr<shutdownsignal::Listener>> {
        // The error must be recognised under added context too, not only when it is the outermost
        // one.
        return base::Fail(base::Wrap(shutdownsignal::ErrAlreadyRunning, "context"));
      });
  ASSERT_TRUE(wrapped);
  EXPECT_FALSE(wrapped->acquired);

  auto failed =
      AcquireLauncherInstance([]() -> base::Result<std::unique_ptr<shutdownsignal::Listener>> {
        return base::Failf("create launcher shutdown event: bind: permission denied");
      });
  ASSERT_FALSE(failed);
  // Other failures keep their text and gain the prefix that names the step.
  EXPECT_EQ(failed.error().Text(),
            "listen for installer shutdown request: create launcher shutdown event: bind: "
            "permission denied");

  // The process ID in the event name keeps this test apart from a running launcher and from other
  // runs of the test. The default is put back at the end, because the name function is shared by
  // the whole program.
  shutdownsignal::instanceEventName = [](std::string_view id) {
    return fmt::format("app-test-{}-{}", ::getpid(), id);
  };
  auto acquired = AcquireLauncherInstance([] { return shutdownsignal::ListenForChannel("test"); });
  ASSERT_TRUE(acquired) << acquired.error().Text();
  EXPECT_TRUE(acquired->acquired);
  ASSERT_TRUE(acquired->listener);
  EXPECT_TRUE(acquired->listener->Close());
  shutdownsignal::instanceEventName = shutdownsignal::DefaultInstanceEventName;
}

TEST(AppTest, InterruptWatcherCallsBackAndRestoresTheHandler) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  // The callback holds a copy while the test waits on this one, so the copies have to share one
  // state.
  base::Signal called;
  {
    // The watcher lives only in this block, so its destructor has restored the handler before the
    // second look at SIGTERM.
    auto watcher = InterruptWatcher::Start([called]() mutable { called.Set(); });
    ASSERT_TRUE(watcher) << watcher.error().Text();
    // Without the watcher's handler in place, this would end the test program.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(called.WaitFor(30s));
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(AppTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  // Tied to the name of the test binary; renaming that means changing this.
  EXPECT_EQ(exe->filename(), "app_test");
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace lumrik::app
