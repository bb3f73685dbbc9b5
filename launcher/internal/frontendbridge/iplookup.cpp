#include "launcher/internal/frontendbridge/iplookup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ipaddr.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/frontendbridge/iplookup_internal.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::frontendbridge {

namespace http = base::http;
namespace json = base::json;
using base::Error;
using base::Result;
using base::text::TrimSpace;

const Error proxyCheckMetadataServiceError = Error::Named("IP metadata service returned an error");

namespace {

constexpr std::size_t diagnosticMaxRunes = 128;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool IsIPAddress(std::string_view text) { return base::ipaddr::ParseIP(text).has_value(); }

bool TooLarge(const Error& err) {
  const http::FailureInfo* f = http::FailureOf(err);
  return (f && f->too_large) || err.Is(http::ErrResponseTooLarge);
}

std::string FirstLanguageCode(const IPDataRecord& r) {
  return r.languages.empty() ? std::string() : Trimmed(r.languages.front().code);
}

std::string TimeZoneName(const IPDataRecord& r) {
  return r.time_zone ? Trimmed(r.time_zone->name) : std::string();
}

std::string Redact(std::string_view value, std::string_view key) {
  std::string out(value);
  if (key.empty()) return out;
  for (std::size_t at = out.find(key); at != std::string::npos;
       at = out.find(key, at + sizeof("[REDACTED]") - 1))
    out.replace(at, key.size(), "[REDACTED]");
  return out;
}

}  // namespace

// ---- the route -------------------------------------------------------------------------

IPHTTPClient EnvironmentIPHTTPClient(std::chrono::milliseconds timeout,
                                     const std::optional<portvane::ProxyChannel>& channel) {
  IPHTTPClient client;
  client.Timeout = timeout;
  // socks5h: the channel's far side resolves names, as the browser's own traffic does.
  if (channel) client.Proxy = fmt::format("socks5h://{}:{}", channel->Host, channel->Port);
  return client;
}

Result<http::Response> IPHTTPClient::Do(const base::Context& ctx, http::Request request) const {
  std::string proxy;
  if (Proxy) {
    proxy = *Proxy;
  } else {
    const ProxyChooser& choose = ChooseProxy ? ChooseProxy : ProxyChooser(systemproxy::ForRequest);
    auto chosen = choose(systemproxy::Request{request.method, request.url});
    if (!chosen) return base::Fail(chosen.error());
    proxy = chosen->value_or("");
  }
  std::erase_if(request.headers, [](const http::Header& h) {
    return base::text::EqualFoldASCII(h.name, "User-Agent");
  });
  request.headers.push_back({"User-Agent", useragent::Launcher()});

  http::ClientOptions options;
  options.timeout = Timeout;
  options.use_proxy_environment = false;
  options.proxy = proxy;
  auto response = http::Client(std::move(options)).Do(ctx, request);
  if (Tracker) {
    const http::FailureInfo* f = response ? nullptr : http::FailureOf(response.error());
    if (response || (f && f->phase == http::FailurePhase::kReadBody)) Tracker->MarkReceived();
  }
  return response;
}

// ---- the primary lookup -------------------------------------------------------------------

namespace {

// The ipdata service's lookup of the caller's own address: a 200 answer is given back
// unread; any other status is an error of the service's kind.
Result<http::Response> ipDataLookupRaw(const base::Context& ctx, std::string_view key,
                                       const IPHTTPClient& client, const std::string& endpoint) {
  if (key.empty()) return base::Fail(Error("ipdata: an API key is required"));
  http::Request req;
  req.url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
            "api-key=" + base::url::QueryEscape(key);
  req.headers = {{"Accept", "application/json"}};
  req.max_response_bytes = kIpLookupMaxResponseBytes;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp;
  if (resp->status == 200) return resp;
  // The service's message may quote the request, key included.
  std::string message;
  auto parsed = json::Parse(resp->body);
  if (parsed && parsed->is_object() && parsed->contains("message") &&
      (*parsed)["message"].is_string())
    message = Redact((*parsed)["message"].get<std::string>(), key);
  Error err = message.empty() ? base::Errorf("ipdata: unexpected response (HTTP {})", resp->status)
                              : base::Errorf("ipdata: {} (HTTP {})", message, resp->status);
  return base::Fail(std::move(err).WithDetail(IPDataServiceError{resp->status, message}));
}

void logIPDataTimeZone(int status, std::string_view body, std::chrono::microseconds duration,
                       std::string_view key, bool decoded, const IPDataRecord& record) {
  const IPDataRawTimeZoneState raw = IPDataRawTimeZone(body, key);
  base::Logf(
      "IPData time zone diagnostic status={} response_bytes={} duration={} time_zone_state={} "
      "time_zone_name_state={} time_zone_name_json={} sdk_decode_ok={} parsed_time_zone={}",
      status, body.size(), FormatLogDuration(duration), raw.state, raw.nameState, raw.nameJSON,
      decoded, IPDataDiagnosticString(decoded ? TimeZoneName(record) : std::string(), key));
}

}  // namespace

