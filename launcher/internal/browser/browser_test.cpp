/*
 * Checks starting and ending a browser process, and the helpers that prepare its launch. The
 * process tests run a fake Chromium: a mode passed in its environment decides how it behaves, and
 * it records the process ID, arguments, folder and variables of its launches for the test to read.
 * The remaining tests feed fixed values to the functions that merge environments, quote Windows
 * command lines and centre windows. The last placement check is the exception, as it depends on
 * the display of the machine it runs on.
 */
#include "launcher/internal/browser/browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "launcher/internal/browser/internal.hpp"
#include "launcher/internal/browser/testing_chrome.hpp"

namespace lumrik::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using monitorlayout::Display;
using monitorlayout::Point;
using testing_chrome::FakeChrome;

TEST(Start, TheChildGetsItsArgumentsFolderAndVariablesAndTheLauncherKeepsItsOwn) {
  FakeChrome chrome;
  ::setenv("LUMRIK_BROWSER_TEST_KEPT", "launcher", 1);
  ::unsetenv("LUMRIK_BROWSER_TEST_NEW");
  auto env = chrome.Environment("exit:0");
  env["LUMRIK_BROWSER_TEST_KEPT"] = "child";
  env["  LUMRIK_BROWSER_TEST_NEW  "] = "";  // trimmed name, empty value set as it is
  // Names with "=" or of blanks alone must be left out. Passed on as it is, this entry would read
  // "BAD=NAME=x" and define a variable BAD, which is why both names are checked below.
  env["BAD=NAME"] = "x";
  env["   "] = "x";
  // A blank, an empty argument and quotes must arrive unchanged, which would fail if the list were
  // joined and split again on the way.
  const std::vector<std::string> args = {"--app=https://a.example/x y", "", "--quote=\"q\""};
  auto process = Start(chrome.path(), args, env);
  ASSERT_TRUE(process) << process.error().Text();
  EXPECT_GT((*process)->PID(), 0);
  // Waiting for the exit comes before the records are read, so the child has finished writing.
  EXPECT_TRUE((*process)->Wait());

  auto launches = chrome.Launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto& rec = launches[0];
  EXPECT_EQ(rec["pid"].get<int>(), (*process)->PID());
  EXPECT_EQ(rec["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::path(chrome.path()).parent_path());
  EXPECT_EQ(rec["env"]["LUMRIK_BROWSER_TEST_KEPT"], "child");
  EXPECT_EQ(rec["env"]["LUMRIK_BROWSER_TEST_NEW"], "");
  EXPECT_FALSE(rec["env"].contains("BAD=NAME"));
  EXPECT_FALSE(rec["env"].contains("BAD"));
  // The launcher's own environment never changed.
  EXPECT_STREQ(std::getenv("LUMRIK_BROWSER_TEST_KEPT"), "launcher");
  EXPECT_EQ(std::getenv("LUMRIK_BROWSER_TEST_NEW"), nullptr);
}

TEST(Start, ConcurrentLaunchesEachSeeOnlyTheirOwnVariables) {
  FakeChrome chrome;
  constexpr int kLaunches = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto env = chrome.Environment("exit:0");
      env["LUMRIK_LAUNCH_INDEX"] = std::to_string(i);
      auto p = Start(chrome.path(), {"--index=" + std::to_string(i)}, env);
      ASSERT_TRUE(p);
      EXPECT_TRUE((*p)->Wait());
    });
  }
  for (auto& t : threads) t.join();
  auto launches = chrome.Launches();
  ASSERT_EQ(launches.size(), static_cast<std::size_t>(kLaunches));
  // The records come in no fixed order, so the variable and the argument of the same record are
  // compared. A launch that saw another's variable would show, for instance, index 3 beside
  // "--index=5".
  for (const auto& rec : launches)
    EXPECT_EQ("--index=" + rec["env"]["LUMRIK_LAUNCH_INDEX"].get<std::string>(), rec["args"][0]);
  EXPECT_EQ(std::getenv("LUMRIK_LAUNCH_INDEX"), nullptr);
}

