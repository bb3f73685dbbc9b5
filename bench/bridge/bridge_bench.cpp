// Prints the frontend bridge's figures; never a test. Clients are plain blocking sockets
// (one thread per keep-alive connection) and, for the events, one epoll loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/frontendbridge/websocket.hpp"

namespace b = lumrik::base;
namespace fb = lumrik::frontendbridge;
using Clock = std::chrono::steady_clock;

namespace {

int Connect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

struct Served {
  std::shared_ptr<fb::Server> bridge;
  std::unique_ptr<b::HttpServer> server;
  std::uint16_t port = 0;
};

// As the run command serves it: two I/O threads shared with the Local API.
Served Start() {
  Served s;
  s.bridge = fb::NewServer(lumrik::appconfig::Config{}, {});
  auto listener = b::TcpListener::Listen("127.0.0.1", "0");
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    std::exit(1);
  }
  s.port = (*listener)->Port();
  s.server = std::make_unique<b::HttpServer>(
      s.bridge->Handler(), b::HttpServerOptions{.runtime = std::make_shared<b::IoRuntime>(2)});
  s.server->Serve(std::move(*listener));
  return s;
}

void Health(double seconds) {
  auto s = Start();
  constexpr int kConnections = 64;
  const std::string request =
      "GET /fe-bridge/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(kConnections);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      int fd = Connect(s.port);
      std::string in;
      char buf[4096];
      std::size_t answer = 0;  // bytes of one whole answer, learnt from the first
      while (!stop) {
        const auto t0 = Clock::now();
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
          return;
        for (;;) {
          if (answer && in.size() >= answer) break;
          auto n = read(fd, buf, sizeof buf);
          if (n <= 0) return;
          in.append(buf, n);
          if (!answer) {
            auto end = in.find("\r\n\r\n");
            auto cl = in.find("Content-Length: ");
            if (end != std::string::npos && cl != std::string::npos)
              answer = end + 4 + std::stoul(in.substr(cl + 16));
          }
        }
        in.erase(0, answer);
        latencies[i].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the run's length
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf(
      "bridge health: %d keep-alive connections, 2 I/O threads: %.0f req/s, p50 %.0f us,"
      " p99 %.0f us\n",
      kConnections, all.size() / elapsed, Percentile(all, 0.5), Percentile(all, 0.99));
}

void Events(int clients, int events) {
  auto s = Start();
  const auto& rt = fb::runtimeOf(*s.bridge);
  const std::string upgrade =
      "GET /fe-bridge/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  int ep = epoll_create1(0);
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(s.port);
    if (write(fd, upgrade.data(), upgrade.size()) < 0) std::exit(1);
    std::string in;
    char buf[1024];
    while (in.find("environment_snapshot") == std::string::npos) {
      auto n = read(fd, buf, sizeof buf);
      if (n <= 0) std::exit(1);
      in.append(buf, n);
    }
    epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  while (rt.wsHub->clients() < static_cast<std::size_t>(clients)) std::this_thread::yield();
  std::vector<double> delivery;
  for (int e = 0; e < events; ++e) {
    lumrik::environment::Status status;
    status.EnvironmentID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + e);
    status.State = "starting";
    status.UserDataDir =
        "C:\\Users\\u\\AppData\\Local\\Lumrik\\Accounts\\u\\BrowserEnvs\\" + status.EnvironmentID;
    const auto t0 = Clock::now();
    if (!rt.environments->BeginStart(status)) std::exit(1);
    int got = 0;
    std::vector<epoll_event> ready(256);
    char buf[4096];
    while (got < clients) {
      int n = epoll_wait(ep, ready.data(), ready.size(), 5000);
      if (n <= 0) {
        std::fprintf(stderr, "events: only %d of %d clients got event %d\n", got, clients, e);
        std::exit(1);
      }
      const auto now = Clock::now();
      for (int k = 0; k < n; ++k) {
        // One small frame per event: a read takes it whole.
        if (read(ready[k].data.fd, buf, sizeof buf) <= 0) std::exit(1);
        delivery.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
        ++got;
      }
    }
  }
  for (int fd : fds) close(fd);
  close(ep);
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    if (flag == "--events") events = std::atoi(argv[i + 1]);
  }
  Health(seconds);
  Events(clients, events);
}
