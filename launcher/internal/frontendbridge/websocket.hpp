// The bridge's WebSocket events: every client gets a snapshot of the environments (and of
// the update manager) on connecting, then every change as it is published.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace lumrik::frontendbridge {

// {"type": type, "data": data} as one message; nullopt when data cannot be encoded.
std::optional<std::string> EncodeWebSocketEvent(std::string_view type,
                                                const base::json::Json& data);

// The connected clients. A client is registered before its snapshot is taken: what is
// broadcast meanwhile is held back and sent right after the snapshot, so no change is
// lost between the two and none overtakes the snapshot. A client whose queue is full (16
// messages, held back ones included) is dropped rather than waited for.
class WebSocketHub {
 public:
  static constexpr std::size_t queueLimit = 16;

  void Add(const std::shared_ptr<base::WebSocket>& client);
  // Queues the initial events, then what was held back; later broadcasts go straight to
  // the client.
  void Open(const base::WebSocket& client, const std::vector<std::string>& initial);
  // Harmless for a client that is gone already.
  void Remove(const base::WebSocket& client);
  // Encodes the event once for every client.
  void Broadcast(std::string_view type, const base::json::Json& data);
  std::size_t Clients() const;

 private:
  struct Entry {
    std::shared_ptr<base::WebSocket> ws;
    bool opened = false;
    std::vector<std::shared_ptr<const std::string>> held;
  };
  mutable std::mutex mu_;
  std::vector<Entry> clients_;
};

}  // namespace lumrik::frontendbridge
