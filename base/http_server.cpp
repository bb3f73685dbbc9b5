#include "base/http_server.hpp"

#include <openssl/sha.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include "base/asio.hpp"
#include "base/base64.hpp"
#include "base/listener_rule.hpp"
#include "base/text.hpp"
#include "base/websocket_internal.hpp"

namespace lumrik::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using net::awaitable;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Error NetError(std::string_view op, std::string_view address, const boost::system::error_code& ec) {
  return Errorf("listen tcp {}: {}{}{}", address, op, op.empty() ? "" : ": ", ec.message());
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", address, why); };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::EqualFoldASCII(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string_view HttpRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values)
    if (k == name) return v;
  return {};
}

Result<std::size_t> HttpRequest::ReadBody(std::span<char> out) const {
  if (!body_reader) return Failf("http: request body is not streamed on this route");
  return body_reader->Read(out);
}

bool IsWebSocketUpgrade(const HttpRequest& req) {
  auto token_in = [](std::string_view list, std::string_view token) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (text::EqualFoldASCII(text::TrimSpace(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  };
  return text::EqualFoldASCII(req.Header("Upgrade").value_or(""), "websocket") &&
         token_in(req.Header("Connection").value_or(""), "upgrade") &&
         !req.Header("Sec-WebSocket-Key").value_or("").empty() &&
         req.Header("Sec-WebSocket-Version").value_or("") == "13";
}

void WritePlainError(HttpResponseWriter& w, int status, std::string_view message) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  w.Write(std::string(message) + "\n");
}

// ---- router -----------------------------------------------------------------------

Router::Router() {
  not_found_ = [](const HttpRequest&, HttpResponseWriter& w) {
    WritePlainError(w, 404, "404 page not found");
  };
  not_allowed_ = [](const HttpRequest&, HttpResponseWriter& w, std::string_view) {
    WritePlainError(w, 405, "405 method not allowed");
  };
}

Router& Router::Handle(std::string_view method, std::string_view pattern, HttpHandler handler,
                       HttpRouteOptions options) {
  Route route{std::string(method), {}, std::move(handler), options};
  for (auto segment : Segments(pattern)) route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::NotFound(HttpHandler handler) {
  not_found_ = std::move(handler);
  return *this;
}

Router& Router::MethodNotAllowed(MethodNotAllowedHandler handler) {
  not_allowed_ = std::move(handler);
  return *this;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  const auto segments = Segments(path);
  Match match;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      const std::string& want = route.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        if (segments[i].empty()) same = false;
        values.emplace_back(want.substr(1, want.size() - 2), segments[i]);
      } else {
        same = want == segments[i];
      }
    }
    if (!same) continue;
    if (route.method == method) {
      match.handler = &route.handler;
      match.options = route.options;
      match.path_values = std::move(values);
      return match;
    }
    allowed.push_back(route.method);
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  for (const auto& m : allowed) match.allow += (match.allow.empty() ? "" : ", ") + m;
  return match;
}

void Router::Serve(HttpRequest& req, HttpResponseWriter& w) const {
  auto match = Find(req.method, req.path);
  if (match.handler) {
    req.path_values = std::move(match.path_values);
    (*match.handler)(req, w);
  } else if (!match.allow.empty()) {
    w.SetHeader("Allow", match.allow);
    not_allowed_(req, w, match.allow);
  } else {
    not_found_(req, w);
  }
}

// ---- listener ---------------------------------------------------------------------

// The listening socket is made with the system's own calls, not on an io_context: on
// Windows a socket belongs to the first completion port it was opened on, so one opened
// here could never move to the runtime that serves it.
#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
void CloseNative(NativeSocket s) { ::closesocket(s); }
boost::system::error_code LastSocketError() {
  return {::WSAGetLastError(), boost::asio::error::get_system_category()};
}
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
void CloseNative(NativeSocket s) { ::close(s); }
boost::system::error_code LastSocketError() {
  return {errno, boost::asio::error::get_system_category()};
}
#endif

struct TcpListener::State {
  NativeSocket socket = kNoSocket;
  tcp::endpoint endpoint;
  ~State() {
    if (socket != kNoSocket) CloseNative(socket);
  }
  NativeSocket Release() { return std::exchange(socket, kNoSocket); }
};

TcpListener::TcpListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host,
                                                         std::string_view port) {
  const std::string address = JoinHostPort(host, port);
  auto state = std::make_unique<State>();
  boost::system::error_code ec;
  net::io_context resolving;
  tcp::resolver resolver(resolving);
  auto results = resolver.resolve(std::string(host), std::string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Fail(NetError("", address, ec));
  // Like Go's net.Listen: the first IPv4 address of a name, else its first address.
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
    if (!chosen) chosen = entry.endpoint();
  }
  if (!chosen) return Fail(Errorf("listen tcp {}: no suitable address", address));

  state->socket = ::socket(chosen->protocol().family(), SOCK_STREAM, IPPROTO_TCP);
  if (state->socket == kNoSocket) return Fail(NetError("socket", address, LastSocketError()));
  int on = 1;
  if (::setsockopt(state->socket, SOL_SOCKET, kListenerRuleOption,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return Fail(NetError("setsockopt", address, LastSocketError()));
  if (::bind(state->socket, chosen->data(), static_cast<int>(chosen->size())) != 0)
    return Fail(NetError("bind", address, LastSocketError()));
  if (::listen(state->socket, SOMAXCONN) != 0)
    return Fail(NetError("listen", address, LastSocketError()));
  tcp::endpoint bound;
  auto length = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(state->socket, bound.data(), &length) != 0)
    return Fail(NetError("getsockname", address, LastSocketError()));
  bound.resize(static_cast<std::size_t>(length));
  state->endpoint = bound;
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(state)));
}

