#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/browser/configipc/configipc.hpp"
#include "launcher/internal/browser/testing_chrome.hpp"
#include "launcher/internal/browser/testing_pipe.hpp"

namespace lumrik::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_chrome::FakeChrome;

std::string TextOf(const std::optional<base::Error>& e) { return e ? e->Text() : ""; }

class EnvironmentStartTest : public ::testing::Test {
 protected:
  // A launcher of the stand-in; `scenario` applies to environments without their own file.
  ChromiumLauncher MakeLauncher(const std::string& mode = "run",
                                const std::string& scenario = "{}") {
    ChromiumLauncher launcher;
    launcher.Executable = chrome_.path();
    launcher.Environment = chrome_.Environment(mode);
    launcher.Environment["LUMRIK_FAKE_CHROME_SCENARIO"] = scenario;
    return launcher;
  }
  std::string UserDataDir(const std::string& env) const { return (chrome_.dir() / env).string(); }
  std::vector<std::string> Args(const std::string& env = "env-a") const {
    return {"--lumrik-launch=environment", "--user-data-dir=" + UserDataDir(env),
            "--disable-background-mode"};
  }
  void Scenario(const std::string& env, const std::string& scenario) {
    fs::create_directories(UserDataDir(env));
    std::ofstream(fs::path(UserDataDir(env)) / "fake-chrome-scenario.json") << scenario;
  }
  static bool Alive(int pid) { return ::kill(pid, 0) == 0; }

  FakeChrome chrome_;
};

