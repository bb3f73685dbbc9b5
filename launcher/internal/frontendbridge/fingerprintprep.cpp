#include "launcher/internal/frontendbridge/fingerprintprep.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/environment/environment.hpp"

namespace lumrik::frontendbridge {
namespace {

struct fingerprintGroups {
  base::json::RawJson pub_fp_items;
  base::json::RawJson internal_fp_items;
};

// The language members of the public items, read without the rest of the record.
struct languageItems {
  fingerprint::LangPart language;
  fingerprint::LocalePart locale;
};

}  // namespace
}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::fingerprintGroups> {
  using T = frontendbridge::fingerprintGroups;
  static constexpr auto fields = std::tuple{Field("pub_fp_items", &T::pub_fp_items),
                                            Field("internal_fp_items", &T::internal_fp_items)};
};
template <>
struct Record<frontendbridge::languageItems> {
  using T = frontendbridge::languageItems;
  static constexpr auto fields =
      std::tuple{Field("language", &T::language), Field("locale", &T::locale)};
};
}  // namespace lumrik::base::json

namespace lumrik::frontendbridge {

namespace json = base::json;
using base::Error;
using base::Result;
using base::text::TrimSpace;

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool Missing(const json::RawJson& raw) { return raw.text.empty() || TrimSpace(raw.text) == "null"; }

Result<fingerprintGroups> DecodeGroups(std::string_view document) {
  fingerprintGroups groups;
  if (auto decoded = json::DecodeLenient(document, groups); !decoded)
    return base::Fail(base::Wrap(decoded.error(), "parse profile fingerprint wrapper"));
  return groups;
}

Result<languageItems> LanguageItems(const fingerprintGroups& groups) {
  languageItems items;
  if (auto decoded = json::DecodeLenient(groups.pub_fp_items.text, items); !decoded)
    return base::Fail(base::Wrap(decoded.error(), "parse profile fingerprint wrapper"));
  return items;
}

std::string PolicySummary(const fingerprint::IPPolicy& p) {
  return fmt::format("web_rtc={} geo_location={} time_zone={} language={}", p.WebRTC, p.GeoLocation,
                     p.TimeZone, p.Language);
}

std::string Route(const std::optional<portvane::ProxyChannel>& channel) {
  return channel ? "environment_proxy" : "local_or_system_proxy";
}

std::chrono::milliseconds Budget(const EnvironmentIPFingerprintSettings& settings) {
  return settings.TimeoutMS > 0 ? std::chrono::milliseconds(settings.TimeoutMS)
                                : kDefaultIPLookupBudget;
}

}  // namespace

// ---- the IP step ------------------------------------------------------------------------

Result<profile::BrowserLaunchConfig> ApplyEnvironmentIPFingerprint(
    const base::Context& ctx, const EnvironmentIPFingerprintSettings& settings,
    profile::BrowserLaunchConfig launch, const std::optional<portvane::ProxyChannel>& channel) {
  const std::string& document = launch.Profile.Fingerprint.text;
  const fingerprint::IPPolicy policy = LUMRIK_TRY(fingerprint::Policy(document));
  if (!policy.Any()) return launch;

  auto meta = LookupEnvironmentIPMetadata(ctx, settings, channel, policy.WebRTC);
  if (!meta) {
    std::string text =
        fmt::format("{}: route={} policy[{}]: {}", fingerprint::ErrEnvironmentIPUnavailable.Text(),
                    Route(channel), PolicySummary(policy), meta.error().Text());
    return base::Fail(Error::WithCause(
        std::move(text), *Error::Join({fingerprint::ErrEnvironmentIPUnavailable, meta.error()})));
  }
  launch.EnvInfo.IP = Trimmed(meta->IP);
  auto patched = fingerprint::PatchForEnvironmentIP(document, *meta);
  if (!patched)
    return base::Fail(base::WrapF(
        patched.error(), "apply environment IP metadata route={} policy[{}] metadata[{}]",
        Route(channel), PolicySummary(policy), EnvironmentIPMetadataSummary(*meta)));
  launch.Profile.Fingerprint.text = std::move(*patched);
  return launch;
}

Result<fingerprint::IPMetadata> LookupEnvironmentIPMetadata(
    const base::Context& ctx, const EnvironmentIPFingerprintSettings& settings,
    const std::optional<portvane::ProxyChannel>& channel, bool withIPv6) {
  const std::string key = Trimmed(settings.IPDataAPIKey);
  const auto budget = Budget(settings);
  auto [lookupCtx, cancel] = base::WithTimeout(ctx, budget);
  const IPHTTPClient client = EnvironmentIPHTTPClient(budget, channel);
  static const IPDataSDKClient production;
  const EnvironmentIPDataClient& ipData = settings.IPData ? *settings.IPData : production;
  auto meta = ipData.LookupSelf(lookupCtx, key, client);
  if (!meta) return base::Fail(base::Wrap(meta.error(), "lookup environment IP metadata"));
  if (withIPv6) meta->PublicIPv6 = LookupEnvironmentIPv6(lookupCtx, settings, client);
  return meta;
}

std::string LookupEnvironmentIPv6(const base::Context& ctx,
                                  const EnvironmentIPFingerprintSettings& settings,
                                  const IPHTTPClient& client) {
  static const IpifyIPv6Client production;
  const EnvironmentIPv6Client& ipv6 = settings.IPv6 ? *settings.IPv6 : production;
  auto found = ipv6.LookupSelfIPv6(ctx, client);
  return found ? Trimmed(*found) : std::string();
}

