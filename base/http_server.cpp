#include "base/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/asio.hpp"
#include "base/text.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace lumrik::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Error NetError(std::string_view op, std::string_view address, const boost::system::error_code& ec) {
  return Errorf("listen tcp {}: {}{}{}", address, op, op.empty() ? "" : ": ", ec.message());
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

HijackedConnection::~HijackedConnection() {
  if (socket_ == kInvalid) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(socket_));
#else
  ::close(socket_);
#endif
}

// ---- listener ---------------------------------------------------------------------

struct TcpListener::State {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint endpoint;
};

TcpListener::TcpListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host,
                                                         std::string_view port) {
  const std::string address = JoinHostPort(host, port);
  auto state = std::make_unique<State>();
  boost::system::error_code ec;
  tcp::resolver resolver(state->ioc);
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

  auto& acceptor = state->acceptor;
  acceptor.open(chosen->protocol(), ec);
  if (ec) return Fail(NetError("socket", address, ec));
#ifdef _WIN32
  // SO_REUSEADDR on Windows lets a socket take over a port that another one listens on;
  // exclusive use is what keeps a taken port taken.
  using exclusive = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ec);
#else
  // On Linux SO_REUSEADDR never shares a port that a socket listens on; it only lets a
  // restarted launcher bind its fixed port past connections still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ec) return Fail(NetError("setsockopt", address, ec));
  acceptor.bind(*chosen, ec);
  if (ec) return Fail(NetError("bind", address, ec));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(NetError("listen", address, ec));
  state->endpoint = acceptor.local_endpoint(ec);
  if (ec) return Fail(NetError("getsockname", address, ec));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(state)));
}

std::string TcpListener::Address() const { return EndpointText(state_->endpoint); }
std::string TcpListener::IP() const { return state_->endpoint.address().to_string(); }
std::uint16_t TcpListener::Port() const { return state_->endpoint.port(); }
bool TcpListener::IsLoopback() const { return state_->endpoint.address().is_loopback(); }
#ifdef _WIN32
std::uintptr_t TcpListener::NativeHandle() const { return state_->acceptor.native_handle(); }
#else
int TcpListener::NativeHandle() const { return state_->acceptor.native_handle(); }
#endif

// ---- server -----------------------------------------------------------------------

namespace {

enum class ConnState { kIdle, kActive, kHijacked, kClosed };

struct Conn {
  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  std::mutex mu;
  ConnState state = ConnState::kIdle;
};

}  // namespace

struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool shutting_down = false;
  bool serving = false;

  std::unique_ptr<TcpListener::State> listener;
  std::thread accept_thread;
  std::unique_ptr<net::steady_timer> retry_timer;
  std::chrono::milliseconds retry_delay{0};

  Signal done;
  std::optional<Error> err;  // written before done is raised

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
  void Forget(const std::shared_ptr<Conn>& conn) {
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
    }
    cv.notify_all();
  }
};

namespace {

using State = HttpServer::State;

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = net::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

class Writer final : public HttpResponseWriter {
 public:
  Writer(State& server, std::shared_ptr<Conn> conn, beast::flat_buffer& buffer)
      : server_(server), conn_(std::move(conn)), buffer_(buffer) {}

  void SetStatus(int status) override { status_ = status; }
  int Status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    std::erase_if(headers_,
                  [&](const HttpHeader& h) { return text::EqualFoldASCII(h.name, name); });
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers_.push_back({std::string(name), std::string(value)});
  }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    for (const auto& h : headers_)
      if (text::EqualFoldASCII(h.name, name)) return h.value;
    return std::nullopt;
  }
  void Write(std::string_view data) override { body_.append(data); }

  Result<HijackedConnection> Hijack() override {
    if (hijacked_) return Failf("http: connection has been hijacked");
    HijackedConnection::NativeSocket native{};
    {
      std::lock_guard lock(conn_->mu);
      if (conn_->state == ConnState::kClosed) return Failf("http: connection is closed");
      boost::system::error_code ec;
      native = static_cast<HijackedConnection::NativeSocket>(conn_->stream->socket().release(ec));
      if (ec) return Failf("http: hijack connection: {}", ec.message());
      conn_->state = ConnState::kHijacked;
    }
    hijacked_ = true;
    server_.Forget(conn_);
    std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return HijackedConnection(native, std::move(buffered));
  }

  bool hijacked() const { return hijacked_; }
  std::vector<HttpHeader>& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  State& server_;
  std::shared_ptr<Conn> conn_;
  beast::flat_buffer& buffer_;
  int status_ = 200;
  std::vector<HttpHeader> headers_;
  std::string body_;
  bool hijacked_ = false;
};

HttpRequest ToRequest(const bhttp::request<bhttp::string_body>& req, std::string remote) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  out.version = req.version();
  for (const auto& field : req)
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  out.body = req.body();
  out.remote_address = std::move(remote);
  return out;
}