Result<IPDataLookupResult> LookupSelfIPData(const base::Context& ctx, std::string_view key,
                                            const IPHTTPClient& client,
                                            const IPLookupEndpoints& endpoints) {
  const auto started = base::Clock::now();
  auto resp = ipDataLookupRaw(ctx, key, client, endpoints.IPData);
  if (!resp) {
    if (TooLarge(resp.error()))
      return base::Fail(Error("failed to parse JSON: IP metadata response exceeds limit"));
    return base::Fail(resp.error());
  }
  IPDataLookupResult result;
  auto decoded = json::DecodeLenient(resp->body, result.Data);
  logIPDataTimeZone(
      resp->status, resp->body,
      std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - started), key,
      decoded.has_value(), result.Data);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "failed to parse JSON"));
  if (result.Data.latitude && result.Data.longitude)
    result.Coordinates = fingerprint::GeoCoordinates{*result.Data.latitude, *result.Data.longitude};
  return result;
}

// ---- the secondary lookup -----------------------------------------------------------------

namespace {

struct olmeroLocation {
  std::optional<double> latitude;
  std::optional<double> longitude;
};
struct olmeroData {
  std::string ip;
  std::string country;
  std::string countryCode;
  std::string city;
  std::string timezone;
  std::optional<olmeroLocation> location;
};
struct olmeroResponse {
  std::int64_t code = 0;
  std::optional<olmeroData> data;
};

}  // namespace
}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::olmeroLocation> {
  using T = frontendbridge::olmeroLocation;
  static constexpr auto fields =
      std::tuple{Field("latitude", &T::latitude), Field("longitude", &T::longitude)};
};
template <>
struct Record<frontendbridge::olmeroData> {
  using T = frontendbridge::olmeroData;
  static constexpr auto fields = std::tuple{Field("ip", &T::ip),
                                            Field("country", &T::country),
                                            Field("countryCode", &T::countryCode),
                                            Field("city", &T::city),
                                            Field("timezone", &T::timezone),
                                            Field("location", &T::location)};
};
template <>
struct Record<frontendbridge::olmeroResponse> {
  using T = frontendbridge::olmeroResponse;
  static constexpr auto fields = std::tuple{Field("code", &T::code), Field("data", &T::data)};
};
}  // namespace lumrik::base::json

namespace lumrik::frontendbridge {

Result<IPDataLookupResult> LookupIPOlmero(const base::Context& ctx, std::string_view query,
                                          const IPHTTPClient& client,
                                          const IPLookupEndpoints& endpoints) {
  http::Request req;
  req.url = endpoints.Olmero;
  req.headers = {{"Accept", "application/json"}};
  if (!query.empty()) {
    req.method = "POST";
    req.body = json::Encode(json::Json{{"ip", std::string(query)}});
    req.headers.push_back({"Content-Type", "application/json"});
  }
  req.max_response_bytes = kIpLookupMaxResponseBytes;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (TooLarge(resp.error()))
      return base::Fail(
          base::Wrap(proxyCheckMetadataServiceError, "IP.OLMERO response exceeds limit"));
    return base::Fail(resp.error());
  }
  if (resp->status != 200)
    return base::Fail(
        base::WrapF(proxyCheckMetadataServiceError, "IP.OLMERO returned HTTP {}", resp->status));
  olmeroResponse answer;
  if (auto decoded = json::DecodeLenient(resp->body, answer); !decoded)
    return base::Fail(base::Wrap(decoded.error(), "failed to parse JSON from IP.OLMERO"));
  if (answer.code != 200 || !answer.data)
    return base::Fail(base::WrapF(proxyCheckMetadataServiceError,
                                  "IP.OLMERO returned code {} or no data", answer.code));
  const olmeroData& d = *answer.data;
  auto address = base::ipaddr::ParseIP(TrimSpace(d.ip));
  bool mismatched = false;
  if (address && !query.empty()) {
    auto asked = base::ipaddr::ParseIP(query);
    mismatched = !asked || *asked != *address;
  }
  if (!address || mismatched)
    return base::Fail(base::Wrap(proxyCheckMetadataServiceError,
                                 "IP.OLMERO returned an invalid or mismatched IP"));

