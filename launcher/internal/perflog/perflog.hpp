// Performance traces: a traced operation gets a process-wide number, and its start, the
// start and end of each of its stages and its end go into the launcher log (the process
// logger) with elapsed milliseconds and success.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::perflog {

// A monotonic clock.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Tracer;

// One traced operation. One task owns it from Start to End; it has no lock.
class Trace {
 public:
  // Ends the open stage as successful, opens `name` now and writes its start line.
  void Stage(std::string_view name);
  // Ends the open stage (if any) with ok = no error and leaves no stage open.
  void FinishStage(const std::optional<base::Error>& err = std::nullopt);
  template <class T>
  void FinishStage(const base::Result<T>& result) {
    FinishStage(base::ErrorOf(result));
  }
  // Ends the open stage as FinishStage does, then writes the operation's end line.
  void End(const std::optional<base::Error>& err = std::nullopt);
  template <class T>
  void End(const base::Result<T>& result) {
    End(base::ErrorOf(result));
  }

  std::uint64_t ID() const { return id_; }

 private:
  friend class Tracer;
  using TimePoint = std::chrono::steady_clock::time_point;
  Trace(const Tracer* tracer, std::uint64_t id, std::string environment_id, std::string operation,
        TimePoint started)
      : tracer_(tracer),
        id_(id),
        environment_id_(std::move(environment_id)),
        operation_(std::move(operation)),
        started_(started) {}
  void EndStage(bool ok);
  std::string Prefix() const;

  const Tracer* tracer_;
  std::uint64_t id_;
  std::string environment_id_;
  std::string operation_;
  std::string stage_;
  TimePoint started_;
  TimePoint stage_started_{};
};

// Numbers traces and writes their lines to the process logger. The process has one
// (Start below); tests make their own with a clock they move.
class Tracer {
 public:
  explicit Tracer(Clock clock = &std::chrono::steady_clock::now);
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Numbers the trace (1 for the first), records its start and writes the start line.
  Trace Start(std::string_view environment_id, std::string_view operation);

 private:
  friend class Trace;
  void Emit(const std::string& line) const;
  std::chrono::steady_clock::time_point Now() const { return clock_(); }

  Clock clock_;
  std::atomic<std::uint64_t> sequence_{0};
};

// The process-wide tracer.
Tracer& ProcessTracer();
inline Trace Start(std::string_view environment_id, std::string_view operation) {
  return ProcessTracer().Start(environment_id, operation);
}

// Operation names, and the stages in the order a caller may open them.
namespace op {
inline constexpr std::string_view kProfilePrepare = "profile_prepare";
inline constexpr std::string_view kProfilePrepareCleanup = "profile_prepare_cleanup";
inline constexpr std::string_view kProfileFinalize = "profile_finalize";
inline constexpr std::string_view kProfileUploadCleanup = "profile_upload_cleanup";
inline constexpr std::string_view kEnvironmentOpen = "environment_open";
inline constexpr std::string_view kEnvironmentOpenConfig = "environment_open_config";
inline constexpr std::string_view kEnvironmentAfterExit = "environment_after_exit";
inline constexpr std::string_view kEnvironmentClose = "environment_close";
// Objects of an environment's synchronised data.
inline constexpr std::string_view kObjectCache = "Cache";
inline constexpr std::string_view kObjectCookie = "Cookie";
// "profile_download_" / "profile_upload_" + object name.
std::string ProfileDownload(std::string_view object);
std::string ProfileUpload(std::string_view object);
}  // namespace op

namespace stage {
// profile_prepare
inline constexpr std::string_view kValidate = "validate";
inline constexpr std::string_view kStartDownloadAPI = "start_download_api";
inline constexpr std::string_view kLocalState = "local_state";
inline constexpr std::string_view kValidateLocalFingerprint = "validate_local_fingerprint";
inline constexpr std::string_view kResolveCloudSnapshot = "resolve_cloud_snapshot";
inline constexpr std::string_view kExportReusedCookies = "export_reused_cookies";
inline constexpr std::string_view kDownloadAndStage = "download_and_stage";
inline constexpr std::string_view kMarkDirty = "mark_dirty";
inline constexpr std::string_view kFinishDownloadAPI = "finish_download_api";
inline constexpr std::string_view kInstallSnapshot = "install_snapshot";
// profile_finalize (after kValidate)
inline constexpr std::string_view kExportCookies = "export_cookies";
inline constexpr std::string_view kCreateArchive = "create_archive";
inline constexpr std::string_view kRecordLocalFingerprint = "record_local_fingerprint";
inline constexpr std::string_view kUploadAndCommit = "upload_and_commit";
inline constexpr std::string_view kSaveCommittedState = "save_committed_state";
// object downloads and uploads (after kValidate)
inline constexpr std::string_view kHTTPRequest = "http_request";
inline constexpr std::string_view kValidateResponse = "validate_response";
inline constexpr std::string_view kPrepareDownloadFile = "prepare_download_file";
inline constexpr std::string_view kDownloadBodyToDisk = "download_body_to_disk";
inline constexpr std::string_view kFlushDownload = "flush_download";
// environment_open
inline constexpr std::string_view kFetchConfig = "fetch_config";
inline constexpr std::string_view kOpenConfig = "open_config";
// environment_open_config
inline constexpr std::string_view kValidateAndReserve = "validate_and_reserve";
inline constexpr std::string_view kCreateProxy = "create_proxy";
inline constexpr std::string_view kPrepareConfigIPFingerprint = "prepare_config_ip_fingerprint";
inline constexpr std::string_view kBuildConfig = "build_config";
inline constexpr std::string_view kProfileSyncPrepare = "profile_sync_prepare";
inline constexpr std::string_view kSessionRestore = "session_restore";
inline constexpr std::string_view kPluginsPrepare = "plugins_prepare";
inline constexpr std::string_view kBrowserStartAndHandshake = "browser_start_and_handshake";
inline constexpr std::string_view kPublishRunning = "publish_running";
// environment_after_exit
inline constexpr std::string_view kCleanupProxy = "cleanup_proxy";
inline constexpr std::string_view kProfileSyncFinalize = "profile_sync_finalize";
// environment_close
inline constexpr std::string_view kRequestCloseAndWaitExit = "request_close_and_wait_exit";
}  // namespace stage

}  // namespace lumrik::perflog
