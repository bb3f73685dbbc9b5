// The update state machine: configuration, restore from task.json, checks, download,
// staging, the mandatory apply and the Updater start.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatewire/updatewire.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::autoupdate {

namespace fs = std::filesystem;

// CheckAndDownload recognises ErrInvalidV2Release through base::Is rather than by its text, so
// rewording a message is harmless, but a wrapper that drops the named error from the chain would
// change which failure gets reported.
const base::Error ErrDisabled = base::Error::Named("automatic updates are disabled");
const base::Error ErrBusy = base::Error::Named("an update operation is already running");
const base::Error ErrUpdateNotReady = base::Error::Named("update package is not ready");
const base::Error ErrInvalidV2Release = base::Error::Named("v2 release verification failed");

namespace {

// These three limits cap the reply size FetchSmallFile accepts for a protocol 1 manifest, a
// protocol 2 envelope and a detached signature, so an endless reply cannot fill memory.
constexpr std::size_t maximumManifestBytes = 1048576;
constexpr std::size_t maximumEnvelopeBytes = 2097152;
constexpr std::size_t maximumSignatureBytes = 1024;
constexpr auto progressInterval = std::chrono::milliseconds(350);
// Counts failed start-up applies of one task: the first failure leaves it "ready" for another try,
// the second marks it "failed".
constexpr int startupApplyAttempts = 2;

// Zero and negative durations both count as unset, so no option can turn a delay or timeout off by
// being zero.
template <class D>
D orDefault(D value, D fallback) {
  return value.count() > 0 ? value : fallback;
}

// The percentage is integer division capped at 100: 50 of 200 bytes gives 25, and 210 of 200 still
// gives 100. With a total of zero the division is skipped and the percentage stays 0.
Progress progressFor(std::int64_t downloaded, std::int64_t total, std::int64_t rate) {
  Progress p{downloaded, total, 0, rate};
  if (total > 0)
    p.percent = static_cast<int>(std::min<std::int64_t>(downloaded * 100 / total, 100));
  return p;
}

// Removes one leading "v", so "v1.2.3" becomes "1.2.3". Comparisons use the NormalizeVersion form,
// while tasks, paths and the status use this bare form, and the two must not be mixed in string
// equality tests.
std::string stripV(std::string v) {
  if (v.starts_with('v')) v.erase(0, 1);
  return v;
}

// True while the Updater recorded for an "applying" task may still be at work.
bool updaterMayRun(const TaskRecord& task) {
  // A recorded PID decides alone. Without one, the Updater was still being started when the task
  // was last saved, so the task gets 30 seconds from UpdatedAt: at 29 seconds it still counts as
  // running, at 30 it does not. An unreadable timestamp counts as not running.
  if (task.UpdaterPID > 0) return updatebootstrap::ProcessExists(int(task.UpdaterPID));
  auto at = ParseRFC3339(task.UpdatedAt);
  if (!at) return false;
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return now - *at < std::int64_t(30) * 1000000000;
}

// The Updater is checked against its own bytes as read now; the pin then keeps it the
// same file until it has approved.
class systemStarter final : public ProcessStarter {
 public:
  base::Result<std::int64_t> Start(const std::string& executable,
                                   const std::vector<std::string>& args,
                                   const std::string& working_dir) override {
    return start(executable, args, working_dir, false);
  }
  base::Result<std::int64_t> StartRecovery(const std::string& executable,
                                           const std::vector<std::string>& args,
                                           const std::string& working_dir) override {
    return start(executable, args, working_dir, true);
  }

