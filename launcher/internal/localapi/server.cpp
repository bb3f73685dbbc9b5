#include <map>

#include "base/loopback_host.hpp"
#include "base/text.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/httplog/httplog.hpp"
#include "launcher/internal/localapi/convert.hpp"
#include "launcher/internal/localapi/internal.hpp"
#include "launcher/internal/localapi/localapi.hpp"

namespace lumrik::localapi {

namespace json = base::json;
using namespace detail;
using base::text::TrimSpace;

namespace {

enum class requestTransform : std::uint8_t {
  requestUnchanged,
  requestCreateProfile,
  requestUpdateProfile
};
enum class responseTransform : std::uint8_t {
  responseUnchanged,
  responseProfile,
  responseProfileList
};

struct route {
  std::string_view method;
  std::string_view publicPath;
  requestTransform request = requestTransform::requestUnchanged;
  responseTransform response = responseTransform::responseUnchanged;
};

using enum requestTransform;
using enum responseTransform;

constexpr route forwardedRoutes[] = {
    {"GET", "/fingerprints/webgl"},
    {"GET", "/fingerprints/timezones"},
    {"POST", "/fingerprints/match"},
    {"GET", "/profiles", requestUnchanged, responseProfileList},
    {"POST", "/profiles", requestCreateProfile, responseProfile},
    {"GET", "/profiles/detail", requestUnchanged, responseProfile},
    {"POST", "/profiles/update", requestUpdateProfile, responseProfile},
    {"POST", "/profiles/delete"},
    {"POST", "/profiles/assign"},
    {"POST", "/profiles/unassign"},
    {"GET", "/profiles/trash", requestUnchanged, responseProfileList},
    {"POST", "/profiles/trash/restore"},
    {"POST", "/profiles/trash/restore-all"},
    {"POST", "/profiles/trash/purge"},
    {"POST", "/profiles/trash/purge-all"},
    {"GET", "/groups"},
    {"POST", "/groups"},
    {"GET", "/groups/detail"},
    {"GET", "/groups/environments"},
    {"POST", "/groups/update"},
    {"POST", "/groups/delete"},
    {"GET", "/proxies"},
    {"POST", "/proxies"},
    {"GET", "/proxies/detail"},
    {"POST", "/proxies/update"},
    {"POST", "/proxies/delete"},
    {"POST", "/proxies/update-status"},
};

constexpr std::string_view kBackendPrefix = "/api/v1/local";

void handleManagement(const base::HttpRequest& r, base::HttpResponseWriter& w, const Client& client,
                      std::int64_t largest, const route& rt) {
  const std::string key = APIKeyOf(r);
  if (!ValidAPIKey(key)) {
    WriteLocalError(w, 401, CodeInvalidAPIKey, "local api key invalid");
    return;
  }
  std::optional<std::string> body;
  if (rt.method != "GET") {
    auto read = ReadRequestBody(r, largest);
    if (!read) {
      WriteBodyError(w, read.error());
      return;
    }
    body = std::move(*read);
  }
  if (rt.request != requestUnchanged) {
    auto transformed = TransformProfileRequest(body, rt.request == requestCreateProfile);
    if (!transformed) {
      MarkCause(w, transformed.error());
      WriteLocalError(w, 400, CodeInvalidRequest,
                      transformed.error().Is(errProfileRequestInvalid)
                          ? "local api request invalid"
                          : "profile fingerprint invalid");
      return;
    }
    body = std::move(*transformed);
  }
  const Query query = QueryOf(r).value_or(Query{});
  auto resp = client.Call(
      r.ctx, rt.method, std::string(kBackendPrefix) + std::string(rt.publicPath), query, body, key);
  if (!resp) {
    MarkCause(w, resp.error());
    WriteLocalError(w, 502, CodeDependencyUnavailable, "local dependency unavailable");
    return;
  }
  const Envelope& env = resp->Envelope;
  if (env.Code != 0) {
    WriteLocalError(w, resp->StatusCode, env.Code, env.Message, env.RequestID);
    return;
  }
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    WriteLocalError(w, 502, CodeDependencyUnavailable,
                    "local dependency returned an invalid success response", env.RequestID);
    return;
  }
  if (rt.response == responseUnchanged) {
    WriteRawJSON(w, resp->StatusCode, resp->Body);
    return;
  }
  const std::string data = env.Data.empty() ? "null" : env.Data.text;
  auto converted =
      rt.response == responseProfile ? NormalizeProfileData(data) : NormalizeProfileListData(data);
  if (!converted) {
    MarkCause(w, converted.error());
    WriteLocalError(w, 502, CodeInvalidFingerprint, "profile fingerprint invalid", env.RequestID);
    return;
  }
  auto rewritten = ReplaceEnvelopeData(resp->Body, *converted);
  if (!rewritten) {
    MarkCause(w, rewritten.error());
    WriteLocalError(w, 502, CodeDependencyUnavailable, "local dependency unavailable",
                    env.RequestID);
    return;
  }
  WriteRawJSON(w, resp->StatusCode, *rewritten);
}

void handleHealth(const base::HttpRequest& r, base::HttpResponseWriter& w,
                  const std::string& advertised) {
  std::string base_url(TrimSpace(advertised));
  while (base_url.ends_with('/')) base_url.pop_back();
  if (base_url.empty()) {
    std::string_view host = TrimSpace(r.Header("Host").value_or(""));
    if (!host.empty()) base_url = "http://" + std::string(host);
  }
  json::Json body = json::Json::object();
  body["service"] = "lumrik-local-api";
  body["api_version"] = "v1";
  body["base_url"] = base_url;
  body["channel"] = std::string(buildinfo::Channel);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(200);
  w.Write(json::Encode(body) + "\n");
}

}  // namespace

