// The raw file calls TempFile and ReplaceFile stand on (one file per platform), for the
// file layer and the few writers that need a file created exclusively under an exact name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::base::file::replace_detail {

// Exclusive creation: the error's detail is std::errc::file_exists when the name is taken.
Result<std::intptr_t> CreateExclusive(const std::string& path);
Result<> WriteAll(std::intptr_t handle, const std::string& path, std::string_view data);
Result<> SyncHandle(std::intptr_t handle, const std::string& path);
Result<> CloseHandle(std::intptr_t handle, const std::string& path);
void RemoveQuietly(const std::string& path) noexcept;
// With wait_for_disk, returns once the new name itself reached the disk.
Result<> MoveReplacing(std::string_view source, std::string_view destination,
                       bool wait_for_disk = true);

}  // namespace lumrik::base::file::replace_detail