TEST(Start, FailuresLeaveNoProcess) {
  FakeChrome chrome;
  auto missing = Start((fs::path(chrome.dir()) / "no-such-chrome").string(), {}, {});
  EXPECT_FALSE(missing);
  // The explicit length keeps the NUL inside the string. A child would see its argument end there,
  // as "a", so the start must be refused.
  auto nul = Start(chrome.path(), {std::string("a\0b", 3)}, {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "invalid argument");
}

// The outcome is read after Done has been raised, and asking for it then must not block or lose
// it. Stop and CloseContext on an ended process are successes.
TEST(Process, ExitOutcomes) {
  FakeChrome chrome;
  struct Case {
    const char* mode;
    std::string outcome;  // empty: no error
  };
  const Case cases[] = {
      {"exit:0", ""}, {"handover", ""}, {"exit:3", "chromium exited with code 3"}};
  for (const auto& c : cases) {
    auto p = Start(chrome.path(), {}, chrome.Environment(c.mode));
    ASSERT_TRUE(p);
    (*p)->Done().Wait();
    auto r = (*p)->Wait();
    EXPECT_EQ(r ? "" : r.error().Text(), c.outcome) << c.mode;
    EXPECT_TRUE((*p)->Stop()) << "stop after the exit is no error";
    EXPECT_TRUE((*p)->CloseContext(base::Context::Background())) << "nothing to close";
  }
}

TEST(Process, StopTerminatesWithExitCodeOne) {
  FakeChrome chrome;
  // A browser that ignores the request to close must end just as one that honours it, since forced
  // termination does not need its help.
  for (const char* mode : {"run", "ignore-close"}) {
    auto p = chrome.StartReady(mode);
    EXPECT_FALSE((*p).Done().IsSet());
    EXPECT_TRUE(p->Stop());
    auto r = p->Wait();
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().Text(), "chromium exited with code 1") << mode;
  }
}

TEST(Process, GracefulCloseEndsABrowserThatHonoursIt) {
  FakeChrome chrome;
  auto p = chrome.StartReady("run");
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Done().IsSet());
  EXPECT_TRUE(p->Wait());  // closed, not crashed
}

TEST(Process, GracefulCloseGivesUpOnABrowserThatIgnoresIt) {
  FakeChrome chrome;
  auto p = chrome.StartReady("ignore-close");
  // Shortened from the default of ten seconds, as this browser lets the whole time pass.
  p->SetGracefulCloseTimeout(200ms);
  auto r = p->Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wait for browser windows to close: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(p->Done().IsSet()) << "a failed close never terminates";

  // The caller's own cancellation ends the wait the same way.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Back to the full limit, so that the cancellation and not the timeout ends the second wait. The
  // thread may cancel before or during the call; the result is the same.
  p->SetGracefulCloseTimeout(kGracefulCloseTimeout);
  std::thread canceller([&] { cancel(); });
  auto canceled = p->CloseContext(ctx);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled));
  // The browser is still running after two failed closes, so the test has to end it itself.
  EXPECT_TRUE(p->Stop());
  p->Done().Wait();
}

TEST(LaunchEnvironment, EntriesReplaceOrAdd) {
  const std::vector<std::string> current = {"A=1", "AB=2", "PATH=/bin"};
  // " A " is trimmed and replaces A at its old place, while AB stays although it begins with the
  // same letter. C is new and goes to the end with its empty value; "=" and the empty name are
  // dropped.
  EXPECT_EQ(LaunchEnvironment(current, {{" A ", "x"}, {"C", ""}, {"=", "y"}, {"", "z"}}),
            (std::vector<std::string>{"A=x", "AB=2", "PATH=/bin", "C="}));
}

