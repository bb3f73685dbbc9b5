#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumrik::base {

const Error ErrCanceled = Error::Named("context canceled");
const Error ErrDeadlineExceeded = Error::Named("context deadline exceeded");

namespace {

// One thread serves every timer of the process; it is joined at exit.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may still be cancelled from static destructors after the
    // exit join below (those scheduled then never fire).
    static TimerService* service = new TimerService();
    return *service;
  }

  std::uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    if (!stopped_ && !thread_.joinable()) {
      thread_ = std::thread([this] { Loop(); });
      thread_id_ = thread_.get_id();
    }
    cv_.notify_all();
    return id;
  }

  bool Cancel(std::uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    // Wait until a running callback of this timer has finished, unless that callback is
    // the caller (a callback may release the last owner of its own timer).
    if (std::this_thread::get_id() != thread_id_) cv_.wait(lock, [&] { return running_ != id; });
    return false;
  }

  // Ends the thread after the callback it may be running; pending timers stay queued.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (const Clock::time_point when = it->first.first; Clock::now() < when) {
        // A copy: Cancel may erase the entry, and its key with it, during the wait.
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second);
      running_ = it->first.second;
      queue_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;
  bool stopped_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

// Made during start-up, so the timer thread serves every object made later until that
// object's destructor has run.
struct StopTimersAtExit {
  ~StopTimersAtExit() { TimerService::Get().Stop(); }
} stop_timers_at_exit;

}  // namespace

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  std::optional<Error> err;
  Signal done;
  Signal::Subscription parent_sub;
  Timer timer;

  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    done.Set();
  }
};

Timer::Timer(Clock::time_point when, std::function<void()> fn)
    : id_(TimerService::Get().Schedule(when, std::move(fn))) {}
Timer::Timer(Timer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}
Timer::~Timer() { Cancel(); }
bool Timer::Cancel() {
  if (id_ == 0) return false;
  return TimerService::Get().Cancel(std::exchange(id_, 0));
}

Context Context::Background() {
  // Never destroyed: tasks still ending at exit may hold children of the root
  // while static destructors run at exit.
  static const std::shared_ptr<Node>* root = new std::shared_ptr<Node>(std::make_shared<Node>());
  return Context(*root);
}

const Signal& Context::Done() const { return node_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(node_->mu);
  return node_->err;
}

Result<> Context::Check() const { return FromOptional(Err()); }

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - Clock::now();
  return std::max(left, Clock::duration::zero());
}

namespace {
std::shared_ptr<Context::Node> NewChild(const std::shared_ptr<Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  node->deadline = parent->deadline;
  return node;
}

void LinkToParent(const std::shared_ptr<Context::Node>& node) {
  std::weak_ptr<Context::Node> weak = node;
  auto& parent = node->parent;
  node->parent_sub = parent->done.OnSet([weak, parent_raw = parent.get()] {
    if (auto n = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent_raw->mu);
        why = parent_raw->err;
      }
      n->Cancel(why ? *why : ErrCanceled);
    }
  });
}
}  // namespace

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto node = NewChild(parent.node_);
  LinkToParent(node);
  std::weak_ptr<Context::Node> weak = node;
  return {Context(node), Canceler([weak] {
            if (auto n = weak.lock()) n->Cancel(ErrCanceled);
          })};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (parent.node_->deadline && *parent.node_->deadline <= deadline) return WithCancel(parent);
  auto node = NewChild(parent.node_);
  node->deadline = deadline;
  LinkToParent(node);
  std::weak_ptr<Context::Node> weak = node;
  if (Clock::now() >= deadline) {
    node->Cancel(ErrDeadlineExceeded);
  } else {
    node->timer = Timer(deadline, [weak] {
      if (auto n = weak.lock()) n->Cancel(ErrDeadlineExceeded);
    });
  }
  return {Context(node), Canceler([weak] {
            if (auto n = weak.lock()) n->Cancel(ErrCanceled);
          })};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Result<> SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.Done().WaitFor(d)) return Fail(*ctx.Err());
  return {};
}

}  // namespace lumrik::base
