// The serving layer for the loopback services: HTTP/1.1 sessions as coroutines on a
// shared IoRuntime, a Router with one line per route, and a built-in RFC 6455 WebSocket
// upgrade.
//
// - A request's headers must arrive within read_header_timeout (5 s): the first request's
//   limit runs from the accept, a later one's from its first byte. Connections are kept
//   alive; an idle one costs no thread.
// - Handlers block freely: they run on the server's WorkerPool, never on an I/O thread,
//   unless a route is marked inline (cheap, non-blocking answers such as "/health").
//   When the pool's backlog is full the request is answered 503 at once.
// - Each request carries a Context (HttpRequest::ctx), cancelled when the client goes
//   away while its handler runs, or when shutdown's grace runs out.
// - A request body is read whole up to the route's cap (413 beyond it), or streamed by
//   the handler through HttpRequest::ReadBody on routes that ask for it. A response is
//   sent with its Content-Length when the handler returns, or streamed in chunks by
//   Flush. A handler that sets "Connection: close" ends the connection after its answer
//   (a body cut short of its Content-Length then reaches the client as cut).
// - A handler accepts a WebSocket upgrade with HttpResponseWriter::AcceptWebSocket; the
//   connection then lives on as a WebSocket with a bounded send queue (see
//   base/event_hub.hpp for fan-out).
// - Shutdown stops accepting, closes idle connections and WebSockets (1001), lets running
//   requests finish until its context ends, then cancels them and closes their
//   connections. The destructor waits until every handler has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/io_runtime.hpp"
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

// Reads a streamed request body; see HttpRequest::ReadBody.
class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;               // as sent: path and query
  std::string path;                 // the target up to "?"
  std::string query;                // after "?", without it
  unsigned version = 11;            // 10 or 11
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;                 // empty on streamed routes
  std::string remote_address;       // "127.0.0.1:53412"
  std::string local_address;        // where it was received: "127.0.0.1:18765"
  // Cancelled when the client goes away during the handler or shutdown gives up waiting.
  Context ctx = Context::Background();
  // Path segments that a route's "{name}" matched.
  std::vector<std::pair<std::string, std::string>> path_values;
  // Set on streamed routes only.
  std::shared_ptr<HttpBodyReader> body_reader;

  // The first header of that name (compared without case).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The segment that "{name}" matched; empty when none.
  std::string_view PathValue(std::string_view name) const;
  // Streamed routes: the next bytes of the body, 0 at its end. Fails past the route's
  // cap ("http: request body too large"), when the client goes away, or on a route that
  // is not streamed.
  Result<std::size_t> ReadBody(std::span<char> out) const;
};

class WebSocket;

// What an accepted WebSocket runs. Callbacks run on the connection's I/O thread and must
// not block; hand blocking work to a TaskGroup or WorkerPool.
struct WebSocketHandler {
  // After the handshake, before any frame is read or written: queue the first
  // messages here (they then precede everything else) and subscribe the socket.
  std::function<void(const std::shared_ptr<WebSocket>&)> on_open;
  // Each text or binary message from the client.
  std::function<void(WebSocket&, std::string_view message)> on_message;
  // Once, when the connection has ended for any reason.
  std::function<void(WebSocket&)> on_close;
};

// What a handler writes. Unless Flush was called, the response goes out when the
// handler returns, with its Content-Length.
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
  // Sends the status, the headers and what was written so far (chunked unless a
  // Content-Length header was set), and waits until the client took it. Status and
  // headers are fixed from then on. Fails when the client went away, and on inline
  // routes.
  virtual Result<> Flush() = 0;
  // Answers the request as a WebSocket upgrade once the handler returns (the handshake
  // needs an upgrade request: see IsWebSocketUpgrade). Status, headers and body written
  // are dropped. Fails when the request is no upgrade or the answer was flushed.
  virtual Result<> AcceptWebSocket(WebSocketHandler handler) = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponseWriter&)>;

// The RFC 6455 upgrade request: Upgrade "websocket", a Connection token "upgrade", a
// Sec-WebSocket-Key and Sec-WebSocket-Version "13", each on its header's first value.
bool IsWebSocketUpgrade(const HttpRequest& req);

