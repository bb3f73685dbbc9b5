/*
 * Helpers with which the local API reads requests and writes its JSON answers. Error answers all
 * pass through one function into the shared error envelope, while successful ones are built here.
 * A failure from reading the body is meant to be handed to the body-error writer, which picks the
 * status by comparing it with the shared "too large" error.
 */
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/httplog/httplog.hpp"
#include "launcher/internal/localapi/internal.hpp"

namespace lumrik::localapi::detail {

namespace json = base::json;

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

// The code is narrowed to int, so callers must keep it within that range.
void WriteLocalError(base::HttpResponseWriter& w, int status, std::int64_t code,
                     std::string_view message, std::string_view requestID) {
  apiresponse::Error(w, status, static_cast<int>(code), message, requestID);
}

void NilMux() {
  std::fputs("localapi: nil ServeMux\n", stderr);
  std::abort();
}

void MarkCause(base::HttpResponseWriter& w, const base::Error& err) {
  httplog::MarkErrorCause(w, err);
}

void WriteLocalEnvelope(base::HttpResponseWriter& w, int status, std::int64_t code,
                        std::string_view message, const json::Json& data,
                        std::string_view requestID) {
  // A nonzero code makes this an error answer, and data is then left out.
  if (code != 0) {
    WriteLocalError(w, status, code, message, requestID);
    return;
  }
  json::Json body = json::Json::object();
  body["code"] = 0;
  body["message"] = std::string(message);
  body["data"] = data;
  // An empty ID is replaced by a new one, so that a successful answer can be traced as well.
  body["request_id"] = requestID.empty() ? apiresponse::NewRequestID() : std::string(requestID);
  w.SetHeader("Content-Type", kJSONType);
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(status);
  w.Write(json::Encode(body) + "\n");
}

// Sends the body unchanged, without envelope or newline, so the caller must pass complete JSON.
void WriteRawJSON(base::HttpResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", kJSONType);
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(status);
  w.Write(body);
}

void WriteMethodNotAllowed(base::HttpResponseWriter& w, std::string_view allow) {
  // Set before the error is written, since headers precede the body; HTTP requires Allow on a 405.
  w.SetHeader("Allow", allow);
  WriteLocalError(w, 405, kCodeMethodNotAllowed, "method not allowed");
}

void WriteUnknownLocalRoute(base::HttpResponseWriter& w) {
  WriteLocalError(w, 404, kCodeRouteNotFound, "local api route not found");
}

const base::Error errBodyTooLarge = base::Error::Named("http: request body too large");

// Fails when the body is too large, gives nullopt when there is none, and otherwise returns a
// copy.
base::Result<std::optional<std::string>> ReadRequestBody(const base::HttpRequest& r,
                                                         std::int64_t largest) {
  // A negative limit counts as 0, which admits only an empty body. Without this the cast below
  // would turn -1 into a huge limit.
  if (largest < 0) largest = 0;
  // The limit itself is allowed: with 10, a body of 10 bytes passes and one of 11 fails.
  if (r.body.size() > static_cast<std::uint64_t>(largest)) return base::Fail(errBodyTooLarge);
  if (r.body.empty()) return std::optional<std::string>();
  return std::optional<std::string>(r.body);
}

void WriteBodyError(base::HttpResponseWriter& w, const base::Error& err) {
  // Records the underlying error for the log, as the client only gets a general message.
  MarkCause(w, err);
  if (err.Is(errBodyTooLarge))
    WriteLocalError(w, 413, 10001, "request body too large");
  else
    WriteLocalError(w, 400, 10001, "invalid request body");
}

// A missing header and an empty one both give an empty string, so callers cannot tell them apart.
std::string APIKeyOf(const base::HttpRequest& r) {
  return std::string(r.Header("X-API-Key").value_or(""));
}

std::optional<std::map<std::string, std::vector<std::string>>> QueryOf(const base::HttpRequest& r) {
  // As a lenient query reader does: pairs that do not decode, or hold ";", are skipped.
  std::map<std::string, std::vector<std::string>> values;
  std::string_view rest = r.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The npos test is needed: npos + 1 wraps to 0, which would keep the last pair forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Looks at the raw text, so an encoded "%3B" is kept. From "a=1&&b=2;c=3&a=2" only a with "1"
    // and "2" remains.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=": "a=b=c" gives a the value "b=c", and a bare "a" gets an empty
    // value.
    const auto eq = pair.find('=');
    auto key = base::url::QueryUnescape(pair.substr(0, eq));
    auto value = base::url::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                       : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  // A query whose pairs were all skipped looks the same to the caller as no query.
  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace lumrik::localapi::detail
