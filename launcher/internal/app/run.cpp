#include "launcher/internal/app/run.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/app/controlwindow.hpp"
#include "launcher/internal/app/internal.hpp"
#include "launcher/internal/app/probe.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/credential/protection.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/localapi/localapi.hpp"

namespace lumrik::app {

namespace fs = std::filesystem;
using base::text::Quote;

namespace {

// Hands Portvane's restarts to the bridge once there is one; before it, and after it is
// gone, they reach nobody.
class restartListener {
 public:
  void attach(const std::shared_ptr<BridgeServer>& bridge) {
    std::lock_guard lock(mu_);
    bridge_ = bridge;
  }
  void notify() {
    std::shared_ptr<BridgeServer> bridge;
    {
      std::lock_guard lock(mu_);
      bridge = bridge_.lock();
    }
    if (bridge) bridge->PortvaneRestarted();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<BridgeServer> bridge_;
};

// The clean-ups registered so far, run in reverse order on every path out of the run.
class Teardown {
 public:
  explicit Teardown(std::function<void(std::string_view)> observer)
      : observer_(std::move(observer)) {}
  void Add(std::string name, std::function<std::optional<base::Error>()> fn) {
    steps_.push_back({std::move(name), std::move(fn)});
  }
  // Keeps a part alive until every clean-up has run (parts hold each other by pointer).
  void Keep(std::shared_ptr<void> part) { kept_.push_back(std::move(part)); }
  std::optional<base::Error> Run() {
    std::vector<std::optional<base::Error>> errs;
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (observer_) observer_(step.name);
      errs.push_back(step.fn());
    }
    kept_.clear();
    return base::Error::Join(std::move(errs));
  }

