// Private to the process implementations: what both platforms' states share (a lock,
// the reaped flag, the exit status and the exit signal).
#pragma once

#include <mutex>
#include <optional>

#include "base/process.hpp"

namespace lumrik::base::detail {

template <class State>
std::optional<ExitStatus> StatusOf(const State& s) {
  std::lock_guard lock(s.mu);
  if (!s.reaped) return std::nullopt;
  return s.status;
}

template <class State>
Result<ExitStatus> WaitExit(const State& s, const Context& ctx) {
  WaitAny({&s.exited, &ctx.Done()});
  if (auto st = StatusOf(s)) return *st;
  return Fail(*ctx.Err());
}

}  // namespace lumrik::base::detail
