// Prints the serving layer's figures; never a test. Clients are plain blocking sockets
// (one thread per keep-alive connection) and, for the fan-out, a few epoll loops.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/event_hub.hpp"
#include "base/http_server.hpp"
#include "bench/loopback_load.hpp"

namespace b = lumrik::base;
using namespace lumrik::bench;

namespace {

// CPU time of the whole process (server and load clients) in microseconds: on a machine
// shared with other work it moves far less than the throughput does.
double ProcessCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct Served {
  std::unique_ptr<b::HttpServer> server;
  std::uint16_t port;
};

Served Start(b::Router router, std::shared_ptr<b::IoRuntime> runtime) {
  auto listener = b::TcpListener::Listen("127.0.0.1", "0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    std::exit(1);
  }
  Served s{nullptr, (*listener)->Port()};
  s.server = std::make_unique<b::HttpServer>(std::move(router),
                                             b::HttpServerOptions{.runtime = std::move(runtime)});
  s.server->Serve(std::move(*listener));
  return s;
}

void Health(double seconds) {
  b::Router router;
  router.Handle("GET", "/health",
                [](const b::HttpRequest&, b::HttpResponseWriter& w) {
                  w.SetHeader("Content-Type", "application/json; charset=utf-8");
                  w.Write("{\"ok\":true,\"service\":\"lumrik-local-api\"}\n");
                },
                {.inline_handler = true});
  auto s = Start(std::move(router), std::make_shared<b::IoRuntime>(4));
  constexpr int kConnections = 64;
  const double cpu0 = ProcessCpuMicros();
  const auto f = KeepAliveLoad(s.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                               kConnections, seconds);
  const double cpu_per_request = (ProcessCpuMicros() - cpu0) / std::max<std::size_t>(f.requests, 1);
  std::printf(
      "health: %d keep-alive connections, 4 I/O threads: %.0f req/s, p50 %.0f us, p99 %.0f us,"
      " CPU %.1f us a request with the clients' (goal >= 50000 req/s)\n",
      kConnections, f.requests_per_second, f.p50_us, f.p99_us, cpu_per_request);
}

void FanOut(int clients, int events, int client_threads) {
  b::EventHub hub;
  b::Router router;
  router.Handle("GET", "/ws",
                [&](const b::HttpRequest&, b::HttpResponseWriter& w) {
                  (void)w.AcceptWebSocket(
                      {.on_open = [&](const std::shared_ptr<b::WebSocket>& ws) { hub.Add(ws); }});
                },
                {.inline_handler = true});
  auto s = Start(std::move(router), std::make_shared<b::IoRuntime>(4));
  WsClients ws(s.port, clients,
               "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
               "\r\n\r\n", client_threads);
  while (hub.Clients() < static_cast<std::size_t>(clients)) std::this_thread::yield();
  std::vector<double> delivery;
  const std::string event(200, 'e');  // about the size of one environment status
  const double cpu0 = ProcessCpuMicros();
  for (int e = 0; e < events; ++e) {
    const auto t0 = Clock::now();
    hub.Broadcast(event);
    ws.AwaitEach(t0, e, delivery);
  }
  const double cpu_per_event = (ProcessCpuMicros() - cpu0) / std::max(events, 1);
  const double p50 = Percentile(delivery, 0.5), p99 = Percentile(delivery, 0.99);
  std::printf(
      "fan-out: %d clients (%d reader threads), %d events: p50 %.2f ms, p99 %.2f ms, max %.2f ms, "
      "CPU %.0f us an"
      " event with the clients' (goal p99 <= 10 ms)\n",
      clients, client_threads, events, p50, p99, delivery.empty() ? 0 : delivery.back(),
      cpu_per_event);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 1000, events = 50, client_threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    if (flag == "--events") events = std::atoi(argv[i + 1]);
    if (flag == "--client-threads") client_threads = std::atoi(argv[i + 1]);
  }
  Health(seconds);
  FanOut(clients, events, client_threads);
}
