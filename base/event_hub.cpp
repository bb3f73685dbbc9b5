#include "base/event_hub.hpp"

#include <algorithm>

namespace lumrik::base {

void EventHub::Add(const std::shared_ptr<WebSocket>& client) {
  if (!client || client->Done().IsSet()) return;
  std::lock_guard lock(mu_);
  // Ended clients go here rather than from their own close, which may run while a
  // broadcast holds the lock.
  std::erase_if(clients_, [](const auto& c) { return c->Done().IsSet(); });
  clients_.push_back(client);
}

void EventHub::Remove(const WebSocket& client) {
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [&](const auto& c) { return c.get() == &client; });
}

std::size_t EventHub::Broadcast(std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  std::lock_guard lock(mu_);
  std::size_t sent = 0;
  // Send never blocks; a client that fails it (full queue, or ended) is dropped here.
  std::erase_if(clients_, [&](const auto& c) {
    if (c->Send(shared)) {
      ++sent;
      return false;
    }
    return true;
  });
  return sent;
}

std::size_t EventHub::Clients() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(),
                                                [](const auto& c) { return !c->Done().IsSet(); }));
}

}  // namespace lumrik::base