 private:
  struct Step {
    std::string name;
    std::function<std::optional<base::Error>()> fn;
  };
  std::function<void(std::string_view)> observer_;
  std::vector<Step> steps_;
  std::vector<std::shared_ptr<void>> kept_;
};

base::Result<> createDataDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return base::Fail(base::WrapF(base::file::FileOpError("mkdir", dir.string(), ec),
                                  "create data dir {}", dir.string()));
  return base::Ok();
}

std::string trimmed(const std::optional<std::string>& v) {
  return v ? std::string(base::text::TrimSpace(*v)) : std::string();
}

// Everything once the instance is held; the caller releases it.
base::Result<> runWithInstance(RunDeps& d, const fs::path& executable,
                               const runtimepaths::Paths& paths, shutdownsignal::Listener& listener,
                               Teardown& teardown) {
  const std::string health_file = trimmed(d.getenv("LUMRIK_UPDATE_HEALTH_FILE"));
  std::string installed_version(buildinfo::Version);

  if (health_file.empty()) {
    const bool handled =
        LUMRIK_TRY(d.install.RecoverBeforeConfig(paths.InstallDir, buildinfo::Channel));
    if (handled) return base::Ok();  // the recovery Updater has the installation now
    const std::string product = LUMRIK_TRY(d.install.Product(buildinfo::Channel));
    const InstallUser user = LUMRIK_TRY(d.install.CurrentUser());
    const auto record = LUMRIK_TRY(d.install.ReadRecord(paths.InstallDir, product));
    if (record) {
      if (!d.install.Same(paths.UserRoot, user.LocalAppData / base::PathFromUTF8(product)))
        return base::Failf("当前运行目录与 Windows 原用户目录不一致");
      LUMRIK_TRY(d.install.ValidateRuntime(paths.InstallDir, product, user, *record));
      installed_version = record->ReleaseVersion;
    }
  }

  const appconfig::Config cfg = LUMRIK_TRY(appconfig::LoadConfig(paths.ConfigFile));
  LUMRIK_TRY(appconfig::ValidateChannel(cfg, buildinfo::Channel));
  base::Logf("configuration loaded channel={} http_service_enabled={}", cfg.Channel,
             cfg.HTTPServiceEnabled);

  UpdateRequests updates = NewUpdateRequests();
  UpdateOptions uo;
  uo.Protocol = cfg.Update.Protocol;
  uo.BuildType = cfg.Channel;
  uo.ServerEnvironment = cfg.Update.Environment;
  uo.ReleaseChannel = cfg.Update.ReleaseChannel;
  uo.BuildVersion = std::string(buildinfo::Version);
  uo.Enabled = cfg.Update.Enabled;
  uo.ManifestURL = cfg.Update.ManifestURL;
  uo.ManifestPublicKey = cfg.Update.ManifestPublicKey;
  uo.CheckInterval = std::chrono::minutes(cfg.Update.CheckIntervalMinutes);
  uo.RequestTimeout = std::chrono::seconds(cfg.Update.RequestTimeoutSeconds);
  uo.MandatoryApplyDelay = std::chrono::seconds(cfg.Update.MandatoryApplyDelaySeconds);
  uo.CurrentVersion = installed_version;
  uo.InstallDir = paths.InstallDir;
  uo.UpdateDir = paths.UpdateDir;
  uo.ExecutableName = executable.filename().string();
  uo.GatewayExecutableName = runtimepaths::ExecutableName("Portvane");
  // Posting never blocks; a request while one waits is dropped.
  uo.OnApply = [updates]() mutable { updates.TryPush(UpdateRequest{}); };
  std::shared_ptr<UpdateManager> manager = d.newManager(uo);
  teardown.Keep(manager);

  if (health_file.empty()) {
    auto recovered = manager->RecoverInterruptedApply();
    if (!recovered.has_value())
      return base::Fail(base::Wrap(recovered.error(), "recover interrupted update"));
    if (*recovered) {
      base::Log("interrupted update handed to staged Updater; exiting");
      return base::Ok();
    }
    if (manager->ApplyInProgress()) {
      base::Log("update apply is already in progress; exiting duplicate Launcher");
      return base::Ok();
    }
  }
  if (manager->SnapshotState() == "ready") {
    base::Log("applying staged update before startup");
    LUMRIK_TRY_WRAP(manager->Apply(true, false), "apply staged update");
    return base::Ok();
  }

  LUMRIK_TRY(PrepareChromium(paths.ChromiumExecutable));
  base::Logf("Chromium runtime ready executable={}", Quote(paths.ChromiumExecutable.string()));
  for (const fs::path& dir : paths.WritableDirectories()) LUMRIK_TRY(createDataDir(dir));
  constexpr std::string_view kPasswordSettings = "configure main Chromium password settings";
  PreferencesEdit preferences = LUMRIK_TRY_WRAP(
      BeginDisableMainPasswordSaving(paths.MainBrowserUserDataDir), kPasswordSettings);
  // The flush to disk runs beside the start of Portvane and the services, none of which
  // reads the file; the control window starts only once it is in place.
  auto preferences_done = std::make_shared<base::Result<>>();
  base::OwnedThread preferences_flush(
      [preferences_done, edit = std::make_shared<PreferencesEdit>(std::move(preferences))] {
        *preferences_done = edit->Finish();
      });

  // Portvane starts before the bridge that must hear of its restarts.
  auto bridgeOfRestarts = std::make_shared<restartListener>();
  std::shared_ptr<portvane::Service> gateway = LUMRIK_TRY(
      StartPortvane(paths, d.portvaneStart, [bridgeOfRestarts] { bridgeOfRestarts->notify(); }));
  base::Log("Portvane started");
  teardown.Add("portvane stop", [gateway, limit = d.portvaneStop]() -> std::optional<base::Error> {
    StopPortvane(gateway.get(), limit);
    return std::nullopt;
  });

  std::shared_ptr<browser::ChromiumLauncher> launcher =
      browser::NewChromiumLauncher(paths.ChromiumExecutable.string(), cfg.Environment);
  teardown.Keep(launcher);

  std::optional<LocalAPIListener> local_api;
  if (cfg.HTTPServiceEnabled) {
    local_api = LUMRIK_TRY(ListenLocalAPI());
    base::Logf("Local API listening address={}", local_api->listener->Address());
  }
  const LocalAPIInfo local_info = local_api ? local_api->info : LocalAPIInfo{};

  BridgeOptions bo;
  bo.MainBrowserUserDataDir = paths.MainBrowserUserDataDir;
  bo.AccountDataRoot = paths.AccountDataRoot;
  bo.UserRoot = paths.UserRoot;
  bo.LocalAPI = local_info;
  bo.Portvane = gateway;
  bo.BrowserLauncher = launcher;
  bo.Updates = manager;
  std::shared_ptr<BridgeServer> server = d.newServer(cfg, bo);
  bridgeOfRestarts->attach(server);
  teardown.Add("environments shutdown",
               [server, limit = d.environmentsShutdown]() -> std::optional<base::Error> {
                 auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
                 auto done = server->Shutdown(ctx);
                 if (!done) return base::Wrap(done.error(), "shutdown browser environments");
                 return std::nullopt;
               });

  LocalAPIHandlerOptions lo;
  lo.ClientBaseURL = cfg.AppURL;
  lo.AdvertisedBaseURL = local_info.BaseURL;
  lo.Runtime = server;
  lo.UpdateRequired = [manager] { return manager->BlocksBusinessOperations(); };
  base::HttpHandler local_handler = d.newLocalAPIHandler(lo);

  std::vector<std::shared_ptr<HTTPService>> services;
  if (cfg.HTTPServiceEnabled) {
    // Both services share one set of I/O threads.
    auto io = std::make_shared<base::IoRuntime>(2);
    auto local_service = ServeHTTP(std::move(local_api->listener), std::move(local_handler),
                                   kLocalAPIServiceName, HTTPServiceOptions(io));
    auto bridge = StartFrontendBridgeHTTP(cfg.HTTPServiceAddress, server->Handler(), io);
    if (!bridge) {
      local_service->Shutdown(d.httpShutdown);
      return base::Fail(bridge.error());
    }
    base::Logf("frontend bridge listening address={}", (*bridge)->address);
    services = {local_service, *bridge};
    teardown.Add("http shutdown",
                 [services, limit = d.httpShutdown]() -> std::optional<base::Error> {
                   ShutdownHTTPServices(services, limit);
                   return std::nullopt;
                 });
  }

  manager->Start(base::Context::Background());
  teardown.Add("manager shutdown", [manager]() -> std::optional<base::Error> {
    manager->Shutdown();
    return std::nullopt;
  });

  std::string version;
  if (auto v = ChromiumFileVersion(paths.ChromiumExecutable))
    version = *v;
  else
    base::Logf("read main Chromium UA version: {}", v.error().Text());

  preferences_flush.Join();
  LUMRIK_TRY_WRAP(std::move(*preferences_done), kPasswordSettings);

  auto args = browser::AppendCenterWindowArgs(
      MainChromiumArgs(cfg.AppURL, paths.MainBrowserUserDataDir, version), cfg.CenterWindow,
      cfg.CenterDisplayIndex);
  auto window = launcher->Start(args);
  if (!window) return base::Fail(base::Wrap(window.error(), "start chromium"));
  base::Log("main Chromium started");

  if (auto healthy = SignalUpdateHealth(paths.UpdateDir, health_file); !healthy) {
    (void)(*window)->Stop();  // not waited for
    return base::Fail(base::Wrap(healthy.error(), "signal updated launcher health"));
  }

  // A console stop counts as a shutdown request too.
  base::Signal shutdown;
  auto from_event = listener.Done().OnSet([shutdown]() mutable { shutdown.Set(); });
  auto from_console = d.interrupted.OnSet([shutdown]() mutable { shutdown.Set(); });
  WaitTimes times = d.wait;
  if (!times.profileHeld)
    times.profileHeld = [dir = paths.MainBrowserUserDataDir] { return BrowserHoldsProfile(dir); };
  auto waited = WaitForExit(*window, updates, shutdown, services, times);
  if (waited)
    base::Log("runtime stopping normally");
  else
    base::Logf("runtime stopping after error: {}", waited.error().Text());
  if (ApplyUpdateOnExitAllowed(waited, shutdown)) (void)manager->ApplyOnExit();
  return waited;
}

}  // namespace

