// POSIX: a descriptor that becomes readable once a context ends, so poll() can wait on
// a context beside sockets, pipes and inotify descriptors.
#pragma once

#include "base/context.hpp"
#include "base/result.hpp"

namespace lumrik::base {

class ContextFd {
 public:
  static Result<ContextFd> Open(const Context& ctx);
  ContextFd(ContextFd&& other) noexcept;
  ContextFd& operator=(ContextFd&&) = delete;
  ContextFd(const ContextFd&) = delete;
  ~ContextFd();

  int Fd() const { return fd_; }

 private:
  explicit ContextFd(int fd) : fd_(fd) {}
  int fd_ = -1;
  Signal::Subscription sub_;
};

}  // namespace lumrik::base
