// Launch-time fingerprint preparation: before an environment's browser starts, its
// fingerprint document follows the exit IP of the environment's route (when the document
// asks for values based on it), the browser's locale follows the fingerprint's language,
// the speech voices are written for that language, and the language switches of the
// browser are set from the result. Then the runtime configuration is built from it.
//
// Every step works on the document's JSON members: members no record knows pass through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/frontendbridge/iplookup.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::frontendbridge {

// What the IP step takes of the bridge's configuration.
struct EnvironmentIPFingerprintSettings {
  std::string IPDataAPIKey;  // may be empty
  // The budget of one open's whole lookup, IPv6 included; 0 or less: 5 s.
  std::int64_t TimeoutMS = 5000;
  std::shared_ptr<const EnvironmentIPDataClient> IPData;  // unset: the production services
  std::shared_ptr<const EnvironmentIPv6Client> IPv6;      // unset: the production echo
};

// Patches the "based_on_ip" parts of the document from a lookup through the channel (the
// system proxy without one); makes no request when no part asks for it.
base::Result<profile::BrowserLaunchConfig> ApplyEnvironmentIPFingerprint(
    const base::Context& ctx, const EnvironmentIPFingerprintSettings& settings,
    profile::BrowserLaunchConfig launch, const std::optional<portvane::ProxyChannel>& channel);

base::Result<fingerprint::IPMetadata> LookupEnvironmentIPMetadata(
    const base::Context& ctx, const EnvironmentIPFingerprintSettings& settings,
    const std::optional<portvane::ProxyChannel>& channel, bool withIPv6);

// The public IPv6 address, or empty: a failed IPv6 lookup never fails an open.
std::string LookupEnvironmentIPv6(const base::Context& ctx,
                                  const EnvironmentIPFingerprintSettings& settings,
                                  const IPHTTPClient& client);

// Which members of the metadata are known; never their values.
std::string EnvironmentIPMetadataSummary(const fingerprint::IPMetadata& meta);

// Trimmed, lower case, blanks and "-" made "_": "Based-On Language" is "based_on_language".
std::string NormalizeMode(std::string_view text);

base::Result<profile::BrowserEnvironmentConfig> ApplyEnvironmentLanguageFingerprint(
    profile::BrowserEnvironmentConfig profile);
base::Result<profile::BrowserEnvironmentConfig> ApplySpeechSynthesisVoices(
    profile::BrowserEnvironmentConfig profile);

base::Result<std::string> BuildBrowserFingerprintConfig(const profile::BrowserLaunchConfig& launch);

// ---- language switches ---------------------------------------------------------------

struct BrowserLanguages {
  std::string accept;  // "--accept-lang=": the fingerprint's language
  std::string ui;      // "--lang=": the browser's interface language
};
base::Result<BrowserLanguages> BrowserEnvironmentLanguages(
    const profile::BrowserEnvironmentConfig& profile);
std::string BrowserEnvironmentUILanguage(const fingerprint::LocalePart& locale,
                                         std::string_view language);

// Replaces the language switches of the list with the profile's. Only language items are
// ever removed: a bare "--lang" or "--accept-lang" goes alone (Chromium reads only the
// "=" form), so the item after it, such as the proxy switch, stays.
base::Result<std::vector<std::string>> AppendEnvironmentLanguageArgs(
    std::vector<std::string> args, const profile::BrowserEnvironmentConfig& profile);

}  // namespace lumrik::frontendbridge
