#include <gtest/gtest.h>

#include "launcher/internal/environment/service_internal.hpp"
#include "launcher/internal/environment/testworld_test.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::environment::testing {
namespace {

using OpenTest = World;

TEST_F(OpenTest, SuccessfulOpenRunsCloseAndStops) {
  auto svc = Make(Deps());
  auto opened = svc.OpenConfig(base::Context::Background(), Launch());
  ASSERT_TRUE(opened) << opened.error().Text();
  // The expected folder is built here from its parts, <dataDir>/<user>/BrowserEnvs/<id>, so a
  // change of layout in the service shows up as a mismatch.
  const std::string dir = (fs::path(dataDir) / kUser / "BrowserEnvs" / kID).string();
  EXPECT_EQ(opened->EnvironmentID, kID);
  EXPECT_EQ(opened->EnvironmentName, "Shop");
  EXPECT_EQ(opened->UserDataDir, dir);
  EXPECT_GT(opened->PID, 0);

  auto launches = chrome.Launches();
  ASSERT_EQ(launches.size(), 1u);
  auto args = launches[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 6u);
  // The last of the six arguments is left out of the comparison by end() - 1. The size assertion
  // before it keeps that subtraction valid.
  EXPECT_EQ(
      std::vector(args.begin(), args.end() - 1),
      (std::vector<std::string>{"--lumrik-launch=environment", "--user-data-dir=" + dir,
                                "--disable-background-mode", "--mute-audio", "--lang=en-US"}));
  // Equality of the lists fixes the order as well as the names. The create_proxy stage is recorded
  // although this launch has no proxy.
  EXPECT_EQ(
      Stages(perflog::op::kEnvironmentOpenConfig),
      (std::vector<std::string>{"validate_and_reserve", "create_proxy",
                                "prepare_config_ip_fingerprint", "build_config", "session_restore",
                                "browser_start_and_handshake", "publish_running"}));
  auto running = store->Get(kID);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->State, "running");
  ASSERT_TRUE(running->StartedAt);
  EXPECT_TRUE(running->StartedAt->ends_with("Z"));
  EXPECT_FALSE(running->Proxy) << "no proxy, no proxy member";

  auto closed = svc.Close(kID);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_TRUE(closed->OK);
  // Close answers with the stopping status. The final one is written after the browser's exit,
  // hence the wait on the next line.
  EXPECT_EQ(closed->Status.State, "stopping");
  auto stopped = WaitFor(kID, "stopped");
  EXPECT_EQ(stopped.ExitError, "");
  // The start time has to survive the change to the final record, so the finished entry still
  // tells when the run began.
  EXPECT_EQ(stopped.StartedAt, running->StartedAt);
  EXPECT_TRUE(stopped.ExitedAt);
  // One event for each change, in order. A second "starting" would show up here if the store
  // published a data directory that had not changed.
  EXPECT_EQ(States(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
  // The cleanup stage runs after the exit even without a channel, since removing an absent one
  // succeeds.
  EXPECT_EQ(Stages(perflog::op::kEnvironmentAfterExit),
            (std::vector<std::string>{"cleanup_proxy"}));
}

// A file where the environment's folder belongs is no folder: the open fails before any
// browser starts.
TEST_F(OpenTest, AFileInPlaceOfTheUserDataDirFailsTheOpen) {
  const fs::path dir = fs::path(dataDir) / kUser / "BrowserEnvs" / kID;
  // The parents are real folders, so the one obstacle is the last component, and the error has to
  // come from making the environment's own folder.
  fs::create_directories(dir.parent_path());
  std::ofstream(dir) << "not a folder";
  auto svc = Make(Deps());
  auto r = svc.OpenConfig(base::Context::Background(), Launch());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("create environment user data dir: "))
      << r.error().Text();
  EXPECT_TRUE(chrome.Launches().empty());
  // The ID was reserved before the folder was tried, so the failure leaves a record in the failed
  // state and not an empty store.
  auto failed = store->Get(kID);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "failed");
}

