/*
 * Runs the wait against a fake browser process and real loopback services, and checks for each way
 * a run can end what error comes back and whether the window has exited. Where the ending can be
 * in place beforehand, the test calls WaitForExit directly; where it must come during the wait,
 * StartWait runs it on another thread and the test follows it through the future and the hand-off
 * signal. The wait leaves the services running, so the tests that start them shut them down
 * themselves.
 */
#include "launcher/internal/app/mainwait.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "launcher/internal/browser/testing_chrome.hpp"

namespace lumrik::app {
namespace {

using namespace std::chrono_literals;
using browser::testing_chrome::FakeChrome;

// A real loopback service; Fail() makes its serving end with an accept error.
struct Service {
  std::shared_ptr<HTTPService> service;
  // Borrowed from the listener for Fail(); never closed here.
  int listen_fd = -1;

  // Port 0 lets the system pick a free port, so two services can run side by side. The name comes
  // back in the error texts the tests compare.
  explicit Service(std::string_view name) {
    auto l = ListenLoopback("127.0.0.1:0", name);
    // EXPECT, as gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(l);
    // Read before the listener is moved into ServeHTTP; afterwards l no longer holds it.
    listen_fd = (*l)->NativeHandle();
    service = ServeHTTP(
        std::move(*l), [](const base::HttpRequest&, base::HttpResponseWriter&) {}, name);
  }
  // Shutting the listening socket down makes accept fail while the descriptor stays open, so its
  // number cannot be reused under the service.
  void Fail() { ::shutdown(listen_fd, SHUT_RDWR); }
};

// Success becomes the empty text, so comparing with "" tests for success and prints the error when
// there is one.
std::string Text(const base::Result<>& r) { return r ? "" : r.error().Text(); }

struct Run {
  std::future<base::Result<>> result;
  base::Signal handed_off;
};

// Runs the wait on a task of its own, as the run command's main task would.
std::unique_ptr<Run> StartWait(std::shared_ptr<browser::Process> process, UpdateRequests updates,
                               base::Signal shutdown,
                               std::vector<std::shared_ptr<HTTPService>> services,
                               WaitTimes times) {
  auto run = std::make_unique<Run>();
  // Replaces any onHandOff the caller set. The copy s shares its state with handed_off, which is
  // how the test learns of the hand-off from the other thread.
  times.onHandOff = [s = run->handed_off]() mutable { s.Set(); };
  // The task holds copies of all arguments, since it outlives this call. The future's destructor
  // blocks until the task ends, so a test must bring about an ending before it drops the Run.
  run->result = std::async(
      std::launch::async, [=] { return WaitForExit(process, updates, shutdown, services, times); });
  return run;
}

// An exit during a test falls well inside 60s, so a clean one can count as a hand-off; 30s leaves
// a slow machine time to stop the window.
const WaitTimes kLongWindow{.handoff = 60s, .stopAllowance = 30s};
// With 0ms any exit comes after the hand-off window.
const WaitTimes kNoWindow{.handoff = 0ms, .stopAllowance = 30s};

TEST(WaitForExit, RequestsStopTheControlWindow) {
  FakeChrome chrome;
  for (const char* request : {"shutdown", "update"}) {
    for (bool with_services : {true, false}) {
      SCOPED_TRACE(std::string(request) + (with_services ? " with services" : " without services"));
      Service local("launcher Local API"), bridge("launcher frontend bridge");
      std::vector<std::shared_ptr<HTTPService>> services;
      if (with_services) services = {local.service, bridge.service};
      auto window = chrome.StartReady("ignore-close");  // a request terminates, it does not ask
      auto updates = NewUpdateRequests();
      base::Signal shutdown;
      // The request is there before the wait starts, so one that came early must still be noticed.
      if (std::string_view(request) == "shutdown")
        shutdown.Set();
      else
        updates.TryPush({});
      EXPECT_EQ(Text(WaitForExit(window, updates, shutdown, services, kLongWindow)), "");
      ASSERT_TRUE(window->Done().IsSet());
      // The process itself ended with an error, yet the wait returned success: an exit the wait
      // brought about is not a failure of the run.
      EXPECT_EQ(Text(window->Wait()), "chromium exited with code 1");
      // The wait took the update request out of the queue; a copy of the queue shares its slot, so
      // the size is visible here.
      EXPECT_EQ(updates.Size(), 0u);
      EXPECT_FALSE(local.service->Done().IsSet()) << "the teardown, not the wait, ends services";
      local.service->Shutdown();
      bridge.service->Shutdown();
    }
  }
}

TEST(WaitForExit, TheEndOfAServiceStopsTheControlWindow) {
  FakeChrome chrome;
  {
    Service local("launcher Local API"), bridge("launcher frontend bridge");
    auto window = chrome.StartReady("run");
    // The second service in the list ends, so watching only the first would hang here.
    bridge.service->Shutdown();  // ended without a serving error
    EXPECT_EQ(Text(WaitForExit(window, NewUpdateRequests(), base::Signal(),
                               {local.service, bridge.service}, kLongWindow)),
              "");
    EXPECT_TRUE(window->Done().IsSet());
    local.service->Shutdown();
  }
  {
    Service local("launcher Local API"), bridge("launcher frontend bridge");
    auto window = chrome.StartReady("run");
    local.Fail();
    const std::string text = Text(WaitForExit(window, NewUpdateRequests(), base::Signal(),
                                              {local.service, bridge.service}, kLongWindow));
    // rfind from position 0 is a prefix test; the port that follows differs from run to run.
    EXPECT_EQ(
        text.rfind(
            "launcher HTTP service stopped: launcher Local API stopped: accept tcp 127.0.0.1:", 0),
        0u)
        << text;
    EXPECT_TRUE(window->Done().IsSet());
    bridge.service->Shutdown();
  }
}

TEST(WaitForExit, TheControlWindowsOwnExit) {
  FakeChrome chrome;
  struct Case {
    const char* what;
    const char* mode;
    bool with_services;
    WaitTimes times;
    std::string result;
  };
  // A crash ends the run with an error even while services still serve. The clean exit falls
  // inside the 60s window, but with no services there is nothing to hand over to, so the run just
  // ends.
  const Case cases[] = {
      {"crash with services", "exit:3", true, kLongWindow,
       "chromium exited: chromium exited with code 3"},
      {"crash without services", "exit:3", false, kLongWindow,
       "chromium exited: chromium exited with code 3"},
      {"quick clean exit without services", "handover", false, kLongWindow, ""},
  };
  for (const auto& c : cases) {
    Service local("launcher Local API"), bridge("launcher frontend bridge");
    std::vector<std::shared_ptr<HTTPService>> services;
    if (c.with_services) services = {local.service, bridge.service};
    auto window = browser::Start(chrome.path(), {}, chrome.Environment(c.mode));
    ASSERT_TRUE(window);
    EXPECT_EQ(Text(WaitForExit(*window, NewUpdateRequests(), base::Signal(), services, c.times)),
              c.result)
        << c.what;
    local.service->Shutdown();
    bridge.service->Shutdown();
  }
}

TEST(WaitForExit, TheUserClosingTheWindowAfterTheHandOffWindowEndsTheRunNormally) {
  FakeChrome chrome;
  Service local("launcher Local API"), bridge("launcher frontend bridge");
  auto window = chrome.StartReady("run");
  auto run = StartWait(window, NewUpdateRequests(), base::Signal(), {local.service, bridge.service},
                       kNoWindow);
  EXPECT_TRUE(window->Close());  // as the user closing it
  EXPECT_EQ(Text(run->result.get()), "");
  EXPECT_FALSE(run->handed_off.IsSet());
  local.service->Shutdown();
  bridge.service->Shutdown();
}

TEST(WaitForExit, AnExitSeenOnlyAfterTheHandOffWindowIsNoHandOff) {
  // The close lands before the wait looks, so the exit is ready when the window's time is
  // already up: the wait must judge it by when it happened, not by which wait took it.
  FakeChrome chrome;
  Service local("launcher Local API"), bridge("launcher frontend bridge");
  auto window = chrome.StartReady("run");
  ASSERT_TRUE(window->Close());
  // Without this the wait could start before the exit, which is the case of the test above.
  window->Done().Wait();
  base::Signal shutdown, handed_off;
  WaitTimes times = kNoWindow;
  // A wrong hand-off would wait for a request for ever; this one ends it and is reported.
  times.onHandOff = [&] {
    handed_off.Set();
    shutdown.Set();
  };
  EXPECT_EQ(Text(WaitForExit(window, NewUpdateRequests(), shutdown, {local.service, bridge.service},
                             times)),
            "");
  EXPECT_FALSE(handed_off.IsSet());
  local.service->Shutdown();
  bridge.service->Shutdown();
}

TEST(WaitForExit, AfterAHandOffOnlyTheServicesOrARequestEndTheRun) {
  FakeChrome chrome;
  for (const char* ending : {"shutdown", "update", "service end", "service failure"}) {
    SCOPED_TRACE(ending);
    Service local("launcher Local API"), bridge("launcher frontend bridge");
    auto window = browser::Start(chrome.path(), {}, chrome.Environment("handover"));
    ASSERT_TRUE(window);
    auto updates = NewUpdateRequests();
    base::Signal shutdown;
    auto run = StartWait(*window, updates, shutdown, {local.service, bridge.service}, kLongWindow);
    // The ending must come after the hand-off; sent earlier, it would meet the wait while it still
    // watches the window.
    run->handed_off.Wait();
    EXPECT_EQ(run->result.wait_for(0s), std::future_status::timeout) << "still serving";
    const std::string_view e = ending;
    std::string expected;
    if (e == "shutdown") shutdown.Set();
    if (e == "update") updates.TryPush({});
    if (e == "service end") bridge.service->Shutdown();
    if (e == "service failure") bridge.Fail();
    const std::string text = Text(run->result.get());
    // After a hand-off there is no window left to stop, and the error starts with the service's
    // own name, without the "launcher HTTP service stopped: " seen above.
    if (e == "service failure")
      EXPECT_EQ(text.rfind("launcher frontend bridge stopped: accept tcp", 0), 0u) << text;
    else
      EXPECT_EQ(text, "");
    local.service->Shutdown();
    bridge.service->Shutdown();
  }
}

// The browser that took the window over is watched through the profile it holds: once no
// browser holds it, the wait ends as a closed window, and a later start is no second
// instance. It is asked only after the hand-off.
TEST(WaitForExit, AfterAHandOffTheReleasedProfileEndsTheWait) {
  FakeChrome chrome;
  Service local("launcher Local API"), bridge("launcher frontend bridge");
  auto window = browser::Start(chrome.path(), {}, chrome.Environment("handover"));
  ASSERT_TRUE(window);
  // The poll runs on the wait's thread and its callable is copied, so counter and flag are atomics
  // held through shared pointers.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<bool>>(true);
  WaitTimes times = kLongWindow;
  times.handoffPoll = 5ms;
  times.profileHeld = [asked, held] {
    ++*asked;
    return held->load();
  };
  base::Signal shutdown;
  auto run =
      StartWait(*window, NewUpdateRequests(), shutdown, {local.service, bridge.service}, times);
  run->handed_off.Wait();
  // Looks may have happened already, so the count is relative: with 1 before, the loop goes on
  // until 4.
  const int before = asked->load();
  while (asked->load() < before + 3) std::this_thread::yield();  // a few looks, still held
  EXPECT_EQ(run->result.wait_for(0s), std::future_status::timeout) << "ended while held";
  // The only thing that changes; shutdown is never set, so the end can come from nothing else.
  held->store(false);
  EXPECT_EQ(Text(run->result.get()), "");
  local.service->Shutdown();
  bridge.service->Shutdown();
}

TEST(StopMainBrowserAfterHTTPExit, DropsTheTerminationOutcome) {
  FakeChrome chrome;
  auto window = chrome.StartReady("run");
  ExitResults exits(1);
  // Passes the exit on as the queue expects it: nullopt for a clean exit, otherwise the error.
  auto sub = window->Done().OnSet([w = window, exits]() mutable {
    auto r = w->Wait();
    exits.TryPush(r ? std::nullopt : std::optional<base::Error>(r.error()));
  });
  // The stopped window's own error goes into exits, but only the service's error may show in the
  // result.
  auto r = StopMainBrowserAfterHTTPExit(*window, exits, base::Error("accept failed"), 30s);
  EXPECT_EQ(Text(r), "launcher HTTP service stopped: accept failed");
}

TEST(StopMainBrowserAfterHTTPExit, AWindowThatDoesNotExitInTimeIsReported) {
  // No exit result ever arrives in this queue, as with a process that survives termination.
  FakeChrome chrome;
  auto window = chrome.StartReady("run");
  ExitResults never(1);
  // The 50ms run out on the empty queue, and with no service error the timeout is the whole text.
  auto r = StopMainBrowserAfterHTTPExit(*window, never, std::nullopt, 50ms);
  EXPECT_EQ(Text(r), "wait for chromium after launcher HTTP service exit timed out");
}

}  // namespace
}  // namespace lumrik::app