// Backslashes count when they stand before a quote. In the path with a blank, the last one is
// doubled so that it does not escape the closing quote; without a blank the path stays as it is.
// Two backslashes before a quote become four, plus one for the quote itself: five.
TEST(WindowsCommandLine, Escaping) {
  struct Case {
    std::string arg, escaped;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsEscapeArg(c.arg), c.escaped) << c.arg;
  // The empty argument has to appear as a pair of quotes, or the child would receive two arguments
  // instead of three.
  EXPECT_EQ(WindowsCommandLine({"--a=1", "", "b c"}), "--a=1 \"\" \"b c\"");
  EXPECT_EQ(WindowsCommandLine({}), "");
}

// The window is centred on the display's own origin: (1920 - 1400) / 2 = 260 and (1080 - 800) / 2
// = 140. On the display that begins at -1920 this gives -1920 + 260 = -1660, and on the one that
// begins at 100 it gives 360.
TEST(AppendCenterWindowArgs, Placement) {
  const std::vector<Display> one = {{0, 0, 1920, 1080, true}};
  const std::vector<Display> two = {{-1920, 0, 1920, 1080, false}, {0, 0, 1920, 1080, true}};
  const std::vector<std::string> base = {"--app=x", "--window-size=1400,800"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool enabled;
    std::optional<std::int64_t> index;
    std::vector<Display> displays;
    std::optional<Point> cursor;
    // None means that the argument list must come back unchanged.
    std::optional<std::string> appended;
  };
  // In "first size decides" the second size alone would give 260,140, but the invalid first one
  // already rules out a position. The cursor at -5,10 lies on the left display, which spans -1920
  // to -1.
  const Case cases[] = {
      {"single display", base, true, std::nullopt, one, std::nullopt, "--window-position=260,140"},
      {"off", base, false, std::nullopt, one, std::nullopt, std::nullopt},
      {"display left of the primary", base, true, 0, two, std::nullopt,
       "--window-position=-1660,140"},
      {"index beyond the list: primary", base, true, 5, two, std::nullopt,
       "--window-position=260,140"},
      {"cursor display", base, true, -1, two, Point{-5, 10}, "--window-position=-1660,140"},
      {"cursor outside every display: primary", base, true, -1, two, Point{5000, 0},
       "--window-position=260,140"},
      {"no primary: first",
       base,
       true,
       std::nullopt,
       {{100, 0, 1920, 1080, false}},
       std::nullopt,
       "--window-position=360,140"},
      {"position given already",
       {"--window-position=1,1", "--window-size=1400,800"},
       true,
       0,
       one,
       std::nullopt,
       std::nullopt},
      {"as wide as the display",
       {"--window-size=1920,800"},
       true,
       std::nullopt,
       one,
       std::nullopt,
       std::nullopt},
      {"bad size", {"--window-size=1400x800"}, true, std::nullopt, one, std::nullopt, std::nullopt},
      {"first size decides",
       {"--window-size=0,800", "--window-size=1400,800"},
       true,
       std::nullopt,
       one,
       std::nullopt,
       std::nullopt},
      {"spaces and sign",
       {"--window-size= +1400 , 800"},
       true,
       std::nullopt,
       one,
       std::nullopt,
       "--window-position=260,140"},
      {"no size", {"--app=x"}, true, std::nullopt, one, std::nullopt, std::nullopt},
      {"no displays", base, true, std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The expected list is the input plus at most one switch at its end, so a change to the given
    // switches or their order fails as well.
    auto expected = c.args;
    if (c.appended) expected.push_back(*c.appended);
    EXPECT_EQ(AppendCenterWindowArgsOn(c.args, c.enabled, c.index, c.displays, c.cursor), expected)
        << c.what;
  }
  // This machine's own display list: one primary 1920x1080 display.
  EXPECT_EQ(AppendCenterWindowArgs(base, true, std::nullopt).back(), "--window-position=260,140");
}

}  // namespace
}  // namespace lumrik::browser
