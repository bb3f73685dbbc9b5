/*
 * Builds the failure answer of the services: Error fills in whatever the caller left out (code,
 * message, request ID), marks the request for the failure log and writes the JSON body.
 * CodeForStatus supplies the code, while ValidRequestID and NewRequestID together make sure that
 * the ID can be sent as a header.
 */
#include "launcher/internal/apiresponse/apiresponse.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/httplog/httplog.hpp"

namespace lumrik::apiresponse {

int CodeForStatus(int status) {
  switch (status) {
    case 400:
    case 413:
    case 415:
      return CodeInvalidRequest;
    case 401:
      return CodeUnauthorized;
    case 403:
      return CodeForbidden;
    case 404:
      return CodeNotFound;
    case 405:
      return CodeMethodNotAllowed;
    case 409:
      return CodeConflict;
    case 426:
      return CodeClientUpdateRequired;
    case 429:
      return CodeTooManyRequests;
    case 502:
    case 503:
    case 504:
      return CodeServiceUnavailable;
    // Statuses without a case of their own end here, 500 as well as 418 or 200.
    default:
      return CodeInternalError;
  }
}

std::string NewRequestID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    std::string out;
    out.reserve(32);
    // Two digits a byte: 0x0a must give "0a", or the ID would be shorter than 32.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
  }
  using namespace std::chrono;
  const auto now = floor<nanoseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

bool ValidRequestID(std::string_view id) {
  if (base::text::TrimSpace(id).empty()) return false;
  // "abc\r\n" fails at 0x0d, and a UTF-8 letter fails because its bytes lie above 0x7e.
  for (unsigned char c : id)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void Error(base::HttpResponseWriter& w, int status, int code, std::string_view message,
           std::string_view requestID) {
  if (code == 0) code = CodeForStatus(status);
  std::string text(base::text::TrimSpace(message));
  // Below 400 the reason phrase would be something like "OK", which is no message for a failure.
  if (text.empty() && status >= 400) text = base::HttpStatusText(status);
  if (text.empty()) text = "request failed";

  std::string id(requestID);
  // Only an empty ID falls back to the header. A blank one such as "   " goes on to the check and
  // is replaced by a new ID.
  if (id.empty()) id = w.GetHeader("X-Request-ID").value_or("");
  if (!ValidRequestID(id)) id = NewRequestID();

  // Must come before the body is written, which moves text and id away.
  httplog::MarkError(w, std::to_string(code), text, id);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("X-Request-ID", id);
  w.SetStatus(200);
  w.Write(base::json::EncodeRecord(FailedBody{code, std::move(text), std::move(id)}) + "\n");
}

}  // namespace lumrik::apiresponse
