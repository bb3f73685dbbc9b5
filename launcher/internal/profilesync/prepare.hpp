// The rules of Prepare that stand on their own: where an environment's browser data
// lives, which local copy may be reused, and how a downloaded snapshot is staged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/cookieexport.hpp"
#include "launcher/internal/profilesync/manager.hpp"
#include "launcher/internal/profilesync/syncstate.hpp"

namespace lumrik::profilesync {

// "<root>/<user>/BrowserEnvs/<environment>", absolute and cleaned; refuses a user ID that
// is not in normal form and an environment ID that leads outside the root.
base::Result<std::string> CacheSyncUserDataDir(std::string_view userRoot, std::string_view userID,
                                               std::string_view environmentID);

Session CacheSyncSession(std::string_view environmentID, std::string_view userID,
                         const profile::CacheSyncDownloadStart& start,
                         std::string_view userDataDir);

// A clean state of the session's identity with these objects and no fingerprint.
LocalSyncState SessionState(const Session& session, LocalSyncObject cache, LocalSyncObject cookie);
// What the cloud holds after this download, as a clean state without fingerprint.
LocalSyncState LocalState(const Session& session, const CloudSnapshot& downloads);
bool Matches(const LocalSyncState& local, const LocalSyncState& remote);

// Everything but the fingerprint that a reused local copy needs.
bool ReusePreconditions(const LocalSyncState& local, const Session& session);

// The local state of this very session's identity records that the cloud held both objects.
bool RecordsCloudSnapshot(const LocalSyncState& local, const Session& session);

struct StagedSnapshot {
  std::string staging;  // ".lumrik-cache-restore-*" beside the user data directory
  ArchiveManifest manifest;
  base::file::FileInfo importInfo;  // the cookie import file published inside the staging directory
  bool holdsCookies = false;        // that import lists at least one cookie
};
// The downloaded snapshot (or, without one, an empty staging with the import file "[]").
base::Result<StagedSnapshot> StageCloudSnapshot(std::string_view environmentID,
                                                const std::string& userDataDir,
                                                const CloudSnapshot& downloads,
                                                std::chrono::system_clock::time_point now);

// The browser's cookies of userDataDir's profile, exported with the manager's value key;
// rows the cookie document cannot tell apart are dropped, and their number logged.
base::Result<CookieExport> ExportProfileCookies(const Manager& m, std::string_view environmentID,
                                                const std::string& userDataDir);

}  // namespace lumrik::profilesync
