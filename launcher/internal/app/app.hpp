// The run command and the shutdown request of the launcher.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::app {

// The LUMRIK_UPDATE_* variables (name to value) the launcher was started with. They steer
// this process alone (a relaunch after an update, the update probe), so they are read once
// and taken out of the environment, before any thread or child exists: a child that
// inherited them (the browser, Portvane, the Updater's relaunch) would act on them.
using UpdateSettings = std::map<std::string, std::string>;
inline constexpr std::string_view kUpdateSettingPrefix = "LUMRIK_UPDATE_";
UpdateSettings TakeUpdateSettings();

// The whole life of an ordinary launcher process.
base::Result<> Run(const UpdateSettings& settings = {});

// The --shutdown command: sets the running launcher's instance event; no running
// launcher is no error.
base::Result<> RequestShutdown();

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