std::string EnvironmentIPMetadataSummary(const fingerprint::IPMetadata& m) {
  auto known = [](const std::string& s) { return !TrimSpace(s).empty(); };
  return fmt::format("ip={} public_ipv6={} country_code={} language={} time_zone={} coordinates={}",
                     known(m.IP), known(m.PublicIPv6), known(m.CountryCode), known(m.Language),
                     known(m.TimeZone), m.Coordinates.has_value());
}

// ---- the locale and voice steps ---------------------------------------------------------------

std::string NormalizeMode(std::string_view text) {
  std::string mode = base::text::ToLowerASCII(TrimSpace(text));
  for (char& c : mode)
    if (c == ' ' || c == '\t' || c == '-') c = '_';
  return mode;
}

Result<profile::BrowserEnvironmentConfig> ApplyEnvironmentLanguageFingerprint(
    profile::BrowserEnvironmentConfig profile) {
  const fingerprintGroups groups = LUMRIK_TRY(DecodeGroups(profile.Fingerprint.text));
  if (Missing(groups.pub_fp_items))
    return base::Fail(Error("profile fingerprint must contain pub_fp_items"));
  if (Missing(groups.internal_fp_items))
    return base::Fail(Error("profile fingerprint must contain internal_fp_items"));
  const languageItems items = LUMRIK_TRY(LanguageItems(groups));
  const std::string mode = NormalizeMode(items.locale.mode);
  if (!mode.empty() && mode != "based_on_language") return profile;

  json::Json patch = {
      {"pub_fp_items",
       {{"locale", {{"mode", "based_on_language"}, {"value", Trimmed(items.language.value)}}}}}};
  auto encoded = json::EncodeChecked(patch);
  if (!encoded)
    return base::Fail(base::Wrap(encoded.error(), "marshal environment language fingerprint"));
  auto merged = fingerprint::MergeKnownFields(profile.Fingerprint.text, *encoded);
  if (!merged)
    return base::Fail(base::Wrap(merged.error(), "merge environment language fingerprint"));
  profile.Fingerprint.text = std::move(*merged);
  return profile;
}

Result<profile::BrowserEnvironmentConfig> ApplySpeechSynthesisVoices(
    profile::BrowserEnvironmentConfig profile) {
  const fingerprintGroups groups = LUMRIK_TRY(DecodeGroups(profile.Fingerprint.text));
  if (Missing(groups.pub_fp_items) || Missing(groups.internal_fp_items))
    return base::Fail(Error("profile fingerprint must contain pub_fp_items and internal_fp_items"));
  const languageItems items = LUMRIK_TRY(LanguageItems(groups));

  json::Json voices = json::Json::array();
  for (const auto& v : fingerprint::SpeechSynthesisVoicesForLocale(items.language.value))
    voices.push_back(json::ToJson(v));
  json::Json patch = {{"internal_fp_items", {{"speech_synthesis", {{"voices", voices}}}}}};
  auto encoded = json::EncodeChecked(patch);
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "marshal speech synthesis voices"));
  auto merged = fingerprint::MergeKnownFields(profile.Fingerprint.text, *encoded);
  if (!merged) return base::Fail(base::Wrap(merged.error(), "merge speech synthesis voices"));
  profile.Fingerprint.text = std::move(*merged);
  return profile;
}

// ---- the runtime configuration ------------------------------------------------------------------

Result<std::string> BuildBrowserFingerprintConfig(const profile::BrowserLaunchConfig& launch) {
  const std::string& document = launch.Profile.Fingerprint.text;
  if (TrimSpace(document).empty() || TrimSpace(document) == "null")
    return base::Fail(environment::NewError(502, "environment service returned empty fingerprint"));
  std::string ip = Trimmed(launch.EnvInfo.IP);
  if (ip.empty()) {
    auto parsed = fingerprint::Parse(document);
    if (!parsed)
      return base::Fail(base::Wrap(parsed.error(), "parse fingerprint for environment info"));
    ip = Trimmed(parsed->pub_fp_items.web_rtc.public_ip);
  }
  auto built = fingerprint::BuildRuntimeConfig(
      document, {launch.EnvInfo.Name, std::move(ip), launch.EnvInfo.Platform});
  if (!built) return base::Fail(base::Wrap(built.error(), "build fingerprint"));
  return built;
}

// ---- language switches
// ----------------------------------------------------------------------------

std::string BrowserEnvironmentUILanguage(const fingerprint::LocalePart& locale,
                                         std::string_view language) {
  const std::string mode = NormalizeMode(locale.mode);
  if (mode.empty() || mode == "based_on_language") return Trimmed(language);
  if (mode == "real") return {};
  return Trimmed(locale.value);
}

Result<BrowserLanguages> BrowserEnvironmentLanguages(
    const profile::BrowserEnvironmentConfig& profile) {
  const fingerprint::Fingerprint fp = LUMRIK_TRY(fingerprint::Parse(profile.Fingerprint.text));
  BrowserLanguages out;
  out.accept = Trimmed(fp.pub_fp_items.language.value);
  out.ui = BrowserEnvironmentUILanguage(fp.pub_fp_items.locale, out.accept);
  return out;
}

Result<std::vector<std::string>> AppendEnvironmentLanguageArgs(
    std::vector<std::string> args, const profile::BrowserEnvironmentConfig& profile) {
  const BrowserLanguages langs = LUMRIK_TRY(BrowserEnvironmentLanguages(profile));
  if (langs.accept.empty() && langs.ui.empty()) return args;
  std::erase_if(args, [](const std::string& a) {
    return a == "--lang" || a == "--accept-lang" || a.starts_with("--lang=") ||
           a.starts_with("--accept-lang=");
  });
  if (!langs.ui.empty()) args.push_back("--lang=" + langs.ui);
  if (!langs.accept.empty()) args.push_back("--accept-lang=" + langs.accept);
  return args;
}

}  // namespace lumrik::frontendbridge