std::string TcpListener::Address() const { return EndpointText(state_->endpoint); }
std::string TcpListener::IP() const { return state_->endpoint.address().to_string(); }
std::uint16_t TcpListener::Port() const { return state_->endpoint.port(); }
bool TcpListener::IsLoopback() const { return state_->endpoint.address().is_loopback(); }
#ifdef _WIN32
std::uintptr_t TcpListener::NativeHandle() const { return state_->socket; }
#else
int TcpListener::NativeHandle() const { return state_->socket; }
#endif

// ---- server state -----------------------------------------------------------------

namespace {

enum class ConnState { kIdle, kActive, kClosed };

// Counts the connection objects of a server that still exist: they hold I/O objects of
// the runtime, so the server's destructor waits for the last one's destruction.
class LiveToken {
 public:
  explicit LiveToken(std::shared_ptr<HttpServer::State> server);
  ~LiveToken();
  LiveToken(const LiveToken&) = delete;
  LiveToken& operator=(const LiveToken&) = delete;

 private:
  std::shared_ptr<HttpServer::State> server_;
};

// One HTTP connection; it lives on one I/O context. `mu` guards `state` only, which
// shutdown reads from other threads.
struct Conn {
  Conn(std::shared_ptr<HttpServer::State> server, tcp::socket socket)
      : live(std::move(server)), stream(std::move(socket)) {}
  LiveToken live;  // first: destroyed last
  beast::tcp_stream stream;
  std::mutex mu;
  ConnState state = ConnState::kIdle;
};

void CloseSoon(const std::shared_ptr<Conn>& conn) {
  net::post(conn->stream.get_executor(), [conn] {
    boost::system::error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.socket().close(ec);
  });
}

class WsConn;

}  // namespace

struct HttpServer::State {
  Router router;
  HttpServerOptions options;
  IoRuntime* runtime = nullptr;  // the server's, which outlives every session
  WorkerPool* workers = nullptr;

  // Parent of every request's context: cancelled when shutdown gives up waiting.
  Context ctx = Context::Background();
  Canceler cancel;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::set<std::shared_ptr<WsConn>> sockets;
  std::size_t live = 0;                    // LiveToken
  std::atomic<bool> shutting_down{false};  // written under mu; read on every request without it
  bool serving = false;

  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint endpoint;
  std::optional<net::steady_timer> retry_timer;
  std::chrono::milliseconds retry_delay{0};

  Signal done;
  std::optional<Error> err;  // written before done is raised

  bool ShuttingDown() const { return shutting_down.load(); }
  template <class Set, class Item>
  void Forget(Set& set, const Item& item) {
    {
      std::lock_guard lock(mu);
      set.erase(item);
    }
    cv.notify_all();
  }
};

namespace {

using State = HttpServer::State;

LiveToken::LiveToken(std::shared_ptr<State> server) : server_(std::move(server)) {
  std::lock_guard lock(server_->mu);
  ++server_->live;
}

LiveToken::~LiveToken() {
  {
    std::lock_guard lock(server_->mu);
    --server_->live;
  }
  server_->cv.notify_all();
}

using Token = net::redirect_error_t<net::use_awaitable_t<>>;

// ---- WebSocket ----------------------------------------------------------------------

std::string WebSocketAccept(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string FrameHeader(std::uint8_t first, std::size_t size) {
  std::string out(1, static_cast<char>(first));
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((std::uint64_t{size} >> shift) & 0xff);
  }
  return out;
}

}  // namespace

std::string websocket_detail::EncodeFrame(std::uint8_t first, std::string_view payload) {
  std::string out = FrameHeader(first, payload.size());
  out += payload;
  return out;
}

namespace {

// Text frames out, any frames in (pings answered, a close echoed). Two coroutines on the
// connection's context: the writer is the only one that writes.
class WsConn final : public WebSocket,
                     public websocket_detail::FanOutTarget,
                     public std::enable_shared_from_this<WsConn> {
 public:
  // `early`: bytes the client sent after its upgrade request, read with the request.
  WsConn(std::shared_ptr<State> server, beast::tcp_stream stream, HttpRequest request,
         WebSocketHandler handler, std::string early)
      : live_(std::in_place, server),
        server_(std::move(server)),
        stream_(std::in_place, std::move(stream)),
        ex_(stream_->get_executor()),
        wake_(std::in_place, ex_),
        request_(std::move(request)),
        handler_(std::move(handler)),
        limit_(server_->options.websocket_queue),
        early_(std::move(early)) {
    wake_->expires_at(net::steady_timer::time_point::max());
  }

  bool Send(std::shared_ptr<const std::string> message) override {
    bool flush = false;
    if (!Queue({std::move(message), 0x81, false}, flush)) return false;
    if (flush) PostFlush();
    return true;
  }

  const void* Loop() const override { return &net::query(ex_, net::execution::context); }

  bool QueueFrame(std::shared_ptr<const std::string> frame, bool& flush) override {
    return Queue({std::move(frame), 0x81, true}, flush);
  }

  bool Post(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    net::post(ex_, std::move(job));
    return true;
  }

  void FlushQueued() override {
    {
      std::lock_guard lock(mu_);
      wake_posted_ = false;
    }
    // A parked writer need not be resumed for messages the socket takes at once.
    if (parked_ && WriteQueuedNow()) return;
    if (wake_) wake_->cancel();
  }

  void Close(std::uint16_t code) override {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      close_code_ = code;
    }
    Wake();
  }

