/*
 * Holds one browser child and lets callers wait for it, kill it or ask its windows to close. The
 * first call to Done registers a single exit callback that stores the outcome in wait_err_ and
 * then sets done_. Wait and CloseContext go through Done, while Stop watches the child's own exit
 * signal.
 */
#include "base/process.hpp"

#include <utility>

#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser {

namespace {
constexpr std::chrono::milliseconds stopExitGrace{100};
}  // namespace

struct Process::Access {
  static std::shared_ptr<Process> Make(std::unique_ptr<base::Process> child) {
    const int pid = child->Pid();
    return std::shared_ptr<Process>(new Process(std::move(child), pid));
  }
};

std::shared_ptr<Process> WrapChild(std::unique_ptr<base::Process> child) {
  return Process::Access::Make(std::move(child));
}

Process::Process(std::unique_ptr<base::Process> child, int pid)
    : child_(std::move(child)), pid_(pid) {}

// The exit callback captures this, so the watch is dropped before the members it writes are
// destroyed.
Process::~Process() { exit_watch_.Reset(); }

const base::Signal& Process::Done() {
  std::call_once(wait_once_, [this] {
    exit_watch_ = child_->Exited().OnSet([this] {
      // Stored before done_ is set, so a waiter released by the signal finds the outcome already
      // written.
      wait_err_ = platform::ExitOutcome(child_->Status(), forced_.load());
      done_.Set();
    });
  });
  return done_;
}

base::Result<> Process::Wait() {
  Done().Wait();
  return base::FromOptional(wait_err_);
}

base::Result<> Process::Stop() {
  // Set before the kill, because the exit callback reads this flag as soon as the child ends.
  forced_.store(true);
  auto killed = child_->Kill();
  if (killed || killed.error().Is(base::ErrProcessDone)) return base::Ok();
  // A browser that exited on its own while being stopped refuses the termination; its
  // finished wait makes the stop a success.
  if (child_->Exited().WaitFor(stopExitGrace)) return base::Ok();
  return killed;
}

base::Result<> Process::CloseContext(const base::Context& ctx) {
  const base::Signal& done = Done();
  auto [close_ctx, cancel] = base::WithTimeout(ctx, close_timeout_);
  if (done.IsSet()) return base::Ok();
  if (auto err = close_ctx.Err()) return base::Fail(*err);
  if (auto requested = platform::RequestClose(*child_); !requested) {
    // The browser can exit between the check above and the request; that counts as closed.
    if (done.IsSet() || requested.error().Is(base::ErrProcessDone)) return base::Ok();
    return requested;
  }
  base::WaitAny({&done, &close_ctx.Done()});
  if (done.IsSet()) return base::Ok();
  return base::Fail(
      base::Wrap(close_ctx.Err().value_or(base::ErrCanceled), "wait for browser windows to close"));
}

}  // namespace lumrik::browser
