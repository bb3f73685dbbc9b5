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
base::Result<std::string> cacheSyncUserDataDir(std::string_view userRoot, std::string_view userID,
                                               std::string_view environmentID);

Session cacheSyncSession(std::string_view environmentID, std::string_view userID,
                         const profile::CacheSyncDownloadStart& start,
                         std::string_view userDataDir);

// A clean state of the session's identity with these objects and no fingerprint.
localSyncState sessionState(const Session& session, localSyncObject cache, localSyncObject cookie);
// What the cloud holds after this download, as a clean state without fingerprint.
localSyncState localState(const Session& session, const cloudSnapshot& downloads);
bool matches(const localSyncState& local, const localSyncState& remote);

// Everything but the fingerprint that a reused local copy needs.
bool reusePreconditions(const localSyncState& local, const Session& session);

// The local state of this very session's identity records that the cloud held both objects.
bool recordsCloudSnapshot(const localSyncState& local, const Session& session);

struct stagedSnapshot {
  std::string staging;  // ".lumrik-cache-restore-*" beside the user data directory
  archiveManifest manifest;
  base::file::FileInfo importInfo;  // the cookie import file published inside the staging directory
  bool holdsCookies = false;        // that import lists at least one cookie
};
// The downloaded snapshot (or, without one, an empty staging with the import file "[]").
base::Result<stagedSnapshot> stageCloudSnapshot(std::string_view environmentID,
                                                const std::string& userDataDir,
                                                const cloudSnapshot& downloads,
                                                std::chrono::system_clock::time_point now);

// The browser's cookies of userDataDir's profile, exported with the manager's value key;
// rows the cookie document cannot tell apart are dropped, and their number logged.
base::Result<cookieExport> exportProfileCookies(const Manager& m, std::string_view environmentID,
                                                const std::string& userDataDir);

}  // namespace lumrik::profilesync
