/*
 * Makes an eventfd readable when a context ends: the subscribed callback adds 1 to its counter,
 * and nothing here reads it back.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/wakefd.hpp"

namespace lumrik::base {

Result<ContextFd> ContextFd::Open(const Context& ctx) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Failf("eventfd: {}", std::strerror(errno));
  ContextFd out(fd);
  // The descriptor outlives the subscription: the destructor resets it first.
  out.sub_ = ctx.Done().OnSet([fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  });
  return out;
}

// The callback holds the descriptor number, not this object, so a move leaves it valid.
ContextFd::ContextFd(ContextFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sub_(std::move(other.sub_)) {}

ContextFd::~ContextFd() {
  sub_.Reset();
  if (fd_ >= 0) close(fd_);
}

}  // namespace lumrik::base
