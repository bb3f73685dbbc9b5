// The launcher's two loopback HTTP services: binding a listener that provably lies on a
// loopback address, the Local API's fixed port range, serving a handler on the process's
// shared I/O runtime (base::HttpServer) and shutting a service down within a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"

namespace lumrik::app {

inline constexpr int kLocalAPIPortStart = 49300;
inline constexpr int kLocalAPIPortEnd = 49399;
inline constexpr std::string_view kLocalAPIServiceName = "launcher Local API";
inline constexpr std::string_view kFrontendBridgeServiceName = "launcher frontend bridge";
inline constexpr std::string_view kDefaultFrontendBridgeAddress = "127.0.0.1:18765";
inline constexpr std::chrono::milliseconds kHttpShutdownTimeout{3000};
inline constexpr std::chrono::milliseconds kHttpReadHeaderTimeout{5000};

// Where the Local API listens, as the frontend bridge shows it; empty (Enabled false)
// when the HTTP services are off.
using LocalAPIInfo = frontendbridge::LocalAPIInfo;

// One running service. done is raised once serving has ended; err (read after done) is
// the serving failure, none when the service was shut down.
class HTTPService {
 public:
  std::string name;
  std::string address;

  const base::Signal& Done() const { return server_->Done(); }
  std::optional<base::Error> Err() const { return server_->Err(); }

  // Graceful: stops accepting, closes idle connections and lets running requests finish
  // until the deadline; taken-over connections are left alone. Silent on overrun.
  void Shutdown(std::chrono::milliseconds timeout = kHttpShutdownTimeout);

 private:
  friend std::shared_ptr<HTTPService> ServeHTTP(std::unique_ptr<base::TcpListener>,
                                                base::HttpHandler, std::string_view,
                                                const base::HttpServerOptions&);
  std::unique_ptr<base::HttpServer> server_;
};

base::Result<> ValidateLoopbackAddress(std::string_view address);
base::Result<std::unique_ptr<base::TcpListener>> ListenLoopback(std::string_view address,
                                                                std::string_view name);
base::Result<std::unique_ptr<base::TcpListener>> ListenLoopbackPortRange(std::string_view host,
                                                                         int first, int last,
                                                                         std::string_view name);

struct LocalAPIListener {
  std::unique_ptr<base::TcpListener> listener;
  LocalAPIInfo info;
};
base::Result<LocalAPIListener> ListenLocalAPI();

// The server options of both services on runtime (shared with the other listeners; null:
// the server's own).
base::HttpServerOptions HTTPServiceOptions(std::shared_ptr<base::IoRuntime> runtime = nullptr);

// Never fails: the listener is bound already, so connections are accepted from the
// moment of binding. The only server limit is the header read time.
std::shared_ptr<HTTPService> ServeHTTP(
    std::unique_ptr<base::TcpListener> listener, base::HttpHandler handler, std::string_view name,
    const base::HttpServerOptions& options = HTTPServiceOptions());

// The bridge on http_service_address (trimmed; the stable default when empty).
base::Result<std::shared_ptr<HTTPService>> StartFrontendBridgeHTTP(
    std::string_view http_service_address, base::HttpHandler handler,
    std::shared_ptr<base::IoRuntime> runtime = nullptr);

void ShutdownHTTPServices(const std::vector<std::shared_ptr<HTTPService>>& services,
                          std::chrono::milliseconds timeout = kHttpShutdownTimeout);

}  // namespace lumrik::app
