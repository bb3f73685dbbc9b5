#include "launcher/internal/environment/tasks.hpp"

namespace lumrik::environment {

void TaskGroup::reapLocked(std::list<task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<task> finished;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    auto& t = tasks_.emplace_back();
    ++running_;
    t.thread = std::thread([this, &t, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      t.done = true;
      --running_;
      idle_.notify_all();
    });
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void TaskGroup::Join() {
  for (;;) {
    Wait();
    std::list<task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace lumrik::environment
