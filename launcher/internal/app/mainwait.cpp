#include "launcher/internal/app/mainwait.hpp"

#include "base/log.hpp"

namespace lumrik::app {

std::optional<base::Error> ServiceExitError(const HTTPServiceResult& result) {
  if (!result.err) return std::nullopt;
  return base::WrapF(*result.err, "{} stopped", result.service->name);
}

base::Result<> StopMainBrowserAfterHTTPExit(browser::Process& process, ExitResults& exits,
                                            std::optional<base::Error> service_err,
                                            std::chrono::milliseconds allowance) {
  std::optional<base::Error> result;
  if (service_err) result = base::Wrap(*service_err, "launcher HTTP service stopped");
  auto stopped = process.Stop();
  // Termination gives exit code 1, which is no failure here: the outcome is dropped.
  if (exits.PopFor(allowance)) return base::FromOptional(std::move(result));
  std::optional<base::Error> stop_err;
  if (!stopped)
    stop_err = base::Wrap(stopped.error(), "stop chromium after launcher HTTP service exit");
  return base::FromOptional(base::Error::Join(
      {std::move(result), std::move(stop_err),
       base::Error("wait for chromium after launcher HTTP service exit timed out")}));
}

base::Result<> WaitForExit(const std::shared_ptr<browser::Process>& process, UpdateRequests updates,
                           const base::Signal& shutdown,
                           const std::vector<std::shared_ptr<HTTPService>>& services,
                           const WaitTimes& times) {
  // Fixed before any watcher subscribes: an exit that was already in when the wait began
  // is then judged against the same start.
  const auto window_end = base::Clock::now() + times.handoff;
  // Watchers post into queues sized so that posting never blocks; their subscriptions end
  // with the wait, so none outlives it.
  base::BoundedQueue<HTTPServiceResult> service_results(std::max<std::size_t>(services.size(), 1));
  ExitResults exits(1);
  // When the exit was seen, written before the exit is posted and read after it is taken,
  // so the queue orders the two. Whether an exit was a hand-off depends on this time, not on
  // which wait took it: once the window's time is up, a ready exit is taken before the
  // timeout is reported, and a user's close just after the window would pass for a hand-off
  // and leave the run waiting with no window of ours.
  auto exited_at = std::make_shared<base::Clock::time_point>();
  std::vector<base::Signal::Subscription> watchers;
  for (const auto& service : services) {
    watchers.push_back(service->Done().OnSet([service, service_results]() mutable {
      service_results.TryPush(HTTPServiceResult{service, service->Err()});
    }));
  }
  watchers.push_back(process->Done().OnSet([process, exits, exited_at]() mutable {
    auto outcome = process->Wait();
    *exited_at = base::Clock::now();
    exits.TryPush(outcome ? std::nullopt : std::optional<base::Error>(outcome.error()));
  }));

  auto stop = [&](std::optional<base::Error> service_err) {
    return StopMainBrowserAfterHTTPExit(*process, exits, std::move(service_err),
                                        times.stopAllowance);
  };
  auto exited = [](std::optional<base::Error> outcome) -> base::Result<> {
    if (outcome) return base::Fail(base::Wrap(*outcome, "chromium exited"));
    return base::Ok();
  };
  const std::vector<const base::Selectable*> sources = {&shutdown, &updates, &service_results,
                                                        &exits};
  enum { kShutdown, kUpdate, kService, kExit };

  if (services.empty()) {
    // No hand-off window: the control window's exit always ends the wait.
    const auto which = *base::WaitAny({&shutdown, &updates, &exits});
    if (which == 2) return exited(*exits.TryPop());
    updates.TryPop();
    return stop(std::nullopt);
  }

  bool window_open = true;
  for (;;) {
    std::optional<std::size_t> which;
    if (window_open) {
      const auto left = window_end - base::Clock::now();
      which = base::WaitAny(sources, std::max(left, base::Clock::duration::zero()));
      if (!which) {
        window_open = false;
        continue;
      }
    } else {
      which = base::WaitAny(sources);
    }
    switch (*which) {
      case kShutdown:
        return stop(std::nullopt);
      case kUpdate:
        updates.TryPop();
        return stop(std::nullopt);
      case kService:
        return stop(ServiceExitError(*service_results.TryPop()));
      case kExit: {
        auto outcome = *exits.TryPop();
        if (outcome || *exited_at >= window_end) return exited(std::move(outcome));
        // A clean exit this early: a browser already running on the control window's
        // profile took the window over. Only the services or a request end the run now,
        // and there is no process of ours left to stop.
        base::Log("main Chromium handed its window to a running browser");
        if (times.onHandOff) times.onHandOff();
        // The browser that took the window is not ours to wait for; once no browser holds
        // the profile, the window is closed, and a launcher that went on waiting would make
        // every later start a silent second instance.
        const std::vector<const base::Selectable*> after_sources = {&shutdown, &updates,
                                                                    &service_results};
        std::optional<std::size_t> after;
        while (!(after = times.profileHeld ? base::WaitAny(after_sources, times.handoffPoll)
                                           : base::WaitAny(after_sources))) {
          if (!times.profileHeld()) {
            base::Log("no browser holds the control window's profile any more");
            return base::Ok();
          }
        }
        if (*after == 2) return base::FromOptional(ServiceExitError(*service_results.TryPop()));
        updates.TryPop();
        return base::Ok();
      }
    }
  }
}

}  // namespace lumrik::app