  const Signal& Done() const override { return done_; }
  const HttpRequest& Request() const override { return request_; }

  // Ends the connection at once, without a close frame.
  void Abort() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    net::post(ex_, [self = shared_from_this()] {
      if (self->stream_) self->Shut();
    });
  }

  // On the connection's context, after the handshake was written.
  void Start() {
    boost::system::error_code ec;
    stream_->socket().non_blocking(true, ec);  // the direct writes must never wait
    if (handler_.on_open) handler_.on_open(shared_from_this());
    net::co_spawn(ex_, WriteLoop(shared_from_this()), net::detached);
    net::co_spawn(ex_, ReadLoop(shared_from_this()), net::detached);
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> payload;
    std::uint8_t first;  // FIN and opcode
    bool framed;         // payload holds its header already (EncodeFrame)
  };

  // False when the message is refused: closing, or the queue full (the connection is
  // then aborted). `flush`: no wake-up is pending yet, the caller must arrange one.
  bool Queue(Out out, bool& flush) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return false;
      if (queue_.size() < limit_) {
        queue_.push_back(std::move(out));
        flush = NeedsWakeLocked();
        return true;
      }
      closing_ = true;
    }
    Abort();
    return false;
  }

  bool NeedsWakeLocked() {
    if (wake_posted_ || ended_) return false;
    wake_posted_ = true;
    return true;
  }

  void PostFlush() {
    (void)Post([self = shared_from_this()] { self->FlushQueued(); });
  }

  void Wake() {
    bool flush;
    {
      std::lock_guard lock(mu_);
      flush = NeedsWakeLocked();
    }
    if (flush) PostFlush();
  }

  // Moves up to a batch of queued messages into the batch being sent, their headers
  // encoded; false when nothing is queued. On the context only.
  bool TakeBatch() {
    constexpr std::size_t kBatch = 64;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return false;
      while (!queue_.empty() && sending_.size() < kBatch) {
        sending_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    buffers_.clear();
    headers_.resize(sending_.size());
    for (std::size_t i = 0; i < sending_.size(); ++i) {
      if (!sending_[i].framed) {
        headers_[i] = FrameHeader(sending_[i].first, sending_[i].payload->size());
        buffers_.push_back(net::buffer(headers_[i]));
      }
      buffers_.push_back(net::buffer(*sending_[i].payload));
    }
    sent_ = 0;
    return true;
  }

  void BatchSent() {
    sending_.clear();
    buffers_.clear();
    sent_ = 0;
  }

  // Writes queued messages without waiting while the socket takes them whole; true when
  // nothing is left for the writer (no message, no partial batch, no control frame, no
  // close). On the context only, while the writer is parked.
  bool WriteQueuedNow() {
    if (!stream_) return false;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!control_.empty() || closing_) return false;
      }
      if (!TakeBatch()) return true;
      boost::system::error_code ec;
      const std::size_t total = net::buffer_size(buffers_);
      const std::size_t n = stream_->socket().write_some(buffers_, ec);
      if (ec && ec != net::error::would_block) return false;  // the writer meets the error
      if (ec || n < total) {
        sent_ = ec ? 0 : n;
        return false;
      }
      BatchSent();
    }
  }

  void Control(std::uint8_t opcode, std::string payload) {
    {
      std::lock_guard lock(mu_);
      if (closing_ && opcode != 0x8) return;
      control_.push_back({std::make_shared<const std::string>(std::move(payload)),
                          static_cast<std::uint8_t>(0x80 | opcode), false});
    }
    Wake();
  }

  awaitable<void> WriteLoop(std::shared_ptr<WsConn> /*kept alive*/) {
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    bool sent_close = false;
    for (;;) {
      if (!stream_->socket().is_open()) break;
      // A batch first (several messages in one write), or what is left of one that the
      // socket took only in part.
      if (!sending_.empty() || TakeBatch()) {
        beast::buffers_suffix<std::vector<net::const_buffer>> rest(buffers_);
        rest.consume(sent_);
        co_await net::async_write(*stream_, rest, token);
        BatchSent();
        if (ec) break;
        continue;
      }
      std::optional<Out> next;
      bool closing = false;
      std::uint16_t code = 1000;
      {
        std::lock_guard lock(mu_);
        if (!control_.empty()) {
          next = std::move(control_.front());
          control_.pop_front();
        }
        closing = closing_;
        code = close_code_;
      }
      if (next) {
        const std::string header = FrameHeader(next->first, next->payload->size());
        std::array<net::const_buffer, 2> buffers{net::buffer(header), net::buffer(*next->payload)};
        co_await net::async_write(*stream_, buffers, token);
        if (ec) break;
        if ((next->first & 0x0f) == 0x8) {
          sent_close = true;
          break;
        }
        continue;
      }
      if (closing && code != 0) {
        // Our close frame, after every queued message; the reader ends on the reply.
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        const std::string header = FrameHeader(0x88, payload.size());
        std::array<net::const_buffer, 2> buffers{net::buffer(header), net::buffer(payload)};
        stream_->expires_after(server_->options.read_header_timeout);
        co_await net::async_write(*stream_, buffers, token);
        sent_close = true;
        break;
      }
      if (closing) break;
      {
        // Control frames and messages queued since the look above wake the writer.
        std::lock_guard lock(mu_);
        if (!control_.empty() || !queue_.empty()) continue;
      }
      parked_ = true;
      co_await wake_->async_wait(token);
      parked_ = false;
      ec.clear();
    }
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      writer_done_ = true;
    }
    if (!sent_close || ec) Shut();
    co_await Finish();
  }

  awaitable<void> ReadLoop(std::shared_ptr<WsConn> /*kept alive*/) {
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    std::string pending = std::move(early_);  // read, not yet taken
    std::string message;
    auto need = [&](std::size_t n) -> awaitable<bool> {
      while (pending.size() < n) {
        char chunk[16384];
        const auto got = co_await stream_->async_read_some(net::buffer(chunk), token);
        if (ec) co_return false;
        pending.append(chunk, got);
      }
      co_return true;
    };
    for (;;) {
      if (!co_await need(2)) break;
      const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
      const std::uint8_t first = p[0];
      // A client masks every frame; an unmasked one is no client's and ends the connection.
      if (!(p[1] & 0x80)) break;
      std::uint64_t size = p[1] & 0x7f;
      std::size_t header = 2;
      if (size >= 126) {
        const std::size_t extra = size == 126 ? 2 : 8;
        if (!co_await need(2 + extra)) break;
        p = reinterpret_cast<const unsigned char*>(pending.data());
        size = 0;
        for (std::size_t i = 0; i < extra; ++i) size = size << 8 | p[2 + i];
        header += extra;
      }
      if (size > server_->options.websocket_max_message) break;  // frame too large
      if (!co_await need(header + 4 + size)) break;
      p = reinterpret_cast<const unsigned char*>(pending.data());
      std::string payload(reinterpret_cast<const char*>(p + header + 4), size);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= p[header + i % 4];
      pending.erase(0, header + 4 + size);
      const std::uint8_t opcode = first & 0x0f;
      if (opcode == 0x8) {
        Control(0x8, payload.substr(0, 2));  // echo the code, then end
        break;
      }
      if (opcode == 0x9) {
        Control(0xA, std::move(payload));
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x0 || opcode == 0x1 || opcode == 0x2) {
        if (message.size() + payload.size() > server_->options.websocket_max_message) break;
        message += payload;
        if ((first & 0x80) && handler_.on_message) {
          handler_.on_message(*this, message);
          message.clear();
        } else if (first & 0x80) {
          message.clear();
        }
      }
    }
    bool writer_done;
    {
      std::lock_guard lock(mu_);
      writer_done = writer_done_;
      if (!closing_) {
        closing_ = true;
        close_code_ = 0;  // the client ended: nothing more to say but an echo
      }
    }
    if (!writer_done) {
      Wake();
    }
    if (ec || writer_done) Shut();
    co_await Finish();
  }

  void Shut() {
    boost::system::error_code ec;
    // Pending reads and writes end now, even where closing alone does not end them (Wine).
    stream_->socket().cancel(ec);
    stream_->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_->socket().close(ec);
    wake_->cancel();
  }

  awaitable<void> Finish() {
    if (++finished_ < 2) co_return;
    Shut();
    if (handler_.on_close) handler_.on_close(*this);
    {
      // Whoever still holds this socket (a hub) holds no I/O object of the runtime.
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    stream_.reset();
    wake_.reset();
    done_.Set();
    server_->Forget(server_->sockets, shared_from_this());
    live_.reset();
  }

  std::optional<LiveToken> live_;  // until the connection has ended
  std::shared_ptr<State> server_;
  std::optional<beast::tcp_stream> stream_;  // on the context only; gone once ended
  net::any_io_executor ex_;
  std::optional<net::steady_timer> wake_;
  HttpRequest request_;
  WebSocketHandler handler_;
  std::size_t limit_;
  std::string early_;  // taken by the reader
  int finished_ = 0;   // loops ended; on the context only
  // The batch of messages being written and its buffers; on the context only.
  std::vector<Out> sending_;
  std::vector<std::string> headers_;
  std::vector<net::const_buffer> buffers_;
  std::size_t sent_ = 0;  // bytes of the batch already written
  bool parked_ = false;   // the writer waits for a wake
  Signal done_;

  std::mutex mu_;  // everything below
  std::deque<Out> queue_;
  std::deque<Out> control_;
  bool closing_ = false;
  bool writer_done_ = false;
  bool wake_posted_ = false;
  bool ended_ = false;
  std::uint16_t close_code_ = 1000;
};

