// The run command: builds every part of the launcher in a fixed order, waits, and tears
// everything down in the reverse order. The parts that later work supplies (the frontend
// bridge, the Local API's handler, the update manager, the installation checks) are
// reached through the small interfaces below; until they land, minimal stand-ins serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "base/result.hpp"
#include "launcher/internal/app/app.hpp"
#include "launcher/internal/app/internal.hpp"
#include "launcher/internal/app/httpservice.hpp"
#include "launcher/internal/app/mainwait.hpp"
#include "launcher/internal/appconfig/appconfig.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::installstate {
struct Record;
}
namespace lumrik::autoupdate {
class Manager;
}

namespace lumrik::app {

// ---- the update manager ----------------------------------------------------------

struct UpdateOptions {
  std::int64_t Protocol = 0;
  std::string BuildType;
  std::string ServerEnvironment;
  std::string ReleaseChannel;
  std::string BuildVersion;
  bool Enabled = false;
  std::string ManifestURL;
  std::string ManifestPublicKey;
  std::chrono::seconds CheckInterval{0};
  std::chrono::seconds RequestTimeout{0};
  std::chrono::seconds MandatoryApplyDelay{0};
  std::string CurrentVersion;
  std::filesystem::path InstallDir;
  std::filesystem::path UpdateDir;
  std::string ExecutableName;
  std::string GatewayExecutableName;
  std::function<void()> OnApply;
};

class UpdateManager {
 public:
  virtual ~UpdateManager() = default;
  // (handled, error)
  virtual base::Result<bool> RecoverInterruptedApply() = 0;
  virtual bool ApplyInProgress() = 0;
  // The State of the manager's snapshot: "idle", ..., "ready", "applying", "error".
  virtual std::string SnapshotState() = 0;
  virtual base::Result<> Apply(bool restart, bool request_shutdown) = 0;
  virtual void Start(const base::Context& ctx) = 0;
  virtual void Shutdown() = 0;
  virtual bool ApplyOnExit() = 0;
  virtual bool BlocksBusinessOperations() = 0;
  // The self-update manager itself, for the frontend bridge's update routes and events;
  // none for a manager that is not one.
  virtual autoupdate::Manager* Underlying() { return nullptr; }
};

// Until self-update lands: always "idle", never a task, nothing to recover or apply.
std::unique_ptr<UpdateManager> NewIdleUpdateManager(const UpdateOptions& options);
// The self-update manager of the launcher.
std::unique_ptr<UpdateManager> NewAutoUpdateManager(const UpdateOptions& options);

// ---- the frontend bridge and the Local API -----------------------------------------

struct BridgeOptions {
  std::filesystem::path MainBrowserUserDataDir;
  std::filesystem::path AccountDataRoot;
  std::filesystem::path UserRoot;  // where the current user's data protection keeps its key
  LocalAPIInfo LocalAPI;
  std::shared_ptr<portvane::Service> Portvane;
  std::shared_ptr<browser::Launcher> BrowserLauncher;
  std::shared_ptr<UpdateManager> Updates;
};

class BridgeServer {
 public:
  virtual ~BridgeServer() = default;
  // The bridge's route table (routes under "/fe-bridge").
  virtual base::HttpHandler Handler() = 0;
  // Closes every browser environment and waits until none is left, or until ctx ends.
  virtual base::Result<> Shutdown(const base::Context& ctx) = 0;
  // Portvane was restarted and every channel it had is gone.
  virtual void PortvaneRestarted() {}
};

// The frontend bridge of the launcher.
std::unique_ptr<BridgeServer> NewFrontendBridge(const appconfig::Config& cfg,
                                                BridgeOptions options);

struct LocalAPIHandlerOptions {
  std::string ClientBaseURL;      // app_url as stored
  std::string AdvertisedBaseURL;  // the Local API's base URL, empty when the services are off
  std::shared_ptr<BridgeServer> Runtime;
  std::function<bool()> UpdateRequired;
};

// The Local API over app_url. Its runtime routes drive the bridge's Server when that
// implements localapi::BrowserRuntime, and answer "local dependency unavailable" otherwise.
base::HttpHandler NewLocalAPIHandler(LocalAPIHandlerOptions options);

// ---- installation checks -----------------------------------------------------------

struct InstallUser {
  std::string SID;
  std::uint32_t SessionID = 0;
  std::filesystem::path LocalAppData;
};
struct InstallRecord {
  std::string ReleaseVersion;
  std::shared_ptr<const installstate::Record> Full;  // what ValidateRuntime checks
};

struct InstallationChecks {
  // (handled, error): handled ends the run with the error (none: the update was handed over).
  std::function<base::Result<bool>(const std::filesystem::path& install_dir,
                                   std::string_view channel)>
      RecoverBeforeConfig;
  std::function<base::Result<std::string>(std::string_view channel)> Product;
  std::function<base::Result<InstallUser>()> CurrentUser;
  std::function<base::Result<std::optional<InstallRecord>>(const std::filesystem::path& install_dir,
                                                           std::string_view product_id)>
      ReadRecord;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> Same;
  std::function<base::Result<>(const std::filesystem::path& install_dir,
                               std::string_view product_id, const InstallUser& user,
                               const InstallRecord& record)>
      ValidateRuntime;
};

// The recovery before the configuration, the installation records and the runtime check
// of the install directory.
InstallationChecks NewInstallationChecks();

// ---- the run -----------------------------------------------------------------------

struct RunDeps {
  std::function<base::Result<std::filesystem::path>()> executablePath;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<base::Result<runtimepaths::Paths>(const std::filesystem::path& install_dir)>
      resolvePaths;
  ListenOperation listen;
  // Watches for console stops (SIGINT, SIGTERM) while the run waits; none in tests.
  std::function<base::Result<std::unique_ptr<InterruptWatcher>>(std::function<void()>)>
      watchInterrupts;
  // Set by a console stop when the instance event cannot carry it.
  base::Signal interrupted;
  std::function<base::Result<>(const runtimepaths::Paths&)> runUpdateProbe;
  InstallationChecks install;
  std::function<std::unique_ptr<UpdateManager>(const UpdateOptions&)> newManager;
  std::function<std::unique_ptr<BridgeServer>(const appconfig::Config&, BridgeOptions)> newServer;
  std::function<base::HttpHandler(LocalAPIHandlerOptions)> newLocalAPIHandler;
  WaitTimes wait;
  std::chrono::milliseconds httpShutdown = kHttpShutdownTimeout;
  std::chrono::milliseconds environmentsShutdown{960000};
  std::chrono::milliseconds portvaneStart{10000};
  std::chrono::milliseconds portvaneStop{3000};
  // Told the name of each clean-up as it runs: "manager shutdown", "http shutdown",
  // "environments shutdown", "portvane stop", "instance release".
  std::function<void(std::string_view)> onCleanup;
};

// The product's own parts and stand-ins, with this process's environment; the update
// variables come from `settings` alone, as taken at the start.
RunDeps DefaultRunDeps(UpdateSettings settings = {});

base::Result<> RunWith(RunDeps deps);

// restarted runs after each restart that an unexpected exit of Portvane caused.
base::Result<std::unique_ptr<portvane::Service>> StartPortvane(
    const runtimepaths::Paths& paths, std::chrono::milliseconds timeout = std::chrono::seconds(10),
    std::function<void()> restarted = nullptr);
void StopPortvane(portvane::Service* service,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3));
base::Result<> SignalUpdateHealth(const std::filesystem::path& update_dir,
                                  std::string_view health_file);
bool ApplyUpdateOnExitAllowed(const base::Result<>& wait_result, const base::Signal& shutdown);

namespace platform {
// Creates path (failing when it exists), writes content, flushes it to disk and closes it
// on every path.
base::Result<> CreateNewFileDurably(const std::filesystem::path& path, std::string_view content);
}  // namespace platform

}  // namespace lumrik::app
