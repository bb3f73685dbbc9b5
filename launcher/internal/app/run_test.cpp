/*
 * Runs the real RunWith inside a temporary install and user directory and checks its error text
 * and the order of its clean-ups. Box builds that world and its Deps() starts from DefaultRunDeps,
 * replacing the paths, the environment, the update manager and the result of the bridge's
 * shutdown. The scripted manager and the onCleanup hook write to one Journal, which the tests
 * compare after the run. A test must change the Box before Run or RunAsync, because the
 * configuration is written there. Tests that stop a waiting run copy deps.interrupted before
 * moving the deps, wait for the control window, then set the signal.
 */
#include "launcher/internal/app/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include "base/asio.hpp"
#include "base/loopback_test.hpp"
#include "launcher/internal/browser/testing_chrome.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/shutdownsignal/shutdownsignal.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using browser::testing_chrome::FakeChrome;

// What the test stand-ins of the update manager and the bridge were asked, in order,
// together with the run's clean-ups.
struct Journal {
  // Guards entries: under RunAsync the run adds them from its own thread while the test's thread
  // owns the Box.
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a caller can walk the entries without holding it.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// The answers a ScriptedManager gives. The defaults describe a manager with nothing to recover or
// apply, so the run goes on to its wait.
struct ManagerScript {
  // false lets the run continue, true ends it without an error, and an error ends it with the
  // prefix "recover interrupted update: ".
  base::Result<bool> recover = false;
  bool in_progress = false;
  // "ready" makes the run call Apply before it starts Portvane or the window.
  std::string state = "idle";
  base::Result<> apply = base::Ok();
  bool post_update_on_start = false;  // calls OnApply from Start, as an approved apply does
};

// Journals the recovery, apply, start and apply-on-exit calls. The plain state queries leave no
// entry, so tests that compare the whole journal need not know how often the run asks them.
class ScriptedManager final : public UpdateManager {
 public:
  ScriptedManager(ManagerScript script, UpdateOptions options, Journal& journal)
      : script_(std::move(script)), options_(std::move(options)), journal_(journal) {}
  base::Result<bool> RecoverInterruptedApply() override {
    journal_.Add("recover");
    return script_.recover;
  }
  bool ApplyInProgress() override { return script_.in_progress; }
  std::string SnapshotState() override { return script_.state; }
  base::Result<> Apply(bool restart, bool shutdown) override {
    journal_.Add(fmt::format("apply restart={} shutdown={}", restart, shutdown));
    return script_.apply;
  }
  void Start(const base::Context&) override {
    journal_.Add("manager start");
    // OnApply runs inside Start, before it returns, so the run must be able to take the request
    // while it is still in that call.
    if (script_.post_update_on_start) options_.OnApply();
  }
  // Adds nothing to the journal: the "manager shutdown" entry comes from onCleanup, and a second
  // one here would break the comparisons with kAllCleanups.
  void Shutdown() override {}
  bool ApplyOnExit() override {
    // Records that the run asked. Tests count this entry to tell a normal end (1) from a shutdown
    // request or a failure (0).
    journal_.Add("apply on exit");
    return false;
  }
  bool BlocksBusinessOperations() override { return false; }

 private:
  ManagerScript script_;
  UpdateOptions options_;
  // Refers to the Box's journal, so the Box must outlive the run. Tests declare the Box before the
  // future, and the destructor of a std::async future waits for the run to end.
  Journal& journal_;
};

// Wraps the real frontend bridge, so its routes and the closing of environments are genuine and
// only the result of Shutdown is scripted.
class ScriptedBridge final : public BridgeServer {
 public:
  ScriptedBridge(std::unique_ptr<BridgeServer> inner, std::optional<base::Error> shutdown_err)
      : inner_(std::move(inner)), shutdown_err_(std::move(shutdown_err)) {}
  base::HttpHandler Handler() override { return inner_->Handler(); }
  base::Result<> Shutdown(const base::Context& ctx) override {
    (void)inner_->Shutdown(ctx);
    // The inner bridge's own result is dropped, so the run sees the scripted error or, when none
    // is set, success.
    return base::FromOptional(shutdown_err_);
  }