bool ApplyUpdateOnExitAllowed(const base::Result<>& wait_result, const base::Signal& shutdown) {
  return wait_result.has_value() && !shutdown.IsSet();
}

base::Result<std::unique_ptr<portvane::Service>> StartPortvane(const runtimepaths::Paths& paths,
                                                               std::chrono::milliseconds timeout,
                                                               std::function<void()> restarted) {
  const std::string exe = paths.GatewayExecutable.string();
  const std::string logs = paths.GatewayLogDir.string();
  std::error_code ec;
  const auto status = fs::status(paths.GatewayExecutable, ec);
  if (!ec && !fs::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec)
    return base::Fail(base::WrapF(
        base::file::FileOpError("stat", exe, ec),
        "check Portvane executable (executable={}, log_dir={}; verify the executable exists and "
        "is accessible)",
        Quote(exe), Quote(logs)));
  portvane::Options opts;
  opts.ExePath = exe;
  opts.BaseDir = paths.GatewayWorkingDir.string();
  opts.ConfigDir = paths.GatewayConfigDir.string();
  opts.LogDir = logs;
  // Browsers keep the port they were given; a channel that could not get it back after a
  // Portvane restart leaves them without their proxy, which the log must say.
  opts.ChannelPortChanged = [](const std::string& id, std::uint32_t from, std::uint32_t to) {
    base::Logf(
        "proxy channel {} moved from port {} to {} after a Portvane restart; browsers "
        "opened with it must be restarted",
        Quote(id), from, to);
  };
  opts.Restarting = [restarted = std::move(restarted)](const std::string& cause,
                                                       portvane::Duration delay) {
    base::Logf("Portvane exited unexpectedly ({}); restarting it in {} ms", cause,
               std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    if (restarted) restarted();
  };
  auto service = portvane::NewService(std::move(opts));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  if (auto started = service->Start(ctx); !started)
    return base::Fail(base::WrapF(
        started.error(),
        "start Portvane child service (executable={}, log_dir={}; check Portvane error logs, "
        "configuration, and runtime directory permissions)",
        Quote(exe), Quote(logs)));
  return service;
}

void StopPortvane(portvane::Service* service, std::chrono::milliseconds timeout) {
  if (!service) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  (void)service->Stop(ctx);
}

base::Result<> SignalUpdateHealth(const fs::path& update_dir, std::string_view health_file) {
  const std::string_view file_text = base::text::TrimSpace(health_file);
  if (file_text.empty()) return base::Ok();
  std::error_code ec;
  const fs::path file = fs::absolute(base::PathFromUTF8(file_text), ec).lexically_normal();
  if (ec) return base::Failf("abs {}: {}", file_text, ec.message());
  const fs::path dir = fs::absolute(update_dir, ec).lexically_normal();
  if (ec) return base::Failf("abs {}: {}", update_dir.string(), ec.message());
  const fs::path rel = file.lexically_relative(dir);
  const auto first = rel.begin();
  if (rel.empty() || rel == "." || (first != rel.end() && *first == ".."))
    return base::Failf("update health file is outside the managed update directory");
  fs::create_directories(file.parent_path(), ec);
  if (ec) return base::Failf("mkdir {}: {}", file.parent_path().string(), ec.message());
  return platform::CreateNewFileDurably(file, std::string(buildinfo::Version) + "\n");
}

base::Result<> RunWith(RunDeps d) {
  const fs::path executable = LUMRIK_TRY_WRAP(d.executablePath(), "get executable path");
  base::Logf("runtime initializing executable={}", Quote(executable.string()));
  const runtimepaths::Paths paths =
      LUMRIK_TRY_WRAP(d.resolvePaths(executable.parent_path()), "resolve runtime paths");
  base::Logf("runtime paths resolved install_dir={} user_root={}", Quote(paths.InstallDir.string()),
             Quote(paths.UserRoot.string()));

  if (auto probe = d.getenv("LUMRIK_UPDATE_PROBE"); probe && *probe == "1")
    return d.runUpdateProbe(paths);

  Instance instance = LUMRIK_TRY(AcquireLauncherInstance(d.listen));
  if (!instance.acquired) {
    base::Log("another Launcher instance is already running; exiting");
    return base::Ok();
  }
  Teardown teardown(d.onCleanup);
  shutdownsignal::Listener* listener = instance.listener.get();
  teardown.Add("instance release", [listener]() -> std::optional<base::Error> {
    auto closed = listener->Close();
    if (!closed) return base::Wrap(closed.error(), "close installer shutdown listener");
    return std::nullopt;
  });
  // A console stop asks for shutdown the way --shutdown does, so it ends the wait the
  // same way and a launcher started meanwhile still sees one unwinding.
  std::unique_ptr<InterruptWatcher> watcher;
  if (d.watchInterrupts) {
    auto started = d.watchInterrupts([interrupted = d.interrupted]() mutable {
      base::Log("shutdown requested by signal");
      if (auto sent = shutdownsignal::Request(); !sent.has_value() || !*sent) interrupted.Set();
    });
    if (started)
      watcher = std::move(*started);
    else
      base::Logf("watch for interrupt signals: {}", started.error().Text());
  }
  auto result = runWithInstance(d, executable, paths, *listener, teardown);
  watcher.reset();  // the previous signal handling is back before the teardown
  return base::FromOptional(base::Error::Join({base::ErrorOf(result), teardown.Run()}));
}

namespace {

// The bridge's Server, also as the runtime the Local API's environment routes drive.
class frontendBridge final : public BridgeServer,
                             public localapi::BrowserRuntime,
                             public localapi::ResourceBrowserRuntime,
                             public localapi::CacheSyncBrowserRuntime {
 public:
  explicit frontendBridge(std::shared_ptr<frontendbridge::Server> server)
      : server_(std::move(server)) {}
  base::HttpHandler Handler() override { return server_->Handler(); }
  base::Result<> Shutdown(const base::Context& ctx) override { return server_->Shutdown(ctx); }
  void PortvaneRestarted() override { server_->PortvaneRestarted(); }

  base::Result<environment::CloseResponse> CloseProfile(std::string_view id) override {
    return server_->CloseProfile(id);
  }
  base::Result<environment::OpenResponse> OpenProfile(
      const base::Context& ctx, profile::BrowserLaunchConfig config) override {
    return server_->OpenProfile(ctx, std::move(config));
  }
  std::vector<environment::Status> ProfileStatuses() override { return server_->ProfileStatuses(); }
  base::Result<environment::OpenResponse> OpenProfileWithResources(
      const base::Context& ctx, profile::BrowserLaunchConfig config,
      std::shared_ptr<profilesync::Synchronizer> sync,
      std::shared_ptr<const plugins::Preparer> plugins) override {
    return server_->OpenProfileWithResources(ctx, std::move(config), std::move(sync),
                                             std::move(plugins));
  }
  base::Result<environment::OpenResponse> OpenProfileWithCacheSync(
      const base::Context& ctx, profile::BrowserLaunchConfig config,
      std::shared_ptr<profilesync::Synchronizer> sync) override {
    return server_->OpenProfileWithCacheSync(ctx, std::move(config), std::move(sync));
  }

 private:
  std::shared_ptr<frontendbridge::Server> server_;
};

}  // namespace

std::unique_ptr<BridgeServer> NewFrontendBridge(const appconfig::Config& cfg, BridgeOptions o) {
  frontendbridge::Options fo;
  fo.MainBrowserUserDataDir = o.MainBrowserUserDataDir;
  fo.AccountDataRoot = o.AccountDataRoot;
  fo.LocalAPI = o.LocalAPI;
  fo.Portvane = frontendbridge::PortvaneChannels(o.Portvane);
  fo.BrowserLauncher = o.BrowserLauncher;
  if (o.Updates && o.Updates->Underlying())
    // The bridge shares the run's ownership of the manager it reaches inside.
    fo.Updates = frontendbridge::AutoUpdates(
        std::shared_ptr<autoupdate::Manager>(o.Updates, o.Updates->Underlying()));
  fo.TokenProtection = credential::NewUserDataProtection(o.UserRoot.string());
  return std::make_unique<frontendBridge>(frontendbridge::NewServer(cfg, std::move(fo)));
}

RunDeps DefaultRunDeps(UpdateSettings settings) {
  RunDeps d;
  d.executablePath = ExecutablePath;
  d.getenv = [settings = std::move(settings)](const char* name) -> std::optional<std::string> {
    if (std::string_view(name).starts_with(kUpdateSettingPrefix)) {
      auto it = settings.find(name);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    }
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  d.resolvePaths = ResolveRuntimePaths;
  d.listen = [] { return shutdownsignal::Listen(); };
  d.watchInterrupts = InterruptWatcher::Start;
  d.runUpdateProbe = [getenv = d.getenv](const runtimepaths::Paths& paths) {
    UpdateProbeOptions options;
    options.healthFile = getenv("LUMRIK_UPDATE_HEALTH_FILE").value_or("");
    options.browserVersion = getenv("LUMRIK_UPDATE_BROWSER_VERSION").value_or("");
    return RunUpdateProbe(paths, options);
  };
  d.install = NewInstallationChecks();
  d.newManager = NewAutoUpdateManager;
  d.newServer = NewFrontendBridge;
  d.newLocalAPIHandler = NewLocalAPIHandler;
  return d;
}

}  // namespace lumrik::app
