// The bridge's WebSocket events: every client gets a snapshot of the environments (and of
// the update manager) on connecting, then every change as it is published.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_hub.hpp"
#include "base/json.hpp"

namespace lumrik::frontendbridge {

// {"type": type, "data": data} as one message; nullopt when data cannot be encoded.
std::optional<std::string> EncodeWebSocketEvent(std::string_view type,
                                                const base::json::Json& data);

// The most messages a client may wait for, its snapshot included: a client that falls
// further behind is dropped rather than waited for.
inline constexpr std::size_t kWebSocketQueueLimit = 16;

// The hub of the bridge's clients. A client is added (held) before its snapshot is taken:
// what is broadcast meanwhile is held back and sent right after the snapshot, so no change
// is lost between the two and none overtakes the snapshot.
std::shared_ptr<base::EventHub> NewWebSocketHub();

// Encodes the event once for every client.
void PublishWebSocketEvent(base::EventHub& hub, std::string_view type,
                           const base::json::Json& data);

}  // namespace lumrik::frontendbridge