 private:
  // Shared by both entry points, which differ just in the recovery flag. The returned PID is what
  // Apply stores in the task, and updaterMayRun later tests it.
  static base::Result<std::int64_t> start(const std::string& executable,
                                          const std::vector<std::string>& args,
                                          const std::string& working_dir, bool recovery) {
    updatebootstrap::StartOptions o;
    o.executable = executable;
    std::ifstream in(base::PathFromUTF8(executable), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Size and hash come from the same buffer, so both describe a single read of the executable.
    o.expected.size = std::int64_t(bytes.str().size());
    o.expected.sha256 = base::Sha256Hex(bytes.str());
    o.args = args;
    o.working_dir = working_dir;
    o.recovery = recovery;
    auto started = LUMRIK_TRY(updatebootstrap::StartUpdater(o));
    return std::int64_t(started.identity.pid);
  }
};

}  // namespace

// Fills every unset option first, because the status fields, the HTTP client and Initialize below
// read the completed values. An HTTP client, starter or bootstrap function passed in by the caller
// takes precedence over the built-in one.
Manager::Manager(Options options) : opts_(std::move(options)) {
  if (opts_.BuildType.empty()) opts_.BuildType = std::string(buildinfo::Channel);
  if (opts_.Protocol == 0) opts_.Protocol = 1;
  if (opts_.BuildVersion.empty()) opts_.BuildVersion = opts_.CurrentVersion;
  opts_.CurrentVersion = std::string(base::text::TrimSpace(opts_.CurrentVersion));
  if (opts_.CurrentVersion.empty()) opts_.CurrentVersion = "0.0.0";
  if (opts_.InstallDir.empty()) opts_.InstallDir = ".";
  // This is the process the Updater is told to wait for through --wait-pid, so the fallback is the
  // running process itself.
  if (opts_.LauncherPID <= 0) opts_.LauncherPID = CurrentProcessID();
  if (opts_.ExecutableName.empty()) opts_.ExecutableName = "Launcher.exe";
  if (opts_.GatewayExecutableName.empty()) opts_.GatewayExecutableName = "Portvane.exe";
  opts_.CheckInterval = orDefault(opts_.CheckInterval, std::chrono::milliseconds(6 * 3600 * 1000));
  opts_.RequestTimeout = orDefault(opts_.RequestTimeout, std::chrono::milliseconds(30000));
  opts_.MandatoryApplyDelay =
      orDefault(opts_.MandatoryApplyDelay, std::chrono::milliseconds(10000));
  opts_.ApplyShutdownDelay = orDefault(opts_.ApplyShutdownDelay, std::chrono::milliseconds(250));
  opts_.DownloadStallLimit = orDefault(opts_.DownloadStallLimit, std::chrono::milliseconds(60000));
  status_.build_version = opts_.BuildVersion;
  status_.enabled = opts_.Enabled;
  status_.current_version = opts_.CurrentVersion;
  http_ = opts_.HTTP ? opts_.HTTP : NewSystemHTTPClient(opts_.RequestTimeout);
  starter_ = opts_.StartProcess ? opts_.StartProcess : std::make_shared<systemStarter>();
  if (!opts_.PrepareBootstrap)
    opts_.PrepareBootstrap = [](const base::Context& ctx, const std::string& updater,
                                const updatewire::PrepareRequest& request) {
      return updatebootstrap::Start(ctx, updater, request);
    };
  // A disabled Manager never reads task.json.
  if (opts_.Enabled) Initialize();
}

Manager::~Manager() { Shutdown(); }

// Validates the options in order and stops at the first bad one. A refusal leaves configured_
// unset, and CheckAsync then returns the stored error message instead of starting a check. The
// constructor calls this before other threads can exist, so it touches the state without mu_.
void Manager::Initialize() {
  const auto refuse = [&](std::string code, std::string message) {
    status_.state = "error";
    status_.error = StatusError{std::move(code), std::move(message), false};
  };
  if (opts_.BuildType != "stable" && opts_.BuildType != "test")
    return refuse("invalid_product", "unknown product build type");
  product_id_ = opts_.BuildType == "stable" ? "Lumrik" : "Lumrik-Test";
  auto version = NormalizeVersion(opts_.CurrentVersion);
  if (!version) return refuse("invalid_current_version", version.error().Text());
  // From here on CurrentVersion is known to normalise, which lets later code call value() on
  // NormalizeVersion(opts_.CurrentVersion) without testing it.
  opts_.CurrentVersion = stripV(*version);
  status_.current_version = opts_.CurrentVersion;
  if (auto dirs = ValidateManagedDirectory(opts_.InstallDir, opts_.UpdateDir); !dirs)
    return refuse("invalid_update_directory", dirs.error().Text());
  auto manifest_url = ParseManifestURL(opts_.ManifestURL);
  if (!manifest_url) return refuse("invalid_manifest_url", manifest_url.error().Text());
  origin_ = OriginOf(*manifest_url);
  if (opts_.Protocol != 1 && opts_.Protocol != 2)
    return refuse("unsupported_update_protocol", "unsupported configured update protocol");
  if (opts_.Protocol == 2) {
    if (auto sub = ValidateSubscription(); !sub)
      return refuse("invalid_subscription", sub.error().Text());
  }
  auto key = ParsePublicKey(opts_.ManifestPublicKey);
  if (!key) return refuse("invalid_public_key", key.error().Text());
  public_key_ = *key;
  // Comes after the directory, protocol and key checks, since reading the task depends on a
  // validated update directory and, for protocol 2, verifies the stored release again.
  auto task = ReadTask();
  if (!task) return refuse("invalid_update_state", task.error().Text());
  task_ = std::move(*task);
  if (task_) {
    // Seeds the replay limits from the saved task, so a description older than the saved one is
    // refused even after a restart. The version is also needed by Apply, which installs nothing
    // but the latest verified version.
    latest_verified_version_ = task_->Version;
    if (auto published = ParseRFC3339(task_->PublishedAt)) newest_published_ = *published;
    if (task_->V2) newest_revision_ = task_->V2->Revision;
  }
  RestoreStatusFromTask();
  configured_ = true;
}

// The path depends on the version alone, so a later run finds the partial file that an interrupted
// download of the same version left behind.
std::string Manager::PackagePath(std::string_view version) const {
  return (base::PathFromUTF8(opts_.UpdateDir) / "downloads" /
          base::PathFromUTF8("Lumrik-Core-Update-" + SafeVersion(version) + ".zip"))
      .string();
}

std::string Manager::StagingPath(std::string_view version) const {
  return (base::PathFromUTF8(opts_.UpdateDir) / "staging" /
          base::PathFromUTF8(SafeVersion(version)))
      .string();
}

std::string Manager::UserAgent() const {
  return "Lumrik-Launcher/" + opts_.BuildVersion + " (channel=" + std::string(buildinfo::Channel) +
         ") Lumrik-Updater/" + opts_.CurrentVersion;
}

// Tells three outcomes apart: no file gives an empty optional, a usable file gives the task, and
// anything unreadable or out of range is an error that makes Initialize refuse. A damaged task is
// therefore reported and not silently treated as absent.
base::Result<std::optional<TaskRecord>> Manager::ReadTask() {
  const fs::path path = base::PathFromUTF8(opts_.UpdateDir) / "task.json";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing and ends in the
  // open error below instead of passing for "no task".
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<TaskRecord>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("read update task: cannot open {}", path.string());
  std::stringstream bytes;
  bytes << in.rdbuf();
  TaskRecord task;
  if (auto decoded = base::json::DecodeLenient(bytes.str(), task); !decoded)
    return base::Fail(base::Wrap(decoded.error(), "parse update task"));
  // RestoreStatusFromTask calls value() on the normalised task version and relies on this check.
  if (auto v = NormalizeVersion(task.Version); !v)
    return base::Fail(base::Wrap(v.error(), "update task version"));
  if (task.Phase != "downloading" && task.Phase != "ready" && task.Phase != "applying" &&
      task.Phase != "failed")
    return base::Failf("update task phase {} is invalid", base::text::Quote(task.Phase));
  // A task without a trigger is read as an automatic one; any other unknown value is an error.
  if (task.Trigger.empty()) task.Trigger = "automatic";
  if (task.Trigger != "automatic" && task.Trigger != "manual")
    return base::Failf("update task trigger {} is invalid", base::text::Quote(task.Trigger));
  if (opts_.Protocol == 2) task = LUMRIK_TRY(VerifyPersistedV2(std::move(task)));
  return std::optional<TaskRecord>(std::move(task));
}

// The caller must hold mu_, except during construction. With no task it succeeds without touching
// the disk, so clearing task_ does not remove an existing task.json.
base::Result<> Manager::WriteTaskLocked() {
  if (!task_) return base::Ok();
  // Each save renews the timestamp from which updaterMayRun measures its 30 seconds while no PID
  // is known.
  task_->UpdatedAt = FormatRFC3339(Clock::now());
  return atomicfile::WriteJSON((base::PathFromUTF8(opts_.UpdateDir) / "task.json").string(),
                               *task_);
}

// Turns the saved phase into a status for this run. Phases that cannot simply continue are
// changed: a dead "applying" becomes "failed", and an unusable "ready" goes back to "downloading"
// in memory.
void Manager::RestoreStatusFromTask() {
  if (!task_) return;
  const std::string current = NormalizeVersion(opts_.CurrentVersion).value();
  const std::string version = NormalizeVersion(task_->Version).value();
  // The saved release is already installed or older, for example task 1.4.0 with 1.4.0 running
  // after a successful update. Returning here leaves latest_version empty, which is how Start
  // later sees that the task is not newer and that its leftovers may be removed.
  if (updatewire::CompareSemVer(version, current) <= 0) {
    status_.state = "idle";
    return;
  }
  TaskRecord& t = *task_;
  status_.latest_version = t.Version;
  status_.minimum_supported_version = t.MinimumSupportedVersion;
  status_.release_notes = t.ReleaseNotes;
  status_.package_size = t.Package.Size;
  status_.mandatory = t.Mandatory;
  status_.can_skip = !t.Mandatory;
  status_.trigger = t.Trigger.empty() ? "automatic" : t.Trigger;
  if (t.Phase == "failed") {
    status_.state = "error";
    status_.error = StatusError{"apply_failed", "更新安装失败，请重试", true};
  } else if (t.Phase == "applying") {
    if (updaterMayRun(t)) {
      status_.state = "applying";
    } else {
      // Saved at once, so the next start sees a failed installation and does not judge the old PID
      // again, which by then could belong to another process.
      t.Phase = "failed";
      t.LastError = "previous update installation was interrupted";
      (void)WriteTaskLocked();
      status_.state = "error";
      status_.error = StatusError{"apply_interrupted", "上次更新安装被中断", true};
    }
  } else if (t.Phase == "ready" && t.V2) {
    // The session that prepared it ended with the last run: prepared again after a check.
    t.Phase = "downloading";
    status_.state = "available";
  } else if (t.Phase == "ready" && BundleComplete(StagingPath(t.Version))) {
    status_.state = "ready";
    status_.progress = progressFor(t.Package.Size, t.Package.Size, 0);
  } else {
    // Reached by an unfinished download and by a "ready" task whose staged files are incomplete.
    // The size of the package file on disk supplies the progress shown until the next check; if it
    // cannot be read, no progress is set.
    t.Phase = "downloading";
    status_.state = "available";
    std::error_code ec;
    const auto size = fs::file_size(base::PathFromUTF8(PackagePath(t.Version)), ec);
    if (!ec) status_.progress = progressFor(std::int64_t(size), t.Package.Size, 0);
  }
}

// The caller must hold mu_, shared or exclusive. The phase, the recovery flag and the allowed
// actions are derived on the copy, so status_ keeps only what was set explicitly. Code that
// changes state clears allowed_actions, otherwise the old list would suppress the derivation here.
Status Manager::CloneStatus() const {
  Status s = status_;
  if (s.phase.empty()) s.phase = s.state;
  if (s.state == "error" && s.error) {
    // These two codes override the stored phase and actions, so an interrupted installation offers
    // "recover" and not the "check" that other retryable errors get.
    if (s.error->code == "apply_interrupted") {
      s.recovery_required = true;
      s.phase = "recovery_required";
      s.allowed_actions = {"recover"};
    } else if (s.error->code == "invalid_installation_record") {
      s.recovery_required = true;
      s.phase = "recovery_required";
      s.allowed_actions = {"repair"};
    } else if (s.error->retryable && s.allowed_actions.empty()) {
      s.allowed_actions = {"check"};
    }
  }
  if (s.allowed_actions.empty()) {
    if (s.state == "idle" && s.enabled) s.allowed_actions = {"check"};
    if (s.state == "ready") s.allowed_actions = {"apply"};
  }
  return s;
}

// NotifyLocked calls a copy of the observer, so a notification already under way can still reach
// the previous one after this returns.
void Manager::SetObserver(std::function<void(const Status&)> observer) {
  std::unique_lock lock(mu_);
  observer_ = std::move(observer);
}

Status Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  return CloneStatus();
}

