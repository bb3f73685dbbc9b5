// What the Local API's route files share: the answer writers, the body reader and the
// failure marks of the request-failure log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/localapi/localapi.hpp"

namespace lumrik::localapi::detail {

inline constexpr std::int64_t kCodeMethodNotAllowed = 10007;
inline constexpr std::int64_t kCodeRouteNotFound = 10004;

// The failure envelope (HTTP 200; status selects the default code and the log line).
void WriteLocalError(base::HttpResponseWriter& w, int status, std::int64_t code,
                     std::string_view message, std::string_view requestID = {});
// The success envelope {code, message, data, request_id}; a code other than 0 writes the
// failure envelope instead.
void WriteLocalEnvelope(base::HttpResponseWriter& w, int status, std::int64_t code,
                        std::string_view message, const base::json::Json& data,
                        std::string_view requestID = {});
void WriteRawJSON(base::HttpResponseWriter& w, int status, std::string_view body);
void WriteMethodNotAllowed(base::HttpResponseWriter& w, std::string_view allow);
void WriteUnknownLocalRoute(base::HttpResponseWriter& w);

// A missing multiplexer is a programming error.
[[noreturn]] void NilMux();

// Records err as the request's failure cause for the request-failure log.
void MarkCause(base::HttpResponseWriter& w, const base::Error& err);

// The request's body when it holds at most largest bytes (a negative largest counts as
// 0); none for an empty body. Past the limit the error is errBodyTooLarge.
extern const base::Error errBodyTooLarge;
base::Result<std::optional<std::string>> ReadRequestBody(const base::HttpRequest& r,
                                                         std::int64_t largest);
// Answers a failed read (413 or 400, code 10001) after marking its cause.
void WriteBodyError(base::HttpResponseWriter& w, const base::Error& err);

// The first "X-API-Key" value exactly as sent; empty when absent.
std::string APIKeyOf(const base::HttpRequest& r);

// Names in ascending order, values as repeated (the request's query, decoded).
std::optional<std::map<std::string, std::vector<std::string>>> QueryOf(const base::HttpRequest& r);

}  // namespace lumrik::localapi::detail

namespace lumrik::localapi {

base::Result<Envelope> ParseEnvelope(std::string_view raw);
// None when the key passes the key rule; otherwise the 60001 refusal.
std::optional<base::Error> InvalidAPIKeyError(std::string_view apiKey);

}  // namespace lumrik::localapi
