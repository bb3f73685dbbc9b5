#include <charconv>

#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/localapi/internal.hpp"
#include "launcher/internal/localapi/localapi.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::localapi {

namespace json = base::json;
using base::text::TrimSpace;

bool ValidAPIKey(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Error MakeBackendError(BackendError detail) {
  std::string text = !TrimSpace(detail.Message).empty()
                         ? detail.Message
                         : fmt::format("backend local api returned code {}", detail.Code);
  return base::Error(std::move(text)).WithDetail(std::move(detail));
}

const BackendError* BackendErrorOf(const base::Error& err) { return err.As<BackendError>(); }

std::optional<base::Error> InvalidAPIKeyError(std::string_view apiKey) {
  if (ValidAPIKey(apiKey)) return std::nullopt;
  return MakeBackendError({.Code = CodeInvalidAPIKey,
                           .Message = "local api key invalid",
                           .Data = {"null"},
                           .RequestID = {},
                           .HTTPStatus = 401});
}

std::shared_ptr<const Client> NewClient(ClientOptions options) {
  auto c = std::shared_ptr<Client>(new Client());
  c->baseURL_ = std::string(TrimSpace(options.BaseURL));
  if (options.RequestTimeout > std::chrono::milliseconds::zero())
    c->requestTimeout_ = options.RequestTimeout;
  base::http::ClientOptions http;
  if (options.HTTPClient)
    http = options.HTTPClient->Options();
  else
    http.timeout = c->requestTimeout_;
  // A redirect is the cloud's answer, never a place to send the caller's key.
  http.redirects = base::http::RedirectPolicy::kNone;
  c->httpClient_ = base::http::Client(std::move(http));
  if (options.MaxResponseBytes > 0) c->maxResponseBytes_ = options.MaxResponseBytes;
  return c;
}

namespace {

bool IsNull(std::string_view raw) { return TrimSpace(raw) == "null"; }

// The address of a cloud path below the base address's own path.
base::Result<std::string> JoinBackendURL(std::string_view base, std::string_view path) {
  auto u = LUMRIK_TRY(base::url::Parse(base));
  std::string joined = u.EscapedPath();
  while (joined.ends_with('/')) joined.pop_back();
  if (path.starts_with('/')) path.remove_prefix(1);
  joined += "/";
  joined += path;
  auto unescaped = LUMRIK_TRY(base::url::PathUnescape(joined));
  u.path = std::move(unescaped);
  u.raw_path = joined;
  return u.String();
}

}  // namespace

base::Result<Envelope> ParseEnvelope(std::string_view raw) {
  auto members = LUMRIK_TRY(json::ObjectMembersRaw(raw));
  if (IsNull(raw)) return base::Failf("response must be a JSON object");
  // The last member of each name wins, as decoding into a table does.
  auto last = [&](std::string_view name) -> const std::string* {
    const std::string* found = nullptr;
    for (const auto& [k, v] : members)
      if (k == name) found = &v;
    return found;
  };
  Envelope env;
  const std::string* code = last("code");
  if (!code) return base::Failf("response is missing code");
  if (IsNull(*code)) return base::Failf("response code must be an integer");
  {
    std::string_view digits = TrimSpace(*code);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size())
      return base::Fail(
          base::Errorf("decode response code: json: cannot unmarshal {} into int64",
                       digits.starts_with('"') ? "string" : "number " + std::string(digits)));
    env.Code = v;
  }
  auto text = [](const std::string& raw_value, std::string_view what,
                 std::string& out) -> base::Result<> {
    if (IsNull(raw_value)) return base::Ok();
    auto v = json::Parse(raw_value);
    if (!v || !v->is_string())
      return base::Fail(
          base::Errorf("decode response {}: json: cannot unmarshal into string", what));
    out = v->get<std::string>();
    return base::Ok();
  };
  if (const std::string* m = last("message")) LUMRIK_TRY(text(*m, "message", env.Message));
  if (const std::string* d = last("data")) env.Data.text = *d;
  if (const std::string* r = last("request_id")) LUMRIK_TRY(text(*r, "request_id", env.RequestID));
  return env;
}