// Takes over the caller's lock and returns with it released; a caller that needs the state
// afterwards must lock again and recheck it, as Apply does. The observer runs unlocked on the
// calling thread, so it can call Snapshot without deadlock. Notifications from different threads
// may overlap, and the revision shows which status is newer.
void Manager::NotifyLocked(std::unique_lock<std::shared_mutex>& lock) {
  ++status_.revision;
  Status copy = CloneStatus();
  auto observer = observer_;
  lock.unlock();
  if (observer) observer(copy);
}

// The change runs with mu_ held, so it must not call a method that locks mu_, and the caller must
// have released mu_ beforehand.
void Manager::Publish(const std::function<void(Status&)>& change) {
  std::unique_lock lock(mu_);
  change(status_);
  NotifyLocked(lock);
}

// Locks mu_ itself, so callers unlock first.
void Manager::Fail(const std::string& code, const std::string& message, bool retryable,
                   std::optional<base::Error> cause) {
  std::unique_lock lock(mu_);
  // Only an installation in progress is marked failed. A failed check or download leaves the
  // task's phase alone, so a staged or partly downloaded release is not lost to a network error.
  if (task_ && task_->Phase == "applying") {
    task_->Phase = "failed";
    task_->LastError = cause ? cause->Text() : message;
    (void)WriteTaskLocked();
  }
  status_.state = "error";
  status_.phase = "error";
  status_.allowed_actions.clear();
  status_.error = StatusError{code, message, retryable};
  NotifyLocked(lock);
}