// ---- HTTP sessions ------------------------------------------------------------------

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = net::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

// Runs fn on the connection's context and waits for it: the worker's way to do I/O while
// the session waits for its handler.
template <class T>
T OnConnection(net::any_io_executor ex, std::function<awaitable<T>()> fn) {
  return net::co_spawn(ex, std::move(fn), net::use_future).get();
}

struct Exchange;

class StreamedBody final : public HttpBodyReader {
 public:
  explicit StreamedBody(Exchange& exchange) : exchange_(exchange) {}
  Result<std::size_t> Read(std::span<char> out) override;

 private:
  Exchange& exchange_;
};

// One request and its answer, shared by the session and the handler's thread.
struct Exchange {
  Conn& conn;
  State& server;
  beast::flat_buffer& buffer;
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
  bhttp::request_parser<bhttp::buffer_body>* streamed = nullptr;  // streamed routes
  std::uint64_t body_cap = 0;
  std::uint64_t body_read = 0;
  bool continue_sent = false;
  bool inline_handler = false;

  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  bool flushed = false;
  bool chunked = false;
  bool head_only = false;
  bool keep_alive = true;
  unsigned version = 11;
  std::optional<WebSocketHandler> websocket;

  awaitable<bool> SendContinueIfAsked(Token token, boost::system::error_code& ec) {
    if (continue_sent || !expect_continue) co_return true;
    continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await net::async_write(conn.stream, net::buffer(kContinue.data(), kContinue.size()), token);
    co_return !ec;
  }

