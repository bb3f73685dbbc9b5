// The failure envelope of both loopback services: every refusal of their own routes is
// answered with HTTP status 200 and one JSON object {code, message, request_id}, the
// meaning carried by the numeric code. Writing an envelope also marks the request as
// failed for the request-failure log (httplog).
#pragma once

#include <string>
#include <string_view>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace lumrik::apiresponse {

inline constexpr int CodeInternalError = 10000;
inline constexpr int CodeInvalidRequest = 10001;
inline constexpr int CodeUnauthorized = 10002;
inline constexpr int CodeForbidden = 10003;
inline constexpr int CodeNotFound = 10004;
inline constexpr int CodeConflict = 10005;
inline constexpr int CodeTooManyRequests = 10006;
inline constexpr int CodeMethodNotAllowed = 10007;
inline constexpr int CodeInvalidAPIKey = 60001;
inline constexpr int CodeClientUpdateRequired = 140001;
inline constexpr int CodeServiceUnavailable = 140002;
inline constexpr int CodeEnvironmentAlreadyRunning = 140003;
inline constexpr int CodeEnvironmentOperationInProgress = 140004;
inline constexpr int CodeEnvironmentNotRunning = 140005;
inline constexpr int CodeEnvironmentShuttingDown = 140006;
inline constexpr int CodeEnvironmentIPUnavailable = 140007;
inline constexpr int CodeBrowserStartFailed = 140008;
inline constexpr int CodeBrowserCloseFailed = 140009;
inline constexpr int CodeCookieBusy = 140101;
inline constexpr int CodeCookieSyncDisabled = 140102;
inline constexpr int CodeCookieAuthenticationRequired = 140103;
inline constexpr int CodeCookieAccessForbidden = 140104;
inline constexpr int CodeCookieInvalidJSON = 140105;
inline constexpr int CodeCookieDuplicate = 140106;
inline constexpr int CodeCookieTooLarge = 140107;
inline constexpr int CodeCookieSyncUnavailable = 140108;

// The envelope, members in this order.
struct FailedBody {
  int code = 0;
  std::string message;
  std::string request_id;
};

// Writes one envelope with HTTP status 200, whatever status is: status only selects the
// default code (code 0) and the message for an empty one (its reason phrase). The
// request ID is the given one, else the response's "X-Request-ID", else a new one; an ID
// that is not printable ASCII (it may come from a peer and becomes a header) is never
// used.
void Error(base::HttpResponseWriter& w, int status, int code, std::string_view message,
           std::string_view requestID);

// 32 lower-case hexadecimal digits of 16 random bytes; the UTC time
// ("20260315T081502.123456789") when the random source fails.
std::string NewRequestID();

// The default code of an HTTP status.
int CodeForStatus(int status);

// Printable ASCII, not blank: safe to send as a header value.
bool ValidRequestID(std::string_view id);

}  // namespace lumrik::apiresponse

namespace lumrik::base::json {
template <>
struct Record<apiresponse::FailedBody> {
  using T = apiresponse::FailedBody;
  static constexpr auto fields = std::tuple{Field("code", &T::code), Field("message", &T::message),
                                            Field("request_id", &T::request_id)};
};
}  // namespace lumrik::base::json