// The channel through the Portvane stand-in: made under the lower-case ID, shown in the
// record without the proxy's account, and gone after the exit.
TEST_F(OpenTest, ProxyChannelThroughPortvane) {
  const fs::path root = chrome.dir() / "portvane";
  fs::create_directories(root / "base");
  fs::create_directories(root / "appdata");
  // Programs differ in the spelling they read, so both are cleared. This comes before the gateway
  // starts, because a child process takes over the variables as they are at its launch.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
  ::setenv("LOCALAPPDATA", (root / "appdata").c_str(), 1);
  portvane::Options o;
  o.ExePath = std::string(LUMRIK_BIN_DIR) + "/Portvane";
  o.BaseDir = (root / "base").string();
  o.ConfigDir = (root / "base" / "Config").string();
  o.LogDir = (root / "base" / "Logs").string();
  auto gateway = portvane::NewService(o);
  // The 20 s limit covers the start alone. The context is cancelled straight after it, and the
  // channel calls further down show that the gateway lives on without it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto up = gateway->Start(ctx);
  cancel();
  ASSERT_TRUE(up) << up.error().Text();

  // Filled by the callback below and compared with the record later. It is declared before the
  // service that calls the callback, so the reference stays valid for as long as the service
  // lives.
  Channel made;
  auto d = Deps();
  d.CreateProxy = [&](const base::Context& c, std::string_view id,
                      const std::optional<profile::ProxyConfig>& p) -> base::Result<Channel> {
    // An open without a proxy gets an empty channel and not an error, so the open can go on.
    if (!p) return Channel{};
    auto ch = gateway->CreateChannel(c, {.ChannelID = std::string(id),
                                         .Protocol = p->Type,
                                         .Address = p->Host,
                                         .Port = p->Port,
                                         .Username = p->Account,
                                         .Password = p->Password});
    if (!ch) return base::Fail(ch.error());
    made = *ch;
    return made;
  };
  // The removal runs under a background context of its own, so the end of the open's context
  // cannot keep a channel from being removed.
  d.CleanupProxy = [&](const Channel& c) {
    return gateway->RemoveChannel(base::Context::Background(), c->ChannelID);
  };
  auto svc = Make(d);
  // The ID is given in upper case on purpose, while the lookups below use the lower-case kID. They
  // succeed only if the service converts the ID before it reaches CreateProxy and the store.
  auto opened =
      svc.OpenConfig(base::Context::Background(),
                     Launch("0F8FAD5B-D9CB-469F-A165-70867728950E",
                            profile::ProxyConfig{"socks", "10.0.0.2", 1080, "alice", "secret"}));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto channel = gateway->Channel(kID);
  ASSERT_TRUE(channel) << "the channel is keyed by the lower-case ID";
  auto running = store->Get(kID);
  ASSERT_TRUE(running && running->Proxy);
  EXPECT_EQ(running->Proxy->LocalHost, "127.0.0.1");
  ASSERT_TRUE(made);
  EXPECT_EQ(running->Proxy->LocalPort, made->Port);
  EXPECT_EQ(running->Proxy->Type, "socks");
  EXPECT_EQ(running->Proxy->Host, "10.0.0.2");
  // The whole encoded record is searched, so the account or the password would be found in
  // whichever member it turned up.
  const std::string json = base::json::EncodeRecord(*running);
  EXPECT_EQ(json.find("alice"), std::string::npos);
  EXPECT_EQ(json.find("secret"), std::string::npos);

  chrome.WaitReady(static_cast<int>(opened->PID));
  ASSERT_TRUE(svc.Close(kID));
  EXPECT_EQ(WaitFor(kID, "stopped").ExitError, "");
  // No further wait is needed here: the channel has to be gone by the time the final status can be
  // seen.
  EXPECT_FALSE(gateway->Channel(kID));
  auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), 10s);
  (void)gateway->Stop(sctx);
  scancel();
}

