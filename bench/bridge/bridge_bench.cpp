// Prints the frontend bridge's figures; never a test.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.hpp"
#include "bench/loopback_load.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/frontendbridge/websocket.hpp"

namespace b = lumrik::base;
namespace fb = lumrik::frontendbridge;
using namespace lumrik::bench;

namespace {

// The server is declared after the bridge whose handler it calls, so it is destroyed first, while
// the bridge is still alive.
struct Served {
  std::shared_ptr<fb::Server> bridge;
  std::unique_ptr<b::HttpServer> server;
  std::uint16_t port = 0;
};

// As the run command serves it: two I/O threads shared with the Local API.
Served Start() {
  Served s;
  s.bridge = fb::NewServer(lumrik::appconfig::Config{}, {});
  // Port "0" lets the system pick a free port, so a run does not collide with another server on
  // the machine.
  auto listener = b::TcpListener::Listen("127.0.0.1", "0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    std::exit(1);
  }
  // Read before the listener is moved into Serve below; the moved-from pointer can no longer be
  // asked for it.
  s.port = (*listener)->Port();
  s.server = std::make_unique<b::HttpServer>(
      s.bridge->Handler(), b::HttpServerOptions{.runtime = std::make_shared<b::IoRuntime>(2)});
  s.server->Serve(std::move(*listener));
  return s;
}

void Health(double seconds) {
  auto s = Start();
  constexpr int kConnections = 64;
  const auto f = KeepAliveLoad(
      s.port,
      "GET /fe-bridge/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n",
      kConnections, seconds);
  std::printf(
      "bridge health: %d keep-alive connections, 2 I/O threads: %.0f req/s, p50 %.0f us,"
      " p99 %.0f us\n",
      kConnections, f.requests_per_second, f.p50_us, f.p99_us);
}

// Connects all clients to one bridge, then starts one environment at a time and adds the delivery
// times of each change to one sample list.
void Events(int clients, int events) {
  auto s = Start();
  const auto& rt = fb::RuntimeOf(*s.bridge);
  WsClients ws(s.port, clients,
               "GET /fe-bridge/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n",
               "environment_snapshot");
  while (rt.wsHub->Clients() < static_cast<std::size_t>(clients)) std::this_thread::yield();
  std::vector<double> delivery;
  for (int e = 0; e < events; ++e) {
    lumrik::environment::Status status;
    // Adding e to a twelve-digit number keeps the last group at twelve digits and each ID
    // distinct: e = 7 gives 100000000007.
    status.EnvironmentID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + e);
    status.State = "starting";
    status.UserDataDir =
        "C:\\Users\\u\\AppData\\Local\\Lumrik\\Accounts\\u\\BrowserEnvs\\" + status.EnvironmentID;
    // Taken before BeginStart, so the figures include making the change as well as delivering it.
    const auto t0 = Clock::now();
    if (!rt.environments->BeginStart(status)) std::exit(1);
    ws.AwaitEach(t0, e, delivery);
  }
  // Computed in statements of their own, ahead of the printf: delivery.back() is printed as the
  // maximum, which holds only once the samples are in ascending order.
  const double p50 = Percentile(delivery, 0.5), p99 = Percentile(delivery, 0.99);
  std::printf(
      "bridge events: %d WebSocket clients, %d environment changes: p50 %.2f ms,"
      " p99 %.2f ms, max %.2f ms\n",
      clients, events, p50, p99, delivery.empty() ? 0 : delivery.back());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 200, events = 50;
  // Flags are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    if (flag == "--events") events = std::atoi(argv[i + 1]);
  }
  // Health's server is destroyed on return, so the two measurements never run side by side.
  Health(seconds);
  Events(clients, events);
}
