/*
 * Tests whether a proxy, or the machine's own network, gets through to the IP metadata service,
 * and reports the exit address or a coded reason. CheckProxy normalises the request, takes a slot,
 * opens a channel in proxy mode, times one lookup and then removes the channel. If that removal
 * fails, channel and slot pass to the coordinator, whose worker retries and frees the slot itself.
 * The slot count, the queue, the generation and the closing flag share one mutex, and a change the
 * worker may be waiting for is followed by a notify.
 */
#include "launcher/internal/frontendbridge/proxycheck.hpp"

#include <algorithm>

#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "launcher/internal/frontendbridge/envroutes.hpp"
#include "launcher/internal/frontendbridge/wiring.hpp"

namespace lumrik::frontendbridge {

namespace {

using base::text::ToLowerASCII;
using base::text::TrimSpace;

constexpr std::string_view kInvalidHost = "host must be an IP address or DNS hostname";

base::Error badRequest(std::string message) { return NewAPIError(400, std::move(message)); }

// Text of blanks only counts as a field left out.
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// One dot-separated part of a name: 1 to 63 ASCII letters, digits or hyphens, with no hyphen at
// either end. The ranges are spelled out so that the locale has no say; the bytes of "ü" fall
// outside them, so "bücher" is refused.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// The slot of one check, returned when the check ends unless the worker took it over.
class checkSlot {
 public:
  explicit checkSlot(ProxyCheckCoordinator* coordinator) : coordinator_(coordinator) {
    // Without a coordinator there is no limit: held_ stays false, yet refused() is false too and
    // the check goes on.
    held_ = coordinator_ && coordinator_->Acquire();
  }
  ~checkSlot() {
    // held_ is true only after a successful Acquire, so the pointer cannot be null here.
    if (held_) coordinator_->Release();
  }
  // A copy would return the same slot twice.
  checkSlot(const checkSlot&) = delete;
  checkSlot& operator=(const checkSlot&) = delete;
  bool refused() const { return coordinator_ && !held_; }
  void handOver() { held_ = false; }

