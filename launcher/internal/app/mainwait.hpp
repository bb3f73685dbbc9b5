// The main wait: blocks until a shutdown request, an update request, the end of a
// loopback HTTP service or the control window's exit, and decides how the run ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "launcher/internal/app/httpservice.hpp"
#include "launcher/internal/browser/browser.hpp"

namespace lumrik::app {

// The run command's one-slot update-request queue: carries no data; a request while one
// waits is dropped, and posting never blocks.
struct UpdateRequest {};
using UpdateRequests = base::BoundedQueue<UpdateRequest>;
inline UpdateRequests NewUpdateRequests() { return UpdateRequests(1); }

struct HTTPServiceResult {
  std::shared_ptr<HTTPService> service;
  std::optional<base::Error> err;
};

// Fixed times of the wait; tests shorten them.
struct WaitTimes {
  std::chrono::milliseconds handoff{3000};        // the hand-off window from the start
  std::chrono::milliseconds stopAllowance{3000};  // a stopped window's time to exit
  std::function<void()> onHandOff;                // called once a hand-off is recognised
  // After a hand-off: whether a browser still holds the control window's profile. When
  // none does, the wait ends as a closed window would; unset, only a request or the end of
  // a service ends it. Asked every handoffPoll.
  std::function<bool()> profileHeld;
  std::chrono::milliseconds handoffPoll{1000};
};

std::optional<base::Error> ServiceExitError(const HTTPServiceResult& result);

using ExitResults = base::BoundedQueue<std::optional<base::Error>>;
base::Result<> StopMainBrowserAfterHTTPExit(browser::Process& process, ExitResults& exits,
                                            std::optional<base::Error> service_err,
                                            std::chrono::milliseconds allowance);

// services: the Local API first, then the bridge; empty when the HTTP services are off.
base::Result<> WaitForExit(const std::shared_ptr<browser::Process>& process, UpdateRequests updates,
                           const base::Signal& shutdown,
                           const std::vector<std::shared_ptr<HTTPService>>& services,
                           const WaitTimes& times = {});

}  // namespace lumrik::app
