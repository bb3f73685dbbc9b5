// Fan-out of events to WebSocket clients. Broadcast puts one shared copy of a message
// into every client's bounded queue without waiting: a client whose queue is full is
// dropped (its connection closed) rather than slowing the publisher or the others. A
// client leaves the hub by itself when its connection ends. The server's clients share
// one encoded frame, and those of one I/O thread are woken together, so the I/O threads
// write an event out in parallel.
//
//   hub.Add(ws) in WebSocketHandler::on_open, after queueing the client's first
//   messages (a snapshot), so no broadcast overtakes them. Or, when the snapshot must be
//   taken after the client subscribed (so that no change falls between the two):
//   hub.AddHeld(ws), take the snapshot, hub.Open(*ws, snapshot).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.hpp"

namespace lumrik::base {

struct EventHubOptions {
  // How many messages a held client may wait for before Open, counting the room kept
  // for its initial messages: the broadcast that finds no room left drops it. Once open,
  // its connection's own queue bounds it (HttpServerOptions::websocket_queue).
  std::size_t queue_limit = 16;
  // The room kept within queue_limit for the messages Open sends first.
  std::size_t initial_messages = 0;
};

class EventHub {
 public:
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  explicit EventHub(EventHubOptions options = {});
  ~EventHub();
  void Add(const std::shared_ptr<WebSocket>& client);
  // Adds a client whose broadcasts are held back until Open.
  void AddHeld(const std::shared_ptr<WebSocket>& client);
  // Sends initial, then what was held back for the client; later broadcasts go straight
  // to it. Does nothing for a client that is no longer held (dropped, removed, open).
  void Open(const WebSocket& client, const std::vector<std::string>& initial);
  // Harmless for a client that left already.
  void Remove(const WebSocket& client);
  // Sends message to every client; the number of clients that took it, held ones
  // included.
  std::size_t Broadcast(std::string message);
  std::size_t Clients() const;

 private:
  struct Group;
  void Insert(const std::shared_ptr<WebSocket>& client, bool held);

  const EventHubOptions options_;
  mutable std::mutex mu_;
  std::vector<Group> groups_;  // by I/O thread
};

}  // namespace lumrik::base
