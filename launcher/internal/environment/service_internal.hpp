// What the open, the exit watcher and the shutdown share inside the package.
#pragma once

#include "launcher/internal/environment/environment.hpp"

namespace lumrik::environment {

struct Service::Shared {
  Dependencies deps;
};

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
base::Result<> cleanupChannel(const Dependencies& deps, const Channel& channel);
std::chrono::milliseconds cacheSyncTimeout(const Dependencies& deps);
std::string nowText();

// Both run on a task of the Store and keep only a plain reference to it, so the last
// owner of the Store is never one of its own tasks.
void watchExit(const Dependencies& deps, Store& store, Handover h);
void finishFailedStart(const Dependencies& deps, Store& store, Handover h, base::Error startError);

}  // namespace detail
}  // namespace lumrik::environment