  IPDataLookupResult result;
  IPDataRecord& r = result.Data;
  r.ip = base::ipaddr::FormatIP(*address);
  r.country_name = Trimmed(d.country);
  r.country_code = base::text::ToUpperASCII(TrimSpace(d.countryCode));
  r.city = Trimmed(d.city);
  if (std::string tz = Trimmed(d.timezone); !tz.empty()) r.time_zone = IPDataTimeZone{tz};
  if (std::string lang = fingerprint::IPLanguageFromCountry(r.country_code); !lang.empty())
    r.languages = {IPDataLanguage{.code = lang}};
  if (d.location && d.location->latitude && d.location->longitude) {
    result.Coordinates = fingerprint::GeoCoordinates{*d.location->latitude, *d.location->longitude};
    r.latitude = d.location->latitude;
    r.longitude = d.location->longitude;
  }
  return result;
}

// ---- combining them --------------------------------------------------------------------------

std::vector<std::string> IPDataMissingFields(const IPDataLookupResult& result) {
  const IPDataRecord& r = result.Data;
  std::vector<std::string> missing;
  auto need = [&](bool ok, const char* name) {
    if (!ok) missing.emplace_back(name);
  };
  need(IsIPAddress(TrimSpace(r.ip)), "ip");
  need(!TrimSpace(r.country_code).empty(), "country_code");
  need(!TrimSpace(r.country_name).empty(), "country");
  need(!TrimSpace(r.city).empty(), "city");
  need(!FirstLanguageCode(r).empty(), "language");
  need(!TimeZoneName(r).empty(), "time_zone");
  need(result.Coordinates.has_value(), "coordinates");
  return missing;
}

IPDataLookupResult MergeIPDataLookupResults(const IPDataLookupResult& primary,
                                            const IPDataLookupResult& secondary) {
  IPDataLookupResult merged = primary;
  IPDataRecord& m = merged.Data;
  const IPDataRecord& s = secondary.Data;
  for (auto [mine, theirs] :
       {std::pair{&m.country_name, &s.country_name}, std::pair{&m.country_code, &s.country_code},
        std::pair{&m.city, &s.city}})
    if (TrimSpace(*mine).empty()) *mine = *theirs;
  if (TimeZoneName(m).empty()) m.time_zone = s.time_zone;
  if (FirstLanguageCode(m).empty())
    if (std::string lang = fingerprint::IPLanguageFromCountry(m.country_code); !lang.empty())
      m.languages = {IPDataLanguage{.code = lang}};
  if (!merged.Coordinates && secondary.Coordinates) {
    merged.Coordinates = secondary.Coordinates;
    m.latitude = secondary.Coordinates->Latitude;
    m.longitude = secondary.Coordinates->Longitude;
  }
  return merged;
}

