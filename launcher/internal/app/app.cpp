#include "launcher/internal/app/app.hpp"

#include <system_error>

#include "base/atomic_replace.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "launcher/internal/appconfig/appconfig.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::app {
namespace fs = std::filesystem;
using base::text::Quote;

base::Result<Instance> acquireLauncherInstance(const ListenOperation& listen) {
  auto listener = listen();
  if (!listener) {
    if (listener.error().Is(shutdownsignal::ErrAlreadyRunning)) return Instance{};
    return base::Fail(base::Wrap(listener.error(), "listen for installer shutdown request"));
  }
  return Instance{std::move(*listener), true};
}

base::Result<runtimepaths::Paths> resolveRuntimePaths(const fs::path& install_dir) {
  return runtimepaths::Resolve(install_dir.string(), runtimepaths::LocalAppData());
}

base::Result<> RequestShutdown() {
  auto requested = shutdownsignal::Request();
  if (!requested) return base::Fail(base::Wrap(requested.error(), "request launcher shutdown"));
  return base::Ok();
}

namespace {

base::Result<> CreateDataDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return base::Fail(base::WrapF(base::FileOpError("mkdir", dir.string(), ec),
                                  "create data dir {}", dir.string()));
  return base::Ok();
}

// Everything after the instance is held; the caller releases the instance.
base::Result<> runWithInstance(const runtimepaths::Paths& paths,
                               const shutdownsignal::Listener& listener,
                               const base::Signal& interrupted) {
  const appconfig::Config cfg = LUMRIK_TRY(appconfig::LoadConfig(paths.ConfigFile));
  LUMRIK_TRY(appconfig::ValidateChannel(cfg, buildinfo::Channel));
  base::Logf("configuration loaded channel={} http_service_enabled={}", cfg.Channel,
             cfg.HTTPServiceEnabled);

  for (const fs::path& dir : paths.WritableDirectories()) LUMRIK_TRY(CreateDataDir(dir));

  base::WaitAny({&listener.Done(), &interrupted});
  base::Log("runtime stopping normally");
  return base::Ok();
}

}  // namespace

base::Result<> Run() {
  const fs::path executable = LUMRIK_TRY_WRAP(ExecutablePath(), "get executable path");
  base::Logf("runtime initializing executable={}", Quote(executable.string()));
  const runtimepaths::Paths paths =
      LUMRIK_TRY_WRAP(resolveRuntimePaths(executable.parent_path()), "resolve runtime paths");
  base::Logf("runtime paths resolved install_dir={} user_root={}", Quote(paths.InstallDir.string()),
             Quote(paths.UserRoot.string()));

  Instance instance = LUMRIK_TRY(acquireLauncherInstance([] { return shutdownsignal::Listen(); }));
  if (!instance.acquired) {
    base::Log("another Launcher instance is already running; exiting");
    return base::Ok();
  }
  // A console stop asks for shutdown the way --shutdown does, so it ends the wait the
  // same way and a launcher started meanwhile still sees one unwinding.
  base::Signal interrupted;
  auto watcher = InterruptWatcher::Start([interrupted]() mutable {
    base::Log("shutdown requested by signal");
    if (auto sent = shutdownsignal::Request(); !sent || !*sent) interrupted.Set();
  });
  if (!watcher) base::Logf("watch for interrupt signals: {}", watcher.error().Text());

  auto result = runWithInstance(paths, *instance.listener, interrupted);
  if (watcher) watcher->reset();  // the previous signal handling is back before teardown
  std::optional<base::Error> release;
  if (auto closed = instance.listener->Close(); !closed)
    release = base::Wrap(closed.error(), "close installer shutdown listener");
  return base::FromOptional(base::Error::Join({base::ErrorOf(result), std::move(release)}));
}

}  // namespace lumrik::app