  bool HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& h) { return text::EqualFoldASCII(h.name, name); });
  }

  // The head of an answer sent whole, written as Beast writes it (the handler's headers in
  // order, then Content-Type, Connection and Content-Length), without its allocations;
  // false when a header needs Beast's own rules (framing or connection headers).
  bool PlainHead(std::string& out) const {
    if (status < 100 || status > 999) return false;
    for (const auto& h : headers) {
      if (text::EqualFoldASCII(h.name, "Connection") ||
          text::EqualFoldASCII(h.name, "Content-Length") ||
          text::EqualFoldASCII(h.name, "Transfer-Encoding") ||
          h.name.find_first_of("\r\n") != std::string::npos ||
          h.value.find_first_of("\r\n") != std::string::npos)
        return false;
    }
    out.clear();
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} ", version / 10, version % 10, status);
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    out.append(reason.data(), reason.size()).append("\r\n");
    for (const auto& h : headers) out.append(h.name).append(": ").append(h.value).append("\r\n");
    if (!body.empty() && !HasHeader("Content-Type"))
      out.append("Content-Type: text/plain; charset=utf-8\r\n");
    if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
    if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n\r\n", body.size());
    return true;
  }

  template <class Body>
  bhttp::response<Body> Header() {
    bhttp::response<Body> res;
    res.result(static_cast<unsigned>(status));
    res.version(version);
    for (const auto& h : headers) {
      res.insert(h.name, h.value);
      // A handler that answers "Connection: close" ends the connection after its answer.
      if (text::EqualFoldASCII(h.name, "Connection") && text::EqualFoldASCII(h.value, "close"))
        keep_alive = false;
    }
    if (!res.count(bhttp::field::content_type) && !body.empty())
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(keep_alive);
    return res;
  }

  awaitable<Result<>> Flush() {
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (!flushed) {
      flushed = true;
      chunked = !HasHeader("Content-Length") && !head_only;
      if (chunked && version < 11) keep_alive = false;  // HTTP/1.0: the close ends the body
      if (version < 11) chunked = false;
      auto msg = Header<bhttp::empty_body>();
      if (chunked) msg.set(bhttp::field::transfer_encoding, "chunked");
      bhttp::response_serializer<bhttp::empty_body> sr(msg);
      co_await bhttp::async_write_header(conn.stream, sr, token);
      if (ec) co_return Failf("http: write response: {}", ec.message());
    }
    if (!body.empty() && !head_only) {
      if (chunked)
        co_await net::async_write(conn.stream, bhttp::make_chunk(net::buffer(body)), token);
      else
        co_await net::async_write(conn.stream, net::buffer(body), token);
      body.clear();
      if (ec) co_return Failf("http: write response: {}", ec.message());
    }
    co_return Ok();
  }

  awaitable<Result<std::size_t>> ReadSome(std::span<char> out) {
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (!co_await SendContinueIfAsked(token, ec))
      co_return Failf("http: read request body: {}", ec.message());
    auto& parser = *streamed;
    if (parser.is_done() || out.empty()) co_return std::size_t{0};
    std::size_t n = 0;
    // A read may end on a chunk's framing alone: 0 means the end only once parsing is done.
    while (n == 0 && !parser.is_done()) {
      parser.get().body().data = out.data();
      parser.get().body().size = out.size();
      co_await bhttp::async_read_some(conn.stream, buffer, parser, token);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) co_return Failf("http: request body too large");
      if (ec) co_return Failf("http: read request body: {}", ec.message());
      n = out.size() - parser.get().body().size;
    }
    body_read += n;
    if (body_read > body_cap) co_return Failf("http: request body too large");
    co_return n;
  }
};

Result<std::size_t> StreamedBody::Read(std::span<char> out) {
  auto& ex = exchange_;
  return OnConnection<Result<std::size_t>>(ex.conn.stream.get_executor(),
                                           [&ex, out] { return ex.ReadSome(out); });
}

