/*
 * Exercises proxy selection and the settings watch without contacting a proxy. WindowsProxyURL and
 * Resolve get literal lists and lambdas that take the place of the settings reader and the
 * automatic resolver, so tables of cases can pin the rules on each platform. WatchWith runs in the
 * test's own thread over a scripted sequence of reads. Off Windows, a fixture points LOCALAPPDATA
 * at a scratch directory and clears the proxy variables, then goes through ForRequest and the
 * inotify watch. Those variables belong to the whole process, so SetUp has to replace them before
 * settings are read.
 */
#include "launcher/internal/systemproxy/systemproxy.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/child_test.hpp"
#include "launcher/internal/systemproxy/settings_file.hpp"
#include "launcher/internal/systemproxy/watch_harness_test.hpp"
#include "launcher/internal/systemproxy/windows_settings.hpp"

namespace lumrik::systemproxy {
namespace {

using namespace std::chrono_literals;
using base::Result;

struct Outcome {
  std::optional<std::string> proxy;  // expected URL, or nullopt for direct
  std::string error;                 // non-empty: an error with this text is expected
};

// ASSERT_* needs a function returning void, and a failed one leaves only this function, so the
// table loops go on to their next row.
void ExpectOutcome(const ProxyResult& got, const Outcome& want) {
  if (!want.error.empty()) {
    // The streamed text is evaluated only when the assertion fails, which is just when got holds a
    // value to show.
    ASSERT_FALSE(got) << "got " << got->value_or("direct");
    EXPECT_EQ(got.error().Text(), want.error);
    return;
  }
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want.proxy);
}

// The text is the same for every code, so rows that differ only in the code show that Resolve
// decides by the number and not by the message.
base::Error CodeError(std::uint32_t code) {
  return WindowsProxyCallError("resolve Windows automatic proxy", code, "system error");
}

struct StaticCase {
  const char* name;
  // The request URL. Its scheme picks the list entry and its host is matched against the bypass
  // rules.
  std::string url;
  // The raw list as the settings hold it, such as "http=a:1;socks=c:3;b:2", not a single proxy
  // URL.
  std::string proxy;
  std::string bypass;
  Outcome want;
};

// An entry for the request's own scheme comes first. Without one, a scheme-less entry serves, then
// socks, then socks5, whatever their order in the list: for ws, "http=a:1;socks=c:3;b:2" gives
// b:2, and "socks5=d:4;http=a:1;socks=c:3" gives c:3. If none of these is present the connection
// is direct, even when other schemes have entries.
TEST(SelectionTest, StaticListAndBypassRules) {
  const std::vector<StaticCase> cases = {
      {"per-scheme https", "https://site.test/", "http=h1:80;https=h2:443", "", {"http://h2:443"}},
      {"per-scheme http", "http://site.test/", "http=h1:80;https=h2:443", "", {"http://h1:80"}},
      {"scheme without entry", "ftp://site.test/", "http=h1:80;https=h2:443", "", {}},
      {"only direct entries", "http://site.test/", "direct; DIRECT", "", {}},
      {"only other schemes", "http://site.test/", "ftp=f:21;https=h:1", "", {}},
      {"scheme-less before socks", "ws://site.test/", "http=a:1;socks=c:3;b:2", "", {"http://b:2"}},
      {"socks before socks5",
       "ws://site.test/",
       "socks5=d:4;http=a:1;socks=c:3",
       "",
       {"socks5://c:3"}},
      {"socks5 last", "ws://site.test/", "socks5=d:4", "", {"socks5://d:4"}},
      {"first entry of a scheme wins",
       "http://site.test/",
       "http=a:1;http=b:2",
       "",
       {"http://a:1"}},
      {"own scheme kept", "http://site.test/", "https://secure:443", "", {"https://secure:443"}},
      {"no default port", "http://site.test/", "proxy.test", "", {"http://proxy.test"}},
      {"request scheme case", "HTTPS://site.test/", "HTTPS=h:1", "", {"http://h:1"}},
      {"spaces around = split fields", "http://site.test/", "http = a:1", "", {"http://http"}},
      {"bad port",
       "http://site.test/",
       "http=h:port",
       "",
       {std::nullopt, "parse Windows system proxy \"h:port\": invalid port \":port\" after host"}},
      {"no scheme before ://",
       "http://site.test/",
       "://x",
       "",
       {std::nullopt, "parse Windows system proxy \"://x\": missing protocol scheme"}},
      {"host required",
       "http://site.test/",
       "socks=socks5://",
       "",
       {std::nullopt, "parse Windows system proxy \"socks5://\": host is required"}},
      {"<local> bypasses dotless", "http://intranet/", "p:1", "<local>", {}},
      {"<local> keeps dotted", "http://a.test/", "p:1", "<local>", {"http://p:1"}},
      {"<-loopback> has no effect", "http://localhost/", "p:1", "<-loopback>", {"http://p:1"}},
      {"dot rule matches subdomain", "http://www.example.com/", "p:1", ".example.com", {}},
      {"dot rule not the bare name", "http://example.com/", "p:1", ".example.com", {"http://p:1"}},
      {"url rule with port matches", "http://by.test:8080/", "p:1", "http://by.test:8080", {}},
      {"url rule with port, other port",
       "http://by.test/",
       "p:1",
       "http://by.test:8080",
       {"http://p:1"}},
      {"rule with port only host-port", "http://by.test:81/x", "p:1", "by.test:81", {}},
      {"star pattern", "http://a.corp/", "p:1", "x.test , *.CORP", {}},
      {"question mark pattern", "http://10.0.0.5/", "p:1", "10.0.0.?", {}},
      {"class pattern", "http://h7.test/", "p:1", "h[0-9].test", {}},
      {"negated class", "http://h7.test/", "p:1", "h[^0-9].test", {"http://p:1"}},
      {"malformed pattern matches nothing", "http://a.test/", "p:1", "*.test[", {"http://p:1"}},
      {"ipv6 host without brackets", "http://[::1]:8080/", "p:1", "::1", {}},
      {"first matching rule decides", "http://intranet/", "p:1", ";;<local>;", {}},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the row's name has to be attached to a failure to
    // find it.
    SCOPED_TRACE(c.name);
    ExpectOutcome(WindowsProxyURL(c.url, c.proxy, c.bypass), c.want);
  }
}

// Schemes are lowered, and the split is at the first "=", so "x=y=z" becomes x with address "y=z".
// Empty pieces, "direct" and "socks=" without an address leave no entry. The remaining entries
// keep their list order, which decides between duplicates.
TEST(SelectionTest, ParseEntries) {
  EXPECT_EQ(ParseWindowsProxyEntries("  HTTP=a:1 ;; b:2\tdirect;socks= ;x=y=z"),
            (std::vector<WindowsProxyEntry>{{"http", "a:1"}, {"", "b:2"}, {"x", "y=z"}}));
}

struct SourceCase {
  const char* name;
  Request request;
  Result<CurrentWindowsProxyConfig> settings;
  // When set, the resolver must be called and gives this answer, which may itself be an error.
  std::optional<Result<WindowsAutoProxyResult>> automatic;  // nullopt: must not be called
  Outcome want;
};

// Automatic configuration is tried before the static list, and its answer is final when it
// succeeds, even if that answer is a direct connection. When it fails, a static list takes over.
// With no static list, a failed script address is an error, while failed discovery means direct
// for codes 12178 and 12180 and an error for others, such as 5.
TEST(SelectionTest, OrderOfSources) {
  // Only this code means that the user has no settings, which gives a direct connection. The
  // failure below has code 0 and so must reach the request, with the text "... failed".
  auto fileNotFound = base::Fail(WindowsProxyCallError("read current-user proxy configuration",
                                                       kErrorFileNotFound, "not found"));
  auto readFailed =
      base::Fail(WindowsProxyCallError("read current-user proxy configuration", 0, ""));
  // Each automatic source appears with and without a static list, because the list decides whether
  // a failed resolution can be passed over.
  CurrentWindowsProxyConfig detect{true, "", "", ""};
  CurrentWindowsProxyConfig detectStatic{true, "", "s:3128", ""};
  CurrentWindowsProxyConfig pac{false, "http://wpad/proxy.pac", "", ""};
  CurrentWindowsProxyConfig pacStatic{false, "http://wpad/proxy.pac", "s:3128", ""};
  const Request http{"GET", "http://site.test/"};
  const std::vector<SourceCase> cases = {
      {"no URL", Request{"GET", ""}, detectStatic, std::nullopt, {}},
      {"no settings at all", http, fileNotFound, std::nullopt, {}},
      {"read failure",
       http,
       readFailed,
       std::nullopt,
       {std::nullopt, "read current-user proxy configuration failed"}},
      {"static only",
       http,
       CurrentWindowsProxyConfig{false, "", "s:3128", ""},
       std::nullopt,
       {"http://s:3128"}},
      {"detection failed", http, detect, base::Fail(CodeError(kWinHTTPErrorAutodetectFailed)), {}},
      {"detection service error",
       http,
       detect,
       base::Fail(CodeError(kWinHTTPErrorAutoProxyService)),
       {}},
      {"detection other error",
       http,
       detect,
       base::Fail(CodeError(5)),
       {std::nullopt, "resolve Windows automatic proxy: system error"}},
      {"pac failed",
       http,
       pac,
       base::Fail(CodeError(kWinHTTPErrorAutodetectFailed)),
       {std::nullopt, "resolve Windows automatic proxy: system error"}},
      {"pac failed, static decides",
       http,
       pacStatic,
       base::Fail(CodeError(kWinHTTPErrorAutoProxyService)),
       {"http://s:3128"}},
      {"detection failed, static decides",
       http,
       detectStatic,
       base::Fail(CodeError(5)),
       {"http://s:3128"}},
      {"auto says no proxy, static ignored",
       http,
       detectStatic,
       WindowsAutoProxyResult{kWinHTTPAccessTypeNoProxy, "a:1", ""},
       {}},
      {"auto names a proxy",
       http,
       detectStatic,
       WindowsAutoProxyResult{kWinHTTPAccessTypeNamedProxy, "a:1; b:2", ""},
       {"http://a:1"}},
      {"auto proxy bypassed by its own list",
       http,
       detectStatic,
       WindowsAutoProxyResult{kWinHTTPAccessTypeNamedProxy, "a:1", "*.test"},
       {}},
      {"auto other type, empty list", http, detectStatic, WindowsAutoProxyResult{0, " ", ""}, {}},
      {"auto other type with list",
       http,
       pacStatic,
       WindowsAutoProxyResult{0, "a:1", ""},
       {"http://a:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto got = Resolve(
        c.request, [&] { return c.settings; },
        [&](std::string_view url,
            const CurrentWindowsProxyConfig&) -> Result<WindowsAutoProxyResult> {
          called = true;
          // The resolver needs the full URL, since a script may choose by more than the host.
          EXPECT_EQ(url, c.request.url);
          // The flag is already set here, so the comparison after Resolve also reports the
          // unwanted call. The error merely gives the lambda something to return.
          if (!c.automatic) return base::Failf("unexpected automatic resolution");
          return *c.automatic;
        });
    // Checks both directions: a resolver that should have been asked and was skipped fails as
    // well.
    EXPECT_EQ(called, c.automatic.has_value());
    ExpectOutcome(got, c.want);
  }
}

// A notification whose waits fail, to see the watch fall back to polling.
class FailingNotification : public WindowsProxyNotification {
 public:
  // Fails at once without waiting out the limit, so the pace of the reads is left to the watch's
  // own interval.
  WaitResult Wait(const base::Context&, std::chrono::milliseconds) override {
    return WaitResult::Failed;
  }
  // Succeeds, so that the failed wait is the only reason to give up the notification.
  bool Arm() override { return true; }
};

// The watch compares each good read with the last good one and passes over failures. In the
// script, reads 1, 3 and 7 differ: empty after nothing, a after empty, b after a. Read 5 fails but
// does not erase a, so read 6, which is a again, reports nothing.
TEST(WatchTest, ReportsOncePerDifferingReadAndSurvivesFailures) {
  CurrentWindowsProxyConfig a{false, "", "a:1", ""};
  // Differs from a only in the bypass list, which must count as a change too.
  CurrentWindowsProxyConfig b{false, "", "a:1", "<local>"};
  auto fail = base::Fail(base::Error("read failed"));
  // Polling is reached in two ways: the notification cannot be opened, or it opens and then its
  // wait fails. Both must report the same changes.
  for (bool withNotification : {false, true}) {
    SCOPED_TRACE(withNotification);
    // First read fails; the next read, even of empty settings, is a change.
    std::vector<Result<CurrentWindowsProxyConfig>> script = {
        fail, CurrentWindowsProxyConfig{}, CurrentWindowsProxyConfig{}, a, a, fail, a, b, b};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::size_t next = 0;
    std::vector<std::size_t> changesAt;
    WatchDeps deps;
    deps.interval = 1ms;
    deps.read = [&]() -> Result<CurrentWindowsProxyConfig> {
      auto r = script[next];
      // The context ends during the last read, because one more read would index past the script.
      if (++next == script.size()) cancel();
      return r;
    };
    deps.openNotification = [&]() -> std::unique_ptr<WindowsProxyNotification> {
      if (withNotification) return std::make_unique<FailingNotification>();
      return nullptr;
    };
    // Runs in this thread and returns once the context ends, so next and changesAt need no lock.
    // The reader has already advanced next, hence next - 1 for the read that caused the report.
    WatchWith(
        ctx, [&] { changesAt.push_back(next - 1); }, deps);
    EXPECT_EQ(changesAt, (std::vector<std::size_t>{1, 3, 7}));
  }
}

#ifndef _WIN32
class PosixSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("sysproxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // SettingsFilePath looks at this variable first, so the user's own settings file is not read.
    base::testsupport::SetEnv("LOCALAPPDATA", dir_.string());
    // Variables inherited from the shell would otherwise break the case where nothing is
    // configured.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      base::testsupport::UnsetEnv(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes beside the target and renames over it, so a watch that reads meanwhile finds the old or
  // the new text but not half of it. The stream is a temporary, closed and flushed at the end of
  // its statement, before the rename.
  void WriteSettings(const std::string& json) {
    auto tmp = dir_ / "settings.tmp";
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, SettingsFilePath());
  }
  static ProxyResult For(const std::string& url) { return ForRequest(Request{"GET", url}); }

  std::filesystem::path dir_;
};

TEST_F(PosixSettingsTest, EnvironmentVariablesThenSettingsFile) {
  ExpectOutcome(For("http://site.test/"), {});  // nothing configured: direct

  base::testsupport::SetEnv("http_proxy", "http://env.test:3128");
  base::testsupport::SetEnv("NO_PROXY", ".skip.test");
  ExpectOutcome(For("http://site.test/"), {"http://env.test:3128"});
  // Only http has an entry and there is no general one yet, so https goes direct until ALL_PROXY
  // is set.
  ExpectOutcome(For("https://site.test/"), {});
  ExpectOutcome(For("http://a.skip.test/"), {});
  base::testsupport::SetEnv("ALL_PROXY", "socks5://all.test:1080");
  ExpectOutcome(For("https://site.test/"), {"socks5://all.test:1080"});

  // The settings file stands for the user's Internet Settings and wins over the variables.
  WriteSettings(R"({"proxy":"http=file.test:8080","proxyBypass":"<local>"})");
  ExpectOutcome(For("http://site.test/"), {"http://file.test:8080"});
  ExpectOutcome(For("http://intranet/"), {});
  // The file replaces the variables as a whole: ALL_PROXY is still set but no longer serves https.
  ExpectOutcome(For("https://site.test/"), {});

  WriteSettings(R"({"autoDetect":true})");
  ExpectOutcome(For("http://site.test/"), {});  // discovery unavailable, nothing else set
  WriteSettings(R"({"autoConfigURL":"http://wpad.test/proxy.pac"})");
  ExpectOutcome(
      For("http://site.test/"),
      {std::nullopt,
       "resolve Windows automatic proxy: automatic proxy configuration is not available"});
  // The script address fails as before, but now a static list is there to decide.
  WriteSettings(R"({"autoConfigURL":"http://wpad.test/proxy.pac","proxy":"s:1"})");
  ExpectOutcome(For("http://site.test/"), {"http://s:1"});

  WriteSettings("{not json");
  auto bad = For("http://site.test/");
  ASSERT_FALSE(bad);
  // The rest of the text is the JSON parser's own wording, so only the prefix is compared.
  EXPECT_TRUE(bad.error().Text().starts_with("read current-user proxy configuration: "));
}

TEST_F(PosixSettingsTest, WatchSeesFileChangesThroughInotify) {
  WriteSettings(R"({"proxy":"a:1"})");
  // Writing settings.tmp wakes the watch as well, but those reads still give a:1. Only the rename
  // brings b:2, hence exactly one report.
  EXPECT_EQ(testsupport::ChangesReportedAfter([&] { WriteSettings(R"({"proxy":"b:2"})"); }), 1);
}

#endif  // _WIN32

}  // namespace
}  // namespace lumrik::systemproxy