 private:
  ProxyCheckCoordinator* coordinator_;
  bool held_ = false;
};

}  // namespace

// Gives the bare host: blanks trimmed, brackets dropped, an IP address kept as written and a name
// lowered. " [ 2001:DB8::1 ] " becomes "2001:DB8::1", and "Proxy.Example" becomes "proxy.example".
base::Result<std::string> NormalizeProxyCheckHost(std::string_view value) {
  std::string_view host = TrimSpace(value);
  // The size test also keeps front() and back() off an empty view. Trimming again inside the
  // brackets makes "[ ]" an empty host, refused just below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = TrimSpace(host.substr(1, host.size() - 2));
  if (host.empty()) return base::Fail(badRequest("host is required"));
  if (host.size() >= 254 || host.find_first_of(" \t\r\n/\\?#@") != std::string_view::npos ||
      host.find("://") != std::string_view::npos)
    return base::Fail(badRequest(std::string(kInvalidHost)));
  // Addresses must leave before the label loop, which would refuse the colons of IPv6.
  if (base::ipaddr::ParseIP(host)) return std::string(host);
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    // For the last label dot is npos, and substr then takes all that remains. "a.b." leaves an
    // empty last label and "a..b" an empty middle one; both are refused.
    if (!validLabel(rest.substr(0, dot))) return base::Fail(badRequest(std::string(kInvalidHost)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return ToLowerASCII(host);
}

// Judges mode, then timeout, then the proxy fields, and the first refusal wins. An unknown mode is
// therefore reported even when the timeout is wrong as well.
base::Result<NormalizedProxyCheck> NormalizeProxyCheckRequest(const ProxyCheckRequest& req) {
  std::string mode = ToLowerASCII(TrimSpace(req.Mode));
  if (mode.empty()) mode = "proxy";
  if (mode != "proxy" && mode != "local")
    return base::Fail(badRequest("mode must be proxy or local"));

  NormalizedProxyCheck out;
  // An absent timeout keeps the default, whereas an explicit 0 is a given value and is refused.
  // Both bounds are themselves allowed: 100 and 30000 pass, 99 and 30001 do not.
  if (req.TimeoutMS) {
    const auto lo = std::chrono::duration_cast<std::chrono::milliseconds>(kMinProxyCheckTimeout);
    const auto hi = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxProxyCheckTimeout);
    if (*req.TimeoutMS < lo.count() || *req.TimeoutMS > hi.count())
      return base::Fail(
          badRequest(fmt::format("timeout_ms must be between {} and {}", lo.count(), hi.count())));
    out.timeout = std::chrono::milliseconds(*req.TimeoutMS);
  }

  if (mode == "local") {
    // Blank text and port 0 count as omitted, so a form that sends its empty fields along still
    // passes.
    if (!blank(req.Type) || !blank(req.Host) || req.Port != 0 || !blank(req.Account) ||
        !blank(req.Password))
      return base::Fail(badRequest("proxy fields must be omitted when mode is local"));
    return out;
  }

  // The range is tested on the 64-bit value, before the cast below narrows it: 4294967297 would
  // otherwise turn into port 1.
  if (req.Port < 1 || req.Port > 65535)
    return base::Fail(badRequest("port must be between 1 and 65535"));
  std::string host = LUMRIK_TRY(NormalizeProxyCheckHost(req.Host));
  profile::ProxyConfig proxy{req.Type, host, static_cast<std::uint32_t>(req.Port), req.Account,
                             req.Password};
  // Works on proxy in place, so what is stored below is the normalised form; a type of "SOCKS5"
  // comes out as "socks".
  if (auto normalized = profile::NormalizeProxyConfig(&proxy); !normalized) {
    std::string_view message = normalized.error().Text();
    // The request's fields are flat, so the six characters "proxy." would name something the
    // caller never sent. The view points into the error and is copied before that goes out of
    // scope.
    if (message.starts_with("proxy.")) message.remove_prefix(6);
    return base::Fail(badRequest(std::string(message)));
  }
  out.proxy = std::move(proxy);
  return out;
}

// Looks at typed errors first and at the text last. Cancellation leads, so that a caller who left
// is not told that the proxy failed.
std::pair<std::string, std::string> ProxyCheckConnectionError(const base::Error& err) {
  if (err.Is(base::ErrCanceled)) return {"PROXY_CHECK_CANCELED", "proxy check was canceled"};
  const auto* failure = base::http::FailureOf(err);
  if (err.Is(base::ErrDeadlineExceeded) || (failure && failure->timeout))
    return {"PROXY_TIMEOUT", "proxy connection timed out"};
  // The lookup's errors come from curl and from the proxies' refusals, which carry no kind.
  const std::string text = ToLowerASCII(err.Text());
  // The text is already lowered, so the words searched for must be lower case too.
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  // Timeouts are tested before authentication: a text that mentions both is reported as a timeout.
  if (has("timeout") || has("deadline exceeded"))
    return {"PROXY_TIMEOUT", "proxy connection timed out"};
  if (has("authentication") || has("407 proxy") || has("unauthorized"))
    return {"PROXY_AUTH_FAILED", "proxy authentication failed"};
  return {"PROXY_CONNECT_FAILED", "proxy connection failed"};
}

// ---- coordinator ------------------------------------------------------------------------

ProxyCheckCoordinator::ProxyCheckCoordinator(ProxyCheckRetryPolicy policy)
    : policy_(std::move(policy)) {}

// The worker ignores its context, so closing_ and the notify are what end it. Setting the flag
// under the mutex keeps the worker from missing it between testing its condition and going to
// sleep; Shutdown comes last, when the worker has a reason to return.
ProxyCheckCoordinator::~ProxyCheckCoordinator() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.Shutdown();
}

bool ProxyCheckCoordinator::Acquire() {
  std::lock_guard lock(mu_);
  if (slotsTaken_ >= kMaxConcurrentProxyChecks) return false;
  ++slotsTaken_;
  return true;
}

void ProxyCheckCoordinator::Release() {
  std::lock_guard lock(mu_);
  // The floor at zero keeps a surplus Release from making the count negative, which would admit
  // more checks than the limit.
  if (slotsTaken_ > 0) --slotsTaken_;
}

bool ProxyCheckCoordinator::Schedule(ProxyCheckCleanupTask task) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || !task.gateway || cleanup_.size() >= kMaxConcurrentProxyChecks) return false;
    // The worker starts with the first failed removal. If the start is refused, workerStarted_
    // stays false and the next call tries again.
    if (!workerStarted_) {
      if (!worker_.Go([this](const base::Context& ctx) { RunCleanupWorker(ctx); })) return false;
      workerStarted_ = true;
    }
    // The stamp ties the task to the Portvane process of this moment; a later restart makes it
    // stale.
    cleanup_.push_back({std::move(task), generation_});
  }
  changed_.notify_all();
  return true;
}

