/*
 * Turns config.json into a Config and decides whether that Config may run under a release channel.
 * LoadConfig decodes the file over the built-in defaults, lets an environment variable replace one
 * key and brings the durations into range, without looking at the channel. ValidateChannel then
 * takes the loaded value, changes nothing and returns the first rule it breaks. Web, manifest and
 * lookup addresses all pass through PlainHTTPS, so a change there affects every one of them.
 */
#include "launcher/internal/appconfig/appconfig.hpp"

#include <fcntl.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/winpath.hpp"
#include "launcher/internal/browserargs/browserargs.hpp"

namespace lumrik::appconfig {
namespace {

std::string_view HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos)
    return host.substr(0, colon);
  return host;
}

// An absolute "https" address with a host and no user information, query or fragment. A
// test-channel build also takes "http" to a loopback host, so that its whole run can be
// served by local stand-ins; a stable build never does.
std::optional<base::url::URL> PlainHTTPS(std::string_view raw, bool loopback_http = false) {
  auto u = base::url::Parse(raw);
  if (!u || !u->IsAbs() || u->host.empty() || u->user) return std::nullopt;
  const bool http_allowed = loopback_http && u->scheme == "http" &&
                            base::ipaddr::IsLoopbackHost(std::string(HostWithoutPort(u->host)));
  if (u->scheme != "https" && !http_allowed) return std::nullopt;
  // An empty "?" or "#" still opens a query or fragment.
  if (!u->raw_query.empty() || u->force_query || raw.find('#') != std::string_view::npos)
    return std::nullopt;
  return std::move(*u);
}

// Path, query and user information are left out, so a caller that refuses credentials must look at
// u.user itself.
std::string OriginOf(const base::url::URL& u) { return u.scheme + "://" + u.host; }

// A fully qualified name with its root dot names the same host.
std::string_view WithoutRootDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

base::Result<Config> LoadConfig(const std::filesystem::path& path, Config* partial) {
  Config cfg;
  auto fail = [&](base::Error err) -> base::Result<Config> {
    if (partial) *partial = cfg;
    return base::Fail(std::move(err));
  };
  auto text = base::file::ReadOptionalFile(path);
  if (!text) return fail(base::Wrap(text.error(), "read config"));
  // An absent file returns here, before the app_url check, the environment key and the bounds. A
  // file that exists but is empty goes on to the decoder instead and is refused there.
  if (!*text) return cfg;

  if (auto decoded = base::json::DecodeLenient(std::string_view(**text), cfg); !decoded)
    return fail(base::Wrap(decoded.error(), "parse config.json"));
  if (base::text::TrimSpace(cfg.AppURL).empty())
    return fail(base::Error("config app_url is required"));
  if (auto args = browserargs::ValidateEnvironmentAdditional(cfg.BrowserEnvironmentArgs); !args)
    return fail(base::Wrap(args.error(), "config browser_environment_additional_args"));
  if (const char* key = std::getenv("IPDATA_API_KEY")) {
    if (const std::string_view trimmed = base::text::TrimSpace(key); !trimmed.empty())
      cfg.IPDataAPIKey = std::string(trimmed);
  }
  // By now cfg holds the file's values, so the fallbacks have to come from a fresh Config.
  const Config defaults;
  auto bound = [](std::int64_t& value, std::int64_t fallback, std::int64_t most) {
    // The fallback is chosen before the upper bound is applied: a check interval of -5 becomes
    // 360, and the largest 64-bit value becomes 43200. Small positive values stay as they are.
    if (value <= 0) value = fallback;
    value = std::min(value, most);
  };
  bound(cfg.EnvironmentIPFingerprint.TimeoutMS, defaults.EnvironmentIPFingerprint.TimeoutMS,
        kMaxTimeoutMS);
  bound(cfg.Update.CheckIntervalMinutes, defaults.Update.CheckIntervalMinutes,
        kMaxCheckIntervalMinutes);
  bound(cfg.Update.RequestTimeoutSeconds, defaults.Update.RequestTimeoutSeconds,
        kMaxRequestTimeoutSeconds);
  bound(cfg.Update.MandatoryApplyDelaySeconds, defaults.Update.MandatoryApplyDelaySeconds,
        kMaxMandatoryApplyDelaySeconds);
  return cfg;
}

