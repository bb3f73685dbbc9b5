#include "base/event_hub.hpp"

#include <algorithm>

#include "base/websocket_internal.hpp"

namespace lumrik::base {

namespace {

struct Member {
  std::shared_ptr<WebSocket> socket;
  websocket_detail::FanOutTarget* target;                   // null: a WebSocket of some other kind
  bool held = false;                                        // until Open
  std::vector<std::shared_ptr<const std::string>> waiting;  // while held
};

}  // namespace

struct EventHub::Group {
  const void* loop;  // null for the members without a target
  std::vector<Member> members;
};

EventHub::EventHub(EventHubOptions options) : options_(options) {}
EventHub::~EventHub() = default;

void EventHub::Add(const std::shared_ptr<WebSocket>& client) { Insert(client, false); }

void EventHub::AddHeld(const std::shared_ptr<WebSocket>& client) { Insert(client, true); }

void EventHub::Insert(const std::shared_ptr<WebSocket>& client, bool held) {
  if (!client || client->Done().IsSet()) return;
  auto* target = dynamic_cast<websocket_detail::FanOutTarget*>(client.get());
  const void* loop = target ? target->Loop() : nullptr;
  std::lock_guard lock(mu_);
  // Ended clients go here rather than from their own close, which may run while a
  // broadcast holds the lock.
  for (auto& g : groups_)
    std::erase_if(g.members, [](const Member& m) { return m.socket->Done().IsSet(); });
  auto group = std::ranges::find(groups_, loop, &Group::loop);
  if (group == groups_.end()) group = groups_.insert(groups_.end(), Group{loop, {}});
  group->members.push_back({client, target, held, {}});
}

void EventHub::Open(const WebSocket& client, const std::vector<std::string>& initial) {
  std::lock_guard lock(mu_);
  for (auto& g : groups_) {
    auto it = std::ranges::find_if(
        g.members, [&](const Member& m) { return m.held && m.socket.get() == &client; });
    if (it == g.members.end()) continue;
    // Under the lock, so that no broadcast gets between these and what follows them.
    bool sent = true;
    for (const auto& message : initial) sent = sent && it->socket->Send(message);
    for (auto& message : it->waiting) sent = sent && it->socket->Send(std::move(message));
    it->waiting.clear();
    it->held = false;
    if (!sent) g.members.erase(it);
    return;
  }
}

void EventHub::Remove(const WebSocket& client) {
  std::lock_guard lock(mu_);
  for (auto& g : groups_)
    std::erase_if(g.members, [&](const Member& m) { return m.socket.get() == &client; });
}

std::size_t EventHub::Broadcast(std::string message) {
  const auto frame =
      std::make_shared<const std::string>(websocket_detail::EncodeFrame(0x81, message));
  auto shared = std::make_shared<const std::string>(std::move(message));
  std::lock_guard lock(mu_);
  std::size_t sent = 0;
  for (auto& g : groups_) {
    std::vector<Member> flush;
    // Neither call blocks; a client that fails it (full queue, or ended) is dropped here.
    std::erase_if(g.members, [&](Member& m) {
      if (m.held) {
        if (m.waiting.size() + options_.initial_messages >= options_.queue_limit) {
          m.socket->Close();
          return true;
        }
        m.waiting.push_back(shared);
        ++sent;
        return false;
      }
      bool wake = false;
      if (m.target ? !m.target->QueueFrame(frame, wake) : !m.socket->Send(shared)) return true;
      ++sent;
      if (wake) flush.push_back(m);
      return false;
    });
    if (flush.empty()) continue;
    // One post wakes the group, through any member still running on its thread: one that
    // ended may have seen its thread go.
    auto list = std::make_shared<const std::vector<Member>>(std::move(flush));
    auto job = [list] {
      for (const Member& m : *list) m.target->FlushQueued();
    };
    for (const Member& m : *list)
      if (m.target->Post(job)) break;
  }
  return sent;
}

std::size_t EventHub::Clients() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& g : groups_)
    n += static_cast<std::size_t>(std::ranges::count_if(
        g.members, [](const Member& m) { return !m.socket->Done().IsSet(); }));
  return n;
}

}  // namespace lumrik::base