class Writer final : public HttpResponseWriter {
 public:
  explicit Writer(Exchange& exchange) : ex_(exchange) {}

  void SetStatus(int status) override {
    if (!ex_.flushed) ex_.status = status;
  }
  int Status() const override { return ex_.status; }
  void SetHeader(std::string_view name, std::string_view value) override {
    if (ex_.flushed) return;
    std::erase_if(ex_.headers,
                  [&](const HttpHeader& h) { return text::EqualFoldASCII(h.name, name); });
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (!ex_.flushed) ex_.headers.push_back({std::string(name), std::string(value)});
  }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    for (const auto& h : ex_.headers)
      if (text::EqualFoldASCII(h.name, name)) return h.value;
    return std::nullopt;
  }
  void Write(std::string_view data) override { ex_.body.append(data); }
  Result<> Flush() override {
    if (ex_.inline_handler) return Failf("http: flush is not available to an inline handler");
    if (ex_.websocket) return Failf("http: the request was answered as a WebSocket");
    auto& ex = ex_;
    return OnConnection<Result<>>(ex.conn.stream.get_executor(), [&ex] { return ex.Flush(); });
  }
  Result<> AcceptWebSocket(WebSocketHandler handler) override {
    if (ex_.flushed) return Failf("http: the answer was sent already");
    if (ex_.websocket) return Failf("http: the WebSocket was accepted already");
    ex_.websocket = std::move(handler);
    return Ok();
  }

 private:
  Exchange& ex_;
};

HttpRequest ToRequest(const bhttp::request_header<>& req, std::string remote, std::string local) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  out.version = req.version();
  for (const auto& field : req)
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  out.remote_address = std::move(remote);
  out.local_address = std::move(local);
  return out;
}

awaitable<void> WriteRefusal(beast::tcp_stream& stream, bhttp::status status, std::string_view text,
                             Token token) {
  stream.expires_never();
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, token);
}