Manager::CheckResult Manager::CheckAsync() { return CheckAsync("manual"); }

// Admits at most one check at a time. Setting the state to "checking" under mu_ is the gate: a
// second caller sees it and gets ErrBusy. The flag in the result tells whether a check was
// started; a manual request on a staged update starts none and still reports no error.
Manager::CheckResult Manager::CheckAsync(const std::string& trigger) {
  std::unique_lock lock(mu_);
  if (!opts_.Enabled) return {CloneStatus(), false, ErrDisabled};
  if (!configured_)
    return {CloneStatus(), false,
            base::Error(status_.error ? status_.error->message
                                      : "automatic update configuration is invalid")};
  if (shut_down_) return {CloneStatus(), false, ErrBusy};
  // Automatic checks go on while an update is staged, so that a withdrawn release is
  // dropped before it is installed at exit or at the next start.
  if (status_.state == "ready" && trigger != "automatic")
    return {CloneStatus(), false, std::nullopt};
  if (status_.state == "checking" || status_.state == "downloading" || status_.state == "applying")
    return {CloneStatus(), false, ErrBusy};
  status_.state = "checking";
  status_.phase = "checking";
  status_.allowed_actions.clear();
  status_.trigger = trigger;
  status_.progress.reset();
  status_.error.reset();
  ++status_.revision;
  Status copy = CloneStatus();
  auto observer = observer_;
  // Copied under mu_ because Start replaces ctx_; the check then keeps the context it was admitted
  // with.
  base::Context ctx = ctx_;
  lock.unlock();
  if (observer) observer(copy);
  // Taken after mu_ has been released. The thread being joined needs mu_ to publish, so joining it
  // with mu_ held could deadlock.
  std::lock_guard threads(threads_mu_);
  if (threads_closed_) return {copy, false, ErrBusy};
  // Admission refuses while a check runs, so the previous thread has published its end.
  if (check_thread_.joinable()) check_thread_.join();
  check_thread_ = std::thread([this, ctx, trigger] { CheckAndDownload(ctx, trigger); });
  return {copy, true, std::nullopt};
}

base::Result<std::string> Manager::FetchSmallFile(const base::Context& ctx, const std::string& url,
                                                  std::size_t maximum) {
  base::http::Request r;
  r.url = url;
  r.headers.push_back({"User-Agent", UserAgent()});
  r.max_response_bytes = std::int64_t(maximum);
  auto resp = DoFollowing(*http_, ctx, r, origin_);
  if (!resp) {
    if (const auto* info = base::http::FailureOf(resp.error()); info && info->too_large)
      return base::Failf("update response is too large");
    return base::Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299)
    return base::Failf("update server returned HTTP {}", resp->status);
  // Repeats the limit given to the client, since the HTTP client can be supplied through the
  // options and might not enforce it.
  if (resp->body.size() > maximum) return base::Failf("update response is too large");
  return std::move(resp->body);
}

// Protocol 2 gets one signed envelope; protocol 1 fetches the manifest and then a separate
// signature, which covers the raw bytes as received. Both end in the same Manifest, so later steps
// only look at whether V2 is set.
base::Result<Manifest> Manager::FetchManifest(const base::Context& ctx) {
  if (opts_.Protocol == 2) {
    std::string raw = LUMRIK_TRY(FetchSmallFile(ctx, opts_.ManifestURL, maximumEnvelopeBytes));
    auto verified = updatewire::VerifyEnvelope(raw, public_key_, Subscription(), opts_.ManifestURL);
    if (!verified)
      return base::Fail(
          base::Error::WithCause(ErrInvalidV2Release.Text() + ": " + verified.error().Text(),
                                 *base::Join(ErrInvalidV2Release, verified.error())));
    const updatewire::Payload& p = verified->payload;
    Manifest m;
    m.V2 = p;
    // The envelope is kept byte for byte, because the signature has to be verified again when the
    // task is read back from disk.
    m.SignedEnvelope = std::move(raw);
    m.Schema = 2;
    m.Version = p.Version;
    m.MinimumSupportedVersion = p.MinimumSupportedVersion;
    m.PublishedAt = p.PublishedAt;
    m.ReleaseNotes = p.ReleaseNotes;
    m.Package = {p.Pkg.URL, p.Pkg.Size, p.Pkg.SHA256};
    return m;
  }
  const std::string raw = LUMRIK_TRY(FetchSmallFile(ctx, opts_.ManifestURL, maximumManifestBytes));
  const std::string sig_url = LUMRIK_TRY(DetachedSignatureURL(opts_.ManifestURL));
  const std::string sig_text = LUMRIK_TRY(FetchSmallFile(ctx, sig_url, maximumSignatureBytes));
  const std::string sig = LUMRIK_TRY(ParseSignature(sig_text));
  return VerifyAndParseManifest(raw, sig, public_key_, opts_.ManifestURL, opts_.BuildType);
}