TEST_F(EnvironmentStartTest, RefusalsComeBeforeAnyPipeOrProcess) {
  auto launcher = MakeLauncher();
  auto [canceled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const auto bg = base::Context::Background();
  struct Case {
    const char* what;
    base::Context ctx;
    browser::Launcher* launcher;
    std::vector<std::string> args;
    std::string config, error;
  };
  const std::string prefix = "validate environment Chromium arguments: ";
  const Case cases[] = {
      {"context ended", canceled, nullptr, {}, "{}", "context canceled"},
      {"no launcher", bg, nullptr, Args(), "{}", "browser launcher is not configured"},
      {"endpoint switch given",
       bg,
       &launcher,
       {"--lumrik-launch=environment", "--user-data-dir=/u", "--ep=x"},
       "{}",
       prefix + "browser arguments already contain Launcher-owned endpoint switch \"--ep=x\""},
      {"no launch mode",
       bg,
       &launcher,
       {"--user-data-dir=/u"},
       "{}",
       prefix + "environment Chromium requires exactly one lumrik-launch switch, got 0"},
      {"two user data directories",
       bg,
       &launcher,
       {"--lumrik-launch=environment", "--user-data-dir=/u", "--user-data-dir=/v"},
       "{}",
       prefix + "environment Chromium requires exactly one user-data-dir switch, got 2"},
      {"configuration not an object", bg, &launcher, Args(), "[]",
       "fingerprint configuration must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = StartEnvironment(c.ctx, c.launcher, c.args, c.config);
    EXPECT_EQ(TextOf(r.error), c.error) << c.what;
    EXPECT_FALSE(r.process) << c.what;
  }
  EXPECT_TRUE(chrome_.Launches().empty()) << "nothing was started";
}

TEST_F(EnvironmentStartTest, AppliedConfigurationGivesTheRunningBrowser) {
  auto launcher = MakeLauncher();
  const auto args = Args();
  auto r = StartEnvironmentWithPlugins(base::Context::Background(), &launcher, args, "{\"a\":1}",
                                       testing_pipe::ValidManifest());
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(r.process);
  EXPECT_FALSE(r.process->Done().IsSet());
  ASSERT_TRUE(r.plugin_result);
  EXPECT_EQ(r.plugin_result->State, "applied");

  auto launches = chrome_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  auto launched = launches[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(launched.size(), args.size() + 1);
  EXPECT_EQ(std::vector(launched.begin(), launched.end() - 1), args) << "the caller's order kept";
  const std::string ep = launched.back().substr(5);
  EXPECT_TRUE(launched.back().starts_with("--ep=") &&
              fs::path(ep).filename().string().starts_with("lumrik-config-"));
  EXPECT_FALSE(fs::exists(ep)) << "the pipe never outlives the start";
  EXPECT_TRUE(r.process->Stop());
}

TEST_F(EnvironmentStartTest, FailedStartsLeaveNoBrowserRunning) {
  struct Case {
    const char* what;
    std::string mode, scenario;
    std::string error;
    bool refused = false;
  };
  const Case cases[] = {
      {"refuses the configuration", "run", R"({"pipe":"reject"})",
       "exchange fingerprint configuration: browser rejected fingerprint configuration", true},
      {"breaks the protocol", "run", R"({"pipe":"version3"})",
       "exchange fingerprint configuration: invalid fingerprint configuration protocol message: "
       "invalid response envelope"},
      {"never connects", "run", R"({"pipe":"never-connect"})",
       "exchange fingerprint configuration: fingerprint IPC exchange timed out"},
      {"stays silent", "run", R"({"pipe":"silent"})",
       "exchange fingerprint configuration: fingerprint IPC exchange timed out"},
      {"crashes before connecting", "exit:3", "{}",
       "environment Chromium exited before applying fingerprint configuration: chromium exited "
       "with code 3"},
      {"exits cleanly before connecting", "exit:0", "{}",
       "environment Chromium exited before applying fingerprint configuration"},
  };
  EnvironmentStartOptions options;
  // Long enough for a loaded machine to start the stand-in and let it record its launch.
  options.exchange_timeout = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto launcher = MakeLauncher(c.mode, c.scenario);
    const auto before = chrome_.Launches().size();
    auto r = StartEnvironment(base::Context::Background(), &launcher, Args(), "{}", options);
    EXPECT_EQ(TextOf(r.error), c.error);
    EXPECT_EQ(r.error && r.error->Is(configipc::ErrInvalidConfiguration), c.refused);
    EXPECT_FALSE(r.process);
    auto launches = chrome_.Launches();
    ASSERT_EQ(launches.size(), before + 1);
    EXPECT_FALSE(Alive(launches.back()["pid"].get<int>())) << "stopped and reaped";
  }
}

TEST_F(EnvironmentStartTest, TheCallersCancellationStopsTheBrowser) {
  auto launcher = MakeLauncher("run", R"({"pipe":"silent"})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled once the browser has connected and gone silent (it says so on the FIFO).
  std::thread canceller([&cancel, this] {
    chrome_.WaitAnyReady();
    cancel();
  });
  auto r = StartEnvironment(ctx, &launcher, Args(), "{}");
  canceller.join();
  EXPECT_EQ(TextOf(r.error), "exchange fingerprint configuration: context canceled");
  EXPECT_TRUE(r.error && r.error->Is(base::ErrCanceled));
  EXPECT_FALSE(r.process);
}

TEST_F(EnvironmentStartTest, EachEnvironmentPlaysItsOwnScenario) {
  Scenario("env-a", R"({"pipe":"apply","cookies":"consume"})");
  Scenario("env-b", R"({"pipe":"reject","cookies":"reject"})");
  Scenario("env-c", R"({"pipe":"apply","cookies":"stall"})");
  const fs::path import = fs::path("Default") / "Network" / "Lumrik Cookies Sync";
  for (const char* env : {"env-a", "env-b", "env-c"}) {
    fs::create_directories((fs::path(UserDataDir(env)) / import).parent_path());
    std::ofstream(fs::path(UserDataDir(env)) / import) << "[]";
  }
  auto launcher = MakeLauncher();
  std::map<std::string, EnvironmentStart> results;
  std::mutex mu;
  std::vector<std::thread> starts;
  for (const char* env : {"env-a", "env-b", "env-c"})
    starts.emplace_back([&, env] {
      auto r = StartEnvironment(base::Context::Background(), &launcher, Args(env), "{}");
      std::lock_guard lock(mu);
      results[env] = std::move(r);
    });
  for (auto& t : starts) t.join();
  EXPECT_TRUE(results["env-a"].process && !results["env-a"].error);
  EXPECT_FALSE(results["env-b"].process);
  EXPECT_TRUE(results["env-c"].process && !results["env-c"].error);

  auto names = [&](const char* env) {
    std::set<std::string> out;
    for (const auto& e :
         fs::directory_iterator((fs::path(UserDataDir(env)) / import).parent_path())) {
      std::string n = e.path().filename().string();
      out.insert(n.substr(
          0, n.find(".rejected.") == std::string::npos ? n.size() : n.find(".rejected.") + 9));
    }
    return out;
  };
  EXPECT_EQ(names("env-a"), std::set<std::string>{});
  EXPECT_EQ(names("env-b"), std::set<std::string>{"Lumrik Cookies Sync.rejected"});
  EXPECT_EQ(names("env-c"), std::set<std::string>{"Lumrik Cookies Sync.processing"});

  // A second browser on a running environment hands over and exits before the pipe.
  auto again = StartEnvironment(base::Context::Background(), &launcher, Args("env-a"), "{}");
  EXPECT_EQ(TextOf(again.error),
            "environment Chromium exited before applying fingerprint configuration");
  EXPECT_FALSE(again.process);
  for (const char* env : {"env-a", "env-c"}) EXPECT_TRUE(results[env].process->Stop());
}

}  // namespace
}  // namespace lumrik::browser