base::Result<> ValidateChannel(const Config& cfg, std::string_view channel,
                               std::string_view production_host) {
  const buildinfo::Identity identity = LUMRIK_TRY(buildinfo::ForChannel(channel));
  if (cfg.Channel != channel)
    return base::Failf(
        "config channel {} does not match executable channel {}; reinstall the matching package",
        base::text::Quote(cfg.Channel), base::text::Quote(channel));
  if (cfg.AppName != identity.DisplayName || cfg.HTTPServiceAddress != identity.BridgeAddress)
    return base::Failf("config app_name or http_service_address does not match release channel");
  const bool test_channel = channel == "test";
  const auto app = PlainHTTPS(cfg.AppURL, test_channel);
  if (!app)
    return base::Failf(
        "config app_url must be an absolute HTTPS URL without credentials, query or fragment");
  if (!test_channel && cfg.TestIPLookup)
    return base::Failf("config test_ip_lookup is only allowed in the test channel");
  if (cfg.TestIPLookup)
    for (const std::string* address :
         {&cfg.TestIPLookup->IPData, &cfg.TestIPLookup->Olmero, &cfg.TestIPLookup->IPv6}) {
      auto u = base::url::Parse(*address);
      // Lookup addresses may carry a path and query, which PlainHTTPS would refuse in part, so
      // only the origin is handed to it. An address left out of the object is empty text and fails
      // here too.
      if (!u || !u->IsAbs() || u->host.empty() || u->user || !PlainHTTPS(OriginOf(*u), true))
        return base::Failf(
            "config test_ip_lookup addresses must be absolute HTTPS URLs, or HTTP to a loopback "
            "host, without credentials");
    }

  const std::string production = buildinfo::ProductionAddress(production_host);
  if (channel == "stable") {
    // The host is compared exactly: "app.lumrik.example:443" or capitals do not match
    // "app.lumrik.example", and the only path accepted is none or a single slash.
    if (app->host != production_host || !(app->path.empty() || app->path == "/") ||
        !app->raw_path.empty())
      return base::Failf("production app_url must be {}", production);
    for (const std::string& origin : cfg.HTTPAllowedOrigins)
      if (origin != production)
        return base::Failf("production Origin is not allowed: {}", base::text::Quote(origin));
    if (!cfg.Update.Enabled)
      return base::Failf("production automatic updates must be configured and enabled");
  } else if (base::winpath::EqualFold(WithoutRootDot(HostWithoutPort(app->host)),
                                      WithoutRootDot(HostWithoutPort(production_host)))) {
    // This comparison ignores case, port and root dot, so "App.Lumrik.Example:8443" still counts
    // as the production host.
    return base::Failf("test client must not use the production app_url");
  }
  // With updates off, the manifest address and key are never looked at; a stable configuration has
  // already been refused by then.
  if (!cfg.Update.Enabled) return base::Ok();

  const auto manifest = PlainHTTPS(cfg.Update.ManifestURL, test_channel);
  if (!manifest || !manifest->path.ends_with("/latest.json"))
    return base::Failf("update manifest_url must be an absolute HTTPS URL ending in /latest.json");
  const auto key = base::base64::Decode(cfg.Update.ManifestPublicKey);
  // The length is checked after decoding, because well-formed Base64 of 31 or 33 bytes would
  // otherwise pass.
  if (!key || key->size() != 32)
    return base::Failf("update manifest_public_key must be a Base64 Ed25519 public key");
  return base::Ok();
}

}  // namespace lumrik::appconfig
