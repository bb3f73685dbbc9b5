/*
 * Implements the Updater's platform layer with POSIX calls. Renames are followed by a sync of the
 * directory, and the installation lock is an flock held through an open descriptor that an
 * InstallLock owns from Acquire until its destructor. Two of the functions are empty because
 * nothing needs doing here.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "updater/platform.hpp"
#include "updater/updater.hpp"

namespace lumrik::updater {

void HardenLibrarySearch() {}

namespace platform {

std::string ProgramName(std::string_view stem) { return std::string(stem); }

base::Result<std::string> SelfPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
    return base::Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  return std::string(buffer, static_cast<std::size_t>(n));
}

base::Result<> RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Failf("rename {} {}: {}", from, to, std::strerror(errno));
  // The new name is an entry in the parent directory, so that directory is what gets synced. A
  // bare file name has an empty parent, which stands for the current directory.
  const std::string dir = std::filesystem::path(to).parent_path().string();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return base::Ok();
}

// SIGKILL can't be caught, so no destructor, exit handler or stream flush runs.
void DieNow() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

void BinaryStandardStreams() {}

base::Result<InstallLock> InstallLock::Acquire(const std::string& path) {
  // O_CLOEXEC matters for the lock: a started launcher that inherited the descriptor would keep
  // the flock after the Updater ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  // LOCK_NB refuses at once instead of queuing behind the other holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::Failf("another Updater is working on this installation");
  }
  return InstallLock(fd);
}

InstallLock::~InstallLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace platform
}  // namespace lumrik::updater

namespace lumrik::updater::platform {
std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}
}  // namespace lumrik::updater::platform
