// Concurrency primitives: a one-shot Signal, a BoundedQueue whose TryPush drops when
// full, and WaitAny over several of them with an optional time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumrik::base {

using Clock = std::chrono::steady_clock;

namespace detail {
// One waiter blocked in WaitAny; sources poke it when they become ready.
struct WaitNode {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
  void Poke() {
    {
      std::lock_guard lock(mu);
      poked = true;
    }
    cv.notify_all();
  }
};

// The waiter list that every selectable source keeps.
class WaiterList {
 public:
  void Add(const std::shared_ptr<WaitNode>& node);
  void Remove(const std::shared_ptr<WaitNode>& node);
  void PokeAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};
}  // namespace detail

// Something WaitAny can wait on.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual bool Ready() const = 0;
  virtual detail::WaiterList& Waiters() const = 0;
};

// A one-shot signal. Copies share one state, like a channel that is closed once.
class Signal : public Selectable {
 public:
  Signal();

  // Raises the signal; returns false when it was raised already.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  // True when raised within the time limit.
  bool WaitFor(Clock::duration limit) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs fn once the signal is raised (at once when it already is). The returned
  // handle unregisters fn when destroyed; fn never runs after that.
  class Subscription;
  [[nodiscard]] Subscription OnSet(std::function<void()> fn) const;

  bool Ready() const override { return IsSet(); }
  detail::WaiterList& Waiters() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Signal::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void Reset();

 private:
  friend class Signal;
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A FIFO queue of fixed capacity. Copies share one queue.
template <class T>
class BoundedQueue : public Selectable {
 public:
  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Adds value unless the queue is full; a full queue drops it and returns false.
  bool TryPush(T value) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_one();
    state_->waiters.PokeAll();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(state_->mu);
    return PopLocked();
  }

  T Pop() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->items.empty(); });
    return *PopLocked();
  }

  std::optional<T> PopFor(Clock::duration limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->items.empty(); }))
      return std::nullopt;
    return PopLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  bool Ready() const override { return Size() > 0; }
  detail::WaiterList& Waiters() const override { return state_->waiters; }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::size_t capacity;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    detail::WaiterList waiters;
  };

  std::optional<T> PopLocked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  std::shared_ptr<State> state_;
};

// Waits until one of the sources is ready and returns its index (the first ready one
// in list order), or nullopt when the limit passes first. No limit waits for ever.
std::optional<std::size_t> WaitAny(std::initializer_list<const Selectable*> sources,
                                   std::optional<Clock::duration> limit = std::nullopt);
std::optional<std::size_t> WaitAny(const std::vector<const Selectable*>& sources,
                                   std::optional<Clock::duration> limit = std::nullopt);

}  // namespace lumrik::base
