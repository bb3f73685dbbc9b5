// The threads that carry the program's network I/O: a fixed set of I/O threads, each
// with an I/O context of its own, and a bounded pool for work that may block. Every
// listener of a process (HTTP servers, relays) runs on one shared runtime: a connection
// is pinned to one context for its whole life, so its own state needs no lock.
//
// Hold the runtime in a std::shared_ptr and give each user a copy; the last owner's
// destructor stops and joins every thread, then destroys work still queued before any
// context goes, so a session that ends late never reaches a listener that is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumrik::base {

class IoRuntime {
 public:
  // 0 I/O threads: one per core, at most 16.
  explicit IoRuntime(unsigned io_threads = 0);
  // Stop, then every queued piece of work is destroyed before any context. Must not run
  // on one of its own threads.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // Where listeners run.
  boost::asio::io_context& Listener();
  // Where the next connection runs, in turn.
  boost::asio::io_context& Next();
  std::size_t IoThreads() const { return ios_.size(); }
  // Stops the I/O and joins the threads; queued work stays queued until destruction, for
  // owners that must stop other threads in between. Idempotent.
  void Stop();

  class Context;

 private:
  std::vector<std::unique_ptr<Context>> ios_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// Up to a fixed number of threads for blocking work, with a bounded backlog: TryPost
// refuses rather than queueing without end, so a burst is answered at once instead of
// piling up. One thread starts at once; another only when a job finds every started one
// busy, so a program's start does not wait for threads that would sit idle. The
// destructor runs what was queued and joins the threads.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 8, std::size_t max_pending = 1024);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when max_pending jobs are queued or running already.
  [[nodiscard]] bool TryPost(std::function<void()> job);
  std::size_t Pending() const { return pending_.load(); }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_, as are the three below
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;  // threads started and not running a job
  bool stopping_ = false;
  unsigned max_threads_;
  std::size_t max_pending_;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace lumrik::base