 private:
  std::unique_ptr<BridgeServer> inner_;
  std::optional<base::Error> shutdown_err_;
};

using base::testsupport::PortHolder;

// An install directory, a per-user root with the Chromium stand-in, the Portvane
// stand-in beside the launcher, and a configuration of the build's channel.
class Box {
 public:
  Box() {
    std::string tmpl = (fs::temp_directory_path() / "run-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, which is why the template is a
    // local, writable string.
    root_ = ::mkdtemp(tmpl.data());
    identity_ = *buildinfo::ForChannel(buildinfo::Channel);
    install_ = root_ / "install";
    lad_ = root_ / "localappdata";
    fs::create_directories(install_);
    // A link, not a copy: a case that removes it takes away the link alone and leaves the shared
    // binary for other tests.
    fs::create_symlink(std::string(LUMRIK_BIN_DIR) + "/Portvane", install_ / "Portvane");
    const fs::path bin = user_root() / "Chrome-bin";
    fs::create_directories(bin);
    fs::create_symlink(FakeChrome::path(), bin / "chrome");
    fs::copy_file(std::string(LUMRIK_BIN_DIR) + "/chrome.version", bin / "chrome.version");
    config_ = base::json::Json::object();
    config_["channel"] = identity_.Channel;
    config_["app_name"] = identity_.DisplayName;
    config_["http_service_address"] = identity_.BridgeAddress;
    config_["app_url"] = identity_.Channel == "stable" ? buildinfo::ProductionAddress()
                                                       : "https://app.lumrik-test.example";
    config_["update"] = {{"enabled", true},
                         {"manifest_url", "https://updates.example/stable/latest.json"},
                         {"manifest_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    SetChromeMode("run");
    // A unique instance event per test process.
    shutdownsignal::instanceEventName =
        [n = fmt::format("Local\\run-test-{}", ::getpid())](std::string_view) { return n; };
  }
  ~Box() {
    // The hook is global to the process, so it is put back or later tests would keep this name.
    shutdownsignal::instanceEventName = shutdownsignal::DefaultInstanceEventName;
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(root_, ec);
  }

  // The tests place files here before a run, so it must match what runtimepaths::Resolve derives
  // from the same lad_.
  fs::path user_root() const { return lad_ / identity_.ProductID; }
  const fs::path& install() const { return install_; }
  base::json::Json& config() { return config_; }
  FakeChrome& chrome() { return chrome_; }
  Journal& journal() { return journal_; }
  std::map<std::string, std::string>& env() { return env_; }
  ManagerScript& manager() { return manager_; }
  std::optional<base::Error>& bridge_shutdown_err() { return bridge_shutdown_err_; }
  // Ports taken as another program would, for the length of the test.
  void Hold(std::uint16_t port) { holders_.push_back(std::make_unique<PortHolder>(port)); }
  // The whole Local API range. It lies among the system's ephemeral ports, so a port that
  // a passing connection held a moment ago is taken once it is free again.
  void HoldLocalAPIRange() {
    // The range is 49300 to 49399, so this makes 100 holders.
    for (int port = kLocalAPIPortStart; port <= kLocalAPIPortEnd; ++port)
      Hold(static_cast<std::uint16_t>(port));
    // Asks the launcher's own ListenLocalAPI for a port that is still free and keeps its listener,
    // until no port is left. The limit of 100, the size of the range, keeps the loop from running
    // without end.
    for (auto late = ListenLocalAPI(); late && late_.size() < 100; late = ListenLocalAPI())
      late_.push_back(std::move(late->listener));
  }

  void SetChromeMode(const std::string& mode) {
    base::json::Json env = base::json::Json::object();
    for (const auto& [k, v] : chrome_.Environment(mode)) env[k] = v;
    config_["environment"] = env;
  }

  // Writes the configuration as it stands and runs.
  base::Result<> Run(RunDeps d) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before RunWith reads it.
    std::ofstream(install_ / "config.json") << base::json::Encode(config_);
    return RunWith(std::move(d));
  }
  std::future<base::Result<>> RunAsync(RunDeps d) {
    std::ofstream(install_ / "config.json") << base::json::Encode(config_);
    // launch::async forces a thread of its own. A deferred task would not begin until get(), and a
    // test waiting for the window first would hang.
    return std::async(std::launch::async,
                      [d = std::move(d)]() mutable { return RunWith(std::move(d)); });
  }

  // Parts not replaced here, such as the instance event, Portvane's start and the Local API, are
  // those of DefaultRunDeps. The lambdas hold this and read the Box when the run calls them, so
  // changes made after Deps() still count.
  RunDeps Deps() {
    RunDeps d = DefaultRunDeps();
    // No such file is created; the run takes the install directory and the executable name from
    // the path.
    d.executablePath = [this]() -> base::Result<fs::path> { return install_ / "Launcher"; };
    // Looks in env_ alone, so update variables set on the machine running the tests cannot change
    // the outcome.
    d.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    d.resolvePaths = [this](const fs::path& dir) {
      return runtimepaths::Resolve(dir.string(), lad_.string());
    };
    // The data directory is the one resolvePaths uses. With an install record present, a different
    // one makes the run fail.
    d.install.CurrentUser = [this]() -> base::Result<InstallUser> {
      return InstallUser{"S-test", 1, lad_};
    };
    d.newManager = [this](const UpdateOptions& o) -> std::unique_ptr<UpdateManager> {
      // Kept for the test that checks how the configuration becomes options. manager_ is copied in
      // the next statement, so later edits to the script have no effect on this run.
      options_ = o;
      return std::make_unique<ScriptedManager>(manager_, o, journal_);
    };
    d.newServer = [this](const appconfig::Config& cfg,
                         BridgeOptions o) -> std::unique_ptr<BridgeServer> {
      // The copy shares ownership of the Portvane service, the browser launcher and the update
      // manager, so they can live until the Box is destroyed.
      bridge_options_ = o;
      return std::make_unique<ScriptedBridge>(NewFrontendBridge(cfg, o), bridge_shutdown_err_);
    };
    d.onCleanup = [this](std::string_view step) { journal_.Add(std::string(step)); };
    d.wait.handoff = 0ms;  // a later exit of the window is the user closing it
    d.portvaneStart = 10s;
    return d;
  }

  const UpdateOptions& options() const { return options_; }
  const BridgeOptions& bridge_options() const { return bridge_options_; }

 private:
  fs::path root_, install_, lad_;
  buildinfo::Identity identity_;
  base::json::Json config_;
  FakeChrome chrome_;
  Journal journal_;
  std::map<std::string, std::string> env_;
  ManagerScript manager_;
  std::optional<base::Error> bridge_shutdown_err_;
  UpdateOptions options_;
  BridgeOptions bridge_options_;
  std::vector<std::unique_ptr<PortHolder>> holders_;
  // Listeners won from ListenLocalAPI by HoldLocalAPIRange; they keep their ports until the Box
  // goes.
  std::vector<std::unique_ptr<base::TcpListener>> late_;
};

// Success gives an empty text, so comparing with "" checks for success and prints the error when
// there is one.
std::string Text(const base::Result<>& r) { return r ? "" : r.error().Text(); }

// The order of a complete teardown. It is also the filter in Cleanups, so a new clean-up step must
// be added here or the tests will not see it.
const std::vector<std::string> kAllCleanups = {"manager shutdown", "http shutdown",
                                               "environments shutdown", "portvane stop",
                                               "instance release"};

// Keeps order and repeats and drops the rest: "recover", "manager start", "manager shutdown",
// "http shutdown" gives "manager shutdown", "http shutdown".
std::vector<std::string> Cleanups(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal)
    if (std::find(kAllCleanups.begin(), kAllCleanups.end(), e) != kAllCleanups.end())
      out.push_back(e);
  return out;
}

// Breaks one step per case and checks that exactly the parts already started are undone. The
// expected clean-ups never get shorter down the table.
TEST(Run, FailureAndCleanupMatrix) {
  using Setup = std::function<void(Box&, RunDeps&)>;
  struct Case {
    const char* what;
    Setup setup;
    std::string error_prefix;  // the run's error text begins with it
    // Compared for equality, so a clean-up of a part that was never started fails the case too.
    std::vector<std::string> cleanups;
  };
  // For failures once the instance event is held but before Portvane is up.
  const std::vector<std::string> instance = {"instance release"};
  const std::vector<std::string> portvane = {"portvane stop", "instance release"};
  const Case cases[] = {
      {"executable path",
       [](Box&, RunDeps& d) {
         d.executablePath = []() -> base::Result<fs::path> { return base::Failf("no /proc"); };
       },
       "get executable path: no /proc",
       {}},
      {"runtime paths",
       [](Box&, RunDeps& d) {
         d.resolvePaths = [](const fs::path& dir) {
           return runtimepaths::Resolve(dir.string(), "");
         };
       },
       "resolve runtime paths: ",
       {}},
      {"update probe",
       [](Box& b, RunDeps& d) {
         b.env()["LUMRIK_UPDATE_PROBE"] = "1";
         // The probe's result becomes the run's own, and the run ends before it takes the instance
         // event, so there is nothing to clean up.
         d.runUpdateProbe = [](const runtimepaths::Paths&) -> base::Result<> {
           return base::Failf("probe ran");
         };
       },
       "probe ran",
       {}},
      {"instance event",
       [](Box&, RunDeps& d) {
         d.listen = []() -> base::Result<std::unique_ptr<shutdownsignal::Listener>> {
           return base::Failf("no socket");
         };
       },
       "listen for installer shutdown request: no socket",
       {}},
      {"recovery before configuration",
       [](Box&, RunDeps& d) {
         d.install.RecoverBeforeConfig = [](const fs::path&,
                                            std::string_view) -> base::Result<bool> {
           // The run passes this text on without a prefix of its own, unlike the wrapped errors in
           // other cases.
           return base::Failf("旧版更新事务尚未恢复");
         };
       },
       "旧版更新事务尚未恢复", instance},
      {"user root of another user",
       [](Box&, RunDeps& d) {
         // Supplies an install record, while the user below has a data directory other than the
         // Box's; the expected error reports that mismatch.
         d.install.ReadRecord = [](const fs::path&,
                                   std::string_view) -> base::Result<std::optional<InstallRecord>> {
           return InstallRecord{"9.9.9"};
         };
         d.install.CurrentUser = []() -> base::Result<InstallUser> {
           return InstallUser{"S-other", 1, "/home/other/.local/share"};
         };
       },
       "当前运行目录与 Windows 原用户目录不一致", instance},
      {"runtime check",
       [](Box&, RunDeps& d) {
         d.install.ReadRecord = [](const fs::path&,
                                   std::string_view) -> base::Result<std::optional<InstallRecord>> {
           return InstallRecord{"9.9.9"};
         };
         // The user from Deps() still matches the Box, so the run gets past the directory
         // comparison and this error is the one that surfaces.
         d.install.ValidateRuntime = [](const fs::path&, std::string_view, const InstallUser&,
                                        const InstallRecord&) -> base::Result<> {
           return base::Failf("安装记录缺少必需组件，请修复安装后启动");
         };
       },
       "安装记录缺少必需组件，请修复安装后启动", instance},
      {"configuration of another channel",
       [](Box& b, RunDeps&) { b.config()["channel"] = "nightly"; },
       "config channel \"nightly\" does not match executable channel", instance},
      {"interrupted update",
       [](Box& b, RunDeps&) { b.manager().recover = base::Failf("journal unreadable"); },
       "recover interrupted update: journal unreadable", instance},
      {"staged update",
       [](Box& b, RunDeps&) {
         b.manager().state = "ready";
         b.manager().apply = base::Failf("updater refused");
       },
       "apply staged update: updater refused", instance},
      {"missing browser runtime",
       [](Box& b, RunDeps&) { fs::remove(b.user_root() / "Chrome-bin" / "chrome"); },
       "chromium executable not found: ", instance},
      {"unreadable preferences",
       [](Box& b, RunDeps&) {
         // The profile is made before the first run. Its Preferences file is valid JSON but an
         // array, not an object, and the run must refuse it.
         fs::create_directories(b.user_root() / "MainBrowser" / "UserData" / "Default");
         std::ofstream(b.user_root() / "MainBrowser" / "UserData" / "Default" / "Preferences")
             << "[]";
       },
       "configure main Chromium password settings: parse Chromium preferences: ", instance},
      {"missing Portvane", [](Box& b, RunDeps&) { fs::remove(b.install() / "Portvane"); },
       "check Portvane executable (executable=", instance},
      {"Portvane never ready",
       [](Box& b, RunDeps& d) {
         fs::create_directories(b.user_root() / "Gateway" / "Runtime");
         std::ofstream(b.user_root() / "Gateway" / "Runtime" / "standin.json")
             << R"({"never_ready":true})";
         // Replaces the 10 seconds of Deps() so the case ends quickly. A Portvane that never
         // became ready leaves no "portvane stop" entry.
         d.portvaneStart = 300ms;
       },
       "start Portvane child service (executable=", instance},
      {"every Local API port taken", [](Box& b, RunDeps&) { b.HoldLocalAPIRange(); },
       "start launcher Local API: no available loopback port in range 49300-49399: ", portvane},
      {"bridge address taken",
       [](Box& b, RunDeps&) {
         const std::string address = b.config()["http_service_address"].get<std::string>();
         b.Hold(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
       },
       "start launcher frontend bridge on ",
       {"environments shutdown", "portvane stop", "instance release"}},
      {"control window does not start",
       [](Box& b, RunDeps&) {
         const fs::path exe = b.user_root() / "Chrome-bin" / "chrome";
         fs::remove(exe);
         std::ofstream(exe) << "not a program";
       },
       "start chromium: ", kAllCleanups},
      {"health marker outside the update directory",
       [](Box& b, RunDeps&) { b.env()["LUMRIK_UPDATE_HEALTH_FILE"] = "/tmp/elsewhere-marker"; },
       "signal updated launcher health: update health file is outside the managed update directory",
       kAllCleanups},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Box box;
    RunDeps deps = box.Deps();
    // Runs after Deps(), so a case can replace single dependencies as well as change the Box.
    c.setup(box, deps);
    // Copies of a Signal share one state, so this one still reaches the run after deps has been
    // moved away.
    auto interrupted = deps.interrupted;
    auto run = box.RunAsync(std::move(deps));
    // Only a case that wrongly reaches the wait gets here; end it instead of hanging.
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not fail";
      interrupted.Set();
    }
    const std::string text = Text(run.get());
    // Searching at position 0 only makes this a starts-with test. A run that succeeds has an empty
    // text and fails it.
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text;
    EXPECT_EQ(Cleanups(box.journal().Get()), c.cleanups);
  }
}

// Starts the run on a task of its own; the control window's readiness tells when it waits.
struct Running {
  std::future<base::Result<>> result;
  int window_pid = 0;
};

TEST(Run, AShutdownRequestTearsEverythingDownInReverseOrder) {
  Box box;
  RunDeps deps = box.Deps();
  auto interrupted = deps.interrupted;
  auto run = box.RunAsync(std::move(deps));
  // Returns once the control window is up, and the services are started before the window. Setting
  // the signal earlier would test a different path.
  const int pid = box.chrome().WaitAnyReady();
  // Both services answer while the run waits.
  EXPECT_TRUE(box.bridge_options().LocalAPI.Enabled);
  EXPECT_GE(box.bridge_options().LocalAPI.Port, kLocalAPIPortStart);
  interrupted.Set();
  EXPECT_EQ(Text(run.get()), "");
  EXPECT_EQ(Cleanups(box.journal().Get()), kAllCleanups);
  // After a shutdown request no update is applied at exit.
  const auto j = box.journal().Get();
  EXPECT_EQ(std::count(j.begin(), j.end(), "apply on exit"), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so the window must have been reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "the control window was stopped";

  const auto launches = box.chrome().Launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto args = launches[0]["args"].get<std::vector<std::string>>();
  // ASSERT rather than EXPECT, because the lines below index up to args[7].
  ASSERT_EQ(args.size(), 8u) << "no centring asked";
  EXPECT_EQ(args[1], "--lumrik-launch=control");
  EXPECT_EQ(args[7], "--window-size=1400,800");
  EXPECT_NE(args[4].find("Chrome/126.0.6478.127"), std::string::npos);
  EXPECT_EQ(fs::path(launches[0]["cwd"].get<std::string>()), box.user_root() / "Chrome-bin");
  EXPECT_EQ(launches[0]["env"]["GOOGLE_API_KEY"], "no");
}

TEST(Run, WithoutHTTPServicesTheWindowsExitEndsTheRunAndEnvironmentsStillShutDown) {
  Box box;
  box.config()["http_service_enabled"] = false;
  box.SetChromeMode("handover");  // no hand-off window without services: a normal end
  RunDeps deps = box.Deps();
  // Overrides the 0 ms of Deps(), which would switch the hand-off time off by itself and prove
  // nothing about running without services.
  deps.wait.handoff = 60s;
  EXPECT_EQ(Text(box.Run(std::move(deps))), "");
  EXPECT_FALSE(box.bridge_options().LocalAPI.Enabled);
  // "http shutdown" is missing because no HTTP server was started, while the environments are
  // still shut down.
  EXPECT_EQ(Cleanups(box.journal().Get()),
            (std::vector<std::string>{"manager shutdown", "environments shutdown", "portvane stop",
                                      "instance release"}));
  const auto j = box.journal().Get();
  EXPECT_EQ(std::count(j.begin(), j.end(), "apply on exit"), 1)
      << "a normal end applies a ready update";
}

TEST(Run, AnUpdateRequestEndsTheWait) {
  Box box;
  // Nobody closes the window or sets the signal here, so the request made from Start is what lets
  // this run return.
  box.manager().post_update_on_start = true;
  EXPECT_EQ(Text(box.Run(box.Deps())), "");
  EXPECT_EQ(Cleanups(box.journal().Get()), kAllCleanups);
}

TEST(Run, ACrashedControlWindowFailsTheRunAndCleanUpErrorsAreJoined) {
  Box box;
  // With a hand-off time of 0 the early exit counts as a crash, not as a hand-over to another
  // window.
  box.SetChromeMode("exit:5");
  box.bridge_shutdown_err() = base::Error("environment still running");
  const std::string text = Text(box.Run(box.Deps()));
  // The cause of the end comes first and each clean-up error follows on a line of its own, so
  // neither hides the other.
  EXPECT_EQ(text,
            "chromium exited: chromium exited with code 5\n"
            "shutdown browser environments: environment still running");
  const auto j = box.journal().Get();
  EXPECT_EQ(std::count(j.begin(), j.end(), "apply on exit"), 0);
}

// Covers the ends that are not failures: the run stops before the manager is started and gives up
// just the instance event.
TEST(Run, EndsEarlyWithoutErrorWhenTheUpdateSideTakesOver) {
  struct Case {
    const char* what;
    std::function<void(Box&, RunDeps&)> setup;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"recovery Updater started",
       [](Box&, RunDeps& d) {
         // The run ends before a manager is built, so not even "recover" is in the journal.
         d.install.RecoverBeforeConfig =
             [](const fs::path&, std::string_view) -> base::Result<bool> { return true; };
       },
       {"instance release"}},
      {"interrupted apply handed over",
       [](Box& b, RunDeps&) { b.manager().recover = true; },
       {"recover", "instance release"}},
      {"apply running",
       [](Box& b, RunDeps&) { b.manager().in_progress = true; },
       {"recover", "instance release"}},
      {"staged update applied",
       [](Box& b, RunDeps&) { b.manager().state = "ready"; },
       {"recover", "apply restart=true shutdown=false", "instance release"}},
      {"health file: no checks, the staged update still applied",
       [](Box& b, RunDeps& d) {
         b.manager().state = "ready";
         // Both recoveries are set to fail, so an empty error text proves that neither was asked
         // when a health file is given.
         b.manager().recover = base::Failf("must not be asked");
         b.env()["LUMRIK_UPDATE_HEALTH_FILE"] = (b.user_root() / "Update" / "health").string();
         d.install.RecoverBeforeConfig = [](const fs::path&,
                                            std::string_view) -> base::Result<bool> {
           return base::Failf("must not be asked");
         };
       },
       {"apply restart=true shutdown=false", "instance release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Box box;
    RunDeps deps = box.Deps();
    c.setup(box, deps);
    EXPECT_EQ(Text(box.Run(std::move(deps))), "");
    // Compares the whole journal, not just the clean-ups, so an unexpected "manager start" would
    // show.
    EXPECT_EQ(box.journal().Get(), c.journal);
  }
}

TEST(Run, ASecondLauncherEndsAtOnceAndTouchesNothing) {
  Box box;
  // Takes the event under the name the Box has just set, so the Box must be built first. This
  // listener then plays the launcher already running.
  auto first = shutdownsignal::Listen();
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(box.Run(box.Deps())), "");
  // Not even "instance release" is recorded, since the second launcher never held the event.
  EXPECT_TRUE(box.journal().Get().empty());
  EXPECT_FALSE(fs::exists(box.user_root() / "Accounts"));
}

TEST(Run, TheHealthMarkerIsWrittenOnceTheControlWindowRuns) {
  Box box;
  const fs::path marker = box.user_root() / "Update" / "markers" / "health";
  // The spaces show that the value is trimmed, and the "markers" directory does not exist yet, so
  // the run has to create it.
  box.env()["LUMRIK_UPDATE_HEALTH_FILE"] = "  " + marker.string() + " ";
  RunDeps deps = box.Deps();
  auto interrupted = deps.interrupted;
  auto run = box.RunAsync(std::move(deps));
  box.chrome().WaitAnyReady();
  interrupted.Set();
  EXPECT_EQ(Text(run.get()), "");
  std::ifstream in(marker);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(buildinfo::Version) + "\n");

  // An existing marker fails the run after the window started; the window is stopped.
  Box again;
  const fs::path existing = again.user_root() / "Update" / "health";
  fs::create_directories(existing.parent_path());
  // The marker must be a new file, so one left from before is an error and is not overwritten.
  std::ofstream(existing) << "old";
  again.env()["LUMRIK_UPDATE_HEALTH_FILE"] = existing.string();
  const std::string text = Text(again.Run(again.Deps()));
  EXPECT_EQ(text.rfind("signal updated launcher health: open ", 0), 0u) << text;
  EXPECT_EQ(Cleanups(again.journal().Get()), kAllCleanups);
}

TEST(SignalUpdateHealth, MarkerPlaces) {
  const fs::path dir = "/var/lumrik/Update";
  // The directory itself does not count as inside, with or without "/.", and ".." is resolved
  // before the comparison: /var/lumrik/Update/../x becomes /var/lumrik/x.
  for (const char* outside : {"/var/lumrik/Update", "/var/lumrik/Update/.", "/var/lumrik/other",
                              "/var/lumrik/Update/../x"}) {
    auto r = SignalUpdateHealth(dir, outside);
    ASSERT_FALSE(r) << outside;
    EXPECT_EQ(r.error().Text(), "update health file is outside the managed update directory");
  }
  EXPECT_TRUE(SignalUpdateHealth(dir, "   "));  // nothing asked
}

TEST(Run, UpdateOptionsComeFromTheConfiguration) {
  Box good;
  good.config()["update"]["protocol"] = 2;
  good.config()["update"]["check_interval_minutes"] = 15;
  good.config()["update"]["release_channel"] = "beta";
  good.manager().in_progress = true;  // ends the run right after the manager is built
  EXPECT_EQ(Text(good.Run(good.Deps())), "");
  const auto& o = good.options();
  EXPECT_EQ(o.Protocol, 2);
  // Durations compare across units, so 15 minutes equals the 900 seconds stored in the options.
  EXPECT_EQ(o.CheckInterval, std::chrono::minutes(15));
  // This timeout and the apply delay below are not set in the Box's configuration, so they pin the
  // defaults of 30 and 10 seconds.
  EXPECT_EQ(o.RequestTimeout, std::chrono::seconds(30));
  EXPECT_EQ(o.MandatoryApplyDelay, std::chrono::seconds(10));
  EXPECT_EQ(o.ReleaseChannel, "beta");
  EXPECT_EQ(o.BuildVersion, std::string(buildinfo::Version));
  EXPECT_EQ(o.CurrentVersion, std::string(buildinfo::Version));
  EXPECT_EQ(o.ExecutableName, "Launcher");
  EXPECT_EQ(o.InstallDir, good.install());
  EXPECT_EQ(o.UpdateDir, good.user_root() / "Update");
}

}  // namespace
}  // namespace lumrik::app
