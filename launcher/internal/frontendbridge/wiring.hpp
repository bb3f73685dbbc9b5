// Environment launch wiring: every open, close and shutdown of the bridge builds a fresh
// environment Service over the one Store, whose dependencies are the bridge's adapters to
// the cloud, the Portvane channels, the fingerprint preparation, the IP lookups and the
// Chromium launcher. Each Service works on a private copy of the configuration, which its
// exit watcher keeps after a successful open. Environment errors become the bridge's
// answers here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/frontendbridge/fingerprintprep.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/plugins/plugins.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/manager.hpp"

namespace lumrik::frontendbridge {

// ---- builders ---------------------------------------------------------------------------

// With a synchroniser and a plugin manager of its own, both calling the cloud with the
// configuration's identity.
base::Result<environment::Service> EnvironmentService(const RuntimeConfig& cfg);
base::Result<environment::Service> EnvironmentServiceWithCacheSync(
    const RuntimeConfig& cfg, std::shared_ptr<profilesync::Synchronizer> sync);
base::Result<environment::Service> EnvironmentServiceWithResources(
    const RuntimeConfig& cfg, std::shared_ptr<profilesync::Synchronizer> sync,
    std::shared_ptr<const plugins::Preparer> preparer);

// ---- cloud ------------------------------------------------------------------------------

// The cloud at app_url with the configuration's authorization, read at every call.
profile::Service ProfileService(const RuntimeConfig& cfg);
// As ProfileService, for work that may outlive the request (synchronisation, plugins).
profile::Service CacheSyncProfileService(const RuntimeConfig& cfg);
base::Result<profile::BrowserLaunchConfig> FetchBrowserLaunchConfig(const RuntimeConfig& cfg,
                                                                    std::string_view environmentID);
base::Result<std::string> ValidateEnvironmentID(std::string_view text);
// A refusal of the cloud as the bridge's answer; any other error unchanged.
base::Error MapProfileError(base::Error err);

// ---- proxy and switches -------------------------------------------------------------------

inline constexpr std::chrono::seconds kProxyCleanupLimit{5};
inline constexpr int kProxyCleanupAttempts = 3;

base::Result<environment::Channel> CreateEnvironmentProxyChannel(
    const base::Context& ctx, const RuntimeConfig& cfg, std::string_view environmentID,
    const std::optional<profile::ProxyConfig>& proxy);
// Up to three attempts under a deadline of its own, so that it ends even after the
// request that caused it.
base::Result<> CleanupEnvironmentProxyChannel(const RuntimeConfig& cfg,
                                              const environment::Channel& channel);
std::vector<std::string> AppendEnvironmentProxyArgs(std::vector<std::string> args,
                                                    const environment::Channel& channel);

// What the IP step takes of the configuration.
EnvironmentIPFingerprintSettings IPFingerprintSettings(const RuntimeConfig& cfg);

// ---- errors -------------------------------------------------------------------------------

// The error the open and close routes answer with.
base::Error MapEnvironmentError(base::Error err);
int EnvironmentStateErrorCode(const base::Error& err, int status);

}  // namespace lumrik::frontendbridge