// The order of the steps matters. The table needs the environment opened first to be still
// running, and the shutdown comes after it because the store then refuses each new start for good.
TEST_F(OpenTest, RefusalsCarryTheirStatus) {
  auto svc = Make(Deps());
  ASSERT_TRUE(svc.OpenConfig(base::Context::Background(), Launch()));
  struct Case {
    const char* what;
    profile::BrowserLaunchConfig launch;
    std::string text;
    int status;
  };
  auto noUser = Launch();
  // A user made of spaces alone has to count as missing.
  noUser.UserID = "  ";
  // The last two rows name the same environment. CanonicalID trims and lower-cases the ID, so the
  // spaced upper-case spelling finds the running record and gets 409 instead of starting a second
  // browser on the same folder.
  const Case cases[] = {
      {"not a UUID", Launch("not-a-uuid"), "invalid environment_id", 400},
      {"no user", noUser, "invalid user identity", 400},
      {"running", Launch(kID), "environment is already running", 409},
      {"running, other spelling", Launch(" 0F8FAD5B-D9CB-469F-A165-70867728950E "),
       "environment is already running", 409},
  };
  for (const auto& c : cases) {
    auto r = svc.OpenConfig(base::Context::Background(), c.launch);
    EXPECT_EQ(TextOf(r), c.text) << c.what;
    EXPECT_EQ(StatusOf(r), c.status) << c.what;
  }
  // This ID was never opened, so BeginStop finds no record. That is the same answer as for an
  // environment that has already stopped.
  auto unknown = svc.Close(kOtherID);
  EXPECT_EQ(TextOf(unknown), "environment is not running");
  EXPECT_EQ(StatusOf(unknown), 404);
  // StateError builds a new error around the named one and keeps it as the cause, so Is still
  // matches after the status has been attached.
  EXPECT_TRUE(unknown.error().Is(ErrNotRunning));
  // The one launch is the open at the top: none of the refused opens got as far as starting a
  // browser.
  EXPECT_EQ(chrome.Launches().size(), 1u);

  ASSERT_TRUE(svc.Shutdown());
  auto late = svc.OpenConfig(base::Context::Background(), Launch(kOtherID));
  EXPECT_EQ(TextOf(late), "environment runtime is shutting down");
  EXPECT_EQ(StatusOf(late), 503);

  auto d = Deps();
  d.BrowserArgs = {"--user-data-dir=/elsewhere"};
  auto owned = Make(d).OpenConfig(base::Context::Background(), Launch(kOtherID));
  EXPECT_FALSE(owned);
  EXPECT_FALSE(store->Get(kOtherID)) << "a launcher-owned switch fails before the reservation";

  // NewService is called directly here because its error is the result under test. The
  // dependencies are built afresh for each case, so just one callback is missing at a time.
  d = Deps();
  d.BuildConfig = nullptr;
  EXPECT_EQ(TextOf(NewService(d)), "environment service requires BuildConfig");
  d = Deps();
  d.StartEnvironment = nullptr;
  EXPECT_EQ(TextOf(NewService(d)), "environment service requires StartEnvironment");
}

TEST_F(OpenTest, BrowserEndsByItself) {
  struct Case {
    int signal;
    const char* state;
    const char* exitError;
  };
  // A process ended by a signal is reported as 128 plus the signal number: SIGKILL is 9 and gives
  // 137, SIGINT is 2 and gives 130. SIGTERM has to count as an ordinary stop with no exit error.
  const Case cases[] = {
      {SIGTERM, "stopped", ""},
      {SIGKILL, "failed", "chromium exited with code 137"},
      {SIGINT, "failed", "chromium exited with code 130"},
  };
  auto svc = Make(Deps());
  for (const auto& c : cases) {
    auto opened = svc.OpenConfig(base::Context::Background(), Launch());
    ASSERT_TRUE(opened) << opened.error().Text();
    // The signal should hit a browser that has finished starting, not one that is still setting
    // itself up.
    chrome.WaitReady(static_cast<int>(opened->PID));
    // The search for the final event begins at this count. Two rounds end in "failed" for the same
    // ID, so without it the third could be satisfied by the event of the second.
    const auto from = Events().size();
    ::kill(static_cast<pid_t>(opened->PID), c.signal);
    auto ended = WaitFor(kID, c.state, from);
    EXPECT_EQ(ended.ExitError, c.exitError) << c.signal;
    EXPECT_EQ(ended.PID, opened->PID);
    // The final status is published from a background task that may still have work to do. The
    // next round reuses the ID, so this one is allowed to finish completely.
    store->Tasks().Wait();
  }
}