// Watches a connection while its handler runs: the client's end (the connection
// readable with nothing to read) cancels the request. Bytes of a pipelined request end
// the watch, since they tell nothing.
void WatchForHangUp(const std::shared_ptr<Conn>& conn, std::shared_ptr<Canceler> cancel) {
  conn->stream.socket().async_wait(tcp::socket::wait_read,
                                   [conn, cancel](const boost::system::error_code& ec) {
                                     if (ec == net::error::operation_aborted) return;
                                     char byte;
                                     boost::system::error_code peek_ec;
                                     const auto n = conn->stream.socket().receive(
                                         net::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
                                     if (ec || peek_ec || n == 0) (*cancel)();
                                   });
}

awaitable<void> Session(std::shared_ptr<State> server, std::shared_ptr<Conn> conn,
                        Clock::time_point accepted) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  std::string remote, local;
  {
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
    ep = stream.socket().local_endpoint(ec);
    if (!ec) local = EndpointText(ep);
  }
  auto token = net::redirect_error(net::use_awaitable, ec);
  const auto& options = server->options;
  bool first = true;
  std::string head_text;  // kept across requests: its buffer is reused
  for (;;) {
    // Waiting for a request's first byte counts as idle: shutdown may close it.
    if (buffer.size() == 0) {
      if (first)
        stream.expires_at(accepted + options.read_header_timeout);
      else
        stream.expires_never();
      auto n = co_await stream.async_read_some(buffer.prepare(4096), token);
      if (ec) break;
      buffer.commit(n);
    }
    {
      std::lock_guard lock(conn->mu);
      if (conn->state == ConnState::kClosed) break;
      conn->state = ConnState::kActive;
    }
    if (!first) stream.expires_after(options.read_header_timeout);
    first = false;

    bhttp::request_parser<bhttp::buffer_body> head;
    head.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    head.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route sets the cap
    co_await bhttp::async_read_header(stream, buffer, head, token);
    if (ec) {
      // A malformed request gets a plain refusal before the connection closes; a client
      // that went away or ran out of time gets nothing.
      if (ec == bhttp::error::header_limit)
        co_await WriteRefusal(stream, bhttp::status::request_header_fields_too_large,
                              "431 Request Header Fields Too Large", token);
      else if (ec != net::error::eof && ec != beast::error::timeout &&
               ec != net::error::operation_aborted && ec != net::error::connection_reset)
        co_await WriteRefusal(stream, bhttp::status::bad_request, "400 Bad Request", token);
      break;
    }
    stream.expires_never();

    HttpRequest req = ToRequest(head.get(), remote, local);
    auto match = server->router.Find(req.method, req.path);
    const HttpHandler* handler = match.handler;
    Exchange ex{*conn, *server, buffer};
    {
      auto expect = head.get()[bhttp::field::expect];
      ex.expect_continue =
          !head.is_done() &&
          text::EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue");
    }
    ex.version = head.get().version();
    ex.keep_alive = head.get().keep_alive();
    ex.head_only = head.get().method() == bhttp::verb::head;
    ex.body_cap = match.options.max_body_bytes.value_or(options.max_body_bytes);
    ex.inline_handler = handler && match.options.inline_handler;
    const bool stream_body = handler && match.options.stream_body;
    req.path_values = std::move(match.path_values);
    if (!handler && !match.allow.empty()) ex.headers.push_back({"Allow", match.allow});

    if (head.content_length() && *head.content_length() > ex.body_cap) {
      co_await WriteRefusal(stream, bhttp::status::payload_too_large,
                            "413 Request Entity Too Large", token);
      break;
    }
    if (stream_body) {
      ex.streamed = &head;
      head.body_limit(ex.body_cap);
      req.body_reader = std::make_shared<StreamedBody>(ex);
    } else if (!head.is_done()) {
      if (!co_await ex.SendContinueIfAsked(token, ec)) break;
      bhttp::request_parser<bhttp::string_body> whole(std::move(head));
      whole.body_limit(ex.body_cap);
      co_await bhttp::async_read(stream, buffer, whole, token);
      if (ec == bhttp::error::body_limit) {
        co_await WriteRefusal(stream, bhttp::status::payload_too_large,
                              "413 Request Entity Too Large", token);
        break;
      }
      if (ec) break;
      req.body = std::move(whole.get().body());
    }

    auto [req_ctx, req_cancel] = WithCancel(server->ctx);
    req.ctx = req_ctx;
    auto cancel = std::make_shared<Canceler>(std::move(req_cancel));
    Writer writer(ex);
    auto run = [&] {
      try {
        if (handler)
          (*handler)(req, writer);
        else if (!match.allow.empty())
          server->router.MethodNotAllowedHandlerFn()(req, writer, match.allow);
        else
          server->router.NotFoundHandler()(req, writer);
      } catch (...) {
        // A handler that throws loses its answer, never the process.
        if (!ex.flushed) {
          ex.headers.clear();
          ex.body.clear();
          ex.websocket.reset();
          WritePlainError(writer, 500, "500 Internal Server Error");
        }
        ex.keep_alive = false;
      }
    };
    if (ex.inline_handler) {
      run();
    } else {
      net::steady_timer finished(stream.get_executor(), net::steady_timer::time_point::max());
      std::atomic<bool> ran{false};
      const bool posted = server->workers->TryPost([&, ex_exec = stream.get_executor()] {
        run();
        net::post(ex_exec, [&] {
          ran = true;
          finished.cancel();
        });
      });
      if (!posted) {
        ex.status = 503;
        ex.headers.clear();
        ex.body.clear();
        WritePlainError(writer, 503, "503 Service Unavailable: server busy");
        ex.keep_alive = false;
      } else {
        if (!stream_body) WatchForHangUp(conn, cancel);
        while (!ran) {
          co_await finished.async_wait(token);
          ec.clear();
        }
        boost::system::error_code cancel_ec;
        if (!stream_body) stream.socket().cancel(cancel_ec);
      }
    }
    req.body_reader.reset();

    if (ex.websocket && !IsWebSocketUpgrade(req)) {
      ex.websocket.reset();
      ex.headers.clear();
      ex.body.clear();
      WritePlainError(writer, 400, "websocket upgrade required");
    }
    if (ex.websocket) {
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
          "Upgrade\r\nSec-WebSocket-Accept: " +
          WebSocketAccept(req.Header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n";
      co_await net::async_write(stream, net::buffer(answer), token);
      if (ec) break;
      if (server->ShuttingDown()) break;
      {
        std::lock_guard lock(conn->mu);
        conn->state = ConnState::kClosed;
      }
      auto ws = std::make_shared<WsConn>(server, std::move(stream), std::move(req),
                                         std::move(*ex.websocket),
                                         beast::buffers_to_string(buffer.data()));
      {
        std::lock_guard lock(server->mu);
        server->sockets.insert(ws);
        server->conns.erase(conn);
      }
      server->cv.notify_all();
      ws->Start();
      co_return;
    }

    if (server->ShuttingDown()) ex.keep_alive = false;
    if (stream_body && !ex.streamed->is_done()) ex.keep_alive = false;  // unread body
    if (ex.flushed) {
      auto done = co_await ex.Flush();
      if (!done) break;
      if (ex.chunked) {
        co_await net::async_write(stream, bhttp::make_chunk_last(), token);
        if (ec) break;
      } else if (!ex.HasHeader("Content-Length")) {
        ex.keep_alive = false;  // the close ends the body
      }
    } else if (ex.PlainHead(head_text)) {
      const std::array<net::const_buffer, 2> answer{
          net::buffer(head_text), ex.head_only ? net::const_buffer() : net::buffer(ex.body)};
      co_await net::async_write(stream, answer, token);
    } else {
      auto res = ex.Header<bhttp::string_body>();
      res.content_length(ex.body.size());
      if (!ex.head_only) res.body() = std::move(ex.body);
      bhttp::response_serializer<bhttp::string_body> sr(res);
      if (ex.head_only)
        co_await bhttp::async_write_header(stream, sr, token);
      else
        co_await bhttp::async_write(stream, sr, token);
    }
    if (ec || !ex.keep_alive) break;
    {
      std::lock_guard lock(conn->mu);
      if (conn->state == ConnState::kClosed) break;
      conn->state = ConnState::kIdle;
    }
    if (server->ShuttingDown()) break;
  }
  {
    std::lock_guard lock(conn->mu);
    conn->state = ConnState::kClosed;
  }
  boost::system::error_code close_ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, close_ec);
  stream.socket().close(close_ec);
}

