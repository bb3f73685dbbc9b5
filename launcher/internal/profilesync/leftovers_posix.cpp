// POSIX: the browser's profile lock is Chromium's "SingletonLock", a symbolic link to
// "<host>-<pid>" that lives while the browser runs; the protected access of a file is
// owner and mode bits.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/file.hpp"
#include "launcher/internal/profilesync/leftovers.hpp"

namespace lumrik::profilesync {

base::Result<bool> BrowserHoldsUserDataDir(const std::string& userDataDir) {
  const std::string lock = (std::filesystem::path(userDataDir) / "SingletonLock").string();
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::Error(
        fmt::format("inspect browser profile lock {}: {}", lock, std::strerror(errno))));
  }
  // Anything but a readable link to a process of this host that has gone counts as held.
  if (!S_ISLNK(st.st_mode)) return true;
  char target[512];
  ssize_t n = ::readlink(lock.c_str(), target, sizeof target - 1);
  if (n <= 0) return true;
  std::string_view text(target, static_cast<std::size_t>(n));
  auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || text.substr(0, dash) != host) return true;
  long pid = 0;
  auto digits = text.substr(dash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

base::Result<bool> FileProtectedForProcessUser(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return base::Fail(base::Error(fmt::format("inspect {}: {}", path, std::strerror(errno))));
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace lumrik::profilesync
