// Bytes per second through one system-proxy relay (client -> relay -> loopback sink)
// against the same clients writing straight into the sink, in the same run, for one
// stream and for 64 at once; then the relay's memory per open tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
  while (sink.bytes < target || sink.finished < done) std::this_thread::yield();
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
  while (hold.accepted < idle) std::this_thread::yield();
  long after = RssKiB();
  std::printf(
      "relay memory per open tunnel: %.1f KiB over %d tunnels (at most %zu KiB of copy buffers)\n",
      double(after - before) / idle, idle, 2 * pv::relayBufferSize / 1024);
  for (int fd : fds) close(fd);
  (*holding)->Close();
  (*relay)->Close();
  return 0;
}