// Body of the check thread: fetch, compare with what is already known, then end as "idle", return
// to "ready", or save a new task and download it on this same thread. Each early return publishes
// a final state first, otherwise the status would stay "checking" and block further checks.
void Manager::CheckAndDownload(base::Context ctx, std::string trigger) {
  auto manifest = FetchManifest(ctx);
  if (!manifest) {
    if (base::Is(manifest.error(), ErrInvalidV2Release))
      return Fail("manifest_invalid", "更新描述校验失败，请检查发布材料", false, manifest.error());
    return Fail("check_failed", "检查更新失败", true, manifest.error());
  }
  const std::string checked_at = FormatRFC3339(Clock::now());
  const std::int64_t published = ParseRFC3339(manifest->PublishedAt).value();
  const std::string current = NormalizeVersion(opts_.CurrentVersion).value();
  const std::string release = NormalizeVersion(manifest->Version).value();
  const std::string version = stripV(release);
  // A manifest without V2 counts as revision 0, so for protocol 1 the publication time does the
  // work.
  const std::uint32_t revision = manifest->V2 ? manifest->V2->Revision : 0;
  std::optional<std::string> withdrawn_staging;
  std::shared_ptr<updatebootstrap::Client> withdrawn_session;
  {
    std::unique_lock lock(mu_);
    // A replayed older description must not roll the release back or freeze it.
    if (published < newest_published_ || revision < newest_revision_) {
      lock.unlock();
      return Fail("check_failed", "检查更新失败", true,
                  base::Error("release description is older than one already verified"));
    }
    newest_published_ = published;
    newest_revision_ = revision;
    latest_verified_version_ = version;
    // A staged release that the newest description no longer names is withdrawn.
    if (task_ && task_->Version != version && task_->Phase != "applying") {
      withdrawn_staging = StagingPath(task_->Version);
      withdrawn_session = std::exchange(bootstrap_, nullptr);
      task_.reset();
      ++task_generation_;
    }
  }
  if (withdrawn_session) withdrawn_session->Close();
  if (withdrawn_staging) (void)RemoveManagedStaging(opts_.UpdateDir, *withdrawn_staging);
  {
    // Still the staged (or prepared) release: back to "ready" without another download.
    std::unique_lock lock(mu_);
    // A protocol 2 release counts as staged only while its bootstrap session is still held;
    // protocol 1 needs just the complete files on disk.
    const bool staged = task_ && task_->Version == version && task_->Phase == "ready" &&
                        (task_->V2 ? bootstrap_ != nullptr : BundleComplete(StagingPath(version)));
    if (staged) {
      // Copied out before unlocking, because Publish locks mu_ itself and task_ may change in
      // between.
      const std::int64_t size = task_->Package.Size;
      const std::string phase = task_->V2 ? "prepared" : "ready";
      lock.unlock();
      return Publish([&](Status& s) {
        s.state = "ready";
        s.phase = phase;
        s.trigger = trigger;
        s.progress = progressFor(size, size, 0);
        s.checked_at = checked_at;
      });
    }
  }
  // An equal version is no update either: release 1.4.0 on a running 1.4.0 or 1.5.0 ends as
  // "idle". Clearing the earlier release's fields also lifts a mandatory block it had set.
  if (updatewire::CompareSemVer(release, current) <= 0) {
    const std::string minimum = manifest->MinimumSupportedVersion;
    return Publish([&](Status& s) {
      s.state = "idle";
      s.phase = "idle";
      s.allowed_actions.clear();
      s.trigger = trigger;
      s.latest_version.clear();
      s.minimum_supported_version = minimum;
      s.mandatory = false;
      s.can_skip = true;
      s.progress.reset();
      s.error.reset();
      s.checked_at = checked_at;
    });
  }
  // Mandatory means the running version is below the stated minimum: with minimum 1.3.0, version
  // 1.2.0 must update while 1.3.0 may skip. Without a minimum nothing is mandatory.
  const bool mandatory =
      !manifest->MinimumSupportedVersion.empty() &&
      updatewire::CompareSemVer(current,
                                NormalizeVersion(manifest->MinimumSupportedVersion).value()) < 0;
  TaskRecord task;
  task.Version = version;
  task.Phase = "downloading";
  task.Trigger = trigger;
  task.Mandatory = mandatory;
  task.MinimumSupportedVersion = manifest->MinimumSupportedVersion;
  task.ReleaseNotes = manifest->ReleaseNotes;
  task.Package = manifest->Package;
  task.PublishedAt = manifest->PublishedAt;
  task.V2 = manifest->V2;
  // Base64 because the envelope is raw bytes and the task is stored as JSON.
  if (manifest->V2) task.SignedEnvelope = base::base64::Encode(manifest->SignedEnvelope);
  {
    std::unique_lock lock(mu_);
    // The task is saved before the download begins, so a run that ends midway leaves a record to
    // restore from. The new generation number tells an Apply still waiting for its Updater that
    // the task it started with has been replaced.
    task_ = task;
    ++task_generation_;
    if (auto written = WriteTaskLocked(); !written) {
      lock.unlock();
      return Fail("state_write_failed", "无法保存更新状态", true, written.error());
    }
  }
  Publish([&](Status& s) {
    s.state = "available";
    s.phase = "available";
    s.allowed_actions.clear();
    s.trigger = trigger;
    s.latest_version = task.Version;
    s.minimum_supported_version = task.MinimumSupportedVersion;
    s.mandatory = mandatory;
    s.can_skip = !mandatory;
    s.package_size = task.Package.Size;
    s.release_notes = task.ReleaseNotes;
    s.checked_at = checked_at;
    s.error.reset();
  });
  DownloadTask(ctx, task);
}