void RegisterManagementRoutes(base::Router* mux, const Options& opts) {
  if (!mux) NilMux();
  std::shared_ptr<const Client> client = opts.Client;
  if (!client)
    client = NewClient({.BaseURL = opts.BackendBaseURL,
                        .HTTPClient = opts.HTTPClient,
                        .RequestTimeout = opts.RequestTimeout,
                        .MaxResponseBytes = opts.MaxResponseBytes});
  const std::int64_t largest = opts.MaxBodyBytes > 0 ? opts.MaxBodyBytes : kDefaultMaxBodyBytes;
  // The router answers a known path with another method by 405 and its "Allow".
  for (const route& rt : forwardedRoutes)
    mux->Handle(rt.method, rt.publicPath,
                [client, largest, &rt](const base::HttpRequest& r, base::HttpResponseWriter& w) {
                  handleManagement(r, w, *client, largest, rt);
                });
}

base::HttpHandler NewHandler(Options opts) {
  auto mux = std::make_shared<base::Router>();
  mux->NotFound(
      [](const base::HttpRequest&, base::HttpResponseWriter& w) { WriteUnknownLocalRoute(w); });
  mux->MethodNotAllowed([](const base::HttpRequest&, base::HttpResponseWriter& w,
                           std::string_view allow) { WriteMethodNotAllowed(w, allow); });
  mux->Handle("GET", "/health",
              [advertised = opts.AdvertisedBaseURL](const base::HttpRequest& r,
                                                    base::HttpResponseWriter& w) {
                handleHealth(r, w, advertised);
              });
  RegisterManagementRoutes(mux.get(), opts);
  if (opts.RegisterRuntimeRoutes) opts.RegisterRuntimeRoutes(mux.get());

  return httplog::Handler("local_api",
                          [mux](const base::HttpRequest& r, base::HttpResponseWriter& w) {
                            if (!base::LoopbackHostAllowed(r)) {
                              WriteLocalError(w, 403, 0, "host not allowed");
                              return;
                            }
                            auto match = mux->Find(r.method, r.path);
                            if (match.handler)
                              (*match.handler)(r, w);
                            else if (!match.allow.empty())
                              WriteMethodNotAllowed(w, match.allow);
                            else
                              WriteUnknownLocalRoute(w);
                          });
}

}  // namespace lumrik::localapi