net::awaitable<void> Session(std::shared_ptr<State> server, std::shared_ptr<Conn> conn,
                             Clock::time_point accepted) {
  auto& stream = *conn->stream;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  std::string remote;
  {
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  auto token = net::redirect_error(net::use_awaitable, ec);
  bool first = true;
  for (;;) {
    // Waiting for a request's first byte counts as idle: shutdown may close it.
    if (buffer.size() == 0) {
      if (first)
        stream.expires_at(accepted + server->options.read_header_timeout);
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
    if (!first) stream.expires_after(server->options.read_header_timeout);
    first = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server->options.max_header_bytes));
    parser.body_limit(server->options.max_body_bytes);
    co_await bhttp::async_read_header(stream, buffer, parser, token);
    if (ec) {
      // A malformed request gets a plain refusal before the connection closes; a client
      // that went away or ran out of time gets nothing.
      std::optional<std::pair<bhttp::status, const char*>> refusal;
      if (ec == bhttp::error::header_limit)
        refusal = {bhttp::status::request_header_fields_too_large,
                   "431 Request Header Fields Too Large"};
      else if (ec != net::error::eof && ec != beast::error::timeout &&
               ec != net::error::operation_aborted)
        refusal = {bhttp::status::bad_request, "400 Bad Request"};
      if (refusal) {
        stream.expires_never();
        bhttp::response<bhttp::string_body> res{refusal->first, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.set(bhttp::field::connection, "close");
        res.body() = refusal->second;
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, token);
      }
      break;
    }
    stream.expires_never();
    if (auto expect = parser.get()[bhttp::field::expect];
        text::EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue") &&
        !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), token);
      if (ec) break;
    }
    co_await bhttp::async_read(stream, buffer, parser, token);
    if (ec) break;

    auto req = parser.release();
    const bool head = req.method() == bhttp::verb::head;
    bool keep_alive = req.keep_alive();
    Writer writer(*server, conn, buffer);
    server->handler(ToRequest(req, remote), writer);
    if (writer.hijacked()) co_return;

    const bool closing = server->ShuttingDown();
    if (closing) keep_alive = false;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(writer.Status()),
                                            req.version()};
    for (const auto& h : writer.headers()) res.insert(h.name, h.value);
    if (!res.count(bhttp::field::content_type) && !writer.body().empty())
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(keep_alive);
    res.content_length(writer.body().size());
    if (!head) res.body() = std::move(writer.body());
    bhttp::response_serializer<bhttp::string_body> sr(res);
    if (head) {
      co_await bhttp::async_write_header(stream, sr, token);
    } else {
      co_await bhttp::async_write(stream, sr, token);
    }
    if (ec || !keep_alive) break;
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
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

void RunConnection(std::shared_ptr<State> server, std::shared_ptr<Conn> conn) {
  const auto accepted = Clock::now();
  net::co_spawn(conn->ioc, Session(server, conn, accepted), [](std::exception_ptr) {});
  try {
    conn->ioc.run();
  } catch (...) {
    // A handler that throws loses its connection, never the process.
  }
  server->Forget(conn);
}

void EndServing(const std::shared_ptr<State>& server, std::optional<Error> err) {
  boost::system::error_code ec;
  server->listener->acceptor.close(ec);
  {
    std::lock_guard lock(server->mu);
    if (server->done.IsSet()) return;
    server->err = std::move(err);
  }
  server->done.Set();
}

void AcceptNext(const std::shared_ptr<State>& server) {
  auto conn = std::make_shared<Conn>();
  server->listener->acceptor.async_accept(
      conn->ioc, [server, conn](const boost::system::error_code& ec, tcp::socket socket) {
        if (!ec) {
          {
            std::lock_guard lock(server->mu);
            if (server->shutting_down) return;  // the closed acceptor ends the loop
            server->conns.insert(conn);
          }
          conn->stream.emplace(std::move(socket));
          server->retry_delay = std::chrono::milliseconds(0);
          std::thread(RunConnection, server, conn).detach();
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
        EndServing(server, Errorf("accept tcp {}: {}", EndpointText(server->listener->endpoint),
                                  ec.message()));
      });
}

}  // namespace

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

HttpServer::~HttpServer() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  (void)Shutdown(ctx);
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
}

void HttpServer::Serve(std::unique_ptr<TcpListener> listener) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->serving || state_->shutting_down || !listener) return;
    state_->serving = true;
  }
  state_->listener = std::move(listener->state_);
  state_->retry_timer = std::make_unique<net::steady_timer>(state_->listener->ioc);
  AcceptNext(state_);
  state_->accept_thread = std::thread([server = state_] {
    try {
      server->listener->ioc.run();
    } catch (...) {
    }
    EndServing(server, std::nullopt);
  });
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
  }
  if (!serving) {
    state_->done.Set();
    return Ok();
  }
  // Weak captures: a post that never runs (the loop already ended) must not keep the
  // state alive through its own io_context.
  net::post(state_->listener->ioc, [weak = std::weak_ptr<State>(state_)] {
    auto server = weak.lock();
    if (!server) return;
    boost::system::error_code ec;
    server->listener->acceptor.close(ec);
    server->retry_timer->cancel();
  });
  for (const auto& conn : idle) {
    net::post(conn->ioc, [weak = std::weak_ptr<Conn>(conn)] {
      auto conn = weak.lock();
      if (!conn) return;
      boost::system::error_code ec;
      conn->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      conn->stream->socket().close(ec);
    });
  }
  auto wake = ctx.Done().OnSet([server = state_] {
    { std::lock_guard lock(server->mu); }
    server->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->conns.empty() || ctx.Done().IsSet(); });
  if (!state_->conns.empty()) return Fail(ctx.Err().value_or(ErrCanceled));
  return Ok();
}

}  // namespace lumrik::base
