/*
 * Implements the raw file operations with POSIX descriptors carried as intptr_t. Failures travel
 * as errno values turned into system-category codes: the handle operations add the call and the
 * path, while MoveReplacing reports the bare code. Paths come in as counted strings, so those that
 * are opened or renamed are checked for NUL before they become C strings.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/file_replace_internal.hpp"

namespace lumrik::base::file::replace_detail {

namespace {

Error CodeError(int err) { return SystemCodeError(std::error_code(err, std::system_category())); }

Error PathError(std::string_view op, const std::string& path, int err) {
  return FileOpError(op, path, std::error_code(err, std::system_category()));
}

// A C string ends at its first NUL, so "a\0b" would otherwise act on the file "a".
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::intptr_t> CreateExclusive(const std::string& path) {
  if (HasNul(path)) return Fail(PathError("open", path, EINVAL));
  int fd;
  do {
    // O_EXCL makes the check for a free name and the creation one step, and also refuses a
    // symbolic link at that name. Mode 0600 keeps the file to its owner.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Result<> WriteAll(std::intptr_t handle, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<> SyncHandle(std::intptr_t handle, const std::string& path) {
  if (::fsync(static_cast<int>(handle)) != 0) return Fail(PathError("sync", path, errno));
  return Ok();
}

Result<> CloseHandle(std::intptr_t handle, const std::string& path) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR)
    return Fail(PathError("close", path, errno));
  return Ok();
}

void RemoveQuietly(const std::string& path) noexcept { (void)::unlink(path.c_str()); }

Result<> MoveReplacing(std::string_view source, std::string_view destination, bool wait_for_disk) {
  if (HasNul(source) || HasNul(destination)) return Fail(CodeError(EINVAL));
  std::string from(source), to(destination);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(CodeError(errno));
  if (!wait_for_disk) return Ok();
  // The new name is durable only once the directory entry itself reached the disk.
  std::string dir = std::filesystem::path(to).parent_path().string();
  // A bare file name has no parent part, and its entry lives in the current directory.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error comes after the rename, so the destination already holds the new file.
  if (fd < 0) return Fail(CodeError(errno));
  int rc = ::fsync(fd);
  // Saved first, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(CodeError(err));
  return Ok();
}

}  // namespace lumrik::base::file::replace_detail
