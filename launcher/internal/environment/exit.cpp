#include <algorithm>
#include <set>

#include "launcher/internal/environment/service_internal.hpp"
#include "launcher/internal/perflog/perflog.hpp"

namespace lumrik::environment {

using Err = base::Error;
using base::Fail;
using base::Result;

namespace {

std::optional<Err> errorOf(const Result<>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::optional<Err> syncFailure(const std::optional<Err>& err) {
  if (!err) return std::nullopt;
  return base::Wrap(*err, "profile synchronization failed");
}

std::optional<Err> cleanupFailure(const std::optional<Err>& err) {
  if (!err) return std::nullopt;
  return Err("proxy cleanup failed");
}

}  // namespace

namespace detail {

void WatchExit(const Dependencies& deps, Store& store, Handover h) {
  h.process->Done().Wait();
  const std::optional<Err> exitErr = errorOf(h.process->Wait());
  auto trace = perflog::Start(h.environmentID, perflog::op::kEnvironmentAfterExit);
  trace.Stage("cleanup_proxy");
  const std::string exitedAt = NowText();
  const auto marked = store.MarkStoppingForOperation(h.operation, h.environmentID);

  const std::optional<Err> cleanupErr = errorOf(CleanupChannel(deps, h.channel));
  trace.FinishStage(cleanupErr);
  std::optional<Err> finalizeErr;
  if (deps.CacheSync && h.syncPrepared) {
    trace.Stage("profile_sync_finalize");
    auto [fctx, cancel] =
        base::WithTimeout(base::Context::Background(), EffectiveCacheSyncTimeout(deps));
    finalizeErr = errorOf(deps.CacheSync->Finalize(fctx, h.session, h.userDataDir));
    cancel();
    trace.FinishStage(finalizeErr);
  }

  std::string state(!exitErr || marked.wasStopping ? kStopped : kFailed);
  if (cleanupErr || finalizeErr) state = kFailed;
  const auto joined = Err::Join({marked.wasStopping ? std::nullopt : exitErr,
                                 syncFailure(finalizeErr), cleanupFailure(cleanupErr)});
  (void)store.FinishOperation(h.operation, Status{.EnvironmentID = h.environmentID,
                                                  .EnvironmentName = h.environmentName,
                                                  .State = state,
                                                  .UserDataDir = h.userDataDir,
                                                  .PID = h.pid,
                                                  .Proxy = h.proxy,
                                                  .StartedAt = h.startedAt,
                                                  .ExitedAt = exitedAt,
                                                  .ExitError = joined ? joined->Text() : "",
                                                  .Plugins = h.plugins});
  trace.End(joined);
}

void FinishFailedStart(const Dependencies& deps, Store& store, Handover h, Err startError) {
  const base::Signal& done = h.process->Done();
  const auto interval = deps.FailedStartStopRetryInterval.count() > 0
                            ? deps.FailedStartStopRetryInterval
                            : std::chrono::milliseconds(kFailedStartStopRetryInterval);
  // A browser that survives every stop must not hold the environment for ever.
  const auto deadline = base::Clock::now() + deps.FailedStartStopLimit;
  (void)h.process->Stop();
  bool exited = done.IsSet();
  while (!exited) {
    const auto now = base::Clock::now();
    if (now >= deadline) break;
    exited = done.WaitFor(std::min<base::Clock::duration>(interval, deadline - now));
    if (!exited) (void)h.process->Stop();
  }
  const std::optional<Err> exitErr =
      exited ? errorOf(h.process->Wait()) : Err("browser did not exit after stop requests");
  const std::string exitedAt = NowText();

  const std::optional<Err> cleanupErr = errorOf(CleanupChannel(deps, h.channel));
  std::optional<Err> cancelErr;
  if (h.syncPrepared && deps.CacheSync) {
    auto [cctx, cancel] =
        base::WithTimeout(base::Context::Background(), EffectiveCacheSyncTimeout(deps));
    cancelErr = errorOf(deps.CacheSync->Cancel(cctx, h.session));
    cancel();
  }
  const auto joined =
      Err::Join({startError, exitErr, syncFailure(cancelErr), cleanupFailure(cleanupErr)});
  auto current = store.Get(h.environmentID);
  (void)store.FinishOperation(h.operation,
                              Status{.EnvironmentID = h.environmentID,
                                     .EnvironmentName = h.environmentName,
                                     .State = std::string(kFailed),
                                     .UserDataDir = h.userDataDir,
                                     .PID = h.pid,
                                     .Proxy = h.proxy,
                                     .ExitedAt = exitedAt,
                                     .ExitError = joined ? joined->Text() : "",
                                     .Plugins = current ? current->Plugins : std::nullopt});
}

}  // namespace detail

Result<CloseResponse> Service::Close(std::string_view environmentID) const {
  Store& store = *shared_->deps.Store;
  auto trace = perflog::Start(environmentID, perflog::op::kEnvironmentClose);
  trace.Stage("request_close_and_wait_exit");
  auto result = [&]() -> Result<CloseResponse> {
    auto stop = store.BeginStop(environmentID);
    if (!stop) return Fail(StateError(stop.error()));
    const std::string id = CanonicalID(environmentID);
    auto closed = stop->process->CloseContext(base::Context::Background());
    if (closed) return CloseResponse{true, id, stop->status};
    // The exit may have come just after the wait ran out: then the close worked, and
    // the environment must not be shown running again.
    if (stop->process->Done().IsSet()) {
      auto current = store.Get(id);
      return CloseResponse{true, id, current ? *current : stop->status};
    }
    if (store.RestoreRunning(stop->operation, stop->status))
      return Fail(base::Wrap(closed.error(), "close browser environment"));
    auto current = store.Get(id);
    if (current && (current->State == kStopped || current->State == kFailed))
      return CloseResponse{true, id, *current};
    return Fail(base::Wrap(closed.error(), "close browser environment"));
  }();
  trace.End(result);
  return result;
}

Result<> Service::Shutdown(const base::Context& ctx) const {
  const Dependencies& d = shared_->deps;
  Store& store = *d.Store;
  store.BeginShutdown();
  // Only what ends during this shutdown is reported.
  const std::uint64_t begun = store.Revision();
  std::map<std::string, Err> closeErrors;
  std::set<std::string> seen;
  const auto interval = d.ShutdownPassInterval.count() > 0
                            ? d.ShutdownPassInterval
                            : std::chrono::milliseconds(kShutdownPassInterval);
  auto nextPass = base::Clock::now();

  auto deadlineReached = [&]() -> Result<> {
    // No browser may outlive the proxy channels that go down after us.
    for (const auto& p : store.RegisteredProcesses()) (void)p->Stop();
    std::vector<std::optional<Err>> parts;
    for (auto& [id, err] : closeErrors) parts.push_back(err);
    parts.push_back(base::Wrap(*ctx.Err(), "wait for browser environments to stop"));
    return Fail(*Err::Join(std::move(parts)));
  };

  for (;;) {
    nextPass += interval;
    auto pass = store.ShutdownTargets();
    seen.insert(pass.active.begin(), pass.active.end());
    for (const auto& t : pass.targets) {
      if (ctx.Err()) return deadlineReached();
      auto closed = t.process->CloseContext(ctx);
      if (closed || t.process->Done().IsSet()) {
        closeErrors.erase(t.environmentID);
        continue;
      }
      // One cooperative close is enough: a browser that ignored it is stopped, and the
      // environment stays "stopping" until its exit watcher has finished.
      std::optional<Err> err =
          base::WrapF(closed.error(), "close browser environment {}", t.environmentID);
      if (auto stopped = t.process->Stop(); !stopped)
        err = base::Join(
            err, base::WrapF(stopped.error(), "stop browser environment {}", t.environmentID));
      closeErrors.insert_or_assign(t.environmentID, *err);
    }
    if (pass.active.empty()) break;
    const auto now = base::Clock::now();
    if (nextPass < now) nextPass = now;  // a long pass owes one tick, not several
    if (ctx.Done().WaitUntil(nextPass)) return deadlineReached();
  }

  std::vector<std::optional<Err>> failures;
  for (const auto& id : seen) {
    auto [status, revision] = store.GetWithRevision(id);
    if (!status || revision <= begun) continue;
    if (status->ExitError.find("proxy cleanup failed") != std::string::npos)
      failures.push_back(base::Errorf("environment {} proxy cleanup failed", id));
    if (status->ExitError.find("profile synchronization failed") != std::string::npos)
      failures.push_back(base::Errorf("environment {} profile synchronization failed", id));
  }
  if (auto joined = Err::Join(std::move(failures))) return Fail(*joined);
  return {};
}

}  // namespace lumrik::environment
