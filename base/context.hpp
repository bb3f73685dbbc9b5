// Cancellation and deadlines passed down from the caller. Every long operation takes
// a Context; its errors read "context canceled" and "context deadline exceeded".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace lumrik::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Canceler;

// A handle to a node of the context tree; copies share the node.
class Context {
 public:
  // The root: never canceled, no deadline.
  static Context Background();

  // Raised once the context is canceled or its deadline passes.
  const Signal& Done() const;
  // Nullopt while the context is live, else ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  // Result<> form of Err(), for early returns.
  Result<> Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when past), nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  struct Node;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Cancels its context when called or destroyed (like a deferred cancel).
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept {
    if (this != &other) {
      (*this)();
      fn_ = std::move(other.fn_);
    }
    return *this;
  }
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler() { (*this)(); }

  void operator()() {
    if (fn_) std::exchange(fn_, nullptr)();
  }
  // Hands the cancel function over; destroying this Canceler no longer cancels.
  std::function<void()> Release() { return std::exchange(fn_, nullptr); }

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Clock::time_point);
  explicit Canceler(std::function<void()> fn) : fn_(std::move(fn)) {}
  std::function<void()> fn_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for d unless ctx ends first; then its error.
Result<> SleepFor(const Context& ctx, Clock::duration d);

// Runs fn at `when` on the shared timer thread unless canceled first. Cancel() returns
// false when fn already ran or is running.
class Timer {
 public:
  Timer() = default;
  Timer(Clock::time_point when, std::function<void()> fn);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();
  bool Cancel();

 private:
  std::uint64_t id_ = 0;
};

}  // namespace lumrik::base
