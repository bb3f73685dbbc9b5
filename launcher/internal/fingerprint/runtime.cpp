#include <string_view>

#include "base/ipaddr.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/fingerprint/internal.hpp"
#include "launcher/internal/fingerprint/text.hpp"

namespace lumrik::fingerprint {

namespace json = base::json;

const base::Error ErrInvalidConfiguration = base::Error::Named("invalid fingerprint configuration");
const base::Error ErrEnvironmentIPUnavailable =
    base::Error::Named("environment IP metadata unavailable");

namespace {

// "<identity>: <cause>", with both the identity and the cause reachable.
base::Error InvalidConfiguration(base::Error cause) {
  std::string text = ErrInvalidConfiguration.Text() + ": " + cause.Text();
  return base::Error::WithCause(std::move(text),
                                *base::Error::Join({ErrInvalidConfiguration, std::move(cause)}));
}

base::Error IPUnavailable(std::string_view what) {
  return base::Error::WithCause(ErrEnvironmentIPUnavailable.Text() + ": " + std::string(what),
                                ErrEnvironmentIPUnavailable);
}

std::string EncodeText(std::string_view s) { return json::Encode(Json(std::string(s))); }

// A member that must be a JSON object (not null), else the given failure.
Result<Members> RequireObject(const std::string& value, std::string_view failure) {
  auto decoded = DecodeMembers(value);
  if (!decoded || !*decoded) return base::Fail(base::Error(std::string(failure)));
  return std::move(**decoded);
}

constexpr std::string_view kWhiteListShape =
    "browser fingerprint internal_fp_items.port_scan.white_list must be an array of strings";

// The white list re-encoded, or nullopt when it is not a list of texts free of U+0000.
std::optional<std::string> NormalizedWhiteList(const std::string& value) {
  auto parsed = json::Parse(value);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const Json& element : *parsed)
    if (!element.is_string() ||
        element.get_ref<const std::string&>().find('\0') != std::string::npos)
      return std::nullopt;
  return json::Encode(*parsed);
}

Result<> normalizeRuntimePortScanWhitelist(Members& top) {
  Members internal = LUMRIK_TRY(RequireObject(
      top["internal_fp_items"], "browser fingerprint internal_fp_items must be a JSON object"));
  auto port_scan_it = internal.find("port_scan");
  if (port_scan_it == internal.end()) return {};
  Members port_scan = LUMRIK_TRY(
      RequireObject(port_scan_it->second,
                    "browser fingerprint internal_fp_items.port_scan must be a JSON object"));

  std::string& white_list = port_scan["white_list"];
  if (white_list.empty() || white_list == "null") {
    white_list = "[]";
  } else {
    auto normalized = NormalizedWhiteList(white_list);
    if (!normalized) return base::Fail(base::Error(std::string(kWhiteListShape)));
    white_list = std::move(*normalized);
  }
  port_scan_it->second = EncodeMembers(port_scan);
  top["internal_fp_items"] = EncodeMembers(internal);
  return {};
}

Result<std::string> buildRuntimeConfig(std::string_view document, const EnvironmentInfo& info) {
  std::string_view trimmed = base::text::TrimSpace(document);
  if (trimmed.empty() || trimmed == "null") return base::Failf("empty fingerprint");

  auto decoded = DecodeMembers(document);
  if (!decoded)
    return base::Fail(base::Wrap(std::move(decoded).error(), "parse browser fingerprint config"));
  if (!*decoded) return base::Failf("empty fingerprint");
  Members& top = **decoded;

  for (std::string_view section : {"pub_fp_items", "internal_fp_items"}) {
    auto it = top.find(std::string(section));
    if (it == top.end()) return base::Failf("browser fingerprint config must contain {}", section);
    auto object = DecodeMembers(it->second);
    if (!object || !*object)
      return base::Failf("browser fingerprint {} must be a JSON object", section);
  }
  LUMRIK_TRY(NormalizeFingerprintArrays(top));
  LUMRIK_TRY(normalizeRuntimePortScanWhitelist(top));

  Members env;
  if (auto it = top.find("env_info"); it != top.end())
    env =
        LUMRIK_TRY(RequireObject(it->second, "browser fingerprint env_info must be a JSON object"));
  env["name"] = EncodeText(info.Name);
  env["ip"] = EncodeText(info.IP);
  env["platform"] = EncodeText(info.Platform);
  top["env_info"] = EncodeMembers(env);
  return EncodeMembers(top);
}

Result<Members> WebRTCPatch(const IPMetadata& meta) {
  using base::ipaddr::FormatIP;
  using base::ipaddr::ParseIP;
  std::string public_ip, public_ipv6;
  if (std::string_view exit = base::text::TrimSpace(meta.IP); !exit.empty()) {
    auto addr = ParseIP(exit);
    if (!addr) return base::Fail(IPUnavailable("IP lookup returned an invalid exit address"));
    if (auto v4 = addr->Unmap())
      public_ip = FormatIP(*v4);
    else
      public_ipv6 = FormatIP(*addr);
  }
  if (std::string_view v6 = base::text::TrimSpace(meta.PublicIPv6); !v6.empty()) {
    auto addr = ParseIP(v6);
    if (!addr || addr->Unmap())
      return base::Fail(IPUnavailable("IPv6 lookup returned an invalid address"));
    public_ipv6 = FormatIP(*addr);
  }
  if (public_ip.empty() && public_ipv6.empty())
    return base::Fail(IPUnavailable("IP lookup returned no WebRTC exit address"));
  return Members{{"mode", EncodeText("altered")},
                 {"public_ip", EncodeText(public_ip)},
                 {"public_ipv6", EncodeText(public_ipv6)}};
}

Result<std::string> EncodeCoordinate(double v) {
  auto text = json::EncodeChecked(Json(v));
  if (!text)
    return base::Fail(base::Wrap(std::move(text).error(), "marshal environment IP fingerprint"));
  return text;
}

}  // namespace

