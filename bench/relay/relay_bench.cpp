// Bytes per second through one system-proxy relay (client -> relay -> loopback sink)
// against the same clients writing straight into the sink, in the same run, for one
// stream and for 64 at once; then the relay's memory per open tunnel, idle and after each
// tunnel has carried data both ways. tinyproxy, where installed, carries the same
// streams in the same rounds. The bench's own threads block rather than spin, so that
// they leave the cores to the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/portvane/portvane.hpp"

extern char** environ;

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

// Opens a CONNECT tunnel through the proxy at proxyPort to target.
int TunnelVia(std::uint16_t proxyPort, const std::string& target, const std::string& auth) {
  int fd = Dial(proxyPort);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
  req += "\r\n";
  const std::string head =
      write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()) ? ReadHead(fd) : "";
  // tinyproxy answers in HTTP/1.0.
  if (head.rfind("HTTP/1.", 0) != 0 || head.compare(8, 5, " 200 ") != 0) {
    std::fprintf(stderr, "the proxy refused the tunnel: %s\n", head.c_str());
    std::exit(1);
  }
  return fd;
}

// Opens a tunnel through the relay to the sink.
int Tunnel(const pv::SystemProxyRelay& relay) {
  const auto& p = relay.Proxy();
  return TunnelVia(static_cast<std::uint16_t>(p.Port), relay.Target(),
                   pv::BasicCredentials(p.Username, p.Password));
}

// tinyproxy from Debian (bench/relay/setup.sh installs it), in the foreground on a free
// loopback port, allowed to tunnel to the sink only.
class Tinyproxy {
 public:
  static std::string Find() {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/bin:/usr/sbin";
    for (std::size_t at = 0; at <= dirs.size();) {
      std::size_t end = std::min(dirs.find(':', at), dirs.size());
      std::string candidate = dirs.substr(at, end - at) + "/tinyproxy";
      if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return "";
  }

  // Empty on success, else why it could not start.
  std::string Start(const std::string& program, std::uint16_t sinkPort) {
    char pattern[] = "/tmp/relay-bench-tinyproxy-XXXXXX";
    if (!mkdtemp(pattern)) return "no temporary directory";
    dir_ = pattern;
    // A free port: bound by us, released, then taken by tinyproxy (nothing else races
    // for loopback ports here that matters to a bench).
    int probe = Listen(&port_);
    close(probe);
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\n"
                        << "MaxClients 256\nLogLevel Critical\nAllow 127.0.0.1\n"
                        << "ConnectPort " << sinkPort << "\n";
    std::vector<std::string> args = {program, "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return "cannot start " + program;
    }
    // Ready once it accepts; a bench may poll.
    for (int i = 0; i < 500; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return "";
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return program + " exited at start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return program + " did not listen within 5 s";
  }

  std::uint16_t port() const { return port_; }

  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// Blocks until counter reaches at least value.
void WaitFor(std::atomic<int>& counter, int value) {
  for (int seen = counter.load(); seen < value; seen = counter.load()) counter.wait(seen);
}

// Seconds for `streams` clients to deliver `perStream` bytes each into the sink, each
// connected by dial.
// CPU seconds the whole process has used so far.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Timing {
  double seconds = 1e30;
  double cpu = 1e30;  // CPU seconds of this process (clients, sink and relay)
  void Keep(const Timing& t) {
    seconds = std::min(seconds, t.seconds);
    cpu = std::min(cpu, t.cpu);
  }
};

Timing Run(Sink& sink, int streams, std::uint64_t perStream, const std::function<int()>& dial) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(dial());
  std::uint64_t target = sink.bytes + std::uint64_t(streams) * perStream;
  int done = sink.finished + streams;
  auto start = Clock::now();
  const double cpuStart = CpuSeconds();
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
  Timing t{std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpuStart};
  for (int fd : fds) close(fd);
  return t;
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

  // tinyproxy runs in the same rounds, so that both see the same machine load.
  Tinyproxy tinyproxy;
  std::string tinyproxyMissing;
  if (const std::string program = Tinyproxy::Find(); program.empty())
    tinyproxyMissing = "tinyproxy not found (bench/relay/setup.sh installs it)";
  else
    tinyproxyMissing = tinyproxy.Start(program, sink.port);
  const std::string sinkTarget = "127.0.0.1:" + std::to_string(sink.port);

  std::printf("%-8s %12s %12s %8s %15s %15s\n", "streams", "direct MB/s", "relay MB/s", "ratio",
              "tinyproxy MB/s", "relay/tinyproxy");
  std::vector<double> cpuNsPerKB;
  for (int streams : {1, 64}) {
    std::uint64_t perStream = mib * 1024 * 1024 / streams;
    double total = double(perStream) * streams / 1e6;
    auto direct = [&] { return Dial(sink.port); };
    auto relayed = [&] { return Tunnel(**relay); };
    auto viaTinyproxy = [&] { return TunnelVia(tinyproxy.port(), sinkTarget, ""); };
    Run(sink, streams, perStream / 8, direct);  // warm-up
    Timing direct1, relayed1, tinyproxy1;
    for (int r = 0; r < rounds; ++r) {
      direct1.Keep(Run(sink, streams, perStream, direct));
      relayed1.Keep(Run(sink, streams, perStream, relayed));
      if (tinyproxyMissing.empty()) tinyproxy1.Keep(Run(sink, streams, perStream, viaTinyproxy));
    }
    // The relay's own CPU per byte is what the same run costs beyond the direct one: on a
    // loaded machine it is steadier than the rates.
    cpuNsPerKB.push_back((relayed1.cpu - direct1.cpu) * 1e9 / (total * 1e3));
    std::printf("%-8d %12.0f %12.0f %8.2f", streams, total / direct1.seconds,
                total / relayed1.seconds, direct1.seconds / relayed1.seconds);
    if (tinyproxyMissing.empty())
      std::printf(" %15.0f %15.2f\n", total / tinyproxy1.seconds,
                  tinyproxy1.seconds / relayed1.seconds);
    else
      std::printf(" %15s %15s\n", "-", "-");
  }
  std::printf("relay CPU beyond the direct copy: %.0f ns/KB at 1 stream, %.0f ns/KB at 64\n",
              cpuNsPerKB[0], cpuNsPerKB[1]);
  std::printf("goals: relay at least 0.5x direct at 1 stream, at least 2x tinyproxy at 64\n");
  if (!tinyproxyMissing.empty()) std::printf("tinyproxy: %s\n", tinyproxyMissing.c_str());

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
      "(goal at most 64 KiB; copy buffers at most %zu KiB)\n",
      kEchoBurst / 1024, double(after - before) / idle, idle, 2 * pv::kRelayBufferMax / 1024);
  for (int fd : fds) close(fd);
  (*echoing)->Close();
  (*relay)->Close();
  return 0;
}
