// Bytes per second through one system-proxy relay (client -> relay -> loopback sink)
// against the same clients writing straight into the sink, in the same run, for one
// stream and for 64 at once; then the relay's memory per open tunnel, idle and after each
// tunnel has carried data both ways. The bench's own threads block rather than spin, so
// that they leave the cores to the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/portvane/portvane.hpp"

namespace pv = lumrik::portvane;
using Clock = std::chrono::steady_clock;

namespace {

int Listen(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Accepts connections and reads each to its end, counting the bytes.
struct Sink {
  std::uint16_t port = 0;
  int fd;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  std::thread acceptor;
  Sink() {
    fd = Listen(&port);
    acceptor = std::thread([this] {
      while (true) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        readers.emplace_back([this, c] {
          std::vector<char> buf(256 * 1024);
          while (true) {
            ssize_t n = read(c, buf.data(), buf.size());
            if (n <= 0) break;
            bytes += n;
          }
          close(c);
          ++finished;
          finished.notify_all();
        });
      }
    });
  }
  ~Sink() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    acceptor.join();
    for (auto& t : readers) t.join();
  }
};

// Accepts connections and keeps them, unread, for the memory count.
struct HoldSink {
  std::uint16_t port = 0;
  int fd;
  std::vector<int> held;
  std::atomic<int> accepted{0};
  std::thread acceptor;
  HoldSink() {
    fd = Listen(&port);
    acceptor = std::thread([this] {
      while (true) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        held.push_back(c);
        ++accepted;
        accepted.notify_all();
      }
    });
  }
  ~HoldSink() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    acceptor.join();
    for (int c : held) close(c);
  }
};

// Accepts connections and writes back whatever each sends, on one thread with one buffer,
// so that it adds next to nothing to the resident memory being measured.
struct EchoSink {
  std::uint16_t port = 0;
  int fd;
  int epfd;
  int wake[2];
  std::thread loop;
  EchoSink() {
    fd = Listen(&port);
    epfd = epoll_create1(0);
    if (pipe(wake) != 0) std::exit(1);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    ev.data.fd = wake[0];
    epoll_ctl(epfd, EPOLL_CTL_ADD, wake[0], &ev);
    loop = std::thread([this] { Serve(); });
  }
  void Serve() {
    std::vector<char> buf(64 * 1024);
    std::vector<int> conns;
    epoll_event events[64];
    while (true) {
      int n = epoll_wait(epfd, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int c = events[i].data.fd;
        if (c == wake[0]) {
          for (int k : conns) close(k);
          return;
        }
        if (c == fd) {
          int a = accept(fd, nullptr, nullptr);
          if (a < 0) continue;
          conns.push_back(a);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = a;
          epoll_ctl(epfd, EPOLL_CTL_ADD, a, &ev);
          continue;
        }
        // Blocking writes: the client reads everything it sends back.
        ssize_t got = read(c, buf.data(), buf.size());
        if (got <= 0) {
          epoll_ctl(epfd, EPOLL_CTL_DEL, c, nullptr);
          continue;
        }
        for (ssize_t off = 0; off < got;) {
          ssize_t w = write(c, buf.data() + off, static_cast<std::size_t>(got - off));
          if (w <= 0) break;
          off += w;
        }
      }
    }
  }
  ~EchoSink() {
    char b = 0;
    (void)!write(wake[1], &b, 1);
    loop.join();
    close(wake[0]);
    close(wake[1]);
    close(epfd);
    close(fd);
  }
};

constexpr std::size_t kEchoBurst = 1024 * 1024;

// Sends n bytes through fd and reads the n that come back, without blocking on either.
void Echo(int fd, std::size_t n) {
  static std::vector<char> out(n, 'y'), in(64 * 1024);
  std::size_t sent = 0, got = 0;
  while (got < n) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < n ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) break;
    if (p.revents & POLLOUT) {
      ssize_t w = send(fd, out.data() + sent, n - sent, MSG_DONTWAIT);
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (r == 0) break;
      if (r > 0) got += static_cast<std::size_t>(r);
    }
  }
  if (got < n) {
    std::fprintf(stderr, "a tunnel closed before its echo came back\n");
    std::exit(1);
  }
}

void WriteAll(int fd, std::uint64_t total) {
  std::vector<char> buf(256 * 1024, 'x');
  while (total > 0) {
    std::size_t n = std::min<std::uint64_t>(total, buf.size());
    ssize_t w = write(fd, buf.data(), n);
    if (w <= 0) {
      std::perror("write");
      std::exit(1);
    }
    total -= w;
  }
}

std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (read(fd, &c, 1) != 1) break;
    head += c;
  }
  return head;
}

