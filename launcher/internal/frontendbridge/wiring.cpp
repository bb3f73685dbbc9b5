#include "launcher/internal/frontendbridge/wiring.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/plugins/manager.hpp"

namespace lumrik::frontendbridge {

using base::Error;
using base::Result;

// ---- builders ---------------------------------------------------------------------------

Result<environment::Service> EnvironmentService(const RuntimeConfig& cfg) {
  auto control = profilesync::NewServiceControl(CacheSyncProfileService(cfg));
  std::shared_ptr<profilesync::Synchronizer> sync = profilesync::NewManager(std::move(control));
  return EnvironmentServiceWithCacheSync(cfg, std::move(sync));
}

Result<environment::Service> EnvironmentServiceWithCacheSync(
    const RuntimeConfig& cfg, std::shared_ptr<profilesync::Synchronizer> sync) {
  auto control = std::make_shared<const profile::Service>(CacheSyncProfileService(cfg));
  std::shared_ptr<const plugins::Preparer> preparer = plugins::NewManager(std::move(control));
  return EnvironmentServiceWithResources(cfg, std::move(sync), std::move(preparer));
}

Result<environment::Service> EnvironmentServiceWithResources(
    const RuntimeConfig& cfg, std::shared_ptr<profilesync::Synchronizer> sync,
    std::shared_ptr<const plugins::Preparer> preparer) {
  // The Service's own copy: its exit watcher keeps it after the caller has gone.
  auto copy = std::make_shared<const RuntimeConfig>(cfg);
  environment::Dependencies d;
  d.Store = copy->environments;
  d.DataDir = copy->accountDataRoot;
  d.AccountDataRoot = copy->accountDataRoot;
  d.BrowserArgs = copy->cfg.BrowserEnvironmentArgs;
  d.FetchConfig = [copy](std::string_view id) { return FetchBrowserLaunchConfig(*copy, id); };
  d.CreateProxy = [copy](const base::Context& ctx, std::string_view id,
                         const std::optional<profile::ProxyConfig>& proxy) {
    return CreateEnvironmentProxyChannel(ctx, *copy, id, proxy);
  };
  d.CleanupProxy = [copy](const environment::Channel& channel) {
    return CleanupEnvironmentProxyChannel(*copy, channel);
  };
  d.PrepareConfig =
      [copy](const base::Context& ctx, profile::BrowserLaunchConfig launch,
             const environment::Channel& channel) -> Result<profile::BrowserLaunchConfig> {
    launch = LUMRIK_TRY(ApplyEnvironmentIPFingerprint(ctx, IPFingerprintSettings(*copy),
                                                      std::move(launch), channel));
    launch.Profile = LUMRIK_TRY(ApplyEnvironmentLanguageFingerprint(std::move(launch.Profile)));
    launch.Profile = LUMRIK_TRY(ApplySpeechSynthesisVoices(std::move(launch.Profile)));
    return launch;
  };
  d.AppendProxyArgs = AppendEnvironmentProxyArgs;
  d.AppendLangArgs = AppendEnvironmentLanguageArgs;
  d.BuildConfig = BuildBrowserFingerprintConfig;
  d.StartEnvironment = [copy](const base::Context& ctx, const std::vector<std::string>& args,
                              const std::string& config) {
    return browser::StartEnvironment(ctx, copy->browserLauncher.get(), args, config);
  };
  d.FocusWindow = [](int pid, std::chrono::milliseconds limit) {
    browser::FocusWindowForProcess(pid, limit);
  };
  d.CacheSync = std::move(sync);
  d.Plugins = std::move(preparer);
  d.StartEnvironmentWithPlugins =
      [copy](const base::Context& ctx, const std::vector<std::string>& args,
             const std::string& config, const plugins::Manifest& manifest) {
        return browser::StartEnvironmentWithPlugins(ctx, copy->browserLauncher.get(), args, config,
                                                    manifest);
      };
  return environment::NewService(std::move(d));
}

// ---- cloud ------------------------------------------------------------------------------

profile::Service ProfileService(const RuntimeConfig& cfg) {
  profile::Service svc;
  svc.Client.BaseURL = cfg.cfg.AppURL;
  svc.Client.Authorization = [copy = cfg] { return copy.AuthorizationHeader(); };
  return svc;
}

profile::Service CacheSyncProfileService(const RuntimeConfig& cfg) {
  profile::Service svc = ProfileService(cfg);
  svc.Client.Authorization = CacheSyncAuthorization(cfg);
  svc.CacheSyncLocal = false;
  return svc;
}

Result<profile::BrowserLaunchConfig> FetchBrowserLaunchConfig(const RuntimeConfig& cfg,
                                                              std::string_view environmentID) {
  auto launch = ProfileService(cfg).FetchBrowserLaunchConfig(environmentID);
  if (!launch) return base::Fail(MapProfileError(launch.error()));
  return launch;
}

Result<std::string> ValidateEnvironmentID(std::string_view text) {
  auto id = profile::ValidateID(text);
  if (!id) return base::Fail(MapProfileError(id.error()));
  return id;
}

Error MapProfileError(Error err) {
  const profile::Error* p = profile::ErrorOf(err);
  if (!p) return err;
  return NewAPIError(p->Status, p->Message, static_cast<int>(p->Code), p->RequestID, err);
}

// ---- proxy and switches -------------------------------------------------------------------

Result<environment::Channel> CreateEnvironmentProxyChannel(
    const base::Context& ctx, const RuntimeConfig& cfg, std::string_view environmentID,
    const std::optional<profile::ProxyConfig>& proxy) {
  if (!proxy) return environment::Channel{};
  if (!cfg.portvane) return base::Fail(Error("Portvane service is not started"));
  portvane::ProxyInfo info;
  info.ChannelID = std::string(environmentID);
  info.Protocol = profile::PortvaneProxyProtocol(*proxy);
  info.Address = proxy->Host;
  info.Port = proxy->Port;
  info.Username = proxy->Account;
  info.Password = proxy->Password;
  auto channel = cfg.portvane->CreateChannel(ctx, info);
  if (!channel) return base::Fail(channel.error());
  return environment::Channel{std::move(*channel)};
}

Result<> CleanupEnvironmentProxyChannel(const RuntimeConfig& cfg,
                                        const environment::Channel& channel) {
  if (!channel || !cfg.portvane) return {};
  auto [deadline, release] = base::WithTimeout(base::Context::Background(), kProxyCleanupLimit);
  constexpr std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(100),
                                                  std::chrono::milliseconds(200)};
  Error last("");
  for (int attempt = 0; attempt < kProxyCleanupAttempts; ++attempt) {
    auto removed = cfg.portvane->RemoveChannel(deadline, channel->ChannelID);
    if (removed) return {};
    last = removed.error();
    if (attempt + 1 == kProxyCleanupAttempts) break;
    if (auto slept = base::SleepFor(deadline, pauses[attempt]); !slept)
      return base::Fail(
          base::Wrap(*Error::Join({last, slept.error()}), "remove Portvane proxy channel"));
  }
  return base::Fail(base::Wrap(last, "remove Portvane proxy channel"));
}

