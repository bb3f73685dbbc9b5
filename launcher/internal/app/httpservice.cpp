/*
 * Binds TCP listeners to loopback addresses and runs HTTP handlers on them. Address text is
 * checked before a socket is opened and the bound listener is checked again after; the port range
 * and the bridge both go through ListenLoopback for this. The listener then moves into ServeHTTP,
 * which passes it to the HTTP server and returns a shared service for the caller to shut down.
 * Failures to bind come back as results, with the service's name in the text.
 */
#include "launcher/internal/app/httpservice.hpp"

#include <utility>

#include "base/context.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"

namespace lumrik::app {

using base::text::Quote;

base::Result<> ValidateLoopbackAddress(std::string_view address) {
  auto split = LUMRIK_TRY(base::SplitHostPort(address));
  const std::string_view host = base::text::TrimSpace(split.first);
  if (base::ipaddr::IsLoopbackHost(host)) return base::Ok();
  return base::Failf("host must be localhost or a loopback IP address");
}

base::Result<std::unique_ptr<base::TcpListener>> ListenLoopback(std::string_view address,
                                                                std::string_view name) {
  if (auto valid = ValidateLoopbackAddress(address); !valid)
    return base::Fail(base::WrapF(valid.error(), "invalid {} address {}", name, Quote(address)));
  // Split a second time because the validation returns only success or an error, not the parts.
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail(base::WrapF(split.error(), "start {} on {}", name, address));
  auto listener = base::TcpListener::Listen(split->first, split->second);
  if (!listener) return base::Fail(base::WrapF(listener.error(), "start {} on {}", name, address));
  // A "localhost" that the system resolves elsewhere must not expose the service.
  if (!(*listener)->IsLoopback()) return base::Failf("{} resolved to a non-loopback address", name);
  return listener;
}

base::Result<std::unique_ptr<base::TcpListener>> ListenLoopbackPortRange(std::string_view host,
                                                                         int first, int last,
                                                                         std::string_view name) {
  // Port 0 is refused, and so is a reversed range such as 20-19; equal ends mean a single port.
  // Passing this check also guarantees that the loop runs at least once, so last_err is set when
  // it is dereferenced below.
  if (first <= 0 || last > 65535 || last < first)
    return base::Failf("invalid {} port range {}-{}", name, first, last);
  std::optional<base::Error> last_err;
  for (int port = first; port <= last; ++port) {
    // Every kind of failure moves on to the next port, not just a taken one, and only the last
    // error is kept: a full 49300-49399 reports the failure on 49399.
    auto listener = ListenLoopback(base::JoinHostPort(host, std::to_string(port)), name);
    if (listener) return listener;
    last_err = std::move(listener.error());
  }
  return base::Fail(base::WrapF(*last_err, "start {}: no available loopback port in range {}-{}",
                                name, first, last));
}

base::Result<LocalAPIListener> ListenLocalAPI() {
  auto listener = LUMRIK_TRY(ListenLoopbackPortRange("127.0.0.1", kLocalAPIPortStart,
                                                     kLocalAPIPortEnd, kLocalAPIServiceName));
  if (!listener->IsTcp() || listener->IP().empty() || listener->Port() == 0)
    return base::Failf("launcher Local API resolved to an invalid address");
  LocalAPIInfo info;
  info.Enabled = true;
  info.Host = listener->IP();
  info.Port = listener->Port();
  info.BaseURL = "http://" + base::JoinHostPort(info.Host, std::to_string(info.Port));
  return LocalAPIListener{std::move(listener), std::move(info)};
}

base::HttpServerOptions HTTPServiceOptions(std::shared_ptr<base::IoRuntime> runtime) {
  return {.runtime = std::move(runtime), .read_header_timeout = kHttpReadHeaderTimeout};
}

std::shared_ptr<HTTPService> ServeHTTP(std::unique_ptr<base::TcpListener> listener,
                                       base::HttpHandler handler, std::string_view name,
                                       const base::HttpServerOptions& options) {
  auto service = std::make_shared<HTTPService>();
  service->name = std::string(name);
  // Must be read before the listener is moved into the server; for a requested port 0 it holds the
  // port actually chosen.
  service->address = listener->Address();
  service->server_ = std::make_unique<base::HttpServer>(std::move(handler), options);
  service->server_->Serve(std::move(listener));
  return service;
}

base::Result<std::shared_ptr<HTTPService>> StartFrontendBridgeHTTP(
    std::string_view http_service_address, base::HttpHandler handler,
    std::shared_ptr<base::IoRuntime> runtime) {
  std::string_view address = base::text::TrimSpace(http_service_address);
  if (address.empty()) address = kDefaultFrontendBridgeAddress;
  auto listener = LUMRIK_TRY(ListenLoopback(address, kFrontendBridgeServiceName));
  return ServeHTTP(std::move(listener), std::move(handler), kFrontendBridgeServiceName,
                   HTTPServiceOptions(std::move(runtime)));
}

void HTTPService::Shutdown(std::chrono::milliseconds timeout) {
  if (!server_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  (void)server_->Shutdown(ctx);
  // Ends on whichever comes first, the end of serving or the deadline. Done stays set, so a
  // repeated call does not wait again.
  base::WaitAny({&server_->Done(), &ctx.Done()});
}

void ShutdownHTTPServices(const std::vector<std::shared_ptr<HTTPService>>& services,
                          std::chrono::milliseconds timeout) {
  // One after another, each with the full timeout: two stuck services at the default 3000 ms can
  // take about 6000 ms. Null entries are skipped.
  for (const auto& service : services)
    if (service) service->Shutdown(timeout);
}

}  // namespace lumrik::app
