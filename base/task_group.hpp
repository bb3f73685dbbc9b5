// Owned tasks: a TaskGroup starts each task on a thread that it keeps, hands every task
// the group's Context, and is joined at shutdown. No task outlives its group, so a task
// never reaches an object that teardown freed first. Use one group per owner (a server,
// a service) and declare it after what its tasks use, so it is destroyed first.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.hpp"

namespace lumrik::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  // Cancels the group's context and waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task(ctx) on a thread of its own. False, and the task is not run, once the
  // group is shutting down.
  bool Go(std::function<void(const Context&)> task);

  // Ends the group's context: tasks should return soon. New tasks are refused.
  void Cancel();
  // Waits until every task started so far has returned.
  void Wait();
  // Cancel, then Wait.
  void Shutdown();

  const Context& Ctx() const { return ctx_; }
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void ReapLocked(std::list<std::thread>& out);

  Context ctx_ = Context::Background();
  Canceler cancel_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace lumrik::base
