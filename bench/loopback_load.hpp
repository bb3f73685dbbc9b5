// The load clients of the serving benchmarks: keep-alive HTTP requests over blocking
// sockets (one thread per connection) and WebSocket clients read by one epoll loop.
#pragma once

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
#include <string_view>
#include <thread>
#include <vector>

namespace lumrik::bench {

using Clock = std::chrono::steady_clock;

inline int Connect(std::uint16_t port) {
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

inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

struct LoadFigures {
  double requests_per_second = 0;
  double p50_us = 0, p99_us = 0;
  std::size_t requests = 0;
};

// `request` again and again on each connection for `seconds`, one answer awaited before
// the next request.
inline LoadFigures KeepAliveLoad(std::uint16_t port, const std::string& request, int connections,
                                 double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = Connect(port);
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
  return {all.size() / elapsed, Percentile(all, 0.5), Percentile(all, 0.99), all.size()};
}

// WebSocket clients on one epoll set: each sends `upgrade` and is read until `first` (a
// text the handshake answer or its first messages hold) has arrived.
struct WsClients {
  int ep = epoll_create1(0);
  std::vector<int> fds;

  WsClients(std::uint16_t port, int clients, const std::string& upgrade, std::string_view first) {
    for (int i = 0; i < clients; ++i) {
      int fd = Connect(port);
      if (write(fd, upgrade.data(), upgrade.size()) < 0) std::exit(1);
      std::string in;
      char buf[1024];
      while (in.find(first) == std::string::npos) {
        auto n = read(fd, buf, sizeof buf);
        if (n <= 0) std::exit(1);
        in.append(buf, n);
      }
      epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      fds.push_back(fd);
    }
  }
  ~WsClients() {
    for (int fd : fds) close(fd);
    close(ep);
  }

  // Waits until every client has read one small frame; each delivery time since t0 in ms.
  void AwaitEach(Clock::time_point t0, int event, std::vector<double>& delivery) {
    const int clients = static_cast<int>(fds.size());
    int got = 0;
    std::vector<epoll_event> ready(256);
    char buf[4096];
    while (got < clients) {
      int n = epoll_wait(ep, ready.data(), ready.size(), 5000);
      if (n <= 0) {
        std::fprintf(stderr, "only %d of %d clients got event %d\n", got, clients, event);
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
};

}  // namespace lumrik::bench
