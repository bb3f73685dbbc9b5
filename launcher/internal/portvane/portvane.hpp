// Runs Portvane, the proxy program that carries every environment's traffic, as a
// supervised child, and drives it through its command-line API.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/portvane/relay.hpp"
#include "launcher/internal/systemproxy/systemproxy.hpp"

namespace lumrik::portvane {

using Duration = std::chrono::steady_clock::duration;

// Chooses the proxy for one request: a proxy URL, nullopt for direct, or an error.
using SystemProxyFunc = std::function<systemproxy::ProxyResult(const systemproxy::Request&)>;
// Runs until ctx ends and calls `changed` whenever the proxy settings change.
using WatchSystemProxyFunc =
    std::function<void(const base::Context& ctx, const std::function<void()>& changed)>;

// The executable's file name beside the launcher.
#ifdef _WIN32
inline constexpr const char* kExecutableName = "Portvane.exe";
#else
inline constexpr const char* kExecutableName = "Portvane";
#endif

inline constexpr Duration kDefaultStartupTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultRestartDelay = std::chrono::milliseconds(500);
inline constexpr Duration kDefaultMaxRestartDelay = std::chrono::seconds(30);
inline constexpr Duration kDefaultStableRun = std::chrono::seconds(60);

struct Options {
  std::string ExePath;    // the Portvane executable
  std::string BaseDir;    // working directory of every Portvane process
  std::string ConfigDir;  // "server.json" and the per-call command files
  std::string LogDir;     // Portvane's own logs, named in "server.json"
  Duration StartupTimeout{};
  SystemProxyFunc SystemProxy;
  WatchSystemProxyFunc WatchSystemProxy;
  // Told when a channel brought back after a restart could not have its old port and
  // now listens on another one (holders of its ProxyChannel still have the old port).
  std::function<void(const std::string& channelID, std::uint32_t oldPort, std::uint32_t newPort)>
      ChannelPortChanged;
  // Told before each restart after an unexpected exit: what ended the child ("exit status
  // 3") and how long the restart waits first.
  std::function<void(const std::string& cause, Duration delay)> Restarting;
  // Back-off of restarts: a child that exits within StableRun of its launch makes the next
  // restart wait RestartDelay, doubled for each further quick exit up to MaxRestartDelay.
  // The first restart after a stable run waits nothing.
  Duration RestartDelay{};
  Duration MaxRestartDelay{};
  Duration StableRun{};
};

// A JSON body of a command; written with its members in name order.
using Body = base::json::Json;

class Service {
 public:
  explicit Service(Options opts);
  // Stops the watch and kills the child; waits for the service's own tasks.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Launches the child unless one is recorded and waits until its API accepts
  // connections, within StartupTimeout and ctx. A failed start leaves no child running.
  base::Result<> Start(const base::Context& ctx);
  // Kills the child; its exit is not followed by a restart.
  base::Result<> Stop(const base::Context& ctx);
  // Replaces the child with a new one on a new API address (after an unexpected exit).
  base::Result<> Restart(const base::Context& ctx);

  // Runs "api", command, "--server", address, "--timeout", "3", "--json", flags, args and
  // gives its output (standard output and error together) when it exits with status 0.
  base::Result<std::string> RunGatewayAPI(const base::Context& ctx, std::string_view command,
                                          const std::vector<std::string>& flags,
                                          const std::vector<std::string>& args);
  // As above with the body written to a fresh "api-*.json" file, readable by the owner
  // only, that is the command's only argument and is removed on every path.
  base::Result<std::string> RunGatewayAPIWithConfig(const base::Context& ctx,
                                                    std::string_view command,
                                                    const std::vector<std::string>& flags,
                                                    const Body& cfg);

  // A loopback SOCKS5 port of Portvane leading to the upstream proxy in `info`. A
  // channel with the same ID is removed first.
  base::Result<ProxyChannel> CreateChannel(const base::Context& ctx, const ProxyInfo& info);
  // Removes the channel's rule, inbound and outbounds; a failed removal is resumed by the
  // next call. An ID that is not recorded succeeds.
  base::Result<> RemoveChannel(const base::Context& ctx, const std::string& channelID);
  // Adds one channel to the running Portvane and records it.
  base::Result<> Add(const base::Context& ctx, GatewayConfig* cfg);

  // A copy of the stored channel (without its relay), once no removal or restore is
  // under way.
  std::optional<GatewayConfig> Channel(const std::string& channelID);
  std::optional<ChannelRemovalProgress> PendingRemoval(const std::string& channelID);

 private:
  // What Add reached when it failed.
  enum class AddStep { kNone, kBefore, kInbound, kOutbound, kRule, kRecording };
  base::Result<> AddChannel(const base::Context& ctx, GatewayConfig* cfg, std::uint32_t inPort,
                            bool queueUndo, AddStep* failed);
  std::optional<base::Error> RollbackAddedChannel(const ChannelTags& tags, bool rule, bool outbound,
                                                  bool inbound, bool queue);
  std::optional<base::Error> RollbackAddedChannelOnce(const ChannelTags& tags,
                                                      ChannelRemovalProgress& progress);
  void ScheduleGatewayRollback(GatewayRollbackTask task);
  void RunGatewayRollbackWorker();
  base::Result<> RemoveRule(const base::Context& ctx, const std::string& tag);
  base::Result<> RemoveInbound(const base::Context& ctx, const std::string& tag);
  base::Result<> RemoveOutbound(const base::Context& ctx, const std::string& tag);
  bool GatewayPort(std::uint32_t port);
  RelayRuntime& RelayRuntimeLocked();

  base::Result<> LaunchLocked(const base::Context& ctx);
  base::Result<> WaitAPILocked(const base::Context& ctx);
  base::Result<> StopProcessLocked(const base::Context& ctx);
  void StartSystemProxyWatchLocked();
  void StopSystemProxyWatchLocked();
  void DisconnectSystemProxyConnections();
  void WaitProcess(std::shared_ptr<base::Process> child, base::Clock::time_point launched);
  base::Result<> RestoreConnected(const base::Context& ctx);
  void SpawnTask(std::function<void()> fn);

  Options opts_;
  std::mutex mu_;        // apiAddr_, cmd_, stopping_, proxyWatchCancel_
  std::mutex removeMu_;  // taken before mu_
  std::string apiAddr_;
  std::shared_ptr<base::Process> cmd_;
  bool stopping_ = false;
  std::optional<base::Canceler> proxyWatchCancel_;
  std::map<std::string, GatewayConfig> connected_;  // guarded by mu_
  std::map<std::string, ChannelRemovalProgress> removals_;
  std::once_flag rollbackWorkerOnce_;
  base::BoundedQueue<GatewayRollbackTask> rollbackQueue_{32};

  // Tasks of the service (child waiters, the watch), joined by the destructor; a
  // restart after an unexpected exit runs under `life_`, which the destructor ends.
  base::Context life_;
  base::Canceler endLife_;
  // Finished tasks are joined when the next one starts, so restarts leave none behind.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  int quickExits_ = 0;  // guarded by mu_: unexpected exits in a row, each within StableRun

  // The relays' threads; made with the first relay, under mu_. Destroyed first.
  std::unique_ptr<RelayRuntime> relayRuntime_;
};

// Builds the service with normalised options.
std::unique_ptr<Service> NewService(Options opts);

}  // namespace lumrik::portvane
