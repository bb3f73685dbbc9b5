// Owned tasks: a TaskGroup starts each task on a thread that it keeps, hands every task
// the group's Context, and is joined at shutdown. No task outlives its group, so a task
// never reaches an object that teardown freed first. Use one group per owner (a server,
// a service) and declare it after what its tasks use, so it is destroyed first.
// An OwnedThread is one such thread for an owner that may be torn down by it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.hpp"

namespace lumrik::base {

// One thread that is always joined. Its owner joins it on destruction; an owner destroyed
// on this very thread (an exit callback releasing the last owner) cannot, so the thread
// is then handed to the process's reaper, which joins it after its function returned: at
// the next join of any OwnedThread elsewhere, at JoinHandedOverThreads, or at exit.
// Whatever fn captures is released before the thread counts as returned.
class OwnedThread {
 public:
  OwnedThread() = default;
  explicit OwnedThread(std::function<void()> fn);
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() { Join(); }

  // Waits for the thread, or hands it to the reaper when called on the thread itself.
  void Join();
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> returned_;
};

// Waits until every thread handed to the reaper so far has ended (except the caller's
// own). Call it where nothing those threads may still wait for is held.
void JoinHandedOverThreads();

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
