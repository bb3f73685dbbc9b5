// Browser environments from request to exit: the one table of environment states (which
// caller may start, stop or reserve an environment, and every change published in the
// order made), the open of an environment from its launch configuration, and its exit,
// close and the shutdown of all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/environment/tasks.hpp"
#include "launcher/internal/plugins/manager.hpp"
#include "launcher/internal/plugins/plugins.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/manager.hpp"

namespace lumrik::environment {

// ---- records -----------------------------------------------------------------------

inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";

// Never carries the proxy's account or password: it is only built by ProxyStatusFrom.
struct ProxyStatus {
  bool Enabled = false;
  std::string Type;
  std::string Host;
  std::uint32_t Port = 0;
  std::string LocalHost;
  std::uint32_t LocalPort = 0;
};

struct Status {
  std::string EnvironmentID;
  std::string EnvironmentName;
  std::string State;
  std::string UserDataDir;
  std::int64_t PID = 0;
  std::optional<ProxyStatus> Proxy;
  std::optional<std::string> StartedAt;  // RFC 3339, UTC ("Z")
  std::optional<std::string> ExitedAt;
  std::string ExitError;
  std::optional<plugins::RuntimeStatus> Plugins;
};

struct OpenRequest {
  std::string EnvironmentID;
};
struct CloseRequest {
  std::string EnvironmentID;
};

struct OpenResponse {
  std::string EnvironmentID;
  std::string EnvironmentName;
  std::string UserDataDir;
  std::int64_t PID = 0;
  std::optional<plugins::RuntimeStatus> Plugins;
};

struct CloseResponse {
  bool OK = false;
  std::string EnvironmentID;
  environment::Status Status;
};

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatTime(std::chrono::system_clock::time_point t);

std::optional<ProxyStatus> ProxyStatusFrom(const std::optional<profile::ProxyConfig>& proxy,
                                           const std::optional<portvane::ProxyChannel>& channel);

// The local key of an environment: every table, channel and directory uses it, so that
// two spellings of one UUID name one environment.
std::string CanonicalID(std::string_view id);

// ---- errors ------------------------------------------------------------------------

extern const base::Error ErrAlreadyRunning;       // "environment is already running"
extern const base::Error ErrOperationInProgress;  // "environment operation is in progress"
extern const base::Error ErrNotRunning;           // "environment is not running"
extern const base::Error ErrRuntimeShuttingDown;  // "environment runtime is shutting down"

// The HTTP-like status that the web services answer with; attached to a base::Error,
// whose text is Message.
struct Error {
  int Status = 0;
  std::string Message;
};

base::Error NewError(int status, std::string message);
// A refusal of the Store as an Error (409, 404 or 503); any other error unchanged.
base::Error StateError(base::Error err);

// ---- the Store ---------------------------------------------------------------------

using Process = std::shared_ptr<browser::Process>;
using StatusPublisher = std::function<void(const Status&)>;

struct ShutdownTarget {
  std::string environmentID;
  Process process;
  std::uint64_t operation = 0;
  Status runningStatus;
};

class Store {
 public:
  explicit Store(StatusPublisher publish = nullptr);
  // Joins the background tasks of the environments (exit watchers, focus, failed-start
  // completion); call after Shutdown so that none waits for a browser.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<std::uint64_t> BeginStart(Status status);
  bool SetStartingUserDataDirForOperation(std::uint64_t operation, std::string_view environmentID,
                                          const std::string& userDataDir);
  bool SetRunningForOperation(std::uint64_t operation, Status status, Process process);
  bool SetStoppingForOperation(std::uint64_t operation, Status status, Process process);
  bool FailStart(std::uint64_t operation, Status status);

  struct Stop {
    Process process;
    Status status;
    std::uint64_t operation = 0;
  };
  base::Result<Stop> BeginStop(std::string_view environmentID);
  bool RestoreRunning(std::uint64_t operation, Status status);
  struct Marked {
    bool wasStopping = false;
    bool owned = false;
  };
  Marked MarkStoppingForOperation(std::uint64_t operation, std::string_view environmentID);
  bool FinishOperation(std::uint64_t operation, Status status);

