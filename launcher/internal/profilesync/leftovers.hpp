// What synchronisation must not silently throw away or trip over: local storage that the
// cloud's copy replaces while it was never uploaded, and cookie imports that an earlier
// run left behind in Default/Network. Replaced storage and refused imports are kept beside
// the profile, in a folder per environment that holds a bounded number of sets.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"

namespace lumrik::profilesync {

// "<BrowserEnvs>/.lumrik-profile-kept/<environment>/<UTC time>-<what>-<random>", the time
// as "YYYYMMDDTHHMMSS.ffffffZ".
inline constexpr std::string_view kKeptProfileDataDirectory = ".lumrik-profile-kept";
inline constexpr std::size_t kKeptProfileDataLimit = 3;  // sets of one kind per environment
inline constexpr std::string_view kKeptReplacedLocalCopy = "replaced-local-copy";
inline constexpr std::string_view kKeptRefusedCookieImport = "refused-cookie-import";
// The import document of the largest cookie document, with room for its wrapper.
inline constexpr std::int64_t kMaximumCookieImportFileSize = 16777216 + 65536;

// A new folder for one set of kept data of userDataDir's environment; afterwards the
// environment keeps at most kKeptProfileDataLimit sets of that kind: the oldest by their
// creation time go, never the new one and never a set of another kind.
base::Result<std::string> CreateKeptFolder(const std::string& userDataDir, std::string_view what,
                                           Clock::time_point now);
// The creation time that a kept set's name records; nullopt for a name of another shape.
std::optional<Clock::time_point> KeptSetTime(std::string_view name, std::string_view what);

// The local storage components moved out of the profile (and the cookie database copied,
// since the browser replaces its content when it imports the cloud's cookies) before the
// cloud's copy is installed.
class KeptLocalCopy {
 public:
  // Nothing to keep: no folder is made and Folder() is empty.
  static base::Result<KeptLocalCopy> SetAside(const std::string& userDataDir,
                                              Clock::time_point now);
  // Moves the components back (after a failed install) and removes the folder.
  base::Result<> Restore();
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> moved_;  // profile path, kept path
};

// Deals with a cookie import that an earlier run left behind, while no browser holds the
// profile: an import file (or its ".processing" form) that provably holds an import
// document this launcher wrote is withdrawn; a refused import is moved into a kept folder
// for diagnosis. Gives the import state afterwards; anything else stays as it was.
base::Result<CookieImportState> SettleLeftoverCookieImport(const std::string& userDataDir,
                                                           std::string_view environmentID,
                                                           Clock::time_point now);

// What a crashed run of userDataDir's environment left behind, cleared while no other
// operation of the environment runs: partial downloads, staging and upload directories
// (an upload's "cookie.json" holds cookies in the clear) beside it, and temporary files
// inside it. With RecoverInstalls an install that never committed is undone from its
// backup directory first; a failure there is returned (the profile must not be
// installed over), every other failure is only logged. Only entries with the launcher's
// own names and shape that the process user owns are touched.
enum class LeftoverSweep { FilesOnly, RecoverInstalls };
base::Result<> SweepCrashLeftovers(const std::string& userDataDir, std::string_view environmentID,
                                   LeftoverSweep mode);

// Platform: whether a browser process holds the user data directory (its profile lock).
base::Result<bool> BrowserHoldsUserDataDir(const std::string& userDataDir);
// Platform: a plain file of the process user that nobody else may read or change (the
// protected access every synchronisation file gets).
base::Result<bool> FileProtectedForProcessUser(const std::string& path);

}  // namespace lumrik::profilesync
