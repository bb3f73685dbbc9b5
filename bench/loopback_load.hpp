// The load clients of the serving benchmarks: keep-alive HTTP requests over blocking
// sockets (one thread per connection) and WebSocket clients read by a few epoll loops.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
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

// The size of the whole server frame (unmasked) that `in` begins with, 0 while it is
// incomplete.
inline std::size_t WholeFrame(std::string_view in) {
  if (in.size() < 2) return 0;
  std::uint64_t size = static_cast<unsigned char>(in[1]) & 0x7f;
  std::size_t header = 2;
  if (size >= 126) {
    const std::size_t extra = size == 126 ? 2 : 8;
    if (in.size() < 2 + extra) return 0;
    size = 0;
    for (std::size_t i = 0; i < extra; ++i)
      size = size << 8 | static_cast<unsigned char>(in[2 + i]);
    header += extra;
  }
  return in.size() - header < size ? 0 : header + size;
}

// WebSocket clients read by a few threads, each with an epoll set of its own, so reading
// 1,000 sockets is no longer one thread's serial work. Each client sends `upgrade` and is
// read until `first` (a text the handshake answer or its first messages hold) has
// arrived; from then on every whole text frame counts as one event. A client's time
// stamp is taken when epoll reports the bytes that complete its frame.
struct WsClients {
  struct Client {
    int fd;
    std::string pending;  // bytes of a frame not yet whole
    int frames = 0;
  };
  struct Reader {
    int ep = epoll_create1(0);
    std::vector<Client> clients;
    std::vector<Clock::time_point> arrivals;  // this event's, one a client
    std::thread thread;
  };

  std::vector<Reader> readers;
  int quit = eventfd(0, 0);
  std::barrier<> done, collected;  // the readers and AwaitEach, once an event

  WsClients(std::uint16_t port, int clients, const std::string& upgrade, std::string_view first,
            int threads = 4)
      : readers(std::max(1, std::min(threads, clients))),
        done(static_cast<std::ptrdiff_t>(readers.size()) + 1),
        collected(static_cast<std::ptrdiff_t>(readers.size()) + 1) {
    for (int i = 0; i < clients; ++i) {
      int fd = Connect(port);
      if (write(fd, upgrade.data(), upgrade.size()) < 0) std::exit(1);
      std::string in;
      char buf[4096];
      std::size_t at = 0;  // past the answer's head and the whole frames after it
      for (;;) {
        auto n = read(fd, buf, sizeof buf);
        if (n <= 0) std::exit(1);
        in.append(buf, n);
        const auto head = in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        at = head + 4;
        while (const std::size_t frame = WholeFrame(std::string_view(in).substr(at))) at += frame;
        const auto seen = in.find(first);
        if (seen != std::string::npos && seen < at) break;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      Reader& r = readers[i % readers.size()];
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = r.clients.size()}};
      epoll_ctl(r.ep, EPOLL_CTL_ADD, fd, &ev);
      r.clients.push_back({fd, in.substr(at)});
    }
    for (Reader& r : readers) {
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = ~std::uint64_t{0}}};
      epoll_ctl(r.ep, EPOLL_CTL_ADD, quit, &ev);
      r.arrivals.resize(r.clients.size());
      r.thread = std::thread([this, &r] { Read(r); });
    }
  }
  ~WsClients() {
    const std::uint64_t one = 1;
    if (write(quit, &one, sizeof one) < 0) std::exit(1);
    for (Reader& r : readers) {
      r.thread.join();
      for (const Client& c : r.clients) close(c.fd);
      close(r.ep);
    }
    close(quit);
  }

  void Read(Reader& r) {
    std::vector<epoll_event> ready(256);
    char buf[65536];
    for (int event = 0;; ++event) {
      std::size_t got = 0;
      while (got < r.clients.size()) {
        int n = epoll_wait(r.ep, ready.data(), static_cast<int>(ready.size()), 5000);
        if (n <= 0) {
          std::fprintf(stderr, "a client never got event %d\n", event);
          std::exit(1);
        }
        const auto now = Clock::now();
        for (int k = 0; k < n; ++k) {
          if (ready[k].data.u64 == ~std::uint64_t{0}) return;
          Client& c = r.clients[ready[k].data.u64];
          const auto len = read(c.fd, buf, sizeof buf);
          if (len <= 0) {
            std::fprintf(stderr, "a client's connection ended at event %d\n", event);
            std::exit(1);
          }
          c.pending.append(buf, len);
          while (const std::size_t frame = WholeFrame(c.pending)) {
            if (static_cast<unsigned char>(c.pending[0]) != 0x81) {
              std::fprintf(stderr, "a frame other than one whole text message\n");
              std::exit(1);
            }
            c.pending.erase(0, frame);
            if (++c.frames == event + 1) {
              r.arrivals[ready[k].data.u64] = now;
              ++got;
            }
          }
        }
      }
      done.arrive_and_wait();
      collected.arrive_and_wait();
    }
  }

  // Waits until every client has read the event's frame; each delivery time since t0 in ms.
  void AwaitEach(Clock::time_point t0, int /*event*/, std::vector<double>& delivery) {
    done.arrive_and_wait();
    for (const Reader& r : readers)
      for (const auto& at : r.arrivals)
        delivery.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    collected.arrive_and_wait();
  }
};

}  // namespace lumrik::bench
