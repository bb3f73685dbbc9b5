#include "base/task_group.hpp"

#include <utility>
#include <vector>

namespace lumrik::base {

namespace {

// Holds the threads whose owners were destroyed on them until someone else joins them.
class Reaper {
 public:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> returned;
  };

  // Never destroyed: an owner may still hand over its thread from a static destructor
  // after the exit join below ran; that thread then ends with the process.
  static Reaper& Get() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void Adopt(Entry entry) {
    std::lock_guard lock(mu_);
    adopted_.push_back(std::move(entry));
  }

  // Joins the adopted threads that are done (all of them with `all`), never the caller.
  void Join(bool all) {
    std::vector<Entry> ready;
    {
      std::lock_guard lock(mu_);
      for (auto it = adopted_.begin(); it != adopted_.end();) {
        if ((all || it->returned->load()) && it->thread.get_id() != std::this_thread::get_id()) {
          ready.push_back(std::move(*it));
          it = adopted_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : ready) e.thread.join();
  }

 private:
  std::mutex mu_;
  std::vector<Entry> adopted_;
};

// Made during start-up, so it is destroyed after every object made later: the last
// handed-over threads are joined once those objects' destructors have run.
struct JoinAtExit {
  ~JoinAtExit() { Reaper::Get().Join(/*all=*/true); }
} join_at_exit;

}  // namespace

OwnedThread::OwnedThread(std::function<void()> fn)
    : returned_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::thread([fn = std::move(fn), returned = returned_]() mutable {
    fn();
    fn = nullptr;  // the captures go before a joiner may take the thread for done
    returned->store(true);
  });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
    returned_ = std::move(other.returned_);
  }
  return *this;
}

void OwnedThread::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    Reaper::Get().Adopt({std::move(thread_), std::move(returned_)});
    return;
  }
  thread_.join();
  Reaper::Get().Join(/*all=*/false);
}

void JoinHandedOverThreads() { Reaper::Get().Join(/*all=*/true); }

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
