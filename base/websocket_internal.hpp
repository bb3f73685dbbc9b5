// What the event hub needs of the server's WebSockets to fan one event out cheaply: the
// frame encoded once for every client, and the clients of one I/O thread woken by one
// post instead of one post each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumrik::base::websocket_detail {

// An unmasked frame as the server sends it, header and payload in one string.
std::string EncodeFrame(std::uint8_t first, std::string_view payload);

// Implemented by every WebSocket the server accepts. Thread-safe unless said otherwise.
class FanOutTarget {
 public:
  virtual ~FanOutTarget() = default;
  // Identifies the I/O thread the connection runs on; equal for connections that share one.
  virtual const void* Loop() const = 0;
  // Queues a frame from EncodeFrame as Send queues a message, and fails as Send does. On
  // success `flush` says whether the caller must have FlushQueued run on the connection's
  // thread (no wake-up is pending for it yet).
  virtual bool QueueFrame(std::shared_ptr<const std::string> frame, bool& flush) = 0;
  // Runs job on the connection's I/O thread; false, and job dropped, once the connection
  // has ended (its thread may be gone).
  virtual bool Post(std::function<void()> job) = 0;
  // On the connection's I/O thread: writes what is queued, or wakes its writer.
  virtual void FlushQueued() = 0;
};

}  // namespace lumrik::base::websocket_detail
