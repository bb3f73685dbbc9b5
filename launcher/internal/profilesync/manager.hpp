// The profile synchroniser of one environment open: the cloud's cache-sync session calls
// with their retry rules, and the transfers of the two objects ("Cache", the cache
// archive, and "Cookie", the cookie document) at the pre-signed addresses the cloud
// hands out. Prepare and Finalize build on these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/cookieexport.hpp"
#include "launcher/internal/profilesync/syncstate.hpp"

namespace lumrik::profilesync {

using Duration = std::chrono::milliseconds;

inline constexpr auto kCacheSyncCancelTimeout = std::chrono::seconds(5);
inline constexpr auto kCacheSyncDownloadTimeout = std::chrono::seconds(840);
inline constexpr int kCacheSyncFinishRetries = 3;
inline constexpr int kCacheSyncUploadAttempts = 3;
inline constexpr auto kCacheSyncUploadTimeout = std::chrono::seconds(540);

// A download in progress beside the user data directory: "<prefix><environment>-*<suffix>".
inline constexpr std::string_view kDownloadFilePrefix = ".lumrik-profile-download-";
inline constexpr std::string_view kDownloadFileSuffix = ".part";

inline constexpr std::int64_t kMaximumCacheObjectSize = 5368709120;  // the archive's own limit
inline constexpr std::int64_t kMaximumCookieObjectSize = 16777216;   // the cookie document's limit

// Service codes of the cloud that the retry rules look at.
inline constexpr std::int64_t kCacheSyncBusyCode = 30020;

// The cloud's cache-sync service, as the synchroniser uses it. Implemented over the
// profile client's Service by NewServiceControl.
class ControlAPI {
 public:
  virtual ~ControlAPI() = default;
  virtual base::Result<profile::CacheSyncCancel> CancelCacheSync(
      const base::Context& ctx, std::string_view environmentID,
      std::string_view syncToken) const = 0;
  virtual base::Result<profile::CacheSyncState> FinishCacheSyncDownload(
      const base::Context& ctx, std::string_view environmentID,
      std::string_view syncToken) const = 0;
  virtual base::Result<profile::CacheSyncUploadFinish> FinishCacheSyncUpload(
      const base::Context& ctx, std::string_view environmentID, std::string_view syncToken,
      const profile::CacheSyncUploadETags& etags) const = 0;
  virtual base::Result<profile::CacheSyncDownloadStart> StartCacheSyncDownload(
      const base::Context& ctx, std::string_view environmentID) const = 0;
  virtual base::Result<profile::CacheSyncUploadStart> StartCacheSyncUpload(
      const base::Context& ctx, std::string_view environmentID, std::string_view syncToken,
      std::string_view syncPolicy) const = 0;
  // The scope of the cloud endpoint, when the control can name one.
  virtual std::optional<std::string> CacheSyncScope() const { return std::nullopt; }
};

// The control over the cloud client's Service (which also names its scope).
std::shared_ptr<ControlAPI> NewServiceControl(profile::Service service);

// The handle of one cache-sync session, made by Prepare and handed back to Finalize or
// Cancel. The zero Session (and a disabled one) makes both do nothing.
struct Session {
  bool enabled = false;
  std::string environmentID;
  std::string userID;
  std::string syncPolicy;
  std::string token;
  std::string userDataDir;
  std::optional<base::file::FileInfo> cookieImportInfo;
  std::string syncScope;
  // The import handed the browser at least one cookie, so a run that ends without a
  // cookie database has lost them rather than never had any.
  bool cookiesRestored = false;