Result<IPDataLookupResult> LookupSelfIPDataWithFallback(const base::Context& ctx,
                                                        std::string_view key,
                                                        const IPHTTPClient& client,
                                                        const IPLookupEndpoints& endpoints) {
  base::Clock::duration budget = client.Timeout > std::chrono::milliseconds::zero()
                                     ? base::Clock::duration(client.Timeout)
                                     : base::Clock::duration(kDefaultIPLookupBudget);
  if (auto left = ctx.Remaining(); left && *left < budget) budget = *left;
  auto [lookupCtx, cancelLookup] = base::WithTimeout(ctx, budget);
  if (auto err = lookupCtx.Err()) return base::Fail(*err);

  const std::string trimmedKey = Trimmed(key);
  Result<IPDataLookupResult> primary = [&] {
    auto [primaryCtx, cancelPrimary] = base::WithTimeout(lookupCtx, budget / 2);
    return LookupSelfIPData(primaryCtx, trimmedKey, client, endpoints);
  }();
  const IPDataLookupResult primaryResult = primary ? *primary : IPDataLookupResult{};
  const std::vector<std::string> missing = IPDataMissingFields(primaryResult);
  if (primary && missing.empty()) return primary;
  if (auto err = lookupCtx.Err()) return base::Fail(*err);

  std::string query;
  if (primary && IsIPAddress(TrimSpace(primaryResult.Data.ip)))
    query = Trimmed(primaryResult.Data.ip);
  auto secondary = LookupIPOlmero(lookupCtx, query, client, endpoints);
  std::string provider;
  if (auto u = base::url::Parse(endpoints.Olmero)) provider = u->Hostname();
  std::string fields;
  for (const auto& f : missing) fields += (fields.empty() ? "" : ",") + f;
  base::Logf("IP metadata fallback provider={} primary_error={} missing_fields={} succeeded={}",
             provider, !primary.has_value(), fields, secondary.has_value());

  if (auto err = lookupCtx.Err(); err && err->Is(base::ErrCanceled)) return base::Fail(*err);
  if (!secondary && !primary) {
    Error both = *Error::Join({primary.error(), secondary.error()});
    return base::Fail(base::Wrap(std::move(both), "IP metadata providers failed"));
  }
  if (!secondary) return primary;
  if (!query.empty()) return MergeIPDataLookupResults(primaryResult, *secondary);
  return secondary;
}

// ---- the two forms the callers get ---------------------------------------------------------

fingerprint::IPMetadata ProxyIPMetadataFromIPData(const IPDataLookupResult& result) {
  const IPDataRecord& r = result.Data;
  fingerprint::IPMetadata meta;
  meta.IP = Trimmed(r.ip);
  meta.CountryCode = base::text::ToUpperASCII(TrimSpace(r.country_code));
  meta.Language = FirstLanguageCode(r);
  meta.TimeZone = TimeZoneName(r);
  meta.Coordinates = result.Coordinates;
  return meta;
}

ProxyCheckIPDetails ProxyCheckIPDetailsFromIPData(const IPDataLookupResult& result) {
  const IPDataRecord& r = result.Data;
  ProxyCheckIPDetails d;
  d.ExitIP = Trimmed(r.ip);
  d.Country = Trimmed(r.country_name);
  if (d.Country.empty()) d.Country = base::text::ToUpperASCII(TrimSpace(r.country_code));
  d.City = Trimmed(r.city);
  if (!r.languages.empty()) {
    d.Language = Trimmed(r.languages.front().code);
    if (d.Language.empty()) d.Language = Trimmed(r.languages.front().name);
  }
  d.TimeZone = TimeZoneName(r);
  if (result.Coordinates)
    d.Location = ProxyCheckLocation{result.Coordinates->Latitude, result.Coordinates->Longitude};
  return d;
}

Result<fingerprint::IPMetadata> IPDataSDKClient::LookupSelf(const base::Context& ctx,
                                                            std::string_view apiKey,
                                                            const IPHTTPClient& client) const {
  auto found = LookupSelfIPDataWithFallback(ctx, apiKey, client, endpoints_);
  if (!found) return base::Fail(found.error());
  return ProxyIPMetadataFromIPData(*found);
}

Result<ProxyCheckIPDetails> IPDataSDKClient::LookupSelfDetails(const base::Context& ctx,
                                                               std::string_view apiKey,
                                                               const IPHTTPClient& client) const {
  auto found = LookupSelfIPDataWithFallback(ctx, apiKey, client, endpoints_);
  if (!found) {
    const Error& err = found.error();
    if (err.As<IPDataServiceError>() ||
        base::text::ToLowerASCII(err.Text()).find("failed to parse json") != std::string::npos)
      return base::Fail(proxyCheckMetadataServiceError);
    return base::Fail(err);
  }
  return ProxyCheckIPDetailsFromIPData(*found);
}