// One accepted WebSocket connection. Thread-safe; hold it in a std::shared_ptr (the
// server keeps it until the connection ends).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one text message without waiting. When the queue is full the connection is
  // closed (a client that cannot keep up is dropped, never waited for) and Send fails,
  // as it does once the connection is closing.
  virtual bool Send(std::shared_ptr<const std::string> message) = 0;
  bool Send(std::string message) {
    return Send(std::make_shared<const std::string>(std::move(message)));
  }
  // Sends a close frame after what is queued, then ends the connection.
  virtual void Close(std::uint16_t code = 1000) = 0;
  // Raised once the connection has ended.
  virtual const Signal& Done() const = 0;
  virtual const HttpRequest& Request() const = 0;
};

struct HttpRouteOptions {
  // Runs on the I/O thread: for answers that never block. Flush is refused there.
  bool inline_handler = false;
  // The cap of this route's body; unset: the server's.
  std::optional<std::uint64_t> max_body_bytes;
  // The handler reads the body itself (HttpRequest::ReadBody).
  bool stream_body = false;
};

// Routes by method and path. A path is matched exactly, segment by segment; a segment
// "{name}" matches any one non-empty segment (HttpRequest::PathValue). Methods are
// matched exactly (a GET route does not answer HEAD). A path with routes but none for
// the method gets method_not_allowed with "Allow" set to the path's methods in
// ascending order, joined by ", "; a path without routes gets not_found.
class Router {
 public:
  using MethodNotAllowedHandler =
      std::function<void(const HttpRequest&, HttpResponseWriter&, std::string_view allow)>;

  Router();
  Router& Handle(std::string_view method, std::string_view pattern, HttpHandler handler,
                 HttpRouteOptions options = {});
  // Default: 404 "404 page not found".
  Router& NotFound(HttpHandler handler);
  // Default: 405 "405 method not allowed".
  Router& MethodNotAllowed(MethodNotAllowedHandler handler);

  struct Match {
    const HttpHandler* handler = nullptr;
    HttpRouteOptions options;
    std::vector<std::pair<std::string, std::string>> path_values;
    std::string allow;  // set when the path matched but the method did not
  };
  Match Find(std::string_view method, std::string_view path) const;
  // Answers a request from the route table on the calling thread (tests, wrappers).
  void Serve(HttpRequest& req, HttpResponseWriter& w) const;

  const HttpHandler& NotFoundHandler() const { return not_found_; }
  const MethodNotAllowedHandler& MethodNotAllowedHandlerFn() const { return not_allowed_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HttpHandler handler;
    HttpRouteOptions options;
  };
  std::vector<Route> routes_;
  HttpHandler not_found_;
  MethodNotAllowedHandler not_allowed_;
};

// The plain text answer of the standard refusals: status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and text plus a line feed.
void WritePlainError(HttpResponseWriter& w, int status, std::string_view text);

struct HttpServerOptions {
  // Shared with the process's other listeners; unset: the server runs one I/O thread of
  // its own.
  std::shared_ptr<IoRuntime> runtime;
  // Where blocking handlers run; unset: 8 threads of the server's own.
  std::shared_ptr<WorkerPool> workers;
  std::chrono::milliseconds read_header_timeout{5000};
  std::size_t max_header_bytes = 1 << 20;
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  // WebSocket: messages queued per client, largest message read from a client.
  std::size_t websocket_queue = 16;
  std::size_t websocket_max_message = 1 << 20;
};

class HttpServer {
 public:
  explicit HttpServer(Router router, HttpServerOptions options = {});
  // A server whose every request goes to one handler (no route table).
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Shuts down with no grace and waits until every handler has returned.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting on the runtime and returns at once. Once per server.
  void Serve(std::unique_ptr<TcpListener> listener);

  // Raised once serving has ended: after Shutdown began, or on an accept failure.
  const Signal& Done() const;
  // After Done: nullopt when serving ended because of Shutdown, else the failure.
  std::optional<Error> Err() const;

  // Stops accepting, closes idle connections and WebSockets, lets running requests
  // finish (their connections close afterwards) and waits for them until ctx ends; then
  // cancels their contexts, closes their connections and gives ctx's error.
  Result<> Shutdown(const Context& ctx);

  // HTTP connections being served now (WebSockets not counted).
  std::size_t ActiveConnections() const;

  struct State;

 private:
  std::shared_ptr<IoRuntime> runtime_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<State> state_;
};

}  // namespace lumrik::base