base::Result<BackendResponse> Client::Call(const base::Context& parent, std::string_view method,
                                           std::string_view path, const Query& query,
                                           const std::optional<std::string>& body,
                                           std::string_view apiKey) const {
  if (baseURL_.empty()) return base::Failf("backend local api base url is required");
  auto address = JoinBackendURL(baseURL_, path);
  if (!address) return base::Fail(base::Wrap(address.error(), "build backend local api url"));
  if (!query.empty()) {
    auto u = base::url::Parse(*address);
    if (!u) return base::Fail(base::Wrap(u.error(), "parse backend local api url"));
    u->force_query = false;
    u->raw_query = base::url::EncodeValues(query);
    *address = u->String();
  }
  auto [ctx, cancel] = base::WithTimeout(parent, requestTimeout_);

  base::http::Request req;
  req.method = std::string(method);
  req.url = *address;
  req.body = body;
  req.headers.push_back({"User-Agent", useragent::Launcher()});
  req.headers.push_back({"X-API-Key", std::string(apiKey)});
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.max_response_bytes = maxResponseBytes_;

  auto resp = httpClient_.Do(ctx, req);
  if (!resp) {
    const auto* info = base::http::FailureOf(resp.error());
    if (info && info->too_large)
      return base::Failf("backend local api response exceeds {} bytes", maxResponseBytes_);
    if (info && info->phase == base::http::FailurePhase::kRequest)
      return base::Fail(base::Wrap(resp.error(), "build backend local api request"));
    if (info && info->phase == base::http::FailurePhase::kReadBody)
      return base::Fail(base::Wrap(resp.error(), "read backend local api response"));
    return base::Fail(base::Wrap(resp.error(), "call backend local api"));
  }
  auto env = ParseEnvelope(resp->body);
  if (!env) return base::Fail(base::Wrap(env.error(), "parse backend local api response"));
  return BackendResponse{resp->status, std::move(resp->body), std::move(*env)};
}

namespace {

// A refusal becomes a BackendError; a success code needs a 2xx status, since a 302,
// 401 or 500 answer that says code 0 is no confirmation of the key or the profile.
std::optional<base::Error> judge(const BackendResponse& resp) {
  const Envelope& env = resp.Envelope;
  if (env.Code != 0)
    return MakeBackendError({.Code = env.Code,
                             .Message = env.Message,
                             .Data = env.Data,
                             .RequestID = env.RequestID,
                             .HTTPStatus = resp.StatusCode});
  if (resp.StatusCode < 200 || resp.StatusCode > 299)
    return base::Errorf("backend local api returned HTTP {} with success code 0", resp.StatusCode)
        .WithDetail(InvalidSuccessResponse{resp.StatusCode, env.RequestID});
  return std::nullopt;
}

}  // namespace

base::Result<BackendResponse> Client::FetchProfile(const base::Context& ctx,
                                                   std::string_view apiKey,
                                                   const std::string& id) const {
  auto resp = LUMRIK_TRY(
      Call(ctx, "GET", "/api/v1/local/profiles/detail", {{"uuid", {id}}}, std::nullopt, apiKey));
  if (auto err = judge(resp)) return base::Fail(*err);
  return resp;
}

