// The launcher's update state machine: periodic and manual checks of the signed release
// description, resumable downloads checked by SHA-256, staging of the update bundle, the
// mandatory apply, and the hand-over to the Updater. One Manager per launcher run; every
// change of the public snapshot goes to one observer, newest revision wins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::autoupdate {

using Clock = std::chrono::system_clock;

std::int64_t CurrentProcessID();

extern const base::Error ErrDisabled;          // "automatic updates are disabled"
extern const base::Error ErrBusy;              // "an update operation is already running"
extern const base::Error ErrUpdateNotReady;    // "update package is not ready"
extern const base::Error ErrHashMismatch;      // "update package digest mismatch"
extern const base::Error ErrStalled;           // "update download stalled"
extern const base::Error ErrInvalidV2Release;  // "v2 release verification failed"

// Opens the protocol 2 Updater session: (context, staged Updater, prepare request).
using PrepareBootstrapFunc = std::function<base::Result<updatebootstrap::Prepared>(
    const base::Context&, const std::string&, const updatewire::PrepareRequest&)>;

// The one operation the Manager needs of an HTTP client; redirects come back as answers.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<base::http::Response> Do(const base::Context& ctx,
                                                const base::http::Request& request) = 0;
};

// Starts the Updater and returns once it approved its start, with its process ID.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  virtual base::Result<std::int64_t> Start(const std::string& executable,
                                           const std::vector<std::string>& args,
                                           const std::string& working_dir) = 0;
  // The restart of an interrupted installation, whose refusals word the recovery.
  virtual base::Result<std::int64_t> StartRecovery(const std::string& executable,
                                                   const std::vector<std::string>& args,
                                                   const std::string& working_dir) {
    return Start(executable, args, working_dir);
  }
};

// ---- Recovery before configuration ------------------------------------------------
struct RecoveryLimits {
  std::int64_t launcher_pid = CurrentProcessID();
  std::chrono::steady_clock::duration probe = std::chrono::seconds(2);
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(1020);
};
// Before config.json is read: a recovery head hands the installation to the trusted
// recovery Updater (true: the launcher exits now); an apply journal without a head stops
// the start with an error. False only when there is nothing to recover. An error always
// means the start must stop.
base::Result<bool> RecoverBeforeConfig(const std::string& install_dir, std::string_view build_type);
base::Result<bool> RecoverBeforeConfig(const std::string& install_dir, std::string_view build_type,
                                       const RecoveryLimits& limits);

struct Options {
  int Protocol = 0;
  std::string BuildType;
  // The protocol 2 subscription.
  std::string ServerEnvironment;
  std::string ReleaseChannel;
  std::string BuildVersion;
  bool Enabled = false;
  std::string ManifestURL;
  std::string ManifestPublicKey;
  std::chrono::milliseconds CheckInterval{0};
  std::chrono::milliseconds RequestTimeout{0};
  std::chrono::milliseconds MandatoryApplyDelay{0};
  // No body byte for this long ends a download as failed.
  std::chrono::milliseconds DownloadStallLimit{0};
  std::string CurrentVersion;
  std::string InstallDir;
  std::string UpdateDir;
  std::string ExecutableName;
  std::string GatewayExecutableName;
  std::function<void()> OnApply;
  std::chrono::milliseconds ApplyShutdownDelay{0};
  std::shared_ptr<HTTPClient> HTTP;
  std::shared_ptr<ProcessStarter> StartProcess;
  PrepareBootstrapFunc PrepareBootstrap;
  // The launcher's own process ID, handed to the Updater to wait for.
  std::int64_t LauncherPID = 0;
};

struct Progress {
  std::int64_t downloaded_bytes = 0;
  std::int64_t total_bytes = 0;
  int percent = 0;
  std::int64_t bytes_per_second = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct StatusError {
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const StatusError&, const StatusError&) = default;
};