std::vector<std::string> AppendEnvironmentProxyArgs(std::vector<std::string> args,
                                                    const environment::Channel& channel) {
  if (channel)
    args.push_back(fmt::format("--proxy-server=socks5://{}:{}", channel->Host, channel->Port));
  return args;
}

EnvironmentIPFingerprintSettings IPFingerprintSettings(const RuntimeConfig& cfg) {
  EnvironmentIPFingerprintSettings s;
  s.IPDataAPIKey = cfg.cfg.IPDataAPIKey;
  s.TimeoutMS = cfg.cfg.EnvironmentIPFingerprint.TimeoutMS;
  s.IPData = cfg.ipData;
  s.IPv6 = cfg.ipv6;
  return s;
}

// ---- errors -------------------------------------------------------------------------------

int EnvironmentStateErrorCode(const Error& err, int status) {
  struct Row {
    const Error& refusal;
    int code;
  };
  const Row rows[] = {
      {environment::ErrAlreadyRunning, apiresponse::CodeEnvironmentAlreadyRunning},
      {environment::ErrOperationInProgress, apiresponse::CodeEnvironmentOperationInProgress},
      {environment::ErrNotRunning, apiresponse::CodeEnvironmentNotRunning},
      {environment::ErrRuntimeShuttingDown, apiresponse::CodeEnvironmentShuttingDown},
  };
  for (const Row& r : rows)
    if (err.Is(r.refusal) || err.Text() == r.refusal.Text()) return r.code;
  return apiresponse::CodeForStatus(status);
}