base::Result<profile::BrowserLaunchConfig> Client::FetchProfileLaunchConfig(
    const base::Context& ctx, std::string_view apiKey, std::string_view rawID) const {
  if (auto err = InvalidAPIKeyError(apiKey)) return base::Fail(*err);
  std::string id = LUMRIK_TRY(profile::ValidateID(rawID));
  auto resp = LUMRIK_TRY(FetchProfile(ctx, apiKey, id));
  auto data = profile::NormalizeForBrowser(resp.Envelope.Data.text);
  if (!data) return base::Fail(base::Wrap(data.error(), "parse local api profile"));
  auto config = profile::ParseBrowserLaunchConfig(*data);
  if (!config) return base::Fail(base::Wrap(config.error(), "parse local api profile data"));
  if (auto fp = fingerprint::Parse(config->Profile.Fingerprint.text); !fp)
    return base::Fail(base::Wrap(fp.error(), "parse local api profile fingerprint"));
  auto& proxy = config->Profile.Proxy;
  if (proxy && profile::IsEmptyProxyConfig(&*proxy)) proxy.reset();
  if (proxy)
    if (auto ok = profile::NormalizeProxyConfig(&*proxy); !ok)
      return base::Fail(base::Wrap(ok.error(), "parse local api profile proxy"));
  if (TrimSpace(config->Profile.UUID).empty())
    return base::Failf("backend local api returned empty profile uuid");
  if (config->Profile.UUID != id)
    return base::Failf("backend local api returned mismatched profile uuid");
  config->UserID.clear();
  return config;
}

namespace {
struct identityRecord {
  std::string uuid;
  std::string name;
};
}  // namespace

}  // namespace lumrik::localapi

namespace lumrik::base::json {
template <>
struct Record<localapi::identityRecord> {
  using T = localapi::identityRecord;
  static constexpr auto fields = std::tuple{Field("uuid", &T::uuid), Field("name", &T::name)};
};
}  // namespace lumrik::base::json

namespace lumrik::localapi {

base::Result<ProfileIdentity> Client::FetchProfileIdentity(const base::Context& ctx,
                                                           std::string_view apiKey,
                                                           std::string_view rawID) const {
  if (auto err = InvalidAPIKeyError(apiKey)) return base::Fail(*err);
  std::string id = LUMRIK_TRY(profile::ValidateID(rawID));
  auto resp = LUMRIK_TRY(FetchProfile(ctx, apiKey, id));
  identityRecord record;
  const std::string& data = resp.Envelope.Data.text;
  if (auto ok = json::DecodeLenient(data.empty() ? std::string_view("null") : data, record); !ok)
    return base::Fail(base::Wrap(ok.error(), "parse local api profile identity"));
  if (record.uuid == id) return ProfileIdentity{record.uuid, record.name};
  if (TrimSpace(record.uuid).empty())
    return base::Failf("backend local api returned empty profile uuid");
  return base::Failf("backend local api returned mismatched profile uuid");
}

base::Result<> Client::ValidateAPIKey(const base::Context& ctx, std::string_view apiKey) const {
  if (auto err = InvalidAPIKeyError(apiKey)) return base::Fail(*err);
  auto resp = LUMRIK_TRY(Call(ctx, "GET", "/api/v1/local/profiles",
                              {{"page", {"1"}}, {"page_size", {"1"}}}, std::nullopt, apiKey));
  if (auto err = judge(resp)) return base::Fail(*err);
  return base::Ok();
}

base::Result<> Client::ReportProfileOpenResult(const base::Context& parent, std::string_view apiKey,
                                               std::string_view rawID, bool success) const {
  if (auto err = InvalidAPIKeyError(apiKey)) return base::Fail(*err);
  std::string id = LUMRIK_TRY(profile::ValidateID(rawID));
  auto [ctx, cancel] = base::WithTimeout(parent, requestTimeout_);
  profile::Client pc;
  pc.BaseURL = baseURL_;
  pc.APIKey = [key = std::string(apiKey)] { return key; };
  pc.HTTPClient = httpClient_;
  auto ack = pc.CallContextWithOptions(
      ctx, "POST", {}, {"/api/v1/local/profiles/open-result"},
      json::ToJson(profile::OpenResult{id, success}),
      {.MaxResponseBytes = maxResponseBytes_, .AcknowledgementOnly = true});
  if (!ack) return base::Fail(ack.error());
  return base::Ok();
}

profile::Service Client::CacheSyncProfileService(std::string_view apiKey) const {
  profile::Service service;
  service.Client.BaseURL = baseURL_;
  service.Client.APIKey = [key = std::string(apiKey)] { return key; };
  service.Client.HTTPClient = httpClient_;
  service.CacheSyncLocal = true;
  return service;
}

}  // namespace lumrik::localapi
