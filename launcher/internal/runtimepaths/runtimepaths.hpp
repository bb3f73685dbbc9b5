// Every directory and file the launcher uses, derived from the install directory and the
// user's local application data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumrik::runtimepaths {

// Program file names on this platform ("Portvane.exe" on Windows, "Portvane" here).
std::string ExecutableName(std::string_view stem);

struct Paths {
  std::filesystem::path InstallDir;
  std::filesystem::path ConfigFile;
  std::filesystem::path GatewayExecutable;
  std::filesystem::path UserRoot;
  std::filesystem::path ChromiumExecutable;
  std::filesystem::path MainBrowserUserDataDir;
  std::filesystem::path AccountDataRoot;
  std::filesystem::path LauncherLogDir;
  std::filesystem::path GatewayConfigDir;
  std::filesystem::path GatewayLogDir;
  std::filesystem::path GatewayWorkingDir;
  std::filesystem::path UpdateDir;

  // The seven directories the run command creates at start, in creation order.
  std::vector<std::filesystem::path> WritableDirectories() const;
};

base::Result<Paths> ResolveForChannel(std::string_view install_dir, std::string_view local_app_data,
                                      std::string_view channel);
// ResolveForChannel for the build's channel.
base::Result<Paths> Resolve(std::string_view install_dir, std::string_view local_app_data);

// The user's local application data folder: LOCALAPPDATA when it is set (even to an empty
// value), else (Windows) the local application data known folder, (POSIX) XDG_DATA_HOME,
// else ~/.local/share; empty when none is known.
std::string LocalAppData();

// True when candidate is parent or lies inside it, comparing whole components without
// regard to case, as the Windows file system does.
bool SameOrChild(const std::filesystem::path& parent, const std::filesystem::path& candidate);

}  // namespace lumrik::runtimepaths
