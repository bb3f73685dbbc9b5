// The run command and the shutdown request of the launcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"
#include "launcher/internal/shutdownsignal/shutdownsignal.hpp"

namespace lumrik::app {

// The whole life of an ordinary launcher process.
base::Result<> Run();

// The --shutdown command: sets the running launcher's instance event; no running
// launcher is no error.
base::Result<> RequestShutdown();

using ListenOperation = std::function<base::Result<std::unique_ptr<shutdownsignal::Listener>>()>;
struct Instance {
  std::unique_ptr<shutdownsignal::Listener> listener;  // null when not acquired
  bool acquired = false;
};
// Takes the single instance; another running launcher is (not acquired, no error).
base::Result<Instance> acquireLauncherInstance(const ListenOperation& listen);

// The runtime paths for an install directory and the user's local application data.
base::Result<runtimepaths::Paths> resolveRuntimePaths(const std::filesystem::path& install_dir);

// Path of the running executable.
base::Result<std::filesystem::path> ExecutablePath();

// Calls on_interrupt (from a task of its own) for each SIGINT or SIGTERM, until destroyed;
// the previous handling is restored then. A console stop is a shutdown request.
class InterruptWatcher {
 public:
  static base::Result<std::unique_ptr<InterruptWatcher>> Start(std::function<void()> on_interrupt);
  virtual ~InterruptWatcher() = default;
};

}  // namespace lumrik::app
