/*
 * Serves in-memory files over HTTP on a loopback port and can make chosen responses fail, stall or
 * break off. Tests register bodies, redirects and faults by path, and handle() looks them up for
 * each request under mu_, which also guards the request log. It then sends from its own copies
 * with the lock released, so a stalled response doesn't block the other methods. A held response
 * stays in released_.Wait() until Release() or the destructor sets the event.
 */
#include "testing/releaseserver/releaseserver.hpp"

#include <charconv>

#include "fmt/format.h"

namespace lumrik::testing::releaseserver {

namespace {

// "bytes=N-" gives N; anything else nullopt.
std::optional<std::int64_t> rangeStart(std::string_view range) {
  if (!range.starts_with("bytes=") || !range.ends_with('-')) return std::nullopt;
  range.remove_prefix(6);
  range.remove_suffix(1);
  std::int64_t v = 0;
  // The whole remainder must parse: "bytes=100-" gives 100, while "bytes=-" and "bytes=1x-" give
  // nullopt.
  auto [p, ec] = std::from_chars(range.data(), range.data() + range.size(), v);
  if (ec != std::errc() || p != range.data() + range.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  auto listener = LUMRIK_TRY(base::TcpListener::Listen("127.0.0.1", "0"));
  s->origin_ = "http://" + listener->Address();
  // The handler keeps a raw pointer, which stays valid when the unique_ptr is returned because the
  // Server itself doesn't move.
  s->http_ = std::make_unique<base::HttpServer>(
      [raw = s.get()](const base::HttpRequest& req, base::HttpResponseWriter& w) {
        raw->handle(req, w);
      });
  s->http_->Serve(std::move(listener));
  return s;
}

Server::~Server() {
  // Set before Shutdown, since a handler still held could otherwise use up the five-second
  // timeout.
  released_.Set();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)http_->Shutdown(ctx);
}

std::string Server::URL(const std::string& path) const { return origin_ + path; }
std::string Server::Origin() const { return origin_; }

void Server::Put(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(body);
}

void Server::Redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mu_);
  redirects_[path] = {location, status};
}

void Server::SetFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[path] = fault;
}

void Server::Release() { released_.Set(); }

std::vector<Seen> Server::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void Server::handle(const base::HttpRequest& req, base::HttpResponseWriter& w) {
  std::string body;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Logged before any lookup, so redirected and 404 requests also appear in Requests().
    seen_.push_back({req.path, std::string(req.Header("Range").value_or("")),
                     std::string(req.Header("User-Agent").value_or(""))});
    // A redirect wins over a file at the same path and uses up no fault.
    if (auto r = redirects_.find(req.path); r != redirects_.end()) {
      w.SetStatus(r->second.second);
      w.SetHeader("Location", r->second.first);
      return;
    }
    auto f = files_.find(req.path);
    if (f == files_.end()) {
      w.SetStatus(404);
      return;
    }
    body = f->second;
    // A positive count is spent per request: times = 2 affects two requests, then the file is
    // served normally. A negative count never runs out.
    if (auto it = faults_.find(req.path); it != faults_.end() && it->second.times != 0) {
      fault = it->second;
      if (it->second.times > 0) --it->second.times;
    }
  }
  if (fault && fault->status) {
    w.SetStatus(fault->status);
    return;
  }
  std::int64_t start = 0;
  const auto range = req.Header("Range");
  if (range && !(fault && fault->ignore_range)) {
    const auto from = rangeStart(*range);
    // An empty file answers even "bytes=0-" with 416, because 0 >= 0.
    if (!from || *from >= std::int64_t(body.size())) {
      w.SetStatus(416);
      w.SetHeader("Content-Range", fmt::format("bytes */{}", body.size()));
      return;
    }
    start = *from;
  }
  const std::string_view rest = std::string_view(body).substr(std::size_t(start));
  // "bytes=0-" falls through as a plain full response without Content-Range.
  if (start > 0) {
    w.SetStatus(206);
    w.SetHeader("Content-Range",
                fmt::format("bytes {}-{}/{}", start, body.size() - 1, body.size()));
  }
  w.SetHeader("Content-Type", "application/octet-stream");
  // Announces the full remainder even when a cut follows, so the client can tell that the body is
  // short.
  w.SetHeader("Content-Length", std::to_string(rest.size()));
  w.SetHeader("Connection", "close");
  std::int64_t limit = std::int64_t(rest.size());
  if (fault && fault->cut_after >= 0) limit = std::min(limit, fault->cut_after);
  if (fault && fault->hold_after >= 0) limit = std::min(limit, fault->hold_after);
  // Each piece is flushed, so a cut or a hold happens exactly after the bytes before it.
  constexpr std::size_t chunk = 1 << 16;
  if (!w.Flush()) return;
  for (std::int64_t sent = 0; sent < limit;) {
    const std::size_t n = std::size_t(std::min<std::int64_t>(chunk, limit - sent));
    w.Write(rest.substr(std::size_t(sent), n));
    if (!w.Flush()) return;
    sent += std::int64_t(n);
  }
  // With hold_after = 100000 and 200000 bytes to send, the loop flushes 65536 and 34464, then the
  // last 100000 wait for the release.
  if (fault && fault->hold_after >= 0 && fault->hold_after < std::int64_t(rest.size())) {
    released_.Wait();
    w.Write(rest.substr(std::size_t(fault->hold_after)));
  }
}

}  // namespace lumrik::testing::releaseserver
