// What the Updater needs of its platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace lumrik::updater::platform {

// "Launcher.exe" on Windows, "Launcher" on POSIX.
std::string ProgramName(std::string_view stem);
// The running executable.
base::Result<std::string> SelfPath();
// Renames (replacing a file target) and returns once the rename is on disk.
base::Result<> RenameDurably(const std::string& from, const std::string& to);
// Ends this process at once, as a crash would.
[[noreturn]] void DieNow();
// Held for a whole installation or recovery, so that two Updaters never work on one
// installation at once; the system releases it when the process ends, however it ends.
class InstallLock {
 public:
  static base::Result<InstallLock> Acquire(const std::string& path);
  InstallLock(InstallLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Standard input and output carry binary frames.
void BinaryStandardStreams();

}  // namespace lumrik::updater::platform

namespace lumrik::updater::platform {
// The command line as UTF-8 (Windows reads it in UTF-16, not the ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv);
}  // namespace lumrik::updater::platform
