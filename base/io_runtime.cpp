#include "base/io_runtime.hpp"

#include <algorithm>

#include "base/asio.hpp"

namespace lumrik::base {

namespace net = boost::asio;

// An io_context whose queued work can be destroyed ahead of the context itself.
class IoRuntime::Context : public net::io_context {
 public:
  Context() : net::io_context(1), work_(net::make_work_guard(*this)) {}
  void ReleaseWork() { work_.reset(); }
  using net::io_context::shutdown;

 private:
  net::executor_work_guard<net::io_context::executor_type> work_;
};

IoRuntime::IoRuntime(unsigned io_threads) {
  if (io_threads == 0) io_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (unsigned i = 0; i < io_threads; ++i) ios_.push_back(std::make_unique<Context>());
  for (auto& io : ios_) threads_.emplace_back([&io = *io] { io.run(); });
}

void IoRuntime::Stop() {
  for (auto& io : ios_) {
    io->ReleaseWork();
    io->stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

IoRuntime::~IoRuntime() {
  Stop();
  // Queued work holds sessions, and a session may hold a listener that lives on another
  // context: every queue goes before any context does.
  for (auto& io : ios_) io->shutdown();
}

net::io_context& IoRuntime::Listener() { return *ios_.front(); }
net::io_context& IoRuntime::Next() { return *ios_[next_++ % ios_.size()]; }

WorkerPool::WorkerPool(unsigned threads, std::size_t max_pending)
    : max_threads_(std::max(threads, 1u)), max_pending_(std::max<std::size_t>(max_pending, 1)) {
  // One thread from the start: the first job must not wait for a thread to be made, which
  // stalls while another thread of the process loads a library.
  threads_.emplace_back([this] { Work(); });
  idle_ = 1;
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

bool WorkerPool::TryPost(std::function<void()> job) {
  if (++pending_ > max_pending_) {
    --pending_;
    return false;
  }
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Every queued job beyond the idle threads' count is one more thread, up to the cap.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_ && !stopping_) {
      try {
        threads_.emplace_back([this] { Work(); });
        ++idle_;
      } catch (...) {
        // No thread to be had: with none at all the job would never run.
        if (threads_.empty()) {
          jobs_.pop_back();
          --pending_;
          return false;
        }
      }
      return true;
    }
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and everything queued has run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    // A job that throws loses itself, never the pool's thread.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // its captures go before the count says it is done
    lock.lock();
    ++idle_;
    // Under the lock: a job posted once the count fell finds this thread idle.
    --pending_;
  }
}

}  // namespace lumrik::base
