#include "testing/releaseserver/releaseserver.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <charconv>

#include "fmt/format.h"

namespace lumrik::testing::releaseserver {

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// "bytes=N-" gives N; anything else nullopt.
std::optional<std::int64_t> rangeStart(std::string_view range) {
  if (!range.starts_with("bytes=") || !range.ends_with('-')) return std::nullopt;
  range.remove_prefix(6);
  range.remove_suffix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(range.data(), range.data() + range.size(), v);
  if (ec != std::errc() || p != range.data() + range.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  auto listener = LUMRIK_TRY(base::TcpListener::Listen("127.0.0.1", "0"));
  s->origin_ = "http://" + listener->Address();
  s->http_ = std::make_unique<base::HttpServer>(
      [raw = s.get()](const base::HttpRequest& req, base::HttpResponseWriter& w) {
        raw->handle(req, w);
      });
  s->http_->Serve(std::move(listener));
  return s;
}

Server::~Server() {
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
    seen_.push_back({req.path, std::string(req.Header("Range").value_or("")),
                     std::string(req.Header("User-Agent").value_or(""))});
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
    if (!from || *from >= std::int64_t(body.size())) {
      w.SetStatus(416);
      w.SetHeader("Content-Range", fmt::format("bytes */{}", body.size()));
      return;
    }
    start = *from;
  }
  auto conn = w.Hijack();
  if (!conn) return;
  const std::string_view rest = std::string_view(body).substr(std::size_t(start));
  std::string head = start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (start > 0)
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, body.size() - 1, body.size());
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", rest.size());
  const int fd = conn->Socket();
  // The server's sockets are non-blocking; plain blocking sends keep the fault timing exact.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!sendAll(fd, head)) return;
  std::int64_t limit = std::int64_t(rest.size());
  if (fault && fault->cut_after >= 0) limit = std::min(limit, fault->cut_after);
  if (fault && fault->hold_after >= 0) limit = std::min(limit, fault->hold_after);
  constexpr std::size_t chunk = 1 << 16;
  for (std::int64_t sent = 0; sent < limit;) {
    const std::size_t n = std::size_t(std::min<std::int64_t>(chunk, limit - sent));
    if (!sendAll(fd, rest.substr(std::size_t(sent), n))) return;
    sent += std::int64_t(n);
  }
  if (fault && fault->hold_after >= 0 && fault->hold_after < std::int64_t(rest.size())) {
    released_.Wait();
    (void)sendAll(fd, rest.substr(std::size_t(fault->hold_after)));
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace lumrik::testing::releaseserver
