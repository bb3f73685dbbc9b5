#include "base/sync.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace lumrik::base {

namespace detail {
void WaiterList::Add(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mu_);
  nodes_.push_back(node);
}
void WaiterList::Remove(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mu_);
  std::erase(nodes_, node);
}
void WaiterList::PokeAll() {
  std::vector<std::shared_ptr<WaitNode>> nodes;
  {
    std::lock_guard lock(mu_);
    nodes = nodes_;
  }
  for (auto& node : nodes) node->Poke();
}
}  // namespace detail

struct Signal::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> callbacks;
  // Serialises callbacks with unsubscription, so a destroyed Subscription's fn never runs.
  std::recursive_mutex callback_mu;
  detail::WaiterList waiters;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Set() {
  // A local owner: a waiter may destroy this Signal as soon as it sees the signal raised,
  // while the rest of Set still runs here.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->set) return false;
  }
  // Held from before the callbacks are taken until they are destroyed: a Subscription
  // reset meanwhile waits here, so once it returns its fn has neither a run nor a capture
  // left on this thread. Otherwise the fn's captures could outlive every other owner and
  // be destroyed here, on the very thread that raised the signal (a process's own exit
  // watcher tearing that process down).
  std::lock_guard cb_lock(state->callback_mu);
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->set) return false;
    state->set = true;
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  state->waiters.PokeAll();
  for (auto& [id, fn] : callbacks) (*fn)();
  callbacks.clear();
  return true;
}

bool Signal::IsSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->set; });
}

bool Signal::WaitFor(Clock::duration limit) const { return WaitUntil(Clock::now() + limit); }

bool Signal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->set; });
}

detail::WaiterList& Signal::Waiters() const { return state_->waiters; }

Signal::Subscription Signal::OnSet(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->set) {
      sub.state_ = state_;
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace(sub.id_, std::make_shared<std::function<void()>>(std::move(fn)));
      return sub;
    }
  }
  fn();
  return sub;
}

Signal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Signal::Subscription& Signal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Signal::Subscription::~Subscription() { Reset(); }

void Signal::Subscription::Reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  // Wait out a callback that Set() may be running right now.
  { std::lock_guard cb_lock(state_->callback_mu); }
  state_.reset();
  id_ = 0;
}

std::optional<std::size_t> WaitAny(const std::vector<const Selectable*>& sources,
                                   std::optional<Clock::duration> limit) {
  auto ready_index = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (sources[i]->Ready()) return i;
    return std::nullopt;
  };
  if (auto i = ready_index()) return i;
  auto node = std::make_shared<detail::WaitNode>();
  for (const Selectable* s : sources) s->Waiters().Add(node);
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  std::optional<std::size_t> result;
  while (true) {
    if ((result = ready_index())) break;
    std::unique_lock lock(node->mu);
    if (deadline) {
      if (!node->cv.wait_until(lock, *deadline, [&] { return node->poked; })) {
        lock.unlock();
        result = ready_index();
        break;
      }
    } else {
      node->cv.wait(lock, [&] { return node->poked; });
    }
    node->poked = false;
  }
  for (const Selectable* s : sources) s->Waiters().Remove(node);
  return result;
}

std::optional<std::size_t> WaitAny(std::initializer_list<const Selectable*> sources,
                                   std::optional<Clock::duration> limit) {
  return WaitAny(std::vector<const Selectable*>(sources), limit);
}

}  // namespace lumrik::base