Error MapEnvironmentError(Error err) {
  if (err.Is(fingerprint::ErrEnvironmentIPUnavailable))
    return NewAPIError(502, fingerprint::ErrEnvironmentIPUnavailable.Text(),
                       apiresponse::CodeEnvironmentIPUnavailable, "", err);
  const profile::Error* p = profile::ErrorOf(err);
  if (p && p->Code != 0)
    return NewAPIError(p->Status, p->Message, static_cast<int>(p->Code), p->RequestID, err);
  if (const APIError* a = err.As<APIError>())
    return NewAPIError(a->status, a->message, a->code, a->requestID, err);
  if (const environment::Error* e = err.As<environment::Error>())
    return NewAPIError(e->Status, e->Message, EnvironmentStateErrorCode(err, e->Status), "", err);
  if (p) return NewAPIError(p->Status, p->Message, 0, p->RequestID, err);
  return err;
}

// ---- the Server's environment operations ---------------------------------------------------

namespace {

// The Server's configuration carries no request identity: an open without a user ID is
// the signed-in user's. A user ID of blanks is the caller's and stays.
profile::BrowserLaunchConfig WithSignedInUser(const RuntimeConfig& rt,
                                              profile::BrowserLaunchConfig launch) {
  if (launch.UserID.empty() && rt.authToken) launch.UserID = rt.authToken->UserID();
  return launch;
}

}  // namespace

Result<environment::OpenResponse> Server::OpenProfile(const base::Context& ctx,
                                                      profile::BrowserLaunchConfig launch) {
  launch = WithSignedInUser(state_->rt, std::move(launch));
  const environment::Service svc = LUMRIK_TRY(EnvironmentService(state_->rt));
  return svc.OpenConfig(ctx, std::move(launch));
}

Result<environment::OpenResponse> Server::OpenProfileWithCacheSync(
    const base::Context& ctx, profile::BrowserLaunchConfig launch,
    std::shared_ptr<profilesync::Synchronizer> sync) {
  launch = WithSignedInUser(state_->rt, std::move(launch));
  const environment::Service svc =
      LUMRIK_TRY(EnvironmentServiceWithCacheSync(state_->rt, std::move(sync)));
  return svc.OpenConfig(ctx, std::move(launch));
}

Result<environment::OpenResponse> Server::OpenProfileWithResources(
    const base::Context& ctx, profile::BrowserLaunchConfig launch,
    std::shared_ptr<profilesync::Synchronizer> sync,
    std::shared_ptr<const plugins::Preparer> preparer) {
  launch = WithSignedInUser(state_->rt, std::move(launch));
  const environment::Service svc =
      LUMRIK_TRY(EnvironmentServiceWithResources(state_->rt, std::move(sync), std::move(preparer)));
  return svc.OpenConfig(ctx, std::move(launch));
}

Result<environment::CloseResponse> Server::CloseProfile(std::string_view environmentID) {
  const environment::Service svc = LUMRIK_TRY(EnvironmentService(state_->rt));
  return svc.Close(environmentID);
}

std::vector<environment::Status> Server::ProfileStatuses() {
  return state_->rt.environments->Snapshot();
}

Result<> Server::Shutdown(const base::Context& ctx) {
  const environment::Service svc = LUMRIK_TRY(EnvironmentService(state_->rt));
  return svc.Shutdown(ctx);
}

}  // namespace lumrik::frontendbridge
