#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/browser/desktop/desktop.hpp"
#include "launcher/internal/browser/testing_chrome.hpp"

namespace lumrik::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_chrome::FakeChrome;

// The stand-ins register their windows on a desktop of this test's own.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (chrome_.dir() / "desktop.json").string();
    ::setenv("LUMRIK_DESKTOP", path_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LUMRIK_DESKTOP"); }

  desktop::State Desktop() const { return *desktop::Read(path_); }
  std::string Snapshot() const { return base::json::EncodeRecord(Desktop()); }
  const desktop::Window* WindowOf(const desktop::State& s, int pid) const {
    for (const auto& w : s.Windows)
      if (w.PID == pid) return &w;
    return nullptr;
  }
  // Another application's window in front, holding the foreground.
  void OtherWindowInFront() {
    desktop::Window other;
    other.PID = 999999;
    other.Thread = 999999;
    auto handle = desktop::AddWindow(path_, other);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(desktop::Update(path_, [&](desktop::State& s) { s.Foreground = *handle; }));
  }
  std::shared_ptr<Process> StartWithWindow(const std::string& window) {
    auto env = chrome_.Environment("run");
    env["LUMRIK_FAKE_CHROME_SCENARIO"] = R"({"window":")" + window + R"("})";
    auto p = Start(chrome_.path(), {}, env);
    EXPECT_TRUE(p);
    chrome_.WaitReady((*p)->PID());
    return *p;
  }

  FakeChrome chrome_;
  std::string path_;
};

TEST_F(DesktopTest, FocusBringsTheMainWindowForwardOrLeavesTheDesktopAlone) {
  struct Case {
    const char* window;
    std::chrono::milliseconds limit;
    bool focused;
  };
  const Case cases[] = {
      {"minimized", 5s, true}, {"normal", 5s, true},   {"hidden", 300ms, false},
      {"owned", 300ms, false}, {"none", 300ms, false}, {"normal", 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::to_string(c.limit.count()));
    fs::remove(path_);
    auto browser = StartWithWindow(c.window);
    OtherWindowInFront();
    const std::string before = Snapshot();
    FocusWindowForProcess(browser->PID(), c.limit);
    const auto after = Desktop();
    if (!c.focused) {
      EXPECT_EQ(Snapshot(), before) << "no window touched";
    } else {
      const desktop::Window* w = WindowOf(after, browser->PID());
      ASSERT_TRUE(w);
      EXPECT_EQ(after.Windows.front().Handle, w->Handle) << "in front of the other window";
      EXPECT_EQ(after.Foreground, w->Handle);
      EXPECT_FALSE(w->Minimized);
      EXPECT_FALSE(w->Topmost) << "raised without staying topmost";
      EXPECT_TRUE(after.Attached.empty()) << "no input attachment remains";
    }
    EXPECT_TRUE(browser->Close());
    EXPECT_FALSE(WindowOf(Desktop(), browser->PID())) << "its windows went with it";
  }
}

TEST_F(DesktopTest, ExternalPagesGoToTheDefaultBrowserAndItIsFocused) {
  // The Chromium stand-in plays the default browser; it inherits this environment.
  for (const auto& [name, value] : chrome_.Environment("run"))
    ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("LUMRIK_DEFAULT_BROWSER", chrome_.path().c_str(), 1);
  OtherWindowInFront();
  {
    ExternalPageOpener opener;
    EXPECT_TRUE(opener.Open("HTTPS://Example.COM/a%20b?q=1"));
    chrome_.WaitAnyReady();
  }  // the opener ends its focus task before it goes
  auto launches = chrome_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["args"], base::json::Json::parse(R"(["https://Example.COM/a%20b?q=1"])"));
  const auto after = Desktop();
  const desktop::Window* w = WindowOf(after, launches[0]["pid"].get<int>());
  ASSERT_TRUE(w);
  EXPECT_EQ(after.Foreground, w->Handle);

  ExternalPageOpener opener;
  struct Case {
    std::string address, error;
  };
  const std::string not_web = "external URL must be an absolute HTTP or HTTPS address";
  const std::string blanks = "external URL must not contain blanks or control characters";
  const Case refused[] = {
      {"https://a.example/x y", blanks},
      {"https://a.example/\tx", blanks},
      {" https://a.example/", blanks},
      {"https://a.example/\x7f", blanks},
      {std::string("https://a.example/\0", 19), "invalid argument"},
      {"file:///etc/passwd", not_web},
      {"calc.exe", not_web},
      {"https:a.example", not_web},
      {"http:///path", not_web},
      {"javascript:alert(1)", not_web},
  };
  for (const auto& c : refused) {
    auto r = opener.Open(c.address);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.address;
  }
  EXPECT_EQ(chrome_.Launches().size(), 1u) << "nothing refused reached the shell";
  for (const char* name : {"LUMRIK_DEFAULT_BROWSER", "LUMRIK_FAKE_CHROME_MODE",
                           "LUMRIK_FAKE_CHROME_RECORD", "LUMRIK_FAKE_CHROME_READY"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace lumrik::browser