  base::Result<std::uint64_t> BeginMaintenance(std::string_view environmentID);
  bool FinishMaintenance(std::string_view environmentID, std::uint64_t operation);

  void BeginShutdown();
  struct Targets {
    std::vector<ShutdownTarget> targets;
    std::vector<std::string> active;
  };
  Targets ShutdownTargets();
  // The browsers still registered (running or stopping), for the last resort of a
  // shutdown whose time ran out.
  std::vector<Process> RegisteredProcesses() const;

  std::optional<Status> Get(std::string_view environmentID) const;
  std::vector<Status> Snapshot() const;
  // The record and the revision of its last change (0 when there is none).
  std::pair<std::optional<Status>, std::uint64_t> GetWithRevision(
      std::string_view environmentID) const;
  std::uint64_t Revision() const;

  TaskGroup& Tasks() { return tasks_; }

 private:
  struct Notification {
    std::uint64_t revision = 0;
    Status status;
  };
  // Under mu_: stores the record with the next revision and queues its notification.
  void ChangeLocked(const std::string& id, Status status);
  void PublishPending();
  // Stores the change, releases mu_ and publishes it.
  void Commit(std::unique_lock<std::shared_mutex>& lock, const std::string& id, Status status);
  bool OwnsLocked(const std::string& id, std::uint64_t operation) const;
  // Ends the "starting" state of an owned cycle.
  bool EndStart(std::uint64_t operation, Status status, Process process, std::string_view state);

  mutable std::shared_mutex mu_;
  std::map<std::string, Status> statuses_;
  std::map<std::string, std::uint64_t> revisions_;
  std::map<std::string, Process> processes_;
  std::map<std::string, std::uint64_t> operations_;
  std::map<std::string, std::uint64_t> maintenance_;
  std::uint64_t nextOperation_ = 0;
  bool shuttingDown_ = false;
  StatusPublisher publish_;
  std::uint64_t nextRevision_ = 0;

  std::mutex queueMu_;  // taken inside mu_, never the other way round
  std::deque<Notification> pending_;
  std::mutex publishMu_;  // one publisher call at a time; held while it runs
  std::uint64_t publishedRevision_ = 0;

  TaskGroup tasks_;  // last member: joined first
};

// ---- the Service -------------------------------------------------------------------

inline constexpr std::chrono::minutes kDefaultCacheSyncTimeout{15};
inline constexpr std::chrono::seconds kCreateProxyTimeout{5};
inline constexpr std::chrono::seconds kCancelSyncTimeout{5};
inline constexpr std::chrono::seconds kFocusWindowLimit{5};
inline constexpr std::chrono::seconds kFailedStartStopRetryInterval{1};
inline constexpr std::chrono::seconds kFailedStartStopLimit{30};
inline constexpr std::chrono::milliseconds kShutdownPassInterval{100};

using Channel = std::optional<portvane::ProxyChannel>;

struct Dependencies {
  std::shared_ptr<environment::Store> Store;
  std::string DataDir;
  std::string AccountDataRoot;
  std::vector<std::string> BrowserArgs;
  std::function<base::Result<profile::BrowserLaunchConfig>(std::string_view environmentID)>
      FetchConfig;
  std::function<base::Result<Channel>(const base::Context&, std::string_view environmentID,
                                      const std::optional<profile::ProxyConfig>&)>
      CreateProxy;
  std::function<base::Result<>(const Channel&)> CleanupProxy;
  std::function<base::Result<profile::BrowserLaunchConfig>(
      const base::Context&, profile::BrowserLaunchConfig, const Channel&)>
      PrepareConfig;
  std::function<std::vector<std::string>(std::vector<std::string>, const Channel&)> AppendProxyArgs;
  std::function<base::Result<std::vector<std::string>>(std::vector<std::string>,
                                                       const profile::BrowserEnvironmentConfig&)>
      AppendLangArgs;
  std::function<base::Result<std::string>(const profile::BrowserLaunchConfig&)> BuildConfig;
  std::function<browser::EnvironmentStart(const base::Context&, const std::vector<std::string>&,
                                          const std::string&)>
      StartEnvironment;
  std::function<void(int pid, std::chrono::milliseconds)> FocusWindow;
  std::shared_ptr<profilesync::Synchronizer> CacheSync;
  std::chrono::milliseconds CacheSyncTimeout{0};
  std::shared_ptr<const plugins::Preparer> Plugins;
  std::function<browser::EnvironmentStart(const base::Context&, const std::vector<std::string>&,
                                          const std::string&, const plugins::Manifest&)>
      StartEnvironmentWithPlugins;