// ---- the IPv6 echo ----------------------------------------------------------------------------

Result<std::string> IpifyIPv6Client::LookupSelfIPv6(const base::Context& ctx,
                                                    const IPHTTPClient& client) const {
  http::Request req;
  req.url = endpoint_;
  // Capped like the metadata answers: the echo comes through a route we do not control.
  req.max_response_bytes = kIpLookupMaxResponseBytes;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (TooLarge(resp.error())) return base::Fail(Error("ipify response exceeds limit"));
    return base::Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299)
    return base::Fail(base::Errorf("ipify returned HTTP {}", resp->status));
  auto parsed = json::Parse(resp->body);
  if (!parsed) return base::Fail(parsed.error());
  std::string ip;
  if (parsed->is_object()) {
    auto it = parsed->find("ip");
    if (it != parsed->end() && !it->is_null()) {
      if (!it->is_string()) return base::Fail(Error("json: cannot unmarshal ipify ip"));
      ip = it->get<std::string>();
    }
  } else if (!parsed->is_null()) {
    return base::Fail(Error("json: cannot unmarshal ipify answer"));
  }
  ip = Trimmed(ip);
  auto address = base::ipaddr::ParseIP(ip);
  if (!address || address->v4 || address->IsV4Mapped())
    return base::Fail(Error("ipify returned non-IPv6 address"));
  return ip;
}

// ---- diagnostics -------------------------------------------------------------------------------

IPDataRawTimeZoneState IPDataRawTimeZone(std::string_view body, std::string_view key) {
  const std::string unavailable = json::Encode(json::Json("<unavailable>"));
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return {"invalid_response", "unavailable", unavailable};
  // The last duplicate wins, as in the record decoding.
  const json::Json* tz = nullptr;
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if (it.key() == "time_zone") tz = &it.value();
  if (!tz) return {"missing", "unavailable", unavailable};
  if (tz->is_null()) return {"null", "unavailable", unavailable};
  if (!tz->is_object()) return {"invalid_type", "unavailable", unavailable};
  const json::Json* name = nullptr;
  for (auto it = tz->begin(); it != tz->end(); ++it)
    if (it.key() == "name") name = &it.value();
  if (!name) return {"object", "missing", json::Encode(json::Json("<missing>"))};
  if (name->is_null()) return {"object", "null", "null"};
  if (!name->is_string())
    return {"object", "invalid_type", json::Encode(json::Json("<invalid_type>"))};
  const std::string value = name->get<std::string>();
  const char* state = value.empty() ? "empty" : TrimSpace(value).empty() ? "blank" : "string";
  return {"object", state, IPDataDiagnosticString(value, key)};
}

std::string IPDataDiagnosticString(std::string_view value, std::string_view key) {
  const std::string redacted = Redact(value, key);
  std::string cut;
  std::string_view rest = redacted;
  std::size_t runes = 0;
  while (!rest.empty() && runes < diagnosticMaxRunes) {
    auto r = base::text::DecodeRune(rest);
    base::text::AppendRune(cut, r.rune);  // invalid bytes become U+FFFD, as JSON writes them
    rest.remove_prefix(r.width);
    ++runes;
  }
  if (!rest.empty()) cut += "...";
  return json::Encode(json::Json(cut));
}

std::string FormatLogDuration(std::chrono::microseconds d) {
  using namespace std::chrono;
  if (d == microseconds::zero()) return "0s";
  std::string sign = d < microseconds::zero() ? "-" : "";
  std::int64_t us = d.count() < 0 ? -d.count() : d.count();
  auto fraction = [](std::int64_t v, int digits) {
    std::string f = fmt::format("{:0{}}", v, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (us < 1000) return sign + fmt::format("{}µs", us);
  if (us < 1000000) return sign + fmt::format("{}{}ms", us / 1000, fraction(us % 1000, 3));
  std::int64_t secs = us / 1000000;
  std::string out = sign;
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  if (secs >= 60) out += fmt::format("{}m", secs / 60 % 60);
  out += fmt::format("{}{}s", secs % 60, fraction(us % 1000000, 6));
  return out;
}

}  // namespace lumrik::frontendbridge
