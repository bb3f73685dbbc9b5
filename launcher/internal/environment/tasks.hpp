// The background tasks of environments: each runs on a thread of its own, and the group
// joins them all, so no thread outlives what it uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace lumrik::environment {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; threads of tasks that have ended are joined first, so a
  // long run does not collect them.
  void Go(std::function<void()> fn);
  // Waits for every task, including tasks that running ones start meanwhile.
  void Join();
  // Waits until no task runs.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    bool started = false;  // thread assigned: only then may it be joined
    bool done = false;
  };
  void ReapLocked(std::list<Task>& finished);

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
  std::size_t running_ = 0;
  std::size_t starting_ = 0;  // threads being created outside the lock
};

}  // namespace lumrik::environment
