#include "base/task_group.hpp"

namespace lumrik::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Shutdown(); }

void TaskGroup::ReapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Go(std::function<void(const Context&)> task) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ReapLocked(finished);
    auto& entry = tasks_.emplace_back();
    entry.thread = std::thread([this, &entry, task = std::move(task)] {
      try {
        task(ctx_);
      } catch (...) {
        // A task that throws ends itself, never the process.
      }
      std::lock_guard lock(mu_);
      entry.finished = true;
    });
  }
  for (auto& t : finished) t.join();
  return true;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
}

void TaskGroup::Wait() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), tasks_);
  }
  // Joined outside the lock: a finishing task takes it to mark itself. The entries stay
  // alive in `all` until their threads are joined.
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

void TaskGroup::Shutdown() {
  Cancel();
  Wait();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

}  // namespace lumrik::base
