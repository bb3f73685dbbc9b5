// The one-shot configuration pipe of a browser launch: the launcher creates it before the
// browser starts, accepts the started browser alone, sends the runtime configuration (and
// the plugin manifest) and waits for the browser to confirm or refuse it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"
#include "launcher/internal/plugins/plugins.hpp"

namespace lumrik::configipc {

inline constexpr std::size_t MaxFrameSize = 1048576;
inline constexpr std::chrono::milliseconds ExchangeTimeout{10000};
inline constexpr std::chrono::milliseconds PluginExchangeTimeout{60000};
inline constexpr int ProtocolVersion = 2;

extern const base::Error ErrInvalidConfiguration;  // "browser rejected fingerprint configuration"
extern const base::Error ErrProtocol;  // "invalid fingerprint configuration protocol message"

namespace detail {
class Conn;
class Endpoint;
}  // namespace detail

struct ListenOptions {
  // Replaces ExchangeTimeout or PluginExchangeTimeout (tests).
  std::optional<std::chrono::milliseconds> timeout;
};

class Server {
 public:
  Server();  // without an endpoint: Exchange fails
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The pipe path for "--ep="; empty without an endpoint.
  std::string Endpoint() const;
  // Runs the exchange once with the browser whose process ID is peer_pid; any other
  // client is disconnected and the pipe waits on. Later calls return the first outcome.
  base::Result<> Exchange(const base::Context& ctx, int peer_pid);
  // The conversation alone, over a connection the caller holds: no accept, no peer check,
  // no deadline of its own. Repeatable; the load result is the last call's. For the fuzz
  // target, which feeds the browser's side from memory.
  base::Result<> Converse(detail::Conn& conn);
  // The browser's load result once Exchange has succeeded with a manifest.
  std::optional<plugins::LoadResult> PluginResult() const;
  // Closes the endpoint; every call reports the first close's outcome.
  base::Result<> Close();

  struct Access;

 private:
  friend struct Access;
  base::Result<> RunExchange(const base::Context& ctx, int peer_pid);

  std::unique_ptr<detail::Endpoint> endpoint_;
  base::Clock::time_point deadline_{};
  std::string config_;  // trimmed
  std::string frame_;
  std::string revision_;
  std::optional<plugins::Manifest> plugins_;
  std::optional<plugins::LoadResult> plugin_result_;

  mutable std::mutex exchange_mu_;
  bool exchanged_ = false;
  std::optional<base::Error> exchange_err_;
};

base::Result<std::unique_ptr<Server>> Listen(std::string_view config,
                                             const ListenOptions& options = {});
base::Result<std::unique_ptr<Server>> ListenWithPlugins(std::string_view config,
                                                        plugins::Manifest manifest,
                                                        const ListenOptions& options = {});

// Frames: a 4-byte big-endian payload length (1..MaxFrameSize), then the payload.
base::Result<std::string> EncodeFrame(std::string_view payload);
base::Result<> ValidFrameLength(std::size_t length);

}  // namespace lumrik::configipc
