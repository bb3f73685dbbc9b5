// The frontend bridge: the loopback HTTP and WebSocket service through which the web
// application in the control window drives the launcher. NewServer builds the one Server
// of the process; Handler answers every request under "/fe-bridge" through one chain:
// request-failure log, Host rule, CORS layer, mandatory-update gate, route table.
//
// Where routes are registered: every route of the bridge is one entry of the route table
// built by RegisterRoutes (routes.cpp), the only place that lists them. Each group of
// routes lives in its own file and adds itself there with one registration function
// declared in runtime.hpp ("route registration points"); the table checks each route's
// method and origin rule before its handler runs. The shared pieces a route uses (the
// runtime configuration, the signed-in identity, the JSON body rules and the error
// writers) are declared in runtime.hpp too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/appconfig/appconfig.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/credential/protection.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/plugins/plugins.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/manager.hpp"

namespace lumrik::portvane {
class Service;
}

namespace lumrik::frontendbridge {

// Where the Local API listens, as "/fe-bridge/local-api" shows it; empty (Enabled false)
// when the HTTP services are off.
struct LocalAPIInfo {
  bool Enabled = false;
  std::string Host;
  int Port = 0;
  std::string BaseURL;
};

// Proxy channels, as the Portvane service gives them.
class ChannelService {
 public:
  virtual ~ChannelService() = default;
  virtual base::Result<portvane::ProxyChannel> CreateChannel(const base::Context& ctx,
                                                             const portvane::ProxyInfo& info) = 0;
  virtual base::Result<> RemoveChannel(const base::Context& ctx, const std::string& channelID) = 0;
};

// The Portvane service as the bridge's ChannelService.
std::shared_ptr<ChannelService> PortvaneChannels(std::shared_ptr<portvane::Service> service);

// What the bridge uses of the update manager.
class UpdateManager {
 public:
  virtual ~UpdateManager() = default;
  virtual autoupdate::Status Snapshot() const = 0;
  virtual void SetObserver(std::function<void(const autoupdate::Status&)> observer) = 0;
  virtual autoupdate::Manager::CheckResult CheckAsync() = 0;
  virtual base::Result<> Apply(bool restart, bool request_shutdown) = 0;
  virtual bool BlocksBusinessOperations() const = 0;
};

// The self-update manager as the bridge's UpdateManager.
std::shared_ptr<UpdateManager> AutoUpdates(std::shared_ptr<autoupdate::Manager> manager);

struct Options {
  std::filesystem::path MainBrowserUserDataDir;  // holds "launcher_token"
  std::filesystem::path AccountDataRoot;
  LocalAPIInfo LocalAPI;
  std::shared_ptr<ChannelService> Portvane;
  std::shared_ptr<browser::Launcher> BrowserLauncher;
  // Opens a page outside the control window; absent: browser::OpenExternalURL.
  std::function<base::Result<>(std::string_view url)> OpenExternalURL;
  // May be absent: then no gate, no update events, and the update routes say so.
  std::shared_ptr<UpdateManager> Updates;
  // Seals "launcher_token" for the current user; absent: the identity is kept in memory
  // only.
  std::shared_ptr<const credential::UserDataProtection> TokenProtection;
};

struct RuntimeConfig;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bridge's whole route table with its wrappers. Built once.
  base::HttpHandler Handler();

  // Closes every browser environment and waits until none is starting, running or
  // stopping, or until ctx ends.
  base::Result<> Shutdown(const base::Context& ctx);

  // Portvane was restarted and lost every channel: the proxy checks' removals still
  // waiting for a retry are moot, and their slots free again.
  void PortvaneRestarted();

  // The environment operations of the Local API's runtime routes. Errors come back
  // unmapped and no open result is reported: the Local API does both itself. An empty
  // user ID of the launch configuration is the signed-in user's.
  base::Result<environment::CloseResponse> CloseProfile(std::string_view environmentID);
  base::Result<environment::OpenResponse> OpenProfile(const base::Context& ctx,
                                                      profile::BrowserLaunchConfig launch);
  std::vector<environment::Status> ProfileStatuses();
  // Synchronisation (and plugins) reach the cloud through the given collaborators.
  base::Result<environment::OpenResponse> OpenProfileWithCacheSync(
      const base::Context& ctx, profile::BrowserLaunchConfig launch,
      std::shared_ptr<profilesync::Synchronizer> sync);
  base::Result<environment::OpenResponse> OpenProfileWithResources(
      const base::Context& ctx, profile::BrowserLaunchConfig launch,
      std::shared_ptr<profilesync::Synchronizer> sync,
      std::shared_ptr<const plugins::Preparer> plugins);

  struct State;

 private:
  friend const RuntimeConfig& RuntimeOf(const Server& server);
  friend std::shared_ptr<Server> NewServer(const appconfig::Config& cfg, Options opts);
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Never fails.
std::shared_ptr<Server> NewServer(const appconfig::Config& cfg, Options opts);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::LocalAPIInfo> {
  using T = frontendbridge::LocalAPIInfo;
  static constexpr auto fields =
      std::tuple{Field("enabled", &T::Enabled), Field("host", &T::Host, kOmitEmpty),
                 Field("port", &T::Port, kOmitEmpty), Field("base_url", &T::BaseURL, kOmitEmpty)};
};
}  // namespace lumrik::base::json