// Works on the caller's copy of the task, so mu_ is not held during the transfer and Snapshot
// stays responsive.
void Manager::DownloadTask(const base::Context& ctx, const TaskRecord& task) {
  const std::string package = PackagePath(task.Version);
  std::error_code ec;
  fs::create_directories(base::PathFromUTF8(package).parent_path(), ec);
  if (ec) return Fail("download_failed", "创建更新下载目录失败", true, base::Error(ec.message()));
  Publish([](Status& s) {
    s.state = "downloading";
    s.phase = "downloading";
    s.allowed_actions.clear();
    s.error.reset();
  });
  const auto began = std::chrono::steady_clock::now();
  auto last_publish = began;
  std::int64_t rate = 0;
  DownloadRequest req;
  req.url = task.Package.URL;
  req.path = package;
  req.size = task.Package.Size;
  req.sha256 = task.Package.SHA256;
  req.user_agent = UserAgent();
  req.origin = origin_;
  req.stall_limit = opts_.DownloadStallLimit;
  // The first count covers this run alone, the second the bytes kept from an earlier one. With 300
  // bytes taken over and 100 received in 2 seconds, the rate is 50 bytes per second while the
  // progress shows 400.
  req.on_progress = [&](std::int64_t run, std::int64_t taken_over) {
    const auto now = std::chrono::steady_clock::now();
    // Limits observers to one update per 350 ms, however small the received pieces are.
    if (now - last_publish < progressInterval) return;
    last_publish = now;
    const double secs = std::chrono::duration<double>(now - began).count();
    rate = secs > 0 ? std::int64_t(double(run) / secs) : 0;
    const Progress p = progressFor(run + taken_over, task.Package.Size, rate);
    Publish([&](Status& s) {
      s.state = "downloading";
      s.progress = p;
    });
  };
  auto done = Download(*http_, ctx, req);
  // Tested before the result, so that a cancelled transfer is not reported as a download error.
  if (ctx.Err()) return;  // shut down: the partial file stays for the next run
  if (!done) {
    if (base::Is(done.error(), ErrHashMismatch))
      return Fail("hash_mismatch", "更新包校验失败", true, done.error());
    return Fail("download_failed", "更新包下载失败", true, done.error());
  }
  // The throttle may have swallowed the last callback, so the full size is published explicitly.
  Publish([&](Status& s) {
    s.state = "downloading";
    s.progress = progressFor(task.Package.Size, task.Package.Size, rate);
  });
  PrepareBundle(task, package);
}

// Protocol 1 staging: empty the directory, extract, then mark the task "ready". Protocol 2 goes
// through its own preparation instead.
void Manager::PrepareBundle(const TaskRecord& task, const std::string& package) {
  if (task.V2) return PrepareBootstrapBundle(task, package);
  const std::string staging = StagingPath(task.Version);
  // Old contents go first, so files from an earlier attempt cannot mix with the new bundle; a
  // failed extraction is removed again for the same reason.
  if (auto removed = RemoveManagedStaging(opts_.UpdateDir, staging); !removed)
    return Fail("package_prepare_failed", "清理更新暂存目录失败", true, removed.error());
  if (auto extracted = ExtractBundle(package, staging, opts_.BuildType, task.Version); !extracted) {
    (void)RemoveManagedStaging(opts_.UpdateDir, staging);
    return Fail("package_prepare_failed", "解压更新包失败", true, extracted.error());
  }
  bool mandatory = false;
  {
    std::unique_lock lock(mu_);
    // Extraction ran without the lock, so the task may have been replaced or dropped meanwhile;
    // its phase must not then be set on behalf of this package.
    if (!task_ || task_->Version != task.Version) return;
    task_->Phase = "ready";
    task_->UpdaterPID = 0;
    task_->LastError.clear();
    if (auto written = WriteTaskLocked(); !written) {
      lock.unlock();
      return Fail("state_write_failed", "无法保存更新状态", true, written.error());
    }
    mandatory = status_.mandatory;
  }
  Publish([&](Status& s) {
    s.state = "ready";
    s.phase = "ready";
    s.progress = progressFor(task.Package.Size, task.Package.Size, 0);
    s.error.reset();
  });
  // Called after the lock's scope has ended, because it locks mu_ itself.
  if (mandatory) ScheduleMandatoryApply();
}

// A newer schedule replaces a pending one, so at most one mandatory apply is waiting. The timer
// does not test the state; Apply does so when it fires and refuses if the update is no longer
// ready.
void Manager::ScheduleMandatoryApply() {
  std::unique_lock lock(mu_);
  if (shut_down_) return;
  if (mandatory_timer_) mandatory_timer_->Cancel();
  mandatory_timer_.emplace(base::Clock::now() + opts_.MandatoryApplyDelay,
                           [this] { (void)Apply(true, true); });
}

