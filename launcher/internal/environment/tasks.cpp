#include "launcher/internal/environment/tasks.hpp"

namespace lumrik::environment {

void TaskGroup::ReapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->started && it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  Task* t = nullptr;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    t = &tasks_.emplace_back();
    ++running_;
    ++starting_;
  }
  // Creating a thread is slow next to the rest of an open; many opens at once must not
  // queue behind each other's thread creation on the group's lock.
  std::thread thread([this, t, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    t->done = true;
    --running_;
    idle_.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    t->thread = std::move(thread);
    t->started = true;
    --starting_;
    idle_.notify_all();
  }
  for (auto& f : finished) f.thread.join();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0 && starting_ == 0; });
}

void TaskGroup::Join() {
  for (;;) {
    Wait();
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->started) all.splice(all.end(), tasks_, it);
        it = next;
      }
    }
    for (auto& f : all) f.thread.join();
  }
}

}  // namespace lumrik::environment