void ProxyCheckCoordinator::GatewayRestarted() {
  {
    std::lock_guard lock(mu_);
    // A counter reaches the task the worker is holding as well as those still queued, which
    // clearing the queue would not.
    ++generation_;
  }
  changed_.notify_all();
}

bool ProxyCheckCoordinator::WaitRetry(std::unique_lock<std::mutex>& lock, Duration d,
                                      std::uint64_t generation) {
  // The mutex is released while waiting and held again on return. If the generation is already
  // stale, the condition holds at once and there is no wait, so tasks queued before a restart
  // drain without delay.
  changed_.wait_for(lock, d, [&] { return closing_ || generation_ != generation; });
  return !closing_ && generation_ == generation;
}

// Takes one task at a time, oldest first. The mutex is held throughout except while waiting and
// during the removal call.
void ProxyCheckCoordinator::RunCleanupWorker(const base::Context&) {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return closing_ || !cleanup_.empty(); });
    if (closing_) return;
    Queued next = std::move(cleanup_.front());
    cleanup_.pop_front();
    Duration delay = policy_.firstDelay;
    for (int attempt = 0; attempt < policy_.maxAttempts; ++attempt) {
      if (!WaitRetry(lock, delay, next.generation)) break;
      // The removal calls out to Portvane and may take a while; under the mutex it would hold up
      // Acquire, Release and GatewayRestarted.
      lock.unlock();
      // The check that failed is over by now, so a configuration is built with just the gateway,
      // which the task's shared pointer keeps alive.
      RuntimeConfig via;
      via.portvane = next.task.gateway;
      auto removed = CleanupEnvironmentProxyChannel(via, next.task.channel);
      lock.lock();
      if (removed) break;
      // With the default policy the waits are 0.5, 1, 2, 4, 8 and 16 seconds, then 30 four times:
      // 151.5 seconds of waiting over ten attempts.
      delay = std::min(delay * 2, policy_.maxDelay);
    }
    // The loop ends on success, after the last attempt, on a restart or on closing. Only closing
    // ends the worker; in the other cases the slot is freed and the next task taken.
    if (closing_) return;
    // The slot of the check that handed the channel over.
    if (slotsTaken_ > 0) --slotsTaken_;
  }
}

// ---- the check ----------------------------------------------------------------------------

bool ScheduleProxyCheckChannelCleanup(const RuntimeConfig& rt,
                                      const portvane::ProxyChannel& channel) {
  return rt.proxyChecks && rt.proxyChecks->Schedule({rt.portvane, channel});
}