struct Status {
  std::string build_version;
  int bootstrap_protocol = 1;
  std::string phase;
  bool recovery_required = false;
  std::vector<std::string> allowed_actions;
  bool enabled = false;
  std::uint64_t revision = 0;
  std::string state = "idle";
  std::string trigger;
  std::string current_version;
  std::string latest_version;
  std::string minimum_supported_version;
  bool mandatory = false;
  bool can_skip = true;
  std::int64_t package_size = 0;
  std::string release_notes;
  std::optional<Progress> progress;
  std::optional<StatusError> error;
  std::string checked_at;
  friend bool operator==(const Status&, const Status&) = default;
};

struct ManifestPackage {
  std::string URL;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  // Protocol 2: the verified payload and the envelope bytes exactly as fetched.
  std::optional<updatewire::Payload> V2;
  std::string SignedEnvelope;
  std::int64_t Schema = 0;
  std::string Version;
  std::string MinimumSupportedVersion;
  std::string PublishedAt;
  std::string ReleaseNotes;
  ManifestPackage Package;
};

struct TaskRecord {
  std::string Version;
  std::string Phase;
  std::string Trigger;
  bool Mandatory = false;
  std::string MinimumSupportedVersion;
  std::string ReleaseNotes;
  ManifestPackage Package;
  std::int64_t UpdaterPID = 0;
  std::string LastError;
  std::string UpdatedAt;
  // Publication time of the newest verified release description; older ones are refused.
  std::string PublishedAt;
  // Start-up applies whose Updater could not be started; two end start-up applies.
  std::int64_t StartupApplyFailures = 0;
  // Protocol 2: the verified payload and the signed envelope (standard Base64).
  std::optional<updatewire::Payload> V2;
  std::string SignedEnvelope;
};

// ---- Formats and paths ---------------------------------------------------------
base::Result<std::string> NormalizeVersion(std::string_view text);
std::string SafeVersion(std::string_view version);
base::Result<std::string> ParsePublicKey(std::string_view text);
base::Result<std::string> ParseSignature(std::string_view bytes);
base::Result<base::url::URL> ParseManifestURL(std::string_view text);
base::Result<std::string> DetachedSignatureURL(std::string_view manifest_url);
base::Result<Manifest> VerifyAndParseManifest(std::string_view raw, std::string_view signature,
                                              std::string_view key, std::string_view manifest_url,
                                              std::string_view channel);
base::Result<std::string> ResolveArtifactURL(std::string_view manifest_url,
                                             std::string_view package_url, std::string_view version,
                                             std::string_view channel);
// Nanoseconds since the epoch of an RFC 3339 time.
base::Result<std::int64_t> ParseRFC3339(std::string_view text);
std::string FormatRFC3339(Clock::time_point t);
base::Result<> ValidateManagedDirectory(const std::string& install, const std::string& update);
bool SameOrChildPath(const std::string& parent, const std::string& candidate);
// Removes a staging folder below update/"staging" without following links.
base::Result<> RemoveManagedStaging(const std::string& update_dir, const std::string& staging);
base::Result<> ExtractBundle(const std::string& package, const std::string& destination,
                             std::string_view channel, std::string_view version);
bool BundleComplete(const std::string& staging);

// ---- Download ------------------------------------------------------------------
struct DownloadRequest {
  std::string url;
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  std::string user_agent;
  // The origin (scheme://host[:port]) redirects must stay in.
  std::string origin;
  std::chrono::milliseconds stall_limit{60000};
  // Bytes of this run, bytes taken over from the partial file.
  std::function<void(std::int64_t, std::int64_t)> on_progress;
};
// Fetches url into path, continuing a partial file; a file of the full size goes straight
// to the digest check, and a file that fails it is deleted (ErrHashMismatch).
base::Result<> Download(HTTPClient& client, const base::Context& ctx, const DownloadRequest& req);
// Follows redirects that stay in origin (at most 9); others are refused.
base::Result<base::http::Response> DoFollowing(HTTPClient& client, const base::Context& ctx,
                                               base::http::Request request,
                                               std::string_view origin);
