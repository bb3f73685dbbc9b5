// What the open, the exit watcher and the shutdown share inside the package.
#pragma once

#include "launcher/internal/environment/environment.hpp"

namespace lumrik::environment {

struct Service::Shared {
  Dependencies deps;
};

// Whether userDataDir is "<root>/<user>/BrowserEnvs/<environment>", letter case aside.
bool EnvironmentUserDataDirAllowed(std::string_view root, std::string_view userID,
                                   std::string_view environmentID, std::string_view userDataDir);

namespace detail {

// The handed-over resources of one started environment, owned by its exit watcher or by
// the completion of a failed start.
struct Handover {
  std::uint64_t operation = 0;
  std::string environmentID;
  std::string environmentName;
  std::string userDataDir;
  std::int64_t pid = 0;
  std::optional<ProxyStatus> proxy;
  std::optional<std::string> startedAt;
  std::optional<plugins::RuntimeStatus> plugins;
  Process process;
  Channel channel;
  bool syncPrepared = false;
  profilesync::Session session;
};

// Removes the channel through the dependency (an absent one always succeeds).
base::Result<> CleanupChannel(const Dependencies& deps, const Channel& channel);
std::chrono::milliseconds EffectiveCacheSyncTimeout(const Dependencies& deps);
std::string NowText();

// Both run on a task of the Store and keep only a plain reference to it, so the last
// owner of the Store is never one of its own tasks.
void WatchExit(const Dependencies& deps, Store& store, Handover h);
void FinishFailedStart(const Dependencies& deps, Store& store, Handover h, base::Error startError);

}  // namespace detail
}  // namespace lumrik::environment
