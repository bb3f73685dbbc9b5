// What the launcher's run and shutdown code shares inside the package: taking the single
// instance, resolving the runtime paths and taking the update settings out of the
// environment.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"
#include "launcher/internal/shutdownsignal/shutdownsignal.hpp"

namespace lumrik::app {

using ListenOperation = std::function<base::Result<std::unique_ptr<shutdownsignal::Listener>>()>;
struct Instance {
  std::unique_ptr<shutdownsignal::Listener> listener;  // null when not acquired
  bool acquired = false;
};
// Takes the single instance; another running launcher is (not acquired, no error).
base::Result<Instance> AcquireLauncherInstance(const ListenOperation& listen);

// The runtime paths for an install directory and the user's local application data.
base::Result<runtimepaths::Paths> ResolveRuntimePaths(const std::filesystem::path& install_dir);

namespace platform {
// Removes every variable whose name starts with prefix and gives them.
std::map<std::string, std::string> TakeEnvironment(std::string_view prefix);
}  // namespace platform

}  // namespace lumrik::app