base::Result<ProxyCheckResponse> CheckProxy(const base::Context& ctx, const RuntimeConfig& rt,
                                            const ProxyCheckRequest& req) {
  NormalizedProxyCheck check = LUMRIK_TRY(NormalizeProxyCheckRequest(req));
  if (check.proxy && !rt.portvane)
    return base::Fail(NewAPIError(503, "proxy check service is unavailable"));
  const std::string apiKey(TrimSpace(rt.cfg.IPDataAPIKey));

  // Taken before the channel is created, so the limit covers channels too. The destructor gives
  // the slot back on each early return below.
  checkSlot slot(rt.proxyChecks.get());
  if (slot.refused()) return base::Fail(NewAPIError(429, "too many proxy checks are in progress"));

  // Stays empty in local mode, which is what the removal step at the end tests.
  environment::Channel channel;
  if (check.proxy) {
    portvane::ProxyInfo info;
    info.Protocol = check.proxy->Type;
    info.Address = check.proxy->Host;
    info.Port = check.proxy->Port;
    info.Username = check.proxy->Account;
    info.Password = check.proxy->Password;
    // Creating the channel has its own five seconds, so timeout_ms is spent on the lookup alone.
    // The context derives from the caller's.
    auto [setup, endSetup] = base::WithTimeout(ctx, kProxyCheckSetupTimeout);
    auto created = rt.portvane->CreateChannel(setup, info);
    endSetup();
    if (!created)
      return base::Fail(NewAPIError(503, "proxy check service could not create a temporary channel",
                                    0, "", created.error()));
    // The ID is needed to remove the channel, the host and port to connect through it; missing any
    // of them, it cannot be used.
    if (blank(created->ChannelID) || blank(created->Host) || created->Port == 0) {
      // A channel that has an ID exists in Portvane even if the rest is unusable.
      if (!blank(created->ChannelID)) (void)CleanupEnvironmentProxyChannel(rt, *created);
      return base::Fail(
          NewAPIError(503, "proxy check service returned an invalid temporary channel"));
    }
    channel = std::move(*created);
  }

  ProxyCheckResponse response;
  {
    IPHTTPClient client = EnvironmentIPHTTPClient(
        std::chrono::duration_cast<std::chrono::milliseconds>(check.timeout), channel);
    // A new tracker for each check, so an answer seen by another check cannot count for this one.
    client.Tracker = std::make_shared<ProxyCheckResponseTracker>();
    // One default lookup serves the checks that have none configured. The cast gives both branches
    // of the conditional the same type.
    static const IPDataSDKClient defaultLookup;
    const ProxyCheckIPDataClient& lookup =
        rt.proxyCheckIPData ? *rt.proxyCheckIPData
                            : static_cast<const ProxyCheckIPDataClient&>(defaultLookup);
    auto [lookupCtx, endLookup] = base::WithTimeout(ctx, check.timeout);
    // The steady clock is not moved by changes of the system time. The span is taken before the
    // result is looked at, so failed lookups report one too.
    const auto started = std::chrono::steady_clock::now();
    auto details = lookup.LookupSelfDetails(lookupCtx, apiKey, client);
    response.ResponseTimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
    const std::string_view phrase =
        check.proxy ? "the proxy connected" : "the local network is reachable";
    if (!details) {
      // An HTTP answer proves that the path works, so the metadata service is at fault: a 500 from
      // it gives IP_METADATA_UNAVAILABLE, while a refused connection goes to the classification
      // below.
      if (client.Tracker->ResponseReceived() ||
          details.error().Is(proxyCheckMetadataServiceError)) {
        response.Error =
            ProxyCheckResultError{"IP_METADATA_UNAVAILABLE",
                                  fmt::format("{}, but IP metadata lookup is unavailable", phrase)};
      } else {
        auto [code, message] = ProxyCheckConnectionError(details.error());
        response.Error = ProxyCheckResultError{std::move(code), std::move(message)};
      }
    } else if (std::string exitIP(TrimSpace(details->ExitIP)); base::ipaddr::ParseIP(exitIP)) {
      // Filled in only once the address parses; otherwise the place fields stay empty along with
      // the IP.
      response.IP = std::move(exitIP);
      response.Country = details->Country;
      response.City = details->City;
      response.Language = details->Language;
      response.Timezone = details->TimeZone;
      response.Location = details->Location;
    } else {
      response.Error = ProxyCheckResultError{
          "IP_METADATA_INVALID",
          fmt::format("{}, but the IP metadata response was invalid", phrase)};
    }
    // Every exchange of the lookup closed its connection when it ended, so nothing of it
    // still runs through the channel removed below.
  }

  // Runs after the block above has destroyed the client. The slot is handed over only if the
  // removal failed and the coordinator took the task; in the other cases it returns with this
  // function.
  if (channel) {
    // Its own deadline: the channel is removed even when the caller went away.
    if (!CleanupEnvironmentProxyChannel(rt, channel) &&
        ScheduleProxyCheckChannelCleanup(rt, *channel))
      slot.handOver();
  }
  return response;
}

void RegisterProxyCheckRoute(RouteTable& table, const SharedRuntime& rt) {
  // The handler runs after this function has returned, so it captures app by value.
  auto app = ApplicationOf(rt);
  table.Add({.path = "/proxies/check",
             .methods = {"POST"},
             .origin = OriginRule::kPresentOnly,
             .handler = ApplicationCallHandler<ProxyCheckRequest>(
                 [app](const base::Context& ctx, const ProxyCheckRequest& r) {
                   return app->CheckProxy(ctx, r);
                 })});
}

}  // namespace lumrik::frontendbridge