// The Updater waits for the launcher process named here, then works from the staging directory to
// the install directory. The restart flag is false when the user is leaving, so the launcher is
// not opened again.
std::vector<std::string> Manager::ApplyArgs(const TaskRecord& task, bool restart) const {
  return {"--wait-pid",
          std::to_string(opts_.LauncherPID),
          "--install-dir",
          opts_.InstallDir,
          "--staging-dir",
          StagingPath(task.Version),
          "--update-dir",
          opts_.UpdateDir,
          "--target-version",
          task.Version,
          "--launcher-name",
          opts_.ExecutableName,
          "--gateway-name",
          opts_.GatewayExecutableName,
          "--wait-timeout",
          "17m",
          restart ? "--restart=true" : "--restart=false"};
}

// Saves "applying", starts the Updater with mu_ released, then locks again and records the
// outcome. Success means the Updater has started, not that the installation is finished.
base::Result<> Manager::Apply(bool restart, bool request_shutdown) {
  // The launcher core's start-up apply is the one call with a restart and no shutdown
  // request; its failures are counted so a broken staged update cannot block every start.
  if (opts_.Protocol == 2) return ApplyBootstrap(restart, request_shutdown);
  const bool at_startup = restart && !request_shutdown;
  std::unique_lock lock(mu_);
  // starting_ shuts out a second call while the lock is released below. The version test keeps a
  // staged release from being installed once a newer one has been verified.
  if (status_.state != "ready" || !task_ || starting_ || task_->Version != latest_verified_version_)
    return base::Fail(ErrUpdateNotReady);
  const std::string staging = StagingPath(task_->Version);
  if (!BundleComplete(staging)) return base::Failf("staged update bundle is incomplete");
  const std::string executable = (base::PathFromUTF8(staging) / "Updater.exe").string();
  const auto args = ApplyArgs(*task_, restart);
  // Saved before the start, so that if the launcher dies in between, the next run still finds an
  // installation in progress. PID 0 marks the gap before the process is known. If saving fails,
  // the phase is put back and nothing is started.
  task_->Phase = "applying";
  task_->UpdaterPID = 0;
  task_->LastError.clear();
  if (auto written = WriteTaskLocked(); !written) {
    task_->Phase = "ready";
    return base::Fail(written.error());
  }
  starting_ = true;
  const std::uint64_t generation = task_generation_;
  status_.state = "applying";
  status_.phase = "applying";
  status_.error.reset();
  NotifyLocked(lock);

  auto started = starter_->Start(executable, args, staging);

  lock.lock();
  // The lock was released during the start, so the task may be a different one now. The outcome
  // must not be written to it, and the caller gets an error whether or not the Updater started.
  if (!task_ || generation != task_generation_ || !starting_) {
    if (started) return base::Failf("update state changed during updater startup approval");
    return base::Fail(
        base::Wrap(started.error(), "start update installer after update state changed"));
  }
  starting_ = false;
  if (!started) {
    task_->UpdaterPID = 0;
    task_->LastError = started.error().Text();
    // Only start-up attempts add to the count, so failures at exit or on request do not use up the
    // two tries. The first start-up failure gives 1 and returns to "ready"; the second gives 2,
    // and the task becomes "failed".
    if (at_startup) ++task_->StartupApplyFailures;
    const bool give_up = task_->StartupApplyFailures >= startupApplyAttempts;
    task_->Phase = give_up ? "failed" : "ready";
    auto written = WriteTaskLocked();
    if (give_up) {
      status_.state = "error";
      status_.phase = "error";
      status_.error =
          StatusError{"apply_failed", "更新安装失败，请重试: " + task_->LastError, true};
    } else {
      status_.state = "ready";
      status_.phase = "ready";
      status_.error = StatusError{"apply_start_failed", "无法启动更新安装", true};
    }
    status_.allowed_actions.clear();
    NotifyLocked(lock);
    base::Error err = base::Wrap(started.error(), "start update installer");
    // Both errors are passed on, since with the save failed the task on disk still says
    // "applying".
    if (!written) {
      return base::Fail(
          *base::Join(err, base::Wrap(written.error(), "restore ready update state")));
    }
    return base::Fail(err);
  }
  // From now on updaterMayRun follows this process instead of the 30-second allowance.
  task_->UpdaterPID = *started;
  task_->LastError.clear();
  task_->StartupApplyFailures = 0;
  (void)WriteTaskLocked();
  // OnApply runs from a timer after the delay, not from inside this call, which still holds mu_
  // here.
  if (request_shutdown && opts_.OnApply && !shut_down_)
    apply_timer_.emplace(base::Clock::now() + opts_.ApplyShutdownDelay, opts_.OnApply);
  return base::Ok();
}

// Asks for no restart and no shutdown, as the launcher is already closing. The state is read
// without keeping the lock, which is fine because Apply tests it again.
bool Manager::ApplyOnExit() {
  if (Snapshot().state != "ready") return false;
  return Apply(false, false).has_value();
}

bool Manager::ApplyInProgress() const {
  std::shared_lock lock(mu_);
  // starting_ covers the time before a PID is known, however long the start takes.
  return status_.state == "applying" && task_ && (starting_ || updaterMayRun(*task_));
}

// Keeps a task whose start-up attempts are used up from being tried again at launch.
bool Manager::ShouldApplyAtStartup() const {
  std::shared_lock lock(mu_);
  return status_.state == "ready" && task_ && task_->StartupApplyFailures < startupApplyAttempts;
}

bool Manager::BlocksBusinessOperations() const {
  const Status s = Snapshot();
  // A mandatory release blocks from the moment it is found, so also while it is downloading or
  // after its download failed.
  return s.enabled && (s.mandatory || s.state == "applying");
}

