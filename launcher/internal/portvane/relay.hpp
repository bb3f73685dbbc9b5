// The system-proxy relay: a loopback HTTP CONNECT proxy per channel through which
// Portvane dials the channel's upstream proxy. Every tunnel follows the current user's
// proxy settings (direct, HTTP, HTTPS or SOCKS5 system proxy), looked up afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/asio.hpp"
#include "base/io_runtime.hpp"
#include "base/result.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/systemproxy/systemproxy.hpp"

namespace lumrik::portvane {

using SystemProxyLookup = std::function<systemproxy::ProxyResult(const systemproxy::Request&)>;

// Runs every proxy lookup at once on a thread of its own: a lookup may block for seconds
// (automatic configuration on Windows), and each tunnel's budget must be spent on its own
// lookup, not on waiting behind others. Threads are reused, end after `idle` without
// work, and are joined as they end.
class LookupPool {
 public:
  explicit LookupPool(std::chrono::steady_clock::duration idle = std::chrono::seconds(30));
  ~LookupPool() { Stop(); }
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  using Job = std::move_only_function<void()>;
  void Post(Job job);
  // Runs what was posted, then joins every thread; nothing may be posted after it.
  void Stop();

 private:
  void Work();
  void JoinEndedLocked();

  const std::chrono::steady_clock::duration idle_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t waiting_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

// The threads that carry every relay of a service: a few I/O threads, each with an I/O
// context of its own that its tunnels stay on (so a tunnel needs no lock), and the pool
// for the proxy lookups.
class RelayRuntime {
 public:
  explicit RelayRuntime(unsigned ioThreads = 0);
  // Stops the I/O and joins every thread; relays should be closed first.
  ~RelayRuntime();
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;

  // Where the listeners run.
  boost::asio::io_context& Listener() { return io_.Listener(); }
  // Where the next tunnel runs, in turn.
  boost::asio::io_context& Next() { return io_.Next(); }
  LookupPool& Lookups() { return lookups_; }

 private:
  base::IoRuntime io_;  // first: its queued work and contexts go last
  LookupPool lookups_;
};

// What a relay needs of its service.
struct RelayEnv {
  SystemProxyLookup systemProxy;
  // The loop guard's view of the service: true when a channel's inbound or relay listens
  // on this loopback port.
  std::function<bool(std::uint32_t port)> gatewayPort;
};

inline constexpr auto kSystemProxyConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kRelayRequestHeadTimeout = std::chrono::seconds(5);
// Bytes in flight per direction of a tunnel: the copy buffer grows from the least to the
// most while reads keep filling it.
inline constexpr std::size_t kRelayBufferMin = 16 * 1024;
inline constexpr std::size_t kRelayBufferMax = 256 * 1024;
// A direction that never has to wait lets the other tunnels of its thread run after this
// many bytes.
inline constexpr std::size_t kRelayTurnBytes = 1024 * 1024;

class SystemProxyRelay : public std::enable_shared_from_this<SystemProxyRelay> {
 public:
  // Opens the listener and serves until Close ("listen for dynamic system proxy: ...").
  static base::Result<std::shared_ptr<SystemProxyRelay>> Open(RelayRuntime& runtime,
                                                              const GatewayConfig& cfg,
                                                              RelayEnv env);
  ~SystemProxyRelay();

  // The relay's own address and credentials ("http", "127.0.0.1", port, user, password).
  const ProxyInfo& Proxy() const { return proxy_; }
  const std::string& Target() const { return target_; }

  // Cuts every open tunnel; tunnels whose set-up spans the cut are refused.
  void Disconnect();
  // Final: cuts everything and stops listening.
  void Close();

  class Session;

 private:
  SystemProxyRelay(RelayRuntime& runtime, GatewayConfig cfg, RelayEnv env);
  boost::asio::awaitable<void> Serve(std::shared_ptr<SystemProxyRelay> self);
  std::vector<std::shared_ptr<Session>> DisconnectLocked(bool everything);

  friend class Session;
  bool Track(std::uint64_t revision, Session* session);
  void Untrack(Session* session);
  void Enroll(const std::shared_ptr<Session>& session);

  RelayRuntime& runtime_;
  GatewayConfig cfg_;  // the channel, without its relay
  RelayEnv env_;
  ProxyInfo proxy_;
  std::string target_;
  boost::asio::ip::tcp::acceptor acceptor_;

  std::mutex mu_;  // closed_, revision_, sessions_
  bool closed_ = false;
  std::uint64_t revision_ = 0;
  struct Entry {
    std::weak_ptr<Session> session;
    bool tunnel = false;
  };
  std::unordered_map<Session*, Entry> sessions_;
};

// A "Proxy-Authorization" value: "Basic " and the standard Base64 of "user:password".
std::string BasicCredentials(std::string_view user, std::string_view password);

}  // namespace lumrik::portvane