void EndServing(const std::shared_ptr<State>& server, std::optional<Error> err) {
  boost::system::error_code ec;
  if (server->acceptor) server->acceptor->close(ec);
  {
    std::lock_guard lock(server->mu);
    if (server->done.IsSet()) return;
    server->err = std::move(err);
  }
  server->done.Set();
}

void AcceptNext(const std::shared_ptr<State>& server) {
  auto& io = server->runtime->Next();
  server->acceptor->async_accept(io, [server](const boost::system::error_code& ec,
                                              tcp::socket socket) {
    if (!ec) {
      auto conn = std::make_shared<Conn>(server, std::move(socket));
      {
        std::lock_guard lock(server->mu);
        if (server->shutting_down) return;  // the closed acceptor ends the loop
        server->conns.insert(conn);
      }
      server->retry_delay = std::chrono::milliseconds(0);
      const auto accepted = Clock::now();
      net::co_spawn(conn->stream.get_executor(), Session(server, conn, accepted),
                    [server, conn](std::exception_ptr) { server->Forget(server->conns, conn); });
      AcceptNext(server);
      return;
    }
    if (ec == net::error::operation_aborted || server->ShuttingDown()) {
      EndServing(server, std::nullopt);
      return;
    }
    if (TemporaryAcceptError(ec)) {
      // As Go's server does: back off and keep serving through a shortage of
      // descriptors or memory.
      auto& delay = server->retry_delay;
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      server->retry_timer->expires_after(delay);
      server->retry_timer->async_wait([server](const boost::system::error_code& wait_ec) {
        if (wait_ec || server->ShuttingDown())
          EndServing(server, std::nullopt);
        else
          AcceptNext(server);
      });
      return;
    }
    EndServing(server, Errorf("accept tcp {}: {}", EndpointText(server->endpoint), ec.message()));
  });
}

Router CatchAll(HttpHandler handler) {
  Router router;
  router.NotFound(std::move(handler));
  return router;
}

}  // namespace

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : runtime_(options.runtime ? options.runtime : std::make_shared<IoRuntime>(1)),
      workers_(options.workers ? options.workers : std::make_shared<WorkerPool>(8)),
      state_(std::make_shared<State>()) {
  state_->router = std::move(router);
  state_->options = std::move(options);
  state_->options.runtime.reset();  // the server holds them; the state must not
  state_->options.workers.reset();
  state_->runtime = runtime_.get();
  state_->workers = workers_.get();
  auto [ctx, cancel] = WithCancel(Context::Background());
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : HttpServer(CatchAll(std::move(handler)), std::move(options)) {}

HttpServer::~HttpServer() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (void)Shutdown(ctx);
  // Joined: no session, and so no handler, outlives the server.
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] {
      return state_->conns.empty() && state_->sockets.empty() && state_->live == 0;
    });
  }
  // The listener's I/O objects go while their context still runs.
  if (state_->acceptor) {
    net::post(runtime_->Listener(), net::use_future([server = state_] {
                server->acceptor.reset();
                server->retry_timer.reset();
              }))
        .get();
  }
}

void HttpServer::Serve(std::unique_ptr<TcpListener> listener) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->serving || state_->shutting_down || !listener) return;
    state_->serving = true;
  }
  auto& io = runtime_->Listener();
  boost::system::error_code ec;
  state_->endpoint = listener->state_->endpoint;
  state_->acceptor.emplace(io);
  const NativeSocket socket = listener->state_->Release();
  state_->acceptor->assign(state_->endpoint.protocol(), socket, ec);
  if (ec) {
    CloseNative(socket);
    EndServing(state_, NetError("accept", EndpointText(state_->endpoint), ec));
    return;
  }
  state_->retry_timer.emplace(io);
  net::post(io, [server = state_] { AcceptNext(server); });
}

const Signal& HttpServer::Done() const { return state_->done; }

std::optional<Error> HttpServer::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::size_t HttpServer::ActiveConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

Result<> HttpServer::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Conn>> idle;
  std::vector<std::shared_ptr<WsConn>> sockets;
  bool serving;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    serving = state_->serving;
    for (const auto& conn : state_->conns) {
      std::lock_guard conn_lock(conn->mu);
      if (conn->state == ConnState::kIdle) {
        conn->state = ConnState::kClosed;
        idle.push_back(conn);
      }
    }
    sockets.assign(state_->sockets.begin(), state_->sockets.end());
  }
  if (!serving) {
    state_->done.Set();
    return Ok();
  }
  net::post(runtime_->Listener(), [server = state_] {
    boost::system::error_code ec;
    server->acceptor->close(ec);
    server->retry_timer->cancel();
  });
  for (const auto& conn : idle) CloseSoon(conn);
  for (const auto& ws : sockets) ws->Close(1001);

  auto wake = ctx.Done().OnSet([server = state_] {
    { std::lock_guard lock(server->mu); }
    server->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] {
    return (state_->conns.empty() && state_->sockets.empty()) || ctx.Done().IsSet();
  });
  if (state_->conns.empty() && state_->sockets.empty()) return Ok();
  // Out of grace: requests are cancelled and their connections closed.
  for (const auto& conn : state_->conns) CloseSoon(conn);
  for (const auto& ws : state_->sockets) ws->Abort();
  lock.unlock();
  state_->cancel();
  return Fail(ctx.Err().value_or(ErrCanceled));
}

}  // namespace lumrik::base