  // Limits that tests shorten.
  std::chrono::milliseconds FailedStartStopRetryInterval = kFailedStartStopRetryInterval;
  std::chrono::milliseconds FailedStartStopLimit = kFailedStartStopLimit;
  std::chrono::milliseconds CreateProxyTimeout = kCreateProxyTimeout;
  std::chrono::milliseconds ShutdownPassInterval = kShutdownPassInterval;
};

class Service {
 public:
  base::Result<OpenResponse> Open(const base::Context& ctx, std::string_view environmentID,
                                  std::string_view userID) const;
  base::Result<OpenResponse> OpenConfig(const base::Context& ctx,
                                        profile::BrowserLaunchConfig launch) const;
  base::Result<CloseResponse> Close(std::string_view environmentID) const;
  // A default context never ends.
  base::Result<> Shutdown(const base::Context& ctx = base::Context::Background()) const;

  struct Shared;

 private:
  friend base::Result<Service> NewService(Dependencies deps);
  explicit Service(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// Refuses dependencies that an open would call but that are missing.
base::Result<Service> NewService(Dependencies deps);

}  // namespace lumrik::environment

namespace lumrik::base::json {

template <>
struct Record<environment::ProxyStatus> {
  using T = environment::ProxyStatus;
  static constexpr auto fields = std::tuple{Field("enabled", &T::Enabled),
                                            Field("type", &T::Type, kOmitEmpty),
                                            Field("host", &T::Host, kOmitEmpty),
                                            Field("port", &T::Port, kOmitEmpty),
                                            Field("local_host", &T::LocalHost, kOmitEmpty),
                                            Field("local_port", &T::LocalPort, kOmitEmpty)};
};
template <>
struct Record<environment::Status> {
  using T = environment::Status;
  static constexpr auto fields =
      std::tuple{Field("environment_id", &T::EnvironmentID),
                 Field("environment_name", &T::EnvironmentName, kOmitEmpty),
                 Field("status", &T::State),
                 Field("user_data_dir", &T::UserDataDir),
                 Field("pid", &T::PID, kOmitEmpty),
                 Field("proxy", &T::Proxy, kOmitEmpty),
                 Field("started_at", &T::StartedAt, kOmitEmpty),
                 Field("exited_at", &T::ExitedAt, kOmitEmpty),
                 Field("exit_error", &T::ExitError, kOmitEmpty),
                 Field("plugins", &T::Plugins, kOmitEmpty)};
};
template <>
struct Record<environment::OpenRequest> {
  using T = environment::OpenRequest;
  static constexpr auto fields = std::tuple{Field("environment_id", &T::EnvironmentID)};
};
template <>
struct Record<environment::CloseRequest> {
  using T = environment::CloseRequest;
  static constexpr auto fields = std::tuple{Field("environment_id", &T::EnvironmentID)};
};
template <>
struct Record<environment::OpenResponse> {
  using T = environment::OpenResponse;
  static constexpr auto fields =
      std::tuple{Field("environment_id", &T::EnvironmentID),
                 Field("environment_name", &T::EnvironmentName, kOmitEmpty),
                 Field("user_data_dir", &T::UserDataDir), Field("pid", &T::PID),
                 Field("plugins", &T::Plugins, kOmitEmpty)};
};
template <>
struct Record<environment::CloseResponse> {
  using T = environment::CloseResponse;
  static constexpr auto fields = std::tuple{
      Field("ok", &T::OK), Field("environment_id", &T::EnvironmentID), Field("status", &T::Status)};
};

}  // namespace lumrik::base::json
