/*
 * Carries the launcher's entry points: Run builds the default dependencies and passes them to
 * RunWith, and RequestShutdown signals a launcher that is already running. AcquireLauncherInstance
 * decides whether this process becomes the running one.
 */
#include "launcher/internal/app/app.hpp"

#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "launcher/internal/app/internal.hpp"
#include "launcher/internal/app/run.hpp"
#include "launcher/internal/appconfig/appconfig.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::app {
namespace fs = std::filesystem;
using base::text::Quote;

base::Result<Instance> AcquireLauncherInstance(const ListenOperation& listen) {
  auto listener = listen();
  if (!listener) {
    // Is also finds the error inside a wrapped or joined one. The empty Instance has acquired
    // false, which tells the caller that another launcher holds the place.
    if (listener.error().Is(shutdownsignal::ErrAlreadyRunning)) return Instance{};
    return base::Fail(base::Wrap(listener.error(), "listen for installer shutdown request"));
  }
  return Instance{std::move(*listener), true};
}

base::Result<runtimepaths::Paths> ResolveRuntimePaths(const fs::path& install_dir) {
  return runtimepaths::Resolve(install_dir.string(), runtimepaths::LocalAppData());
}

base::Result<> RequestShutdown() {
  auto requested = shutdownsignal::Request();
  // Only a failure counts; whatever a successful request returns is dropped.
  if (!requested.has_value())
    return base::Fail(base::Wrap(requested.error(), "request launcher shutdown"));
  return base::Ok();
}

UpdateSettings TakeUpdateSettings() { return platform::TakeEnvironment(kUpdateSettingPrefix); }

base::Result<> Run(const UpdateSettings& settings) { return RunWith(DefaultRunDeps(settings)); }

}  // namespace lumrik::app
