// The pieces of Finalize that other steps reuse: the cookie document written for upload
// and the plain-file test of a file synchronisation wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::profilesync {

inline constexpr std::string_view kUploadDirectoryPrefix = ".lumrik-profile-upload-";
inline constexpr std::int64_t kMaximumCookieSnapshotSize = 16777216;

// Writes the normalised cookie document to path; no temporary file survives a failure.
base::Result<> WriteCookieSnapshot(const std::string& path, std::string_view document,
                                   std::chrono::system_clock::time_point now);

// Whether path is a plain file of at most maximumSize bytes (an empty one passes).
base::Result<bool> RegularCacheSyncStateFileExists(const std::string& path,
                                                   std::int64_t maximumSize);

}  // namespace lumrik::profilesync
