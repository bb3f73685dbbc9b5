
#include "base/log.hpp"
#include "base/text.hpp"
#include "launcher/internal/profile/cleanpath.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::profile {

namespace json = base::json;
using base::text::TrimSpace;

namespace {

// Cookie calls run under their own 30 s deadline, and the HTTP client's own limit must
// not cut that short (the default client stops after 5 s).
profile::Client CookieClient(const profile::Client& c) {
  profile::Client copy = c;
  copy.HTTPClient = c.EffectiveHTTPClient().WithTimeout(kCookieServiceTimeout);
  return copy;
}

base::Result<> validateCookieArray(std::string_view document) {
  if (static_cast<std::int64_t>(document.size()) > kCookieDocumentMaxBytes)
    return base::Failf("Cookie document exceeds {} bytes", kCookieDocumentMaxBytes);
  auto trimmed = TrimSpace(document);
  if (trimmed.empty() || trimmed.front() != '[' ||
      !json::Json::accept(trimmed.begin(), trimmed.end()))
    return base::Failf("Cookie document must be a JSON array");
  return {};
}

base::Error invalidCookieServiceResponse(const std::string& reason) {
  return MakeError(502, "environment service returned invalid Cookie data: " + reason);
}

struct UserIdentity {
  std::string UID;
};
struct CookieData {
  json::RawJson Cookies;
};
struct Acknowledged {
  bool OK = false;
};
struct PlatformMember {
  std::string Platform;
};

}  // namespace
}  // namespace lumrik::profile

namespace lumrik::base::json {
template <>
struct Record<profile::UserIdentity> {
  static constexpr auto fields = std::tuple{Field("uid", &profile::UserIdentity::UID)};
};
template <>
struct Record<profile::CookieData> {
  static constexpr auto fields = std::tuple{Field("cookies", &profile::CookieData::Cookies)};
};
template <>
struct Record<profile::Acknowledged> {
  static constexpr auto fields = std::tuple{Field("ok", &profile::Acknowledged::OK)};
};
template <>
struct Record<profile::PlatformMember> {
  static constexpr auto fields = std::tuple{Field("platform", &profile::PlatformMember::Platform)};
};
}  // namespace lumrik::base::json

