// POSIX: every entry is taken relative to its open parent directory and never through a
// link (fstatat without following, openat with O_NOFOLLOW), so a link planted while the
// walk runs is removed rather than entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.hpp"

namespace lumrik::base::file {
namespace {

Error removeError(const std::string& path, int code) {
  return FileOpError("remove", path, std::error_code(code, std::system_category()));
}

std::string childPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// Empties the directory open as fd; fd is closed on every path.
Result<> removeContents(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return Fail(removeError(path, code));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) {
    const int code = errno;
    ::closedir(dir);
    return Fail(removeError(path, code));
  }
  const int dirFd = ::dirfd(dir);
  Result<> result;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = Fail(removeError(childPath(path, name), errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child =
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = Fail(removeError(childPath(path, name), errno));
        break;
      }
      result = removeContents(child, childPath(path, name));
      if (!result) break;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = Fail(removeError(childPath(path, name), errno));
        break;
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = Fail(removeError(childPath(path, name), errno));
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Result<> RemoveTree(std::string_view pathText) {
  std::string path(pathText);
  // A trailing separator would make lstat follow a link at that name.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(removeError(path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(removeError(path, errno));
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(removeError(path, errno));
  LUMRIK_TRY(removeContents(fd, path));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(removeError(path, errno));
  return {};
}

}  // namespace lumrik::base::file
