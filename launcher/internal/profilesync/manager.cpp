// The cloud's cache-sync session calls with their retry rules. Every call and every
// wait leaves a line in the launcher log, so a failing start or commit can be followed.
#include "launcher/internal/profilesync/manager.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"

namespace lumrik::profilesync {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs the session calls of a cache sync, start, finish and cancel, against a ControlAPI and
// decides which failures are worth another try. Both starts go through one shared loop and differ
// only in the call and the retry test they hand it, while FinishUpload has its own loop because it
// must also check what was committed. NewManager sets the delays that these loops use. Attempts
// are timed with the steady clock, so a change of the system time cannot distort the logged
// durations.
std::int64_t elapsedMs(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

// Quotes identifiers and error texts so that spaces or quotes in them cannot break up a key=value
// log line.
std::string q(std::string_view s) { return base::text::Quote(s); }

// Forwards each call unchanged to a profile::Service that it holds by value. No retry happens
// here, so the manager's loops see every single result.
class serviceControl final : public ControlAPI {
 public:
  explicit serviceControl(profile::Service service) : service_(std::move(service)) {}
  base::Result<profile::CacheSyncCancel> CancelCacheSync(const base::Context& ctx,
                                                         std::string_view id,
                                                         std::string_view token) const override {
    return service_.CancelCacheSync(ctx, id, token);
  }
  base::Result<profile::CacheSyncState> FinishCacheSyncDownload(
      const base::Context& ctx, std::string_view id, std::string_view token) const override {
    return service_.FinishCacheSyncDownload(ctx, id, token);
  }
  base::Result<profile::CacheSyncUploadFinish> FinishCacheSyncUpload(
      const base::Context& ctx, std::string_view id, std::string_view token,
      const profile::CacheSyncUploadETags& etags) const override {
    return service_.FinishCacheSyncUpload(ctx, id, token, etags);
  }
  base::Result<profile::CacheSyncDownloadStart> StartCacheSyncDownload(
      const base::Context& ctx, std::string_view id) const override {
    return service_.StartCacheSyncDownload(ctx, id);
  }
  base::Result<profile::CacheSyncUploadStart> StartCacheSyncUpload(
      const base::Context& ctx, std::string_view id, std::string_view token,
      std::string_view policy) const override {
    return service_.StartCacheSyncUpload(ctx, id, token, policy);
  }
  // Replaces the interface's default, which names no scope.
  std::optional<std::string> CacheSyncScope() const override { return service_.CacheSyncScope(); }

 private:
  profile::Service service_;
};

// The session start loop shared by the download and upload starts: the call, its log
// line, and a wait before the next call while `retry` says so and delays remain.
template <class T, class Call, class Retry>
base::Result<T> startWithRetries(const base::Context& ctx, std::string_view environmentID,
                                 std::string_view operation, const std::vector<Duration>& delays,
                                 Call call, Retry retry) {
  // attempt counts from 1, and n delays allow n + 1 calls. With the six busyDelays that is at most
  // seven calls and 15750 ms of waiting in between.
  for (std::size_t attempt = 1;; ++attempt) {
    auto started = SteadyClock::now();
    base::Result<T> result = call();
    base::Logf("performance environment_id={} operation={} attempt={} elapsed_ms={} ok={}",
               q(environmentID), operation, attempt, elapsedMs(started), result.has_value());
    // The last test also guards the index below: after the final delay has been used, attempt
    // exceeds delays.size() and the last error is returned as it is.
    if (result || !retry(result.error()) || attempt > delays.size()) return result;
    Duration delay = delays[attempt - 1];
    base::Logf("performance environment_id={} operation={} event=retry attempt={} wait_ms={}",
               q(environmentID), operation, attempt, delay.count());
    // When the wait itself fails, both errors are joined, so the reason for retrying is not lost
    // behind the cancellation.
    if (auto waited = WaitCacheSyncRetry(ctx, delay); !waited)
      return base::Fail(*base::Error::Join({result.error(), waited.error()}));
  }
}

}  // namespace

std::shared_ptr<ControlAPI> NewServiceControl(profile::Service service) {
  return std::make_shared<serviceControl>(std::move(service));
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<ControlAPI> control,
                                    std::optional<base::http::Client> transfer) {
  // The member now stays unset, which makes CurrentTime use the system clock.
  auto m = std::make_unique<Manager>();
  m->control = std::move(control);
  m->transfer = CacheSyncTransferClient(std::move(transfer));
  m->downloadTimeout = kCacheSyncDownloadTimeout;
  // Two waits fit the three attempts of kCacheSyncFinishRetries: 200 ms after the first and 500 ms
  // after the second.
  m->finishDelays = {Duration(200), Duration(500)};
  // Both StartDownload and StartUpload use this list, so a change here affects both.
  m->busyDelays = {Duration(250),  Duration(500),  Duration(1000),
                   Duration(2000), Duration(4000), Duration(8000)};
  m->uploadDelays = {Duration(250), Duration(1000)};
  // The function is stored, not called, so a key is made only when one is needed.
  m->cookieValueKey = BuiltInCookieValueKey;
  return m;
}

// ---- retry rules ------------------------------------------------------------------------------

bool RetryCacheSyncOperation(const base::Error& err) {
  const profile::Error* e = profile::ErrorOf(err);
  // An error that carries no service code is not an answer from the service about this request, so
  // it may be retried.
  if (!e) return true;
  // These codes are final. Any other code is retried, including kCacheSyncBusyCode, 30020.
  switch (e->Code) {
    case 10001:
    case 30001:
    case 30021:
    case 30022:
    case 30023:
      return false;
    default:
      return true;
  }
}

bool CacheSyncBusy(const base::Error& err) {
  const profile::Error* e = profile::ErrorOf(err);
  // An error without a service code gives false, so StartDownload does not repeat it, whereas
  // RetryCacheSyncOperation would.
  return e && e->Code == kCacheSyncBusyCode;
}

Duration RetryDelay(const std::vector<Duration>& delays, std::size_t attempt) {
  if (delays.empty()) return Duration::zero();
  // attempt counts from 0 here. Past the end the first delay is used, not the last: for {200,
  // 500}, attempts 0, 1 and 2 give 200, 500 and 200.
  return attempt < delays.size() ? delays[attempt] : delays.front();
}

base::Result<> WaitCacheSyncRetry(const base::Context& ctx, Duration delay) {
  return base::SleepFor(ctx, delay);
}

// ---- session calls ----------------------------------------------------------------------------

base::Result<profile::CacheSyncDownloadStart> Manager::StartDownload(
    const base::Context& ctx, const std::string& environmentID) const {
  return startWithRetries<profile::CacheSyncDownloadStart>(
      ctx, environmentID, "start_download_api", busyDelays,
      [&] { return control->StartCacheSyncDownload(ctx, environmentID); }, &CacheSyncBusy);
}

base::Result<profile::CacheSyncUploadStart> Manager::StartUpload(const base::Context& ctx,
                                                                 const Session& session) const {
  // Uses the wider retry test: besides a busy answer, failures without a service code and codes
  // not listed as final are tried again.
  return startWithRetries<profile::CacheSyncUploadStart>(
      ctx, session.environmentID, "start_upload_api", busyDelays,
      [&] {
        return control->StartCacheSyncUpload(ctx, session.environmentID, session.token,
                                             session.syncPolicy);
      },
      &RetryCacheSyncOperation);
}

base::Result<> Manager::FinishUpload(const base::Context& ctx, const Session& session,
                                     const profile::CacheSyncUploadETags& etags) const {
  for (int attempt = 1;; ++attempt) {
    auto started = SteadyClock::now();
    auto result = control->FinishCacheSyncUpload(ctx, session.environmentID, session.token, etags);
    base::Logf(
        "performance environment_id={} operation=finish_upload_api attempt={} elapsed_ms={} ok={}",
        q(session.environmentID), attempt, elapsedMs(started), result.has_value());
    if (result) {
      // A successful reply is not enough. The state must be "committed" and both ETags must match
      // the uploaded objects, otherwise the cloud may hold something other than what this session
      // sent.
      if (result->Committed && result->State == "committed" &&
          EqualETag(result->CacheETag, etags.Cache) && EqualETag(result->CookieETag, etags.Cookie))
        return {};
      // A reply that does not confirm the commit ends the loop at once; only failed calls are
      // repeated.
      return base::Fail(base::Error("finish profile sync upload: upload was not committed"));
    }
    if (!RetryCacheSyncOperation(result.error()) || attempt >= kCacheSyncFinishRetries)
      return base::Fail(base::Wrap(result.error(), "finish profile sync upload"));
    // The loop counts from 1 and RetryDelay from 0, hence the subtraction.
    Duration delay = RetryDelay(finishDelays, static_cast<std::size_t>(attempt - 1));
    base::Logf(
        "performance environment_id={} operation=finish_upload_api event=retry attempt={} "
        "wait_ms={}",
        q(session.environmentID), attempt, delay.count());
    if (auto waited = WaitCacheSyncRetry(ctx, delay); !waited)
      return base::Fail(base::Wrap(*base::Error::Join({result.error(), waited.error()}),
                                   "finish profile sync upload"));
  }
}

void Manager::CancelBestEffort(const Session& session) const {
  // A disabled session has nothing to abandon in the cloud, and without a control there is nobody
  // to tell.
  if (!control || !session.enabled) return;
  // Its own deadline: abandoning must work after the caller's request has gone.
  auto limited = base::WithTimeout(base::Context::Background(), kCacheSyncCancelTimeout);
  auto r = control->CancelCacheSync(limited.first, session.environmentID, session.token);
  if (!r)
    base::Logf("profile synchronization failed environment_id={} stage=cancel error={}",
               q(session.environmentID), q(r.error().Text()));
}

base::Result<> Manager::Cancel(const base::Context& ctx, const Session& session) {
  if (!session.enabled) return {};
  // Holds the cloud's failure back so that the local clean-up below still runs.
  std::optional<base::Error> first;
  if (!control) {
    first = base::Error("cache sync control service is unavailable");
  } else if (auto r = control->CancelCacheSync(ctx, session.environmentID, session.token); !r) {
    first = base::Wrap(r.error(), "cancel cache sync");
  }
  // Runs whether or not the cloud call succeeded, since the import file would otherwise stay in
  // the profile. If this fails as well, both errors are reported together.
  if (auto cleared = ClearOwnedCookieImport(session.userDataDir, session.cookieImportInfo);
      !cleared)
    return base::Fail(*base::Error::Join({first, cleared.error()}));
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace lumrik::profilesync
