// The request-failure log of the loopback services: Handler wraps a service's whole
// handler chain and writes exactly one log line for every request that failed (an error
// status, a marked failure, a failed write or an exception), with secrets in addresses
// and header-like texts redacted.
//
// Layers between Handler and a route that wrap the response writer implement
// WriterWrapper, so that MarkError and MarkErrorCause still find the request's record
// (through at most 16 layers) and the WebSocket take-over still reaches the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace lumrik::httplog {

// Limits of the marked texts, in code points.
inline constexpr std::size_t maxCodeRunes = 128;
inline constexpr std::size_t maxMessageRunes = 512;
inline constexpr std::size_t maxRequestIDRunes = 128;
inline constexpr std::size_t maxCauseRunes = 1024;

class WriterWrapper {
 public:
  virtual ~WriterWrapper() = default;
  virtual base::HttpResponseWriter& Unwrap() = 0;
};

// component: "frontend_bridge", "local_api"; blank becomes "unknown". A missing next
// handler is a programming error and aborts.
base::HttpHandler Handler(std::string_view component, base::HttpHandler next);

// Records the failure for the log line; each call replaces the three texts. Does nothing
// on a writer that Handler did not wrap.
void MarkError(base::HttpResponseWriter& w, std::string_view code, std::string_view message,
               std::string_view requestID);
// Records the text of the underlying error (redacted).
void MarkErrorCause(base::HttpResponseWriter& w, const base::Error& err);

// The duration as the log line writes it: "0s", "850µs", "1.25ms", "2.5s", "1m30.25s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lumrik::httplog
