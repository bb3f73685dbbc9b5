// Fan-out of events to WebSocket clients. Broadcast puts one shared copy of a message
// into every client's bounded queue without waiting: a client whose queue is full is
// dropped (its connection closed) rather than slowing the publisher or the others. A
// client leaves the hub by itself when its connection ends. The server's clients share
// one encoded frame, and those of one I/O thread are woken together, so the I/O threads
// write an event out in parallel.
//
//   hub.Add(ws) in WebSocketHandler::on_open, after queueing the client's first
//   messages (a snapshot), so no broadcast overtakes them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.hpp"

namespace lumrik::base {

class EventHub {
 public:
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  EventHub();
  ~EventHub();
  void Add(const std::shared_ptr<WebSocket>& client);
  // Harmless for a client that left already.
  void Remove(const WebSocket& client);
  // Sends message to every client; the number of clients that took it.
  std::size_t Broadcast(std::string message);
  std::size_t Clients() const;

 private:
  struct Group;
  mutable std::mutex mu_;
  std::vector<Group> groups_;  // by I/O thread
};

}  // namespace lumrik::base
