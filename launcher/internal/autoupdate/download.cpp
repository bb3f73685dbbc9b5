// Release-server transfers: redirects kept inside the release origin, and the resumable,
// stall-limited archive download with its SHA-256 check.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"

namespace lumrik::autoupdate {

namespace fs = std::filesystem;

const base::Error ErrHashMismatch = base::Error::Named("update package digest mismatch");
const base::Error ErrStalled = base::Error::Named("update download stalled");

namespace {

class systemClient final : public HTTPClient {
 public:
  explicit systemClient(std::chrono::milliseconds timeout) {
    base::http::ClientOptions o;
    o.timeout = timeout;
    o.redirects = base::http::RedirectPolicy::kNone;
    client_ = base::http::Client(std::move(o));
  }
  base::Result<base::http::Response> Do(const base::Context& ctx,
                                        const base::http::Request& request) override {
    return client_.Do(ctx, request);
  }

 private:
  base::http::Client client_;
};

int truncateFile(std::FILE* f) {
#ifdef _WIN32
  return _chsize_s(_fileno(f), 0);
#else
  return ::ftruncate(fileno(f), 0);
#endif
}

// Adds the file's first `limit` bytes to hash; false when they cannot all be read.
bool hashPrefix(const std::string& path, std::int64_t limit, base::Sha256& hash) {
  std::FILE* in = base::OpenFile(base::PathFromUTF8(path), "rb");
  if (!in) return false;
  std::vector<char> buf(1 << 20);
  std::int64_t left = limit;
  while (left > 0) {
    const std::size_t n = std::fread(
        buf.data(), 1, std::size_t(std::min<std::int64_t>(left, std::int64_t(buf.size()))), in);
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), n));
    left -= std::int64_t(n);
  }
  std::fclose(in);
  return left == 0;
}

// Writes and hashes the archive on a thread of its own, so the transfer never waits for
// the disk or the digest; chunks are copied into a bounded queue.
class archiveWriter {
 public:
  archiveWriter(std::FILE* out, base::Sha256& hash) : out_(out), hash_(&hash) {
    thread_ = std::thread([this] { run(); });
  }
  ~archiveWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Gathered into large blocks: a hand-over per network read would cost more than it saves.
  base::Result<> Add(std::string_view chunk) {
    pending_.append(chunk);
    if (pending_.size() < kBlock) return base::Ok();
    return handOver();
  }
  // Waits until every chunk so far is written and hashed.
  base::Result<> Drain() {
    if (!pending_.empty()) LUMRIK_TRY(handOver());
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return (queue_.empty() && !busy_) || failure_; });
    if (failure_) return base::Fail(*failure_);
    return base::Ok();
  }
  // After Drain: later chunks go into another digest.
  void Rehash(base::Sha256& hash) {
    std::lock_guard lock(mu_);
    hash_ = &hash;
  }

 private:
  static constexpr std::size_t kDepth = 8;
  static constexpr std::size_t kBlock = 1 << 20;
  base::Result<> handOver() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kDepth || failure_; });
    if (failure_) return base::Fail(*failure_);
    queue_.push_back(std::move(pending_));
    pending_ = std::string();
    pending_.reserve(kBlock + (64 << 10));
    lock.unlock();
    wake_.notify_one();
    return base::Ok();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      base::Sha256* hash = hash_;
      lock.unlock();
      room_.notify_all();
      std::optional<base::Error> failed;
      if (std::fwrite(chunk.data(), 1, chunk.size(), out_) != chunk.size())
        failed = base::Errorf("write update package: {}", std::strerror(errno));
      else
        hash->Update(chunk);
      lock.lock();
      busy_ = false;
      if (failed && !failure_) failure_ = failed;
      room_.notify_all();
    }
  }

  std::FILE* out_;
  base::Sha256* hash_;
  std::mutex mu_;
  std::condition_variable wake_, room_;
  std::deque<std::string> queue_;
  bool busy_ = false, stop_ = false;
  std::optional<base::Error> failure_;
  std::string pending_;  // the receiving thread's own
  std::thread thread_;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<HTTPClient> NewSystemHTTPClient(std::chrono::milliseconds timeout) {
  return std::make_shared<systemClient>(timeout);
}

base::Result<base::http::Response> DoFollowing(HTTPClient& client, const base::Context& ctx,
                                               base::http::Request request,
                                               std::string_view origin) {
  // 10 requests at most: the first and nine redirects.
  for (int made = 0;; ++made) {
    base::http::Response resp = LUMRIK_TRY(client.Do(ctx, request));
    if (!isRedirect(resp.status)) return resp;
    if (made + 1 >= 10) return base::Failf("too many update redirects");
    const auto location = resp.HeaderValue("Location");
    if (!location) return resp;
    auto current = base::url::Parse(request.url);
    auto next = base::url::Parse(*location);
    if (!current || !next) return base::Failf("update redirect address is invalid");
    base::url::URL target = *next;
    if (!target.IsAbs()) {
      // A relative reference keeps the scheme and host of the request it answers.
      target.scheme = current->scheme;
      target.host = current->host;
      if (!target.path.starts_with('/')) {
        const auto slash = current->path.rfind('/');
        target.path = current->path.substr(0, slash + 1) + target.path;
      }
    }
    if (target.scheme != "https" && target.scheme != "http")
      return base::Failf("update redirect must use HTTP or HTTPS");
    // Leaving the release origin (another host, or HTTPS given up) is refused like an
    // address outside it: a hijacked mirror must not choose where the launcher connects.
    if (OriginOf(target) != origin) return base::Failf("update redirect leaves the release origin");
    request.url = target.String();
  }
}