TEST_F(OpenTest, StubbornBrowserStaysRunningUntilShutdownStopsIt) {
  // The browser ignores the request to close, so a close runs to its full limit; 100 ms keeps that
  // short.
  closeTimeout = 100ms;
  auto svc = Make(Deps("ignore-close"));
  auto opened = svc.OpenConfig(base::Context::Background(), Launch());
  ASSERT_TRUE(opened) << opened.error().Text();
  chrome.WaitReady(static_cast<int>(opened->PID));

  auto closed = svc.Close(kID);
  EXPECT_EQ(TextOf(closed),
            "close browser environment: wait for browser windows to close: context deadline "
            "exceeded");
  // A close that timed out puts the record back to running. The environment is still usable and a
  // later close or shutdown can try again.
  EXPECT_EQ(store->Get(kID)->State, "running");

  // Events of the open and of the failed close are left out, so the list below holds just what the
  // shutdown caused.
  const auto before = Events().size();
  ASSERT_TRUE(svc.Shutdown()) << "a close error is not reported once everything stopped";
  auto after = Events();
  std::vector<std::string> states;
  for (std::size_t i = before; i < after.size(); ++i) states.push_back(after[i].State);
  EXPECT_EQ(states, (std::vector<std::string>{"stopping", "stopped"}))
      << "one close, then the browser is stopped; never running again";
  EXPECT_EQ(after.back().ExitError, "");
}

// The browser refuses its configuration after the channel was made, so the open has to undo work
// it has already done. The removal fails too, which shows that both errors reach the caller and
// that neither hides the other.
TEST_F(OpenTest, RejectedConfigurationReleasesEverything) {
  std::vector<std::string> calls;
  auto d = Deps("run", R"({"pipe":"reject"})");
  // Both callbacks append to one list, so the comparison below proves the order and the number of
  // calls as well as the ID they were given.
  d.CreateProxy = [&](const base::Context&, std::string_view id,
                      const std::optional<profile::ProxyConfig>& p) -> base::Result<Channel> {
    calls.push_back("create " + std::string(id) + " " + p->Host);
    return portvane::ProxyChannel{std::string(id), "127.0.0.1", 40001};
  };
  d.CleanupProxy = [&](const Channel& c) -> base::Result<> {
    calls.push_back("remove " + c->ChannelID);
    return base::Fail(base::Error("portvane is gone"));
  };
  auto svc = Make(d);
  auto r = svc.OpenConfig(base::Context::Background(),
                          Launch("0F8FAD5B-D9CB-469F-A165-70867728950E",
                                 profile::ProxyConfig{"socks", "10.0.0.2", 1080, "a", "b"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("start browser environment: ")) << r.error().Text();
  // The removal's error follows the start error on a line of its own, so the caller sees the cause
  // first.
  EXPECT_TRUE(r.error().Text().ends_with("\ncleanup environment proxy channel: portvane is gone"))
      << r.error().Text();
  EXPECT_EQ(calls, (std::vector<std::string>{"create " + std::string(kID) + " 10.0.0.2",
                                             "remove " + std::string(kID)}))
      << "one channel, keyed by the lower-case ID, removed once";
  auto failed = store->Get(kID);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "failed");
  // The record keeps a short fixed text, while the detailed error goes to the caller of
  // OpenConfig.
  EXPECT_EQ(failed->ExitError, "browser start failed");
  EXPECT_FALSE(failed->Proxy);
  // The trace is closed exactly once, on the failing path too.
  EXPECT_EQ(TraceEnds(perflog::op::kEnvironmentOpenConfig), (std::vector<std::string>{"ok=false"}));
}

TEST_F(OpenTest, Deadlines) {
  // The channel that Portvane made after the limit had passed is removed.
  std::vector<std::string> calls;
  auto d = Deps();
  d.CreateProxyTimeout = 50ms;
  d.CreateProxy = [&](const base::Context& ctx, std::string_view id,
                      const std::optional<profile::ProxyConfig>&) -> base::Result<Channel> {
    // Blocks until the 50 ms limit has passed and then returns a channel all the same: a success
    // that comes too late. The open has to report the deadline and still take over the channel in
    // order to remove it.
    ctx.Done().Wait();
    calls.push_back("create");
    return portvane::ProxyChannel{std::string(id), "127.0.0.1", 40001};
  };
  d.CleanupProxy = [&](const Channel&) -> base::Result<> {
    calls.push_back("remove");
    return {};
  };
  auto late = Make(d).OpenConfig(base::Context::Background(), Launch());
  EXPECT_EQ(TextOf(late), "create environment proxy channel: context deadline exceeded");
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "remove"}));
  EXPECT_EQ(store->Get(kID)->State, "failed");

  // The request's end during the start fails the open; nothing is left running.
  auto silent = Deps("run", R"({"pipe":"silent"})");
  // The browser never answers the handshake, so it is the caller's 300 ms limit that ends the
  // start.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto r = Make(silent).OpenConfig(ctx, Launch(kOtherID));
  cancel();
  EXPECT_TRUE(TextOf(r).starts_with("start browser environment: ")) << TextOf(r);
  EXPECT_EQ(store->Get(kOtherID)->State, "failed");
  // A registered process here would mean that the failed open had left its browser behind.
  EXPECT_TRUE(store->RegisteredProcesses().empty());

  // A browser that ignores the close past the shutdown deadline is stopped before the
  // shutdown gives up, so none goes on without its proxy.
  auto stubborn = Make(Deps("ignore-close"));
  // The ID of the first part can be used again because its record is in the failed state, which
  // does not block a new start.
  auto opened = stubborn.OpenConfig(base::Context::Background(), Launch(kID));
  ASSERT_TRUE(opened) << opened.error().Text();
  chrome.WaitReady(static_cast<int>(opened->PID));
  auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto down = stubborn.Shutdown(sctx);
  scancel();
  // Two errors are joined: the close that ran into the 200 ms limit, and the wait for all
  // environments that ended with it. Here the close error is reported, because the shutdown itself
  // did not finish in time.
  EXPECT_EQ(TextOf(down), fmt::format("close browser environment {}: wait for browser windows to "
                                      "close: context deadline exceeded\n"
                                      "wait for browser environments to stop: context deadline "
                                      "exceeded",
                                      kID));
  // The shutdown has returned with an error, yet the browser is stopped and its record ends
  // without an exit error.
  EXPECT_EQ(WaitFor(kID, "stopped").ExitError, "");
}

}  // namespace
}  // namespace lumrik::environment::testing