Result<std::string> BuildRuntimeConfig(std::string_view document, const EnvironmentInfo& info) {
  auto config = buildRuntimeConfig(document, info);
  if (!config) return base::Fail(InvalidConfiguration(std::move(config).error()));
  return config;
}

bool IsBasedOnIPMode(std::string_view mode) { return mode == "based_on_ip"; }

IPPolicy IPPolicyFromPublic(const PublicItems& items) {
  return {.WebRTC = IsBasedOnIPMode(items.web_rtc.mode),
          .GeoLocation = IsBasedOnIPMode(items.geo_location.mode),
          .TimeZone = IsBasedOnIPMode(items.time_zone.mode),
          .Language = IsBasedOnIPMode(items.language.mode)};
}

Result<IPPolicy> Policy(std::string_view document) {
  Fingerprint fp = LUMRIK_TRY(Parse(document));
  return IPPolicyFromPublic(fp.pub_fp_items);
}

Result<std::string> PatchForEnvironmentIP(std::string_view document, const IPMetadata& meta) {
  Fingerprint fp = LUMRIK_TRY(Parse(document));
  const IPPolicy policy = IPPolicyFromPublic(fp.pub_fp_items);
  if (!policy.Any()) return std::string(document);

  Members patches;
  if (policy.WebRTC) patches["web_rtc"] = EncodeMembers(LUMRIK_TRY(WebRTCPatch(meta)));
  if (policy.GeoLocation) {
    if (!meta.Coordinates)
      return base::Fail(IPUnavailable("IP lookup returned incomplete coordinates"));
    std::string lat = LUMRIK_TRY(EncodeCoordinate(meta.Coordinates->Latitude));
    std::string lon = LUMRIK_TRY(EncodeCoordinate(meta.Coordinates->Longitude));
    patches["geo_location"] = EncodeMembers(
        {{"accuracy", "100"}, {"lat", lat}, {"lon", lon}, {"mode", EncodeText("custom")}});
  }
  if (policy.TimeZone) {
    std::string_view zone = base::text::TrimSpace(meta.TimeZone);
    if (zone.empty()) return base::Fail(IPUnavailable("IP lookup returned no time zone"));
    patches["time_zone"] =
        EncodeMembers({{"mode", EncodeText("custom")}, {"time_zone_name", EncodeText(zone)}});
  }
  if (policy.Language) {
    std::string locale = LocaleFromIPMetadata(meta);
    if (locale.empty()) return base::Fail(IPUnavailable("IP lookup returned no language"));
    patches["language"] =
        EncodeMembers({{"mode", EncodeText("real")}, {"value", EncodeText(locale)}});
  }

  auto merged =
      MergeKnownFields(document, EncodeMembers({{"pub_fp_items", EncodeMembers(patches)}}));
  if (!merged)
    return base::Fail(base::Wrap(std::move(merged).error(), "merge environment IP fingerprint"));
  return merged;
}

Result<std::string> MergeKnownFields(std::string_view base, std::string_view overlay) {
  auto base_members = DecodeJSONObject(base);
  if (!base_members)
    return base::Fail(base::Wrap(std::move(base_members).error(), "parse original fingerprint"));
  if (!*base_members) return base::Failf("original fingerprint must be a JSON object");
  auto overlay_members = DecodeJSONObject(overlay);
  if (!overlay_members)
    return base::Fail(
        base::Wrap(std::move(overlay_members).error(), "parse normalized fingerprint"));
  if (!*overlay_members) return base::Failf("normalized fingerprint must be a JSON object");
  LUMRIK_TRY(MergeJSONObject(**base_members, **overlay_members));
  return EncodeMembers(**base_members);
}

}  // namespace lumrik::fingerprint