base::Result<> Download(HTTPClient& client, const base::Context& parent,
                        const DownloadRequest& req) {
  std::error_code ec;
  std::int64_t existing = 0;
  if (fs::is_regular_file(base::PathFromUTF8(req.path), ec))
    existing = std::int64_t(fs::file_size(base::PathFromUTF8(req.path), ec));
  if (existing > req.size) {
    fs::remove(base::PathFromUTF8(req.path), ec);
    existing = 0;
  }
  // The digest grows with the transfer, so the file is never read a second time; only a
  // partial file taken over is read once, before its continuation arrives.
  auto hash = std::make_unique<base::Sha256>();
  if (!hashPrefix(req.path, existing, *hash)) {
    fs::remove(base::PathFromUTF8(req.path), ec);
    existing = 0;
    hash = std::make_unique<base::Sha256>();
  }
  // A complete file is never resumed past its end: it goes straight to the digest check.
  if (existing < req.size) {
    auto cancellable = base::WithCancel(parent);
    base::Context& ctx = cancellable.first;
    base::Canceler& cancel = cancellable.second;
    std::FILE* out = base::OpenFile(base::PathFromUTF8(req.path), existing > 0 ? "ab" : "wb");
    if (!out) return base::Failf("open update package: {}", std::strerror(errno));
    std::int64_t got = 0;
    std::int64_t offset = existing;
    std::optional<archiveWriter> writer;
    writer.emplace(out, *hash);

    // The stall watchdog cancels the transfer when no byte came for the limit.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, stalled = false;
    Clock::time_point last = Clock::now();
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      while (!finished) {
        if (cv.wait_until(lock, last + req.stall_limit, [&] { return finished; })) return;
        if (Clock::now() >= last + req.stall_limit) {
          stalled = true;
          cancel();
          return;
        }
      }
    });

    base::http::Request r;
    r.url = req.url;
    r.headers.push_back({"User-Agent", req.user_agent});
    if (existing > 0) r.headers.push_back({"Range", fmt::format("bytes={}-", existing)});
    r.error_body_limit = 4096;
    std::optional<base::Error> accept_error;
    r.body_accept = [&](int status, const std::vector<base::http::Header>& headers) {
      if (status == 206) {
        std::string range;
        for (const auto& h : headers)
          if (base::text::EqualFoldASCII(h.name, "Content-Range")) range = h.value;
        if (!range.starts_with(fmt::format("bytes {}-", existing))) {
          accept_error = base::Error("update server answered another range");
          return false;
        }
      } else if (status == 200 && existing > 0) {
        // The server ignored the range: start over.
        if (!writer->Drain() || std::fflush(out) != 0 || truncateFile(out) != 0 ||
            std::fseek(out, 0, SEEK_SET) != 0) {
          accept_error = base::Error("truncate update package");
          return false;
        }
        offset = 0;
        hash = std::make_unique<base::Sha256>();
        writer->Rehash(*hash);
      }
      return true;
    };
    r.body_sink = [&](std::string_view chunk) -> base::Result<> {
      if (offset + got + std::int64_t(chunk.size()) > req.size)
        return base::Failf("update package is larger than announced");
      LUMRIK_TRY(writer->Add(chunk));
      got += std::int64_t(chunk.size());
      {
        std::lock_guard lock(mu);
        last = Clock::now();
      }
      if (req.on_progress) req.on_progress(got, offset);
      return base::Ok();
    };
    auto resp = DoFollowing(client, ctx, r, req.origin);
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    auto written = writer->Drain();
    writer.reset();
    const bool closed = std::fclose(out) == 0;
    if (!written) return base::Fail(written.error());
    if (stalled && !parent.Err()) return base::Fail(ErrStalled);
    if (!resp) return base::Fail(resp.error());
    if (accept_error) return base::Fail(*accept_error);
    if (resp->status != 200 && resp->status != 206)
      return base::Failf("update server returned HTTP {}", resp->status);
    if (!closed) return base::Failf("close update package: {}", std::strerror(errno));
    if (offset + got != req.size) return base::Failf("update package is incomplete");
  }
  if (hash->HexDigest() != base::text::ToLowerASCII(req.sha256)) {
    fs::remove(base::PathFromUTF8(req.path), ec);
    return base::Fail(ErrHashMismatch);
  }
  return base::Ok();
}

}  // namespace lumrik::autoupdate
