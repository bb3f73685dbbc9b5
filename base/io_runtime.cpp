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
    : pool_(std::make_unique<net::thread_pool>(std::max(threads, 1u))),
      max_pending_(std::max<std::size_t>(max_pending, 1)) {}

WorkerPool::~WorkerPool() { pool_->join(); }

bool WorkerPool::TryPost(std::function<void()> job) {
  if (++pending_ > max_pending_) {
    --pending_;
    return false;
  }
  net::post(*pool_, [this, job = std::move(job)] {
    // A job that throws loses itself, never the pool's thread.
    try {
      job();
    } catch (...) {
    }
    --pending_;
  });
  return true;
}

}  // namespace lumrik::base
