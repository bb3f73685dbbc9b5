// The cookie import file that the browser takes over and imports at start, the progress
// names it leaves behind, and the preparation of session restore.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/result.hpp"

namespace lumrik::profilesync {

inline constexpr std::string_view kCookieImportFileName = "Lumrik Cookies Sync";
inline constexpr std::size_t kMaximumSessionPreferencesSize = 16777216;
// The temporary preferences file of a session restore, in "Default": "<prefix>*".
inline constexpr std::string_view kSessionPreferencesPrefix = ".lumrik-session-preferences-";

enum class cookieImportState {
  cookieImportConsumed = 0,   // no progress name: consumed, or never published
  cookieImportRetryable = 1,  // the file or its ".processing" form is present
  cookieImportRejected = 2,   // the browser left a ".rejected." name
};

using Clock = std::chrono::system_clock;

// The import file of a user data directory: Default/Network/"Lumrik Cookies Sync".
std::string cookieImportPath(const std::string& userDataDir);

// Writes the import document for `document` atomically and returns the published
// identity, which still names the file after the move. holdsCookies, when given, tells
// whether the import lists any cookie.
base::Result<base::file::FileInfo> publishCookieImport(const std::string& userDataDir,
                                                       std::string_view document,
                                                       Clock::time_point now,
                                                       bool* holdsCookies = nullptr);
base::Result<> PublishCookieImport(const std::string& userDataDir, std::string_view document,
                                   Clock::time_point now);

// Guard and plain-file test; a missing import file passes, a missing temporary does not.
base::Result<> validateCookieImportTarget(const std::string& path);
base::Result<> validateCookieImportTemporary(const std::string& path);

base::Result<cookieImportState> inspectCookieImportState(const std::string& networkDir);
// Refuses unless the browser has consumed every import published before.
base::Result<> ensureCookieImportConsumed(const std::string& networkDir);

// Removes the import file that a session published (its identity in `published`), while it
// is unchanged and the browser has not taken it over.
base::Result<> clearOwnedCookieImport(const std::string& userDataDir,
                                      const std::optional<base::file::FileInfo>& published);

// Makes sure Default/Preferences holds a JSON object when the runtime configuration asks
// for the previous session to be restored.
base::Result<> PrepareSessionRestore(const std::string& userDataDir,
                                     std::string_view runtimeConfig);

}  // namespace lumrik::profilesync
