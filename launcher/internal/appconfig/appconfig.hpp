// config.json in the install directory: read over built-in defaults and checked against
// the release channel the program was built for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::appconfig {

// Not a real endpoint: a configuration must name its web application.
inline constexpr std::string_view kDefaultAppURL = "https://placeholder.lumrik.invalid";

// Upper bounds of the configured durations: far beyond any useful value, and small enough
// that every conversion to a finer clock unit stays in range.
inline constexpr std::int64_t kMaxTimeoutMS = 10 * 60 * 1000;
inline constexpr std::int64_t kMaxCheckIntervalMinutes = 30 * 24 * 60;
inline constexpr std::int64_t kMaxRequestTimeoutSeconds = 60 * 60;
inline constexpr std::int64_t kMaxMandatoryApplyDelaySeconds = 24 * 60 * 60;

struct IPFingerprintConfig {
  std::int64_t TimeoutMS = 5000;
};

// Where a test-channel build asks the IP lookup services, instead of their public
// addresses; refused in a stable configuration.
struct IPLookupAddresses {
  std::string IPData;
  std::string Olmero;
  std::string IPv6;
};

struct UpdateConfig {
  std::int64_t Protocol = 0;  // 0 is read as protocol 1 by the update side
  std::string Environment;
  std::string ReleaseChannel;
  bool Enabled = false;
  std::string ManifestURL;
  std::string ManifestPublicKey;
  std::int64_t CheckIntervalMinutes = 360;
  std::int64_t RequestTimeoutSeconds = 30;
  std::int64_t MandatoryApplyDelaySeconds = 10;
};

struct Config {
  std::string Channel;
  std::string AppName = "PWA App";
  std::string AppURL = std::string(kDefaultAppURL);
  std::vector<std::string> BrowserEnvironmentArgs{"--no-first-run", "--remote-debugging-port=0",
                                                  "--disable-features=Translate"};
  bool CenterWindow = false;
  std::optional<std::int64_t> CenterDisplayIndex;
  bool HTTPServiceEnabled = true;
  std::string HTTPServiceAddress = "127.0.0.1:18765";
  std::vector<std::string> HTTPAllowedOrigins;
  std::map<std::string, std::string> Environment{{"GOOGLE_API_KEY", "no"},
                                                 {"GOOGLE_DEFAULT_CLIENT_ID", "no"},
                                                 {"GOOGLE_DEFAULT_CLIENT_SECRET", "no"}};
  std::string IPDataAPIKey;
  IPFingerprintConfig EnvironmentIPFingerprint;
  UpdateConfig Update;
  std::optional<IPLookupAddresses> TestIPLookup;
};

// Reads config.json over the defaults. A missing file gives the defaults unchecked. On
// failure *partial (when given) holds the configuration as decoded so far.
base::Result<Config> LoadConfig(const std::filesystem::path& path, Config* partial = nullptr);

// None when the configuration fits the channel; the production host is the build's
// unless a caller (a test of the other channel's rules) names another.
base::Result<> ValidateChannel(const Config& cfg, std::string_view channel,
                               std::string_view production_host = buildinfo::ProductionHost);

}  // namespace lumrik::appconfig

namespace lumrik::base::json {
template <>
struct Record<appconfig::IPFingerprintConfig> {
  static constexpr auto fields =
      std::tuple{Field("timeout_ms", &appconfig::IPFingerprintConfig::TimeoutMS)};
};
template <>
struct Record<appconfig::IPLookupAddresses> {
  using A = appconfig::IPLookupAddresses;
  static constexpr auto fields =
      std::tuple{Field("ipdata_url", &A::IPData), Field("olmero_url", &A::Olmero),
                 Field("ipv6_url", &A::IPv6)};
};
template <>
struct Record<appconfig::UpdateConfig> {
  using U = appconfig::UpdateConfig;
  static constexpr auto fields = std::tuple{
      Field("protocol", &U::Protocol),
      Field("environment", &U::Environment),
      Field("release_channel", &U::ReleaseChannel),
      Field("enabled", &U::Enabled),
      Field("manifest_url", &U::ManifestURL),
      Field("manifest_public_key", &U::ManifestPublicKey),
      Field("check_interval_minutes", &U::CheckIntervalMinutes),
      Field("request_timeout_seconds", &U::RequestTimeoutSeconds),
      Field("mandatory_apply_delay_seconds", &U::MandatoryApplyDelaySeconds),
  };
};
template <>
struct Record<appconfig::Config> {
  using C = appconfig::Config;
  static constexpr auto fields = std::tuple{
      Field("channel", &C::Channel),
      Field("app_name", &C::AppName),
      Field("app_url", &C::AppURL),
      Field("browser_environment_additional_args", &C::BrowserEnvironmentArgs),
      Field("center_window", &C::CenterWindow),
      Field("center_display_index", &C::CenterDisplayIndex),
      Field("http_service_enabled", &C::HTTPServiceEnabled),
      Field("http_service_address", &C::HTTPServiceAddress),
      Field("http_allowed_origins", &C::HTTPAllowedOrigins),
      Field("environment", &C::Environment),
      Field("ipdata_api_key", &C::IPDataAPIKey),
      Field("environment_ip_fingerprint", &C::EnvironmentIPFingerprint),
      Field("update", &C::Update),
      Field("test_ip_lookup", &C::TestIPLookup),
  };
};
}  // namespace lumrik::base::json
