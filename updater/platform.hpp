// What the Updater needs of its platform.
#pragma once

#include <string>
#include <string_view>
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
// Standard input and output carry binary frames.
void BinaryStandardStreams();

}  // namespace lumrik::updater::platform

namespace lumrik::updater::platform {
// The command line as UTF-8 (Windows reads it in UTF-16, not the ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv);
}  // namespace lumrik::updater::platform
