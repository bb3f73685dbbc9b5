// The environment cookie routes ("/fe-bridge/environments/{environment_id}/cookies"):
// the web application reads and replaces the cookie document that the cloud keeps for one
// idle environment. The environment is reserved in the Store while its cookies move, so
// that it cannot start meanwhile; the document is normalised to Chromium's cookie rules
// on the way in and out, and never written to disk here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

// The whole PUT body; the document inside it is held to cookiedoc::MaximumJSONSize.
inline constexpr std::size_t kEnvironmentCookieMaxRequestBytes = 16842752;

// The answer of one refusal of the route, carried as the detail of a base::Error whose
// text is the message.
struct EnvironmentCookieError {
  int status = 0;
  int code = 0;
  std::string requestID;
  std::string message;
};
const EnvironmentCookieError* EnvironmentCookieErrorOf(const base::Error& err);

// The refusals, as the route answers them.
base::Error CookieErrorMediaType();
base::Error CookieErrorTooLarge();
base::Error CookieErrorInvalidRequest();   // "Cookie request is not valid JSON"
base::Error CookieErrorMissingDocument();  // "Cookie document must be a JSON array"
base::Error CookieErrorInvalidDocument();  // "Cookie document is invalid"
base::Error CookieErrorDuplicate();
base::Error CookieErrorInvalidEnvironmentID();
base::Error CookieErrorAuthentication();
base::Error CookieErrorBusy();
base::Error CookieErrorSyncDisabled();
base::Error CookieErrorForbidden();
base::Error CookieErrorUnavailable();

struct EnvironmentCookiesRequest {
  std::string EnvironmentID;
};

struct EnvironmentCookiesResponse {
  std::string EnvironmentID;
  base::json::RawJson Cookies;
};

// The PUT body; the environment comes from the path, so a body member "environment_id"
// is refused as unknown.
struct ReplaceEnvironmentCookiesRequest {
  std::string EnvironmentID;
  base::json::RawJson Cookies;
};

struct ReplaceEnvironmentCookiesResponse {
  bool OK = true;
  std::string EnvironmentID;
};

// The path "/fe-bridge/environments/" + one non-empty segment without "/" + "/cookies".
bool IsEnvironmentCookieRoutePath(std::string_view path);

// Decodes a PUT body that was read through kEnvironmentCookieMaxRequestBytes: one JSON
// object of the record and nothing after it, with a document of at most 16 MiB.
base::Result<ReplaceEnvironmentCookiesRequest> DecodeReplaceEnvironmentCookies(
    std::string_view body);

// Both take the request's identity snapshot of rt, reserve the environment for the whole
// call and release it on every path.
base::Result<EnvironmentCookiesResponse> GetEnvironmentCookies(
    const base::Context& ctx, const RuntimeConfig& rt, const EnvironmentCookiesRequest& req);
base::Result<ReplaceEnvironmentCookiesResponse> ReplaceEnvironmentCookies(
    const base::Context& ctx, const RuntimeConfig& rt, const ReplaceEnvironmentCookiesRequest& req);

// The answer for a cloud failure; tooLargeAllowed on replacement, where the cloud's 413
// is the document's fault.
base::Error MapEnvironmentCookieProfileError(const base::Error& err, bool tooLargeAllowed);
base::Error MapEnvironmentCookieDocumentError(const base::Error& err);

// Cache-Control "no-store" and Pragma "no-cache": neither the route's answers nor its CORS
// answers may be kept.
void SetEnvironmentCookieNoStore(base::HttpResponseWriter& w);

void RegisterEnvironmentCookieRoutes(RouteTable& table, const SharedRuntime& rt);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::EnvironmentCookiesResponse> {
  using T = frontendbridge::EnvironmentCookiesResponse;
  static constexpr auto fields =
      std::tuple{Field("environment_id", &T::EnvironmentID), Field("cookies", &T::Cookies)};
};
template <>
struct Record<frontendbridge::ReplaceEnvironmentCookiesRequest> {
  using T = frontendbridge::ReplaceEnvironmentCookiesRequest;
  static constexpr auto fields = std::tuple{Field("cookies", &T::Cookies)};
};
template <>
struct Record<frontendbridge::ReplaceEnvironmentCookiesResponse> {
  using T = frontendbridge::ReplaceEnvironmentCookiesResponse;
  static constexpr auto fields =
      std::tuple{Field("ok", &T::OK), Field("environment_id", &T::EnvironmentID)};
};
}  // namespace lumrik::base::json
