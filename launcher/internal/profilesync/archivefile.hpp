// The file operations of the cache archive that differ by platform, on the open files of
// the package's path guards (base::file::File). The archive's logic stays in archive.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/result.hpp"
#include "launcher/internal/profilesync/zipwriter.hpp"

namespace lumrik::profilesync {

// "op path: not found", carrying the platform's not-found code (base::file::IsNotFound holds).
base::Error notFoundError(std::string_view op, const std::string& path);

// Reads up to size bytes at the current position; 0 at the end.
base::Result<std::size_t> readFileSome(base::file::File& file, char* buffer, std::size_t size);
// Writes all of data at offset, leaving the current position alone.
base::Result<> writeFileAt(base::file::File& file, std::uint64_t offset, std::string_view data);
base::Result<> truncateFile(base::file::File& file);

// A new file (0600) that must not exist yet, for writing; a link at the name is not followed.
base::Result<base::file::File> createNewFile(const std::string& path);

// The entry's modification time in seconds since 1970, taken without following it.
std::optional<std::int64_t> modificationTime(const std::string& path);

// A ZIP entry's MS-DOS date and time of a moment, in local time as ZIP readers show it;
// before 1980 it is the format's earliest.
dosTimestamp localDosTime(std::int64_t unixSeconds);

// Reads up to size bytes at offset, leaving the current position alone (Windows moves
// it); 0 at the end.
base::Result<std::size_t> readFileAt(const base::file::File& file, std::uint64_t offset,
                                     char* buffer, std::size_t size);

}  // namespace lumrik::profilesync