  const std::string& UserDataDir() const { return userDataDir; }
};

class Synchronizer {
 public:
  virtual ~Synchronizer() = default;
  virtual base::Result<> Cancel(const base::Context& ctx, const Session& session) = 0;
  virtual base::Result<> Finalize(const base::Context& ctx, const Session& session,
                                  const std::string& userDataDir) = 0;
  virtual base::Result<Session> Prepare(const base::Context& ctx, const std::string& environmentID,
                                        const std::string& userID, const std::string& userRoot) = 0;
};

// ---- object transfer records ---------------------------------------------------------

struct ObjectDownload {
  std::string path;  // the temporary file holding the object; empty when nothing was downloaded
  bool exists = false;
  bool unchanged = false;  // answered 304 to a conditional request
  std::string etag;        // 200: the header as sent (trimmed); 304: the conditional ETag
  std::int64_t size = 0;
};

struct CloudSnapshot {
  ObjectDownload cache;
  ObjectDownload cookie;
  // Removes the downloaded temporary files; failures are ignored.
  void Cleanup();
};

struct UploadSnapshotPaths {
  std::string cachePath;
  std::string cookiePath;
};

// ---- the manager -----------------------------------------------------------------------------

class Manager : public Synchronizer {
 public:
  // Fields are fixed by NewManager; tests of the package shorten the delays.
  std::shared_ptr<ControlAPI> control;
  base::http::Client transfer;
  std::function<std::chrono::system_clock::time_point()> now;
  Duration downloadTimeout{};
  std::vector<Duration> finishDelays;
  std::vector<Duration> busyDelays;
  std::vector<Duration> uploadDelays;
  // The cookie value key, made afresh for each use: the build's own unless a test says
  // otherwise.
  std::function<std::optional<CookieValueKey>()> cookieValueKey;

  std::chrono::system_clock::time_point CurrentTime() const {
    return now ? now() : std::chrono::system_clock::now();
  }

  base::Result<> Cancel(const base::Context& ctx, const Session& session) override;
  // Built on this layer by the preparation and finalisation work.
  base::Result<> Finalize(const base::Context& ctx, const Session& session,
                          const std::string& userDataDir) override;
  base::Result<Session> Prepare(const base::Context& ctx, const std::string& environmentID,
                                const std::string& userID, const std::string& userRoot) override;

  // Session calls with their retries.
  base::Result<profile::CacheSyncDownloadStart> StartDownload(
      const base::Context& ctx, const std::string& environmentID) const;
  base::Result<profile::CacheSyncUploadStart> StartUpload(const base::Context& ctx,
                                                          const Session& session) const;
  base::Result<> FinishUpload(const base::Context& ctx, const Session& session,
                              const profile::CacheSyncUploadETags& etags) const;
  // Abandons the cloud session under a deadline of its own; a failure is only logged.
  void CancelBestEffort(const Session& session) const;

  // Object transfers. environmentID names the environment in traces and log lines.
  base::Result<ObjectDownload> Download(const base::Context& ctx, std::string_view environmentID,
                                        const std::string& userDataDir,
                                        const profile::CacheSyncDownloadObject& object,
                                        std::int64_t maximumSize, std::string_view objectName,
                                        std::string_view conditionalETag) const;
  // Both objects of the cloud's snapshot, in parallel; reuse when both are unchanged
  // against the local state's ETags (sent only when candidate).
  struct ResolvedSnapshot {
    CloudSnapshot snapshot;
    bool reuse = false;
  };
  base::Result<ResolvedSnapshot> ResolveCloudSnapshot(const base::Context& ctx,
                                                      std::string_view environmentID,
                                                      const std::string& userDataDir,
                                                      const profile::CacheSyncDownloadStart& start,
                                                      const LocalSyncState& local,
                                                      bool candidate) const;
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view environmentID,
                                   const std::string& archivePath, const std::string& uploadURL,
                                   std::int64_t maximumSize, std::string_view objectName) const;
  // Upload start, both uploads in parallel, commit; fresh addresses for every attempt.
  base::Result<profile::CacheSyncUploadETags> UploadObjects(const base::Context& ctx,
                                                            const Session& session,
                                                            const UploadSnapshotPaths& paths) const;
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<ControlAPI> control,
                                    std::optional<base::http::Client> transfer = std::nullopt);

}  // namespace lumrik::profilesync