// Opens a tunnel through the relay to the sink.
int Tunnel(const pv::SystemProxyRelay& relay) {
  const auto& p = relay.proxy();
  int fd = Dial(static_cast<std::uint16_t>(p.Port));
  std::string req = "CONNECT " + relay.target() + " HTTP/1.1\r\nHost: " + relay.target() +
                    "\r\nProxy-Authorization: " + pv::basicCredentials(p.Username, p.Password) +
                    "\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
      ReadHead(fd).rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "relay refused the tunnel\n");
    std::exit(1);
  }
  return fd;
}

// Blocks until counter reaches at least value.
void WaitFor(std::atomic<int>& counter, int value) {
  for (int seen = counter.load(); seen < value; seen = counter.load()) counter.wait(seen);
}

// Seconds for `streams` clients to deliver `perStream` bytes each into the sink.
double Run(Sink& sink, int streams, std::uint64_t perStream, const pv::SystemProxyRelay* relay) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(relay ? Tunnel(*relay) : Dial(sink.port));
  std::uint64_t target = sink.bytes + std::uint64_t(streams) * perStream;
  int done = sink.finished + streams;
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([fd, perStream] {
      WriteAll(fd, perStream);
      shutdown(fd, SHUT_WR);
    });
  for (auto& t : writers) t.join();
  WaitFor(sink.finished, done);
  if (sink.bytes < target) {
    std::fprintf(stderr, "the sink got fewer bytes than were sent\n");
    std::exit(1);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return secs;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  int idle = 1000;
  int rounds = 3;  // the best of each: the machine may be shared
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::stoi(argv[i + 1]);
  }
  Sink sink;
  pv::RelayRuntime runtime;
  pv::GatewayConfig cfg;
  cfg.Address = "127.0.0.1";
  cfg.OutPort = sink.port;
  cfg.Protocol = "http";
  pv::RelayEnv env{[](const lumrik::systemproxy::Request&) -> lumrik::systemproxy::ProxyResult {
                     return std::nullopt;  // direct, as with no system proxy
                   },
                   [](std::uint32_t) { return false; }};
  auto relay = pv::SystemProxyRelay::Open(runtime, cfg, env);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().what());
    return 1;
  }

  std::printf("%-8s %12s %12s %8s\n", "streams", "direct MB/s", "relay MB/s", "ratio");
  for (int streams : {1, 64}) {
    std::uint64_t perStream = mib * 1024 * 1024 / streams;
    double total = double(perStream) * streams / 1e6;
    Run(sink, streams, perStream / 8, nullptr);  // warm-up
    double direct = 1e30, relayed = 1e30;
    for (int r = 0; r < rounds; ++r) {
      direct = std::min(direct, Run(sink, streams, perStream, nullptr));
      relayed = std::min(relayed, Run(sink, streams, perStream, relay->get()));
    }
    std::printf("%-8d %12.0f %12.0f %8.2f\n", streams, total / direct, total / relayed,
                direct / relayed);
  }

  // Memory: tunnels held open to a sink that reads nothing, after one small write each
  // so that both directions of every tunnel have started.
  HoldSink hold;
  pv::GatewayConfig holdCfg = cfg;
  holdCfg.OutPort = hold.port;
  auto holding = pv::SystemProxyRelay::Open(runtime, holdCfg, env);
  if (!holding) return 1;
  long before = RssKiB();
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = Tunnel(**holding);
    WriteAll(fd, 1);
    fds.push_back(fd);
  }
  WaitFor(hold.accepted, idle);
  long after = RssKiB();
  std::printf("relay memory per idle tunnel: %.1f KiB over %d tunnels\n",
              double(after - before) / idle, idle);
  for (int fd : fds) close(fd);
  (*holding)->Close();

  // Memory after use: each tunnel carries a burst larger than a copy buffer both ways
  // (through a sink that echoes), then stays open and idle.
  EchoSink echo;
  pv::GatewayConfig echoCfg = cfg;
  echoCfg.OutPort = echo.port;
  auto echoing = pv::SystemProxyRelay::Open(runtime, echoCfg, env);
  if (!echoing) return 1;
  before = RssKiB();
  fds.clear();
  for (int i = 0; i < idle; ++i) {
    int fd = Tunnel(**echoing);
    Echo(fd, kEchoBurst);
    fds.push_back(fd);
  }
  after = RssKiB();
  std::printf(
      "relay memory per tunnel that carried %zu KiB each way: %.1f KiB over %d tunnels "
      "(goal at most 64 KiB; copy buffers %zu KiB)\n",
      kEchoBurst / 1024, double(after - before) / idle, idle, 2 * pv::kRelayBufferSize / 1024);
  for (int fd : fds) close(fd);
  (*echoing)->Close();
  (*relay)->Close();
  return 0;
}
