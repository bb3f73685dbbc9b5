/*
 * Wraps a request handler so that one record per request gathers the status, byte count, first
 * flush error and marked texts, then judges that record once the handler has returned or thrown.
 * The record is the response writer itself, and the marking functions reach it by unwrapping
 * whatever layers sit on top of it. It lives on the stack of the wrapped call, so marks have to
 * arrive before the handler ends. Nothing here locks the record.
 */
#include "launcher/internal/httplog/httplog.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "base/http_status.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace lumrik::httplog {

namespace {

using base::redact::Sanitize;
using base::redact::Truncate;
using base::text::Quote;

// Texts marked for one request. An empty code, message and cause mean "not marked"; a request ID
// alone does not cause a log line.
struct errorDetails {
  std::string code;
  std::string message;
  std::string requestID;
  std::string cause;
};

class responseWriter final : public base::HttpResponseWriter, public WriterWrapper {
 public:
  explicit responseWriter(base::HttpResponseWriter& inner) : inner_(inner) {}

  void SetStatus(int status) override {
    // Zero means no status yet. The first status wins, and later ones stop here without reaching
    // the inner writer.
    if (status_ != 0) return;
    status_ = status;
    inner_.SetStatus(status);
  }
  int Status() const override { return inner_.Status(); }
  void SetHeader(std::string_view name, std::string_view value) override {
    inner_.SetHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    inner_.AddHeader(name, value);
  }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    return inner_.GetHeader(name);
  }
  void Write(std::string_view data) override {
    // A body without a status settles it as 200, so a SetStatus(404) after the first Write changes
    // nothing.
    if (status_ == 0) SetStatus(200);
    inner_.Write(data);
    // Counts the bytes handed over by the handler; the inner Write reports no result to check
    // against.
    bytes_ += static_cast<std::int64_t>(data.size());
  }
  base::Result<> Flush() override {
    if (status_ == 0) SetStatus(200);
    auto flushed = inner_.Flush();
    // Keeps the first flush failure, as later ones usually follow from it; the caller still
    // receives each result.
    if (!flushed && !writeError_) writeError_ = flushed.error().Text();
    return flushed;
  }
  base::Result<> AcceptWebSocket(base::WebSocketHandler handler) override {
    // Leaves status_ at zero, so logFailure takes an unmarked take-over for a 200 and stays
    // silent.
    return inner_.AcceptWebSocket(std::move(handler));
  }
  base::HttpResponseWriter& Unwrap() override { return inner_; }

  int status_ = 0;
  std::int64_t bytes_ = 0;
  std::optional<std::string> writeError_;
  errorDetails details_;

 private:
  base::HttpResponseWriter& inner_;
};

responseWriter* findWriter(base::HttpResponseWriter& w) {
  base::HttpResponseWriter* at = &w;
  // Examines at most 16 writers, the record included, so 15 layers may lie above it. The bound
  // also ends a walk through layers that unwrap in a circle.
  for (int layer = 0; layer < 16 && at; ++layer) {
    // Tested before WriterWrapper, because the record is one too and would otherwise be stepped
    // over. With nested Handlers the nearest record gets the marks.
    if (auto* found = dynamic_cast<responseWriter*>(at)) return found;
    auto* wrapper = dynamic_cast<WriterWrapper*>(at);
    if (!wrapper) return nullptr;
    at = &wrapper->Unwrap();
  }
  return nullptr;
}

// A path that does not decode is logged in its raw form, so the line still tells which route
// failed.
std::string decodedPath(std::string_view path) {
  if (auto decoded = base::url::PathUnescape(path)) return *decoded;
  return std::string(path);
}