std::string OriginOf(const base::url::URL& u);

// The system client over base's libcurl client (no redirects of its own).
std::shared_ptr<HTTPClient> NewSystemHTTPClient(std::chrono::milliseconds timeout);

// ---- Manager -------------------------------------------------------------------
class Manager {
 public:
  explicit Manager(Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetObserver(std::function<void(const Status&)> observer);
  Status Snapshot() const;
  void Start(const base::Context& parent);
  void Shutdown();
  struct CheckResult {
    Status status;
    bool started = false;
    std::optional<base::Error> error;
  };
  CheckResult CheckAsync();
  base::Result<> Apply(bool restart, bool request_shutdown);
  bool ApplyOnExit();
  bool ApplyInProgress() const;
  bool ShouldApplyAtStartup() const;
  // At start-up: restarts the Updater of an interrupted protocol 1 installation whose
  // journal is left. True: the launcher must exit now (with the error, when there is one).
  base::Result<bool> RecoverInterruptedApply();
  bool BlocksBusinessOperations() const;
  // Waits for the running check, if any (tests and shutdown).
  void WaitIdle();

 private:
  struct Change;
  void Initialize();
  void RestoreStatusFromTask();
  CheckResult CheckAsync(const std::string& trigger);
  void CheckAndDownload(base::Context ctx, std::string trigger);
  base::Result<Manifest> FetchManifest(const base::Context& ctx);
  base::Result<std::string> FetchSmallFile(const base::Context& ctx, const std::string& url,
                                           std::size_t maximum);
  void DownloadTask(const base::Context& ctx, const TaskRecord& task);
  void PrepareBundle(const TaskRecord& task, const std::string& package);
  void ScheduleMandatoryApply();
  void Publish(const std::function<void(Status&)>& change);
  // Raises the revision and hands a copy to the observer after releasing the lock.
  void NotifyLocked(std::unique_lock<std::shared_mutex>& lock);
  void Fail(const std::string& code, const std::string& message, bool retryable,
            std::optional<base::Error> cause = std::nullopt);
  base::Result<> WriteTaskLocked();
  base::Result<std::optional<TaskRecord>> ReadTask();
  std::string PackagePath(std::string_view version) const;
  std::string StagingPath(std::string_view version) const;
  std::string UserAgent() const;
  Status CloneStatus() const;
  void PeriodicLoop();
  void CleanupCompletedArtifacts();
  std::vector<std::string> ApplyArgs(const TaskRecord& task, bool restart) const;
  updatewire::Identity Subscription() const;
  base::Result<> ValidateSubscription() const;
  base::Result<TaskRecord> VerifyPersistedV2(TaskRecord task) const;
  void PrepareBootstrapBundle(const TaskRecord& task, const std::string& package);
  base::Result<> ApplyBootstrap(bool restart, bool request_shutdown);

  Options opts_;
  std::string public_key_;
  std::string origin_;
  std::shared_ptr<HTTPClient> http_;
  std::shared_ptr<ProcessStarter> starter_;
  bool configured_ = false;

  mutable std::shared_mutex mu_;
  Status status_;
  std::optional<TaskRecord> task_;
  std::uint64_t task_generation_ = 0;
  bool starting_ = false;
  // Version named by the newest verified release description of this installation.
  std::string latest_verified_version_;
  std::int64_t newest_published_ = 0;
  std::uint32_t newest_revision_ = 0;
  std::string product_id_;
  // The open protocol 2 session between preparation and authorisation.
  std::shared_ptr<updatebootstrap::Client> bootstrap_;
  std::function<void(const Status&)> observer_;
  base::Context ctx_ = base::Context::Background();
  std::optional<base::Canceler> cancel_;
  bool started_ = false;
  bool shut_down_ = false;
  std::optional<base::Timer> mandatory_timer_;
  std::optional<base::Timer> apply_timer_;

  // Threads the Manager owns, joined by Shutdown.
  std::mutex threads_mu_;
  std::thread check_thread_;
  std::thread periodic_thread_;
  std::thread cleanup_thread_;
  bool threads_closed_ = false;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace lumrik::autoupdate

namespace lumrik::base::json {
template <>
struct Record<autoupdate::ManifestPackage> {
  using P = autoupdate::ManifestPackage;
  static constexpr auto fields =
      std::tuple{Field("url", &P::URL), Field("size", &P::Size), Field("sha256", &P::SHA256)};
};
template <>
struct Record<autoupdate::Manifest> {
  using M = autoupdate::Manifest;
  static constexpr auto fields =
      std::tuple{Field("schema", &M::Schema),
                 Field("version", &M::Version),
                 Field("minimum_supported_version", &M::MinimumSupportedVersion, kOmitEmpty),
                 Field("published_at", &M::PublishedAt),
                 Field("release_notes", &M::ReleaseNotes, kOmitEmpty),
                 Field("package", &M::Package)};
};
template <>
struct Record<autoupdate::TaskRecord> {
  using T = autoupdate::TaskRecord;
  static constexpr auto fields =
      std::tuple{Field("version", &T::Version),
                 Field("phase", &T::Phase),
                 Field("trigger", &T::Trigger, kOmitEmpty),
                 Field("mandatory", &T::Mandatory),
                 Field("minimum_supported_version", &T::MinimumSupportedVersion, kOmitEmpty),
                 Field("release_notes", &T::ReleaseNotes, kOmitEmpty),
                 Field("package", &T::Package),
                 Field("updater_pid", &T::UpdaterPID, kOmitEmpty),
                 Field("last_error", &T::LastError, kOmitEmpty),
                 Field("updated_at", &T::UpdatedAt),
                 Field("published_at", &T::PublishedAt, kOmitEmpty),
                 Field("startup_apply_failures", &T::StartupApplyFailures, kOmitEmpty),
                 Field("v2", &T::V2, kOmitEmpty),
                 Field("signed_envelope", &T::SignedEnvelope, kOmitEmpty)};
};
template <>
struct Record<autoupdate::Progress> {
  using P = autoupdate::Progress;
  static constexpr auto fields = std::tuple{
      Field("downloaded_bytes", &P::downloaded_bytes), Field("total_bytes", &P::total_bytes),
      Field("percent", &P::percent), Field("bytes_per_second", &P::bytes_per_second, kOmitEmpty)};
};
template <>
struct Record<autoupdate::StatusError> {
  using E = autoupdate::StatusError;
  static constexpr auto fields = std::tuple{Field("code", &E::code), Field("message", &E::message),
                                            Field("retryable", &E::retryable)};
};
template <>
struct Record<autoupdate::Status> {
  using S = autoupdate::Status;
  static constexpr auto fields =
      std::tuple{Field("build_version", &S::build_version, kOmitEmpty),
                 Field("bootstrap_protocol", &S::bootstrap_protocol, kOmitEmpty),
                 Field("phase", &S::phase, kOmitEmpty),
                 Field("recovery_required", &S::recovery_required, kOmitEmpty),
                 Field("allowed_actions", &S::allowed_actions, kOmitEmpty),
                 Field("enabled", &S::enabled),
                 Field("revision", &S::revision),
                 Field("state", &S::state),
                 Field("trigger", &S::trigger, kOmitEmpty),
                 Field("current_version", &S::current_version),
                 Field("latest_version", &S::latest_version, kOmitEmpty),
                 Field("minimum_supported_version", &S::minimum_supported_version, kOmitEmpty),
                 Field("mandatory", &S::mandatory),
                 Field("can_skip", &S::can_skip),
                 Field("package_size", &S::package_size, kOmitEmpty),
                 Field("release_notes", &S::release_notes, kOmitEmpty),
                 Field("progress", &S::progress, kOmitEmpty),
                 Field("error", &S::error, kOmitEmpty),
                 Field("checked_at", &S::checked_at, kOmitEmpty)};
};
}  // namespace lumrik::base::json