namespace lumrik::profile {

base::Result<std::string> ValidateID(std::string_view id) {
  auto trimmed = TrimSpace(id);
  if (!plugins::MatchesUUIDPattern(trimmed))
    return base::Fail(MakeError(400, "environment_id must be a valid UUID"));
  return std::string(trimmed);
}

base::Result<> NormalizeProxyConfig(ProxyConfig* proxy) {
  if (!proxy) return {};
  std::string type = base::text::ToLowerASCII(TrimSpace(proxy->Type));
  if (type == "socks5") type = "socks";
  if (type.empty()) return base::Failf("proxy.type is required");
  if (type != "http" && type != "https" && type != "socks" && type != "ssh")
    return base::Failf("proxy.type must be http, https, socks, socks5, or ssh");
  std::string host(TrimSpace(proxy->Host));
  if (host.empty()) return base::Failf("proxy.host is required");
  if (proxy->Port == 0) return base::Failf("proxy.port is required");
  if (proxy->Port > 65535) return base::Failf("proxy.port must be between 1 and 65535");
  proxy->Type = std::move(type);
  proxy->Host = std::move(host);
  return {};
}

bool IsEmptyProxyConfig(const ProxyConfig* proxy) {
  if (!proxy) return false;
  return TrimSpace(proxy->Type).empty() && TrimSpace(proxy->Host).empty() &&
         TrimSpace(proxy->Account).empty() && TrimSpace(proxy->Password).empty() &&
         proxy->Port == 0;
}

base::Result<std::string> NormalizeForBrowser(std::string_view data) {
  auto members = json::ObjectMembersRaw(data);
  if (!members || TrimSpace(data) == "null")
    return base::Failf("profile service data must be a JSON object");
  // Later duplicates replace earlier ones; the object is written again in key order.
  std::map<std::string, std::string> table;
  for (auto& [k, v] : *members) table[k] = v;
  auto fp = table.find("fingerprint");
  if (fp == table.end()) return base::Failf("profile service data is missing fingerprint");
  auto text = json::Parse(fp->second);
  if (!text)
    return base::Fail(base::Wrap(text.error(), "profile fingerprint must be a JSON string"));
  if (!text->is_string())
    return base::Fail(
        base::Wrap(base::Error(fmt::format("json: cannot unmarshal {} into Go value of type string",
                                           text->type_name())),
                   "profile fingerprint must be a JSON string"));
  std::string document = text->get<std::string>();
  if (auto parsed = fingerprint::Parse(document); !parsed)
    return base::Fail(base::Wrap(parsed.error(), "parse profile fingerprint"));
  auto normalized = fingerprint::NormalizeArrays(document);
  if (!normalized)
    return base::Fail(base::Wrap(normalized.error(), "normalize profile fingerprint arrays"));

  json::Json out = json::Json::object();
  const json::ParseOptions keep{.keep_number_literals = true};
  for (const auto& [k, raw] : table) {
    auto v = json::Parse(k == "fingerprint" ? std::string_view(*normalized) : std::string_view(raw),
                         keep);
    if (!v) return base::Fail(base::Wrap(v.error(), "marshal browser environment config"));
    out[k] = std::move(*v);
  }
  return json::Encode(out);
}

base::Result<BrowserLaunchConfig> ParseBrowserLaunchConfig(std::string_view data) {
  BrowserLaunchConfig cfg;
  LUMRIK_TRY(json::DecodeLenient(std::string_view(data), cfg.Profile));
  PlatformMember platform;
  LUMRIK_TRY(json::DecodeLenient(std::string_view(data), platform));
  cfg.EnvInfo = {cfg.Profile.Name, "", platform.Platform};
  return cfg;
}

base::Result<std::string> Service::FetchCurrentUserID(const base::Context& ctx) const {
  auto data = LUMRIK_TRY(Client.CallContext(ctx, "GET", {}, {"/api/v1/auth/me"}, std::nullopt));
  UserIdentity who;
  if (auto r = json::DecodeLenient(std::string_view(data), who); !r)
    return base::Fail(base::Wrap(r.error(), "parse current user identity"));
  std::string uid(TrimSpace(who.UID));
  if (uid.empty()) return base::Fail(MakeError(502, "environment service returned empty user uid"));
  return uid;
}

base::Result<BrowserLaunchConfig> Service::FetchBrowserLaunchConfig(std::string_view id) const {
  std::string valid = LUMRIK_TRY(ValidateID(id));
  if (TrimSpace(Client.BaseURL).empty()) {
    BrowserLaunchConfig only_id;
    only_id.Profile.UUID = valid;
    return only_id;
  }
  auto data = LUMRIK_TRY(
      Client.Call("GET", {{"uuid", {valid}}}, {"/api/v1/profiles/detail"}, std::nullopt));
  auto normalized = LUMRIK_TRY(NormalizeForBrowser(data));
  auto cfg =
      LUMRIK_TRY_WRAP(ParseBrowserLaunchConfig(normalized), "parse environment service data");
  ProxyConfig* proxy = cfg.Profile.Proxy ? &*cfg.Profile.Proxy : nullptr;
  if (IsEmptyProxyConfig(proxy)) {
    cfg.Profile.Proxy.reset();
    proxy = nullptr;
  }
  LUMRIK_TRY_WRAP(NormalizeProxyConfig(proxy), "parse profile proxy");
  if (TrimSpace(cfg.Profile.UUID).empty())
    return base::Fail(MakeError(502, "environment service returned empty environment id"));
  // The cloud may spell the ID in another letter case; it names the same environment.
  if (!base::text::EqualFoldASCII(cfg.Profile.UUID, valid))
    return base::Fail(MakeError(502, "environment service returned mismatched environment id"));
  return cfg;
}

base::Result<std::string> Service::GetCookies(const base::Context& ctx,
                                              std::string_view environment_id) const {
  std::string id = LUMRIK_TRY(ValidateID(environment_id));
  auto [cookie_ctx, cancel] = base::WithTimeout(ctx, kCookieServiceTimeout);
  auto data = LUMRIK_TRY(CookieClient(Client).CallContextWithOptions(
      cookie_ctx, "GET", {{"uuid", {id}}}, {"/api/v1/profiles/cookies"}, std::nullopt,
      {.MaxResponseBytes = kCookieServiceMaxResponseBytes}));
  CookieData cookies;
  auto members = json::ObjectMembersRaw(data);
  if (!members || !json::DecodeLenient(std::string_view(data), cookies))
    return base::Fail(invalidCookieServiceResponse("Cookie response data is not an object"));
  if (auto valid = validateCookieArray(cookies.Cookies.text); !valid)
    return base::Fail(invalidCookieServiceResponse(valid.error().Text()));
  return cookies.Cookies.text;
}

base::Result<> Service::ReplaceCookies(const base::Context& ctx, std::string_view environment_id,
                                       std::string_view document) const {
  std::string id = LUMRIK_TRY(ValidateID(environment_id));
  if (auto valid = validateCookieArray(document); !valid) {
    int status = static_cast<std::int64_t>(document.size()) > kCookieDocumentMaxBytes ? 413 : 400;
    return base::Fail(MakeError(status, "invalid Cookie service request: " + valid.error().Text()));
  }
  auto [cookie_ctx, cancel] = base::WithTimeout(ctx, kCookieServiceTimeout);
  json::Json body = json::Json::object();
  body["uuid"] = id;
  body["cookies"] = json::Raw(std::string(TrimSpace(document)));
  auto data = LUMRIK_TRY(CookieClient(Client).CallContextWithOptions(
      cookie_ctx, "PUT", {}, {"/api/v1/profiles/cookies"}, body,
      {.MaxResponseBytes = kDefaultMaxResponseBytes}));
  Acknowledged ack;
  auto members = json::ObjectMembersRaw(data);
  if (!members || !json::DecodeLenient(std::string_view(data), ack) || !ack.OK)
    return base::Fail(invalidCookieServiceResponse("Cookie replacement was not acknowledged"));
  return {};
}

base::Result<> Service::ReportOpenResult(const base::Context& ctx, std::string_view id,
                                         bool success) const {
  std::string valid = LUMRIK_TRY(ValidateID(id));
  auto body = json::ToJson(OpenResult{valid, success});
  LUMRIK_TRY(Client.CallContextWithOptions(ctx, "POST", {}, {"/api/v1/profiles/open-result"}, body,
                                           {.AcknowledgementOnly = true}));
  return {};
}

base::Result<plugins::Snapshot> Service::FetchPluginSnapshot(
    const base::Context& ctx, std::string_view environment_id) const {
  std::string id = LUMRIK_TRY(ValidateID(environment_id));
  const char* route =
      CacheSyncLocal ? "/api/v1/local/plugins/snapshot" : "/api/v1/plugins/snapshot";
  auto data = LUMRIK_TRY(
      Client.CallContext(ctx, "GET", {{"environment_uuid", {id}}}, {route}, std::nullopt));
  plugins::Snapshot snapshot;
  if (auto r = json::DecodeLenient(std::string_view(data), snapshot); !r)
    return base::Fail(base::Wrap(r.error(), "parse plugin snapshot"));
  LUMRIK_TRY(snapshot.Validate(id));
  return snapshot;
}

bool ReportOpenResultAsync(base::TaskGroup& tasks, std::string id, bool success, ReportFunc report,
                           ReportOpenResultOptions options) {
  return tasks.Go([id = std::move(id), success, report = std::move(report),
                   options = std::move(options)](const base::Context& group) {
    {
      auto [ctx, cancel] = base::WithTimeout(group, options.Timeout);
      auto result = report(ctx, id, success);
      if (!result) {
        const base::Error& err = result.error();
        const Error* e = ErrorOf(err);
        const bool timeout = ctx.Err() && ctx.Err()->Is(base::ErrDeadlineExceeded);
        const char* type = err.As<Error>() && !err.Cause() ? "profile.Error" : "base.Error";
        base::Logf(
            "environment open result report failed environment_id={} success={} status={} code={} "
            "error_type={} timeout={}",
            base::text::Quote(id), success, e ? e->Status : 0, e ? e->Code : 0, type, timeout);
      }
    }
  });
}

}  // namespace lumrik::profile