void logFailure(std::string_view component, const base::HttpRequest& req, const responseWriter& rw,
                std::chrono::nanoseconds elapsed, const std::optional<std::string>& exception) {
  int status = rw.status_ != 0 ? rw.status_ : 200;
  // Affects the log line only: a handler that sent 200 and then threw is logged as 500, while a
  // 503 stays 503.
  if (exception && status < 500) status = 500;
  const errorDetails& d = rw.details_;
  // A status below 400 is still a failure when marked, which covers error envelopes answered with
  // HTTP 200.
  if (status < 400 && d.code.empty() && d.message.empty() && d.cause.empty() && !rw.writeError_ &&
      !exception)
    return;
  std::string message = d.message;
  if (message.empty() && status >= 400) message = base::HttpStatusText(status);
  // Redaction runs before the cut, so Sanitize sees the whole text and not a secret split at the
  // limit.
  const std::string panic = exception ? Truncate(Sanitize(*exception), maxCauseRunes) : "";
  const std::string writeError =
      rw.writeError_ ? Truncate(Sanitize(*rw.writeError_), maxCauseRunes) : "";
  // Drops digits below a microsecond: 1,250,400ns is logged as 1.25ms, and anything under 500ns as
  // 0s.
  const auto rounded = std::chrono::round<std::chrono::microseconds>(elapsed);
  base::Logf(
      "web API request failed component={} method={} path={} status={} code={} request_id={} "
      "message={} cause={} write_error={} panic={} response_bytes={} duration={}",
      component, Quote(req.method), Quote(decodedPath(req.path)), status, Quote(d.code),
      Quote(d.requestID), Quote(message), Quote(d.cause), Quote(writeError), Quote(panic),
      rw.bytes_, FormatDuration(rounded));
}

// value: the digits of a fraction of `digits` places, trailing zeros dropped.
std::string fraction(std::uint64_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Filling from the right keeps leading zeros: value 50 with 3 digits gives "050", which ends as
  // ".05".
  for (int i = digits - 1; i >= 0; --i, value /= 10) out[std::size_t(i)] = char('0' + value % 10);
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out.empty() ? out : "." + out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also handles the smallest 64-bit value, whose positive
  // counterpart does not fit a signed one.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : std::uint64_t(v);
  std::string out = negative ? "-" : "";
  if (u < 1'000'000'000) {
    if (u < 1'000) return out + std::to_string(u) + "ns";
    if (u < 1'000'000) return out + std::to_string(u / 1'000) + fraction(u % 1'000, 3) + "\u00b5s";
    return out + std::to_string(u / 1'000'000) + fraction(u % 1'000'000, 6) + "ms";
  }
  const std::uint64_t secs = u / 1'000'000'000, hours = secs / 3600, minutes = secs / 60 % 60;
  if (hours) out += std::to_string(hours) + "h";
  // Minutes are written whenever hours are, even as zero, so two hours read "2h0m0s".
  if (hours || minutes) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs % 60) + fraction(u % 1'000'000'000, 9) + "s";
}

base::HttpHandler Handler(std::string_view component, base::HttpHandler next) {
  if (!next) {
    std::fputs("httplog: nil handler\n", stderr);
    std::abort();
  }
  // The lambda outlives this call, so it owns a copy of the name instead of the view.
  std::string name(base::text::TrimSpace(component));
  if (name.empty()) name = "unknown";
  return [name = std::move(name), next = std::move(next)](const base::HttpRequest& req,
                                                          base::HttpResponseWriter& w) {
    responseWriter rw(w);
    const auto started = std::chrono::steady_clock::now();
    try {
      next(req, rw);
    } catch (const std::exception& e) {
      logFailure(name, req, rw, std::chrono::steady_clock::now() - started, std::string(e.what()));
      // Rethrows the original exception, so the caller's own handling still takes place after the
      // line is written.
      throw;
    } catch (...) {
      logFailure(name, req, rw, std::chrono::steady_clock::now() - started,
                 std::string("unknown exception"));
      throw;
    }
    // Stands outside the try block, so an exception thrown by the logging itself does not produce
    // a second line.
    logFailure(name, req, rw, std::chrono::steady_clock::now() - started, std::nullopt);
  };
}

void MarkError(base::HttpResponseWriter& w, std::string_view code, std::string_view message,
               std::string_view requestID) {
  responseWriter* rw = findWriter(w);
  if (!rw) return;
  rw->details_.code = Truncate(code, maxCodeRunes);
  rw->details_.message = Truncate(Sanitize(message), maxMessageRunes);
  rw->details_.requestID = Truncate(requestID, maxRequestIDRunes);
}

void MarkErrorCause(base::HttpResponseWriter& w, const base::Error& err) {
  responseWriter* rw = findWriter(w);
  if (!rw) return;
  // Touches only the cause, so it can be called before or after MarkError without either losing
  // the other's texts.
  rw->details_.cause = Truncate(Sanitize(err.Text()), maxCauseRunes);
}

}  // namespace lumrik::httplog