namespace lumrik::environment {
namespace {

// The rule is an exact match with one folder, not a prefix test. The paths are not created here,
// so the answer cannot depend on their existence.
TEST(UserDataDirTest, OnlyTheEnvironmentsOwnFolder) {
  const std::string root = "/data/root";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string own = root + "/user-7/BrowserEnvs/" + id;
  struct Case {
    const char* what;
    std::string root, user, dir;
    bool allowed;
  };
  // Spaces, a trailing separator, letter case and ".." are evened out before the comparison:
  // /data/root/user-7/x/../BrowserEnvs/<id> becomes the environment's folder and passes. Its
  // parent and a folder inside it are refused, and so is a blank root, user or folder, since
  // nothing could then be matched.
  const Case cases[] = {
      {"its folder", root, "user-7", own, true},
      {"spaces around and a trailing separator", " " + root + " ", " user-7 ", own + "/ ", true},
      {"another letter case", root, "user-7", "/DATA/root/user-7/browserenvs/" + id, true},
      {"through ..", root, "user-7", root + "/user-7/x/../BrowserEnvs/" + id, true},
      {"a folder inside", root, "user-7", own + "/Default", false},
      {"the parent", root, "user-7", root + "/user-7/BrowserEnvs", false},
      {"another user's", root, "user-8", own, false},
      {"no root", " ", "user-7", own, false},
      {"no user", root, " ", own, false},
      {"no folder", root, "user-7", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EnvironmentUserDataDirAllowed(c.root, c.user, id, c.dir), c.allowed) << c.what;
}

}  // namespace
}  // namespace lumrik::environment
