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
base::Result<environment::Service> environmentService(const runtimeConfig& cfg);
base::Result<environment::Service> environmentServiceWithCacheSync(
    const runtimeConfig& cfg, std::shared_ptr<profilesync::Synchronizer> sync);
base::Result<environment::Service> environmentServiceWithResources(
    const runtimeConfig& cfg, std::shared_ptr<profilesync::Synchronizer> sync,
    std::shared_ptr<const plugins::Preparer> preparer);

// ---- cloud ------------------------------------------------------------------------------

// The cloud at app_url with the configuration's authorization, read at every call.
profile::Service profileService(const runtimeConfig& cfg);
// As profileService, for work that may outlive the request (synchronisation, plugins).
profile::Service cacheSyncProfileService(const runtimeConfig& cfg);
base::Result<profile::BrowserLaunchConfig> fetchBrowserLaunchConfig(const runtimeConfig& cfg,
                                                                    std::string_view environmentID);
base::Result<std::string> validateEnvironmentID(std::string_view text);
// A refusal of the cloud as the bridge's answer; any other error unchanged.
base::Error mapProfileError(base::Error err);

// ---- proxy and switches -------------------------------------------------------------------

inline constexpr std::chrono::seconds kProxyCleanupLimit{5};
inline constexpr int kProxyCleanupAttempts = 3;

base::Result<environment::Channel> createEnvironmentProxyChannel(
    const base::Context& ctx, const runtimeConfig& cfg, std::string_view environmentID,
    const std::optional<profile::ProxyConfig>& proxy);
// Up to three attempts under a deadline of its own, so that it ends even after the
// request that caused it.
base::Result<> cleanupEnvironmentProxyChannel(const runtimeConfig& cfg,
                                              const environment::Channel& channel);
std::vector<std::string> appendEnvironmentProxyArgs(std::vector<std::string> args,
                                                    const environment::Channel& channel);

// What the IP step takes of the configuration.
environmentIPFingerprintSettings ipFingerprintSettings(const runtimeConfig& cfg);

// ---- errors -------------------------------------------------------------------------------

// The error the open and close routes answer with.
base::Error mapEnvironmentError(base::Error err);
int environmentStateErrorCode(const base::Error& err, int status);

}  // namespace lumrik::frontendbridge
