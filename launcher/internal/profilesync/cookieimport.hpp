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

using Clock = std::chrono::system_clock;

base::Result<> PublishCookieImport(const std::string& userDataDir, std::string_view document,
                                   Clock::time_point now);
// Makes sure Default/Preferences holds a JSON object when the runtime configuration asks
// for the previous session to be restored.
base::Result<> PrepareSessionRestore(const std::string& userDataDir,
                                     std::string_view runtimeConfig);

}  // namespace lumrik::profilesync
