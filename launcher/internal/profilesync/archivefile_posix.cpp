/*
 * Carries out the archive's file operations with POSIX calls on the descriptor held by a
 * base::file::File. Reads and writes interrupted by a signal are retried, and other failures
 * become errors naming the operation and path. The two time functions report no reason, only an
 * empty or default result.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/internal/profilesync/archivefile.hpp"

namespace lumrik::profilesync {
namespace {

// The code goes into the SystemError detail as well as the text, so a caller can test the cause
// without parsing words.
base::Error sysError(std::string_view op, const std::string& path, int code) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(code)))
      .WithDetail(base::file::SystemError{std::error_code(code, std::system_category()),
                                          std::string(op), path});
}

}  // namespace

base::Error NotFoundError(std::string_view op, const std::string& path) {
  return sysError(op, path, ENOENT);
}

// A short count is not the end of the file; only 0 for a non-zero size is.
base::Result<std::size_t> ReadFileSome(base::file::File& file, char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(file.Handle(), buffer, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(sysError("read", file.Path(), errno));
  return static_cast<std::size_t>(n);
}

base::Result<> WriteFileAt(base::file::File& file, std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  // pwrite may take only part: if 6 of 10 bytes at offset 100 are written, the next call writes 4
  // at 106.
  while (done < data.size()) {
    ssize_t n = ::pwrite(file.Handle(), data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", file.Path(), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<> TruncateFile(base::file::File& file) {
  // ftruncate does not move the current position, so a later ReadFileSome does not restart at 0.
  if (::ftruncate(file.Handle(), 0) != 0)
    return base::Fail(sysError("truncate", file.Path(), errno));
  return {};
}

std::optional<std::int64_t> ModificationTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

DosTimestamp LocalDosTime(std::int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  return DosTimeOf(local);
}

base::Result<std::size_t> ReadFileAt(const base::file::File& file, std::uint64_t offset,
                                     char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::pread(file.Handle(), buffer, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(sysError("read", file.Path(), errno));
  return static_cast<std::size_t>(n);
}

}  // namespace lumrik::profilesync
