// A small HTTP/1.1 server over Boost.Beast for the loopback services: a bound TCP
// listener, a handler that sees a whole request and fills a response, one thread per
// connection (so a request that runs long holds up no other connection), a limit on
// reading a request's headers, graceful shutdown with a deadline, and a way for a
// handler to take a connection's socket over (WebSocket upgrades, CONNECT relays).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace lumrik::base {

// A bound, listening TCP socket. The server that serves it owns it from then on.
class TcpListener {
 public:
  // Resolves host (a name or an IP text; IPv6 without brackets) and listens on the
  // first address it gives. Port "0" lets the system choose. The port is never
  // shared with a socket that listens on it already (no SO_REUSEPORT; on Windows the
  // address is held exclusively).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view host, std::string_view port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound address: "127.0.0.1:49300", "[::1]:18765".
  std::string Address() const;
  std::string IP() const;
  std::uint16_t Port() const;
  bool IsLoopback() const;
  bool IsTcp() const { return true; }
#ifdef _WIN32
  std::uintptr_t NativeHandle() const;
#else
  int NativeHandle() const;
#endif

  struct State;

 private:
  friend class HttpServer;
  explicit TcpListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Splits "host:port" as Go's net.SplitHostPort does: an IPv6 host in square brackets,
// no other colon in an unbracketed host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// The reverse: brackets around a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;               // as sent: path and query
  std::string path;                 // the target up to "?"
  std::string query;                // after "?", without it
  unsigned version = 11;            // 10 or 11
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;
  std::string remote_address;  // "127.0.0.1:53412"

  // The first header of that name (compared without case).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A connection a handler took over: the socket and the bytes the server had read past
// the request. The socket is closed on destruction unless released.
class HijackedConnection {
 public:
#ifdef _WIN32
  using NativeSocket = std::uintptr_t;
#else
  using NativeSocket = int;
#endif
  HijackedConnection(NativeSocket socket, std::string buffered)
      : socket_(socket), buffered_(std::move(buffered)) {}
  HijackedConnection(HijackedConnection&& other) noexcept
      : socket_(std::exchange(other.socket_, kInvalid)), buffered_(std::move(other.buffered_)) {}
  HijackedConnection& operator=(HijackedConnection&&) = delete;
  HijackedConnection(const HijackedConnection&) = delete;
  ~HijackedConnection();

  NativeSocket Socket() const { return socket_; }
  const std::string& Buffered() const { return buffered_; }
  NativeSocket Release() { return std::exchange(socket_, kInvalid); }

 private:
  static constexpr NativeSocket kInvalid = static_cast<NativeSocket>(-1);
  NativeSocket socket_;
  std::string buffered_;
};

// What a handler writes. The response goes out when the handler returns, with its
// Content-Length, unless the handler took the connection over.
class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;
  virtual void SetStatus(int status) = 0;
  virtual int Status() const = 0;
  // Replaces every header of that name.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual std::optional<std::string> GetHeader(std::string_view name) const = 0;
  virtual void Write(std::string_view data) = 0;
  // Takes the connection over; the server forgets it (shutdown neither waits for it nor
  // closes it) and writes nothing more. A second call fails.
  virtual Result<HijackedConnection> Hijack() = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponseWriter&)>;

struct HttpServerOptions {
  // Time allowed to read a request's headers; the first request's limit runs from the
  // accept, a later one's from its first byte. Bodies, answers and idle keep-alive
  // connections have no limit.
  std::chrono::milliseconds read_header_timeout{5000};
  std::size_t max_header_bytes = 1 << 20;
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Shuts down with no grace for running requests left (they keep their threads).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving the listener on a thread of its own and returns at once. Once per
  // server.
  void Serve(std::unique_ptr<TcpListener> listener);

  // Raised once serving has ended: after Shutdown began, or on an accept failure.
  const Signal& Done() const;
  // After Done: nullopt when serving ended because of Shutdown, else the failure.
  std::optional<Error> Err() const;

  // Stops accepting, closes idle connections, lets running requests finish (their
  // connections close afterwards) and waits for them until ctx ends. Gives ctx's
  // error when requests were still running then.
  Result<> Shutdown(const Context& ctx);

  // Connections being served now (hijacked ones not counted).
  std::size_t ActiveConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumrik::base
