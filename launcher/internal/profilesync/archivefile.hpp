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
base::Error NotFoundError(std::string_view op, const std::string& path);

// Reads up to size bytes at the current position; 0 at the end.
base::Result<std::size_t> ReadFileSome(base::file::File& file, char* buffer, std::size_t size);
// Writes all of data at offset, leaving the current position alone.
base::Result<> WriteFileAt(base::file::File& file, std::uint64_t offset, std::string_view data);
base::Result<> TruncateFile(base::file::File& file);

// The entry's modification time in seconds since 1970, taken without following it.
std::optional<std::int64_t> ModificationTime(const std::string& path);

// A ZIP entry's MS-DOS date and time of a moment, in local time as ZIP readers show it;
// before 1980 it is the format's earliest.
DosTimestamp LocalDosTime(std::int64_t unixSeconds);

// Reads up to size bytes at offset, leaving the current position alone (Windows moves
// it); 0 at the end.
base::Result<std::size_t> ReadFileAt(const base::file::File& file, std::uint64_t offset,
                                     char* buffer, std::size_t size);

}  // namespace lumrik::profilesync
