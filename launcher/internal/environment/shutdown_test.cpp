/*
 * Checks how plugin loading, cache synchronisation and a shutdown over several environments decide
 * the final records. The fixtures build on World by changing its dependencies: one starts the
 * browser with a plugin manifest, the other attaches a synchroniser whose requests are counted.
 * Services made in one test share the fixture's store, so a shutdown called on one of them also
 * covers the environments opened through the others. The largest test relies on this and mixes
 * three services with different browser behaviour.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "launcher/internal/browser/testing_pipe.hpp"
#include "launcher/internal/environment/testworld_test.hpp"
#include "launcher/internal/profilesync/synctest_support.hpp"

namespace lumrik::environment::testing {
namespace {

// The plugin manager's answer for one environment: the manifest it publishes.
class FixedManifest final : public plugins::Preparer {
 public:
  explicit FixedManifest(std::string environment) : environment_(std::move(environment)) {}
  // The arguments are ignored and the environment given at construction is returned, so a test can
  // supply a manifest that belongs to a different environment than the one being opened.
  base::Result<plugins::Manifest> Prepare(const base::Context&, std::string_view, std::string_view,
                                          std::string_view) const override {
    auto m = lumrik::testing_pipe::ValidManifest();
    m.EnvironmentUUID = environment_;
    return m;
  }

 private:
  std::string environment_;
};

class PluginOpenTest : public World {
 protected:
  Dependencies PluginDeps(const std::string& manifestFor, const std::string& scenario) {
    auto d = Deps("run", scenario);
    // The plain start is removed, so the open can succeed only through the variant that receives
    // the manifest.
    d.StartEnvironment = nullptr;
    d.Plugins = std::make_shared<FixedManifest>(manifestFor);
    // The closure owns the launcher, so the pointer from get() stays valid for as long as the
    // callback exists.
    d.StartEnvironmentWithPlugins = [launcher = Launcher("run", scenario)](
                                        const base::Context& ctx,
                                        const std::vector<std::string>& args,
                                        const std::string& config, const plugins::Manifest& m) {
      return browser::StartEnvironmentWithPlugins(ctx, launcher.get(), args, config, m);
    };
    // A browser left alive by a failed start is stopped with repeated attempts; a short interval
    // keeps the test fast.
    d.FailedStartStopRetryInterval = 20ms;
    return d;
  }
};

TEST_F(PluginOpenTest, LoadResultDecidesTheOpen) {
  // The snapshot's environment in another letter case is the same environment.
  auto applied = Make(PluginDeps("0F8FAD5B-D9CB-469F-A165-70867728950E", "{}"))
                     .OpenConfig(base::Context::Background(), Launch());
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_TRUE(applied->Plugins);
  EXPECT_EQ(applied->Plugins->State, "applied");
  EXPECT_TRUE(applied->Plugins->Result);

  // The manifest names kID while kOtherID is opened. The error comes back without the "start
  // browser environment: " prefix, and the record still shows the plugins as failed.
  auto mismatch =
      Make(PluginDeps(kID, "{}")).OpenConfig(base::Context::Background(), Launch(kOtherID));
  EXPECT_EQ(TextOf(mismatch), "plugin manifest profile mismatch");
  EXPECT_EQ(store->Get(kOtherID)->Plugins->State, "failed");

  // A start that gives a live browser with an error: the browser is stopped in the
  // background, and the start error leads its record's exit error.
  const std::string third = "9b2e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  auto live = PluginDeps(third, "{}");
  live.StartEnvironmentWithPlugins = [launcher = Launcher("run", "{}")](
                                         const base::Context& ctx,
                                         const std::vector<std::string>& args,
                                         const std::string& config, const plugins::Manifest& m) {
    // The real start runs first and the error is added to its result, so the caller receives a
    // live process together with an error. The process must not be dropped just because an error
    // is set.
    auto started = browser::StartEnvironmentWithPlugins(ctx, launcher.get(), args, config, m);
    started.error = base::Error("configuration hand-over failed");
    return started;
  };
  auto contradict = Make(live).OpenConfig(base::Context::Background(), Launch(third));
  ASSERT_FALSE(contradict);
  EXPECT_TRUE(TextOf(contradict).starts_with("start browser environment: ")) << TextOf(contradict);
  auto failed = WaitFor(third, "failed");
  // The record's exit error begins with the text the caller got, then a line break and what the
  // completion in the background added.
  EXPECT_TRUE(failed.ExitError.starts_with(TextOf(contradict) + "\n")) << failed.ExitError;
  // The state passes through stopping because a process exists that must be ended; running is
  // never shown for a start that failed.
  EXPECT_EQ(States(third), (std::vector<std::string>{"starting", "stopping", "failed"}));
  EXPECT_EQ(failed.Plugins->State, "failed");
}

class SyncOpenTest : public World {
 protected:
  // The test framework builds a new fixture for each test, so the request counts begin at zero
  // every time.
  SyncOpenTest() {
    sync.start = sync.enabledStart();
    sync.Publish();
  }
  Dependencies SyncDeps(const std::string& scenario = "{}") {
    auto d = Deps("run", scenario);
    // The launcher uses the synchroniser's own root, so both mean the same directory for an
    // environment.
    d.AccountDataRoot = sync.root.path().string();
    // The manager stays owned by sync, so the deleter does nothing; a normal one would destroy it
    // twice. Copies of these dependencies must not be used after the fixture is gone.
    d.CacheSync = std::shared_ptr<profilesync::Synchronizer>(sync.manager.get(),
                                                             [](profilesync::Synchronizer*) {});
    return d;
  }
  profilesync::testing::SyncWorld sync;
};

TEST_F(SyncOpenTest, RejectedConfigurationCancelsTheSynchronisation) {
  auto r = Make(SyncDeps(R"({"pipe":"reject"})")).OpenConfig(base::Context::Background(), Launch());
  ASSERT_FALSE(r);
  EXPECT_TRUE(TextOf(r).starts_with("start browser environment: ")) << TextOf(r);
  // The download had begun before the browser refused its configuration, so it is cancelled once.
  // No upload may follow, because the browser never ran with the data.
  EXPECT_EQ(sync.Count("POST /api/v1/profiles/cacheSync/download/start"), 1u);
  EXPECT_EQ(sync.Count("POST /api/v1/profiles/cacheSync/cancel"), 1u);
  EXPECT_EQ(sync.Count("POST /api/v1/profiles/cacheSync/upload/start"), 0u);
  auto failed = store->Get(kID);
  EXPECT_EQ(failed->State, "failed");
  EXPECT_EQ(failed->UserDataDir, sync.Dir()) << "the directory the synchroniser chose";
}

// Several environments at once: one closes at the first request, one ignores it, one
// uploads its data after the exit, one loses its channel's removal, and a cookie
// operation holds a fifth that had failed before the shutdown began.
TEST_F(SyncOpenTest, ShutdownWaitsForEveryEnvironment) {
  const std::string stubborn = "1a2b3c4d-0000-4000-8000-000000000001";
  const std::string lossy = "1a2b3c4d-0000-4000-8000-000000000002";
  const std::string earlier = "1a2b3c4d-0000-4000-8000-000000000003";
  const std::string plain = "1a2b3c4d-0000-4000-8000-000000000004";
  // Captured by value in the callback below, so each service has its own copy.
  const std::set<std::string> failRemoval = {lossy, earlier};
  auto failing = [&](Dependencies d) {
    d.CleanupProxy = [failRemoval](const Channel& c) -> base::Result<> {
      if (failRemoval.contains(c->ChannelID)) return base::Fail(base::Error("portvane is gone"));
      return {};
    };
    // A channel is returned for each open, although these launches ask for no proxy. Without one
    // there would be nothing to remove and the failing removal could not be provoked.
    d.CreateProxy = [](const base::Context&, std::string_view id,
                       const std::optional<profile::ProxyConfig>&) -> base::Result<Channel> {
      return portvane::ProxyChannel{std::string(id), "127.0.0.1", 40001};
    };
    return d;
  };
  auto withSync = Make(failing(SyncDeps(R"({"cookies":"consume"})")));
  auto plainSvc = Make(failing(Deps()));
  auto stubbornSvc = Make(failing(Deps("ignore-close")));

  auto first = plainSvc.OpenConfig(base::Context::Background(), Launch(earlier));
  ASSERT_TRUE(first) << first.error().Text();
  chrome.WaitReady(static_cast<int>(first->PID));
  auto closed = plainSvc.Close(earlier);
  ASSERT_TRUE(closed) << closed.error().Text();
  // The browser itself closed properly; the failed removal of the channel alone turns the result
  // into "failed".
  EXPECT_EQ(WaitFor(earlier, "failed").ExitError, "proxy cleanup failed");
  // A failed environment is not busy, so the reservation is granted. Its number is needed later to
  // give it back.
  auto reservation = store->BeginMaintenance(earlier);
  ASSERT_TRUE(reservation);

  std::vector<int> pids;
  for (auto& [svc, id] : std::vector<std::pair<Service*, std::string>>{
           {&withSync, kID}, {&stubbornSvc, stubborn}, {&plainSvc, lossy}, {&plainSvc, plain}}) {
    // Set anew before each open, so the stubborn environment gets 100 ms and the others keep the
    // normal limit.
    closeTimeout = id == stubborn ? 100ms : browser::kGracefulCloseTimeout;
    auto opened = svc->OpenConfig(base::Context::Background(), Launch(id));
    ASSERT_TRUE(opened) << id << ": " << opened.error().Text();
    pids.push_back(static_cast<int>(opened->PID));
  }
  for (int pid : pids) chrome.WaitReady(pid);

  // The cookie operation ends once the synchronised environment has stopped.
  std::atomic<bool> released{false};
  // Shutdown blocks the main thread, so the reservation has to be released from another one.
  // ShutdownTargets counts a reserved ID as active, and the shutdown cannot complete until
  // FinishMaintenance has run here.
  std::thread cookieOperation([&] {
    WaitFor(kID, "stopped");
    released = true;
    EXPECT_TRUE(store->FinishMaintenance(earlier, *reservation));
  });
  const auto from = Events().size();
  // Called on one service, but the targets come from the shared store, so the environments of the
  // other two are closed as well.
  auto down = withSync.Shutdown();
  cookieOperation.join();
  EXPECT_TRUE(released);
  // The environment that had failed earlier is left out although its removal failed in the same
  // way.
  EXPECT_EQ(TextOf(down), "environment " + lossy + " proxy cleanup failed")
      << "only what failed during the shutdown";

  EXPECT_EQ(sync.Count("POST /api/v1/profiles/cacheSync/upload/finish"), 1u)
      << "the upload after the exit was waited for";
  for (const auto& id : {std::string(kID), stubborn, plain})
    EXPECT_EQ(store->Get(id)->State, "stopped") << id;
  EXPECT_EQ(store->Get(lossy)->State, "failed");
  // No environment may return to running, not even the stubborn one whose close timed out.
  for (std::size_t i = from; i < Events().size(); ++i)
    EXPECT_NE(Events()[i].State, "running") << Events()[i].EnvironmentID;
  EXPECT_TRUE(store->RegisteredProcesses().empty());
  EXPECT_EQ(TextOf(withSync.OpenConfig(base::Context::Background(), Launch())),
            "environment runtime is shutting down");
}

// With an empty store there are no targets and nothing to wait for, so the shutdown succeeds.
TEST_F(World, ShutdownWithNothingOpen) { EXPECT_TRUE(Make(Deps()).Shutdown()); }

}  // namespace
}  // namespace lumrik::environment::testing