// Takes effect once; later calls, and calls after Shutdown, do nothing. The context must be in
// place before the first CheckAsync, which copies it for its thread.
void Manager::Start(const base::Context& parent) {
  Status status;
  bool have_task = false, task_newer = false;
  {
    std::unique_lock lock(mu_);
    if (started_ || shut_down_) return;
    started_ = true;
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_.emplace(std::move(cancel));
    status = status_;
    have_task = task_.has_value();
    // RestoreStatusFromTask sets latest_version only for a task newer than the running version.
    task_newer = !status_.latest_version.empty();
  }
  if (!opts_.Enabled) return;
  {
    std::lock_guard threads(threads_mu_);
    if (threads_closed_) return;
    // After a successful update task.json stays; its leftovers are cleared all the same.
    if (!have_task || !task_newer)
      cleanup_thread_ = std::thread([this] { CleanupCompletedArtifacts(); });
  }
  // The staged mandatory update is applied after the delay without another check, and no periodic
  // loop is started on this path.
  if (status.state == "ready" && status.mandatory) {
    ScheduleMandatoryApply();
    return;
  }
  // CheckAsync locks threads_mu_ itself, so it has to run before the lock below is taken. For a
  // restored "applying" state no check is made; the periodic loop watches the Updater instead.
  if (status.state != "applying") (void)CheckAsync("automatic");
  std::lock_guard threads(threads_mu_);
  if (!threads_closed_) periodic_thread_ = std::thread([this] { PeriodicLoop(); });
}

void Manager::PeriodicLoop() {
  std::unique_lock lock(wake_mu_);
  for (;;) {
    // While a restored installation is "applying", watch for its Updater going away so
    // business operations are not held back for the whole run.
    const bool watching = Snapshot().state == "applying";
    const auto wait = watching ? std::chrono::milliseconds(1000) : opts_.CheckInterval;
    // Returns true only when stop_ is set, so Shutdown ends even a wait of several hours at once;
    // a timeout gives false and goes on to the work below.
    if (wake_.wait_for(lock, wait, [this] { return stop_; })) return;
    // Released during the work, so Shutdown can set stop_ without waiting for it.
    lock.unlock();
    if (watching) {
      std::unique_lock m(mu_);
      // Tested again under mu_, because the state may have changed during the wait. An Updater
      // that is still being started is not taken for a dead one.
      if (status_.state == "applying" && task_ && !starting_ && !updaterMayRun(*task_)) {
        m.unlock();
        Fail("apply_interrupted", "上次更新安装被中断", true,
             base::Error("the update installer ended without finishing the installation"));
      }
    } else {
      (void)CheckAsync("automatic");
    }
    lock.lock();
  }
}

void Manager::CleanupCompletedArtifacts() {
  {
    std::unique_lock lock(wake_mu_);
    // Shutdown cuts this wait short, and the cleanup is then left to a later run.
    if (wake_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_; })) return;
  }
  std::ifstream in(base::PathFromUTF8(opts_.UpdateDir) / "result.json", std::ios::binary);
  if (!in) return;
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto doc = base::json::Parse(bytes.str());
  // Anything but a readable result with status "success" leaves the files in place, including a
  // missing or malformed result.json.
  if (!doc || !doc->is_object() || !doc->contains("status") || !(*doc)["status"].is_string() ||
      (*doc)["status"].get<std::string>() != "success")
    return;
  std::error_code ec;
  const fs::path root = fs::absolute(base::PathFromUTF8(opts_.UpdateDir), ec);
  if (ec) return;
  for (const char* name : {"downloads", "staging"}) {
    const fs::path p = fs::absolute(base::PathFromUTF8(opts_.UpdateDir) / name, ec);
    // Removal is recursive, so it goes ahead only if the path is exactly the named folder directly
    // under the update directory.
    if (!ec && p.lexically_normal() == (root / name).lexically_normal())
      (void)base::file::RemoveTree(p.string());
  }
}

// Joins with threads_mu_ held, so no new check thread can be stored meanwhile. It must not be
// called from the check thread, which would wait for itself.
void Manager::WaitIdle() {
  std::lock_guard threads(threads_mu_);
  if (check_thread_.joinable()) check_thread_.join();
}

// First refuses new work and cancels what is running, then wakes the sleepers, then joins. It can
// be called again, as the destructor does: the handles have been moved out and nothing is left to
// join.
void Manager::Shutdown() {
  std::shared_ptr<updatebootstrap::Client> bootstrap;
  {
    std::unique_lock lock(mu_);
    shut_down_ = true;
    if (cancel_) (*cancel_)();
    cancel_.reset();
    if (mandatory_timer_) mandatory_timer_->Cancel();
    mandatory_timer_.reset();
    bootstrap = std::exchange(bootstrap_, nullptr);
  }
  // Closed after mu_ is released, so a slow close does not hold up readers of the status.
  if (bootstrap) bootstrap->Close();
  {
    std::lock_guard wake(wake_mu_);
    // Set under wake_mu_, so a thread that has just tested stop_ and is about to sleep cannot miss
    // the notification.
    stop_ = true;
  }
  wake_.notify_all();
  std::thread check, periodic, cleanup;
  {
    std::lock_guard threads(threads_mu_);
    threads_closed_ = true;
    // The handles are moved out so the joins happen without threads_mu_, which the periodic thread
    // may need inside CheckAsync before it can end.
    check = std::move(check_thread_);
    periodic = std::move(periodic_thread_);
    cleanup = std::move(cleanup_thread_);
  }
  // The periodic task may be admitting a check right now: it is joined first, so the
  // check thread it made (if any) is the one joined after it.
  if (periodic.joinable()) periodic.join();
  {
    std::lock_guard threads(threads_mu_);
    if (check_thread_.joinable()) check = std::move(check_thread_);
  }
  for (std::thread* t : {&check, &cleanup})
    if (t->joinable()) t->join();
}

}  // namespace lumrik::autoupdate
