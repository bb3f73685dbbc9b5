// The request head as the system-proxy relay reads it, on a real relay on loopback whose
// upstream is a sink that keeps what it receives. "@AUTH@" and "@TARGET@" in the input
// stand for the relay's own credentials ("Basic ...") and destination, so that the
// fuzzer reaches the tunnel as well as the refusals.
//  - A head that ends within the relay's limit always gets an answer; the relay never
//    hangs.
//  - Without the credentials nothing reaches the upstream and no tunnel opens.
//  - An opened tunnel delivers exactly the bytes the client sent behind its head.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "fuzz_loopback.hpp"
#include "launcher/internal/portvane/relay.hpp"

namespace portvane = lumrik::portvane;
using lumrik::fuzz::AsText;

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;

// Accepts one connection at a time and keeps everything it reads until the peer's end.
struct Sink {
  int fd = -1;
  std::uint16_t port = 0;
  std::mutex mu;
  int connections = 0;
  std::string last;
  std::thread thread;

  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   ::listen(fd, 16) == 0 &&
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
               "sink");
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { Run(); });
    thread.detach();  // lives as long as the fuzzing process
  }

  void Run() {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[16384];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
      {
        std::lock_guard lock(mu);
        ++connections;
        last = std::move(got);
      }
      lumrik::fuzz::CloseWithoutTimeWait(c);
    }
  }
};

struct Relay {
  Sink sink;
  portvane::RelayRuntime runtime{1};
  std::shared_ptr<portvane::SystemProxyRelay> relay;
  std::string auth;

  Relay() {
    portvane::GatewayConfig cfg;
    cfg.ChannelID = "fuzz";
    cfg.Address = "127.0.0.1";
    cfg.OutPort = sink.port;
    cfg.Protocol = "http";
    portvane::RelayEnv env;
    env.systemProxy = [](const lumrik::systemproxy::Request&) {
      return lumrik::systemproxy::ProxyResult(std::optional<std::string>());  // direct
    };
    env.gatewayPort = [](std::uint32_t) { return false; };
    auto opened = portvane::SystemProxyRelay::Open(runtime, cfg, std::move(env));
    FUZZ_CHECK(opened.has_value(), opened.error().Text());
    relay = *opened;
    auth = portvane::BasicCredentials(relay->Proxy().Username, relay->Proxy().Password);
  }
};

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Relay relay;
  std::string request(AsText(data, size));
  const bool credentials = request.find("@AUTH@") != std::string::npos;
  ReplaceAll(request, "@AUTH@", relay.auth);
  ReplaceAll(request, "@TARGET@", relay.relay->Target());

  int before;
  {
    std::lock_guard lock(relay.sink.mu);
    before = relay.sink.connections;
  }
  const auto got = lumrik::fuzz::Exchange(relay.relay->Proxy().Port, request);
  int dialed;
  std::string delivered;
  {
    std::lock_guard lock(relay.sink.mu);
    dialed = relay.sink.connections - before;
    delivered = relay.sink.last;
  }

  const auto end = request.find("\r\n\r\n");
  const bool complete = end != std::string::npos && end + 4 <= kHeadLimit;
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  const bool tunnel = got.answer.starts_with(kEstablished);
  if (!credentials) {
    FUZZ_CHECK(dialed == 0 && !tunnel, request);
  }
  if (got.reset) return 0;
  if (end == std::string::npos) FUZZ_CHECK(got.answer.empty(), request);
  if (complete) FUZZ_CHECK(got.answer.starts_with("HTTP/1.1 "), request);
  if (tunnel) {
    FUZZ_CHECK(dialed == 1, request);
    FUZZ_CHECK(delivered == request.substr(end + 4), request + "\n--\n" + delivered);
  } else if (!got.answer.empty()) {
    FUZZ_CHECK(got.answer.find("\r\nConnection: close\r\n") != std::string::npos, got.answer);
  }
  return 0;
}
