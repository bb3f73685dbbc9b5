// The proxy check of "/fe-bridge/proxies/check": the web application tests an upstream
// proxy before saving it, or the machine's own network. Each check takes one of four
// slots, opens a temporary Portvane channel to the proxy (proxy mode), looks up the exit
// address through it and removes the channel again. A removal that fails is handed to one
// background worker that retries it a bounded number of times; the check's slot stays
// taken until the channel is gone, the retries are used up, or Portvane restarts (which
// drops every channel it had).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "launcher/internal/frontendbridge/iplookup.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::frontendbridge {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kDefaultProxyCheckTimeout = std::chrono::seconds(10);
inline constexpr Duration kMinProxyCheckTimeout = std::chrono::milliseconds(100);
inline constexpr Duration kMaxProxyCheckTimeout = std::chrono::seconds(30);
inline constexpr Duration kProxyCheckSetupTimeout = std::chrono::seconds(5);
inline constexpr int kMaxConcurrentProxyChecks = 4;

struct ProxyCheckRequest {
  std::string Mode;
  std::string Type;
  std::string Host;
  std::int64_t Port = 0;
  std::string Account;
  std::string Password;
  std::optional<std::int64_t> TimeoutMS;
};

struct ProxyCheckResultError {
  std::string Code;
  std::string Message;
};

struct ProxyCheckResponse {
  std::string IP;
  std::string Country;
  std::string City;
  std::string Language;
  std::string Timezone;
  std::optional<ProxyCheckLocation> Location;
  std::int64_t ResponseTimeMS = 0;
  std::optional<ProxyCheckResultError> Error;
};

// The checked proxy (nullopt: local mode) and the lookup's budget.
struct NormalizedProxyCheck {
  std::optional<profile::ProxyConfig> proxy;
  Duration timeout = kDefaultProxyCheckTimeout;
};

base::Result<NormalizedProxyCheck> NormalizeProxyCheckRequest(const ProxyCheckRequest& req);
base::Result<std::string> NormalizeProxyCheckHost(std::string_view value);
// The result code and message of a lookup that got no HTTP answer at all.
std::pair<std::string, std::string> ProxyCheckConnectionError(const base::Error& err);

struct ProxyCheckCleanupTask {
  std::shared_ptr<ChannelService> gateway;
  portvane::ProxyChannel channel;
};

// The worker's retries of a handed-over removal: the first after firstDelay, each later
// one after twice the previous wait (at most maxDelay), and at most maxAttempts in all.
// Unbounded retries would let four channels that Portvane never removes refuse every
// check until the launcher restarts.
struct ProxyCheckRetryPolicy {
  Duration firstDelay = std::chrono::milliseconds(500);
  Duration maxDelay = std::chrono::seconds(30);
  int maxAttempts = 10;
};

// One per Server: the slots of running checks and the worker that retries failed
// removals. Thread-safe; no call waits for a slot.
class ProxyCheckCoordinator {
 public:
  explicit ProxyCheckCoordinator(ProxyCheckRetryPolicy policy = {});
  // Ends the worker (a retry in progress gives up) and returns its slots.
  ~ProxyCheckCoordinator();
  ProxyCheckCoordinator(const ProxyCheckCoordinator&) = delete;
  ProxyCheckCoordinator& operator=(const ProxyCheckCoordinator&) = delete;

  // Takes a slot unless all are taken.
  bool Acquire();
  void Release();
  // Hands a failed removal and its check's slot to the worker; false (the caller keeps
  // the slot) when the queue is full or the coordinator is closing.
  bool Schedule(ProxyCheckCleanupTask task);
  // Portvane restarted: the channels awaiting removal are gone with the old process, so
  // their retries end and their slots return at once.
  void GatewayRestarted();

  const ProxyCheckRetryPolicy& Policy() const { return policy_; }

 private:
  struct Queued {
    ProxyCheckCleanupTask task;
    std::uint64_t generation = 0;
  };
  void RunCleanupWorker(const base::Context& ctx);
  // Waits d unless the gateway restarts past `generation` or the coordinator closes;
  // false when the task should be dropped.
  bool WaitRetry(std::unique_lock<std::mutex>& lock, Duration d, std::uint64_t generation);

  const ProxyCheckRetryPolicy policy_;
  std::mutex mu_;
  std::condition_variable changed_;
  int slotsTaken_ = 0;
  std::deque<Queued> cleanup_;
  std::uint64_t generation_ = 0;
  bool closing_ = false;
  bool workerStarted_ = false;
  base::TaskGroup worker_;  // last: joined first
};

// Checks as the route asks. An error is always an APIError (a refusal before the lookup);
// every failure from the lookup on is reported inside the response.
base::Result<ProxyCheckResponse> CheckProxy(const base::Context& ctx, const RuntimeConfig& rt,
                                            const ProxyCheckRequest& req);

// Hands the failed removal of a check's channel to the configuration's coordinator; false
// when there is none or it cannot take it.
bool ScheduleProxyCheckChannelCleanup(const RuntimeConfig& rt,
                                      const portvane::ProxyChannel& channel);

void RegisterProxyCheckRoute(RouteTable& table, const SharedRuntime& rt);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::ProxyCheckRequest> {
  using T = frontendbridge::ProxyCheckRequest;
  static constexpr auto fields =
      std::tuple{Field("mode", &T::Mode),           Field("type", &T::Type),
                 Field("host", &T::Host),           Field("port", &T::Port),
                 Field("account", &T::Account),     Field("password", &T::Password),
                 Field("timeout_ms", &T::TimeoutMS)};
};
template <>
struct Record<frontendbridge::ProxyCheckLocation> {
  using T = frontendbridge::ProxyCheckLocation;
  static constexpr auto fields =
      std::tuple{Field("latitude", &T::latitude), Field("longitude", &T::longitude)};
};
template <>
struct Record<frontendbridge::ProxyCheckResultError> {
  using T = frontendbridge::ProxyCheckResultError;
  static constexpr auto fields = std::tuple{Field("code", &T::Code), Field("message", &T::Message)};
};
template <>
struct Record<frontendbridge::ProxyCheckResponse> {
  using T = frontendbridge::ProxyCheckResponse;
  static constexpr auto fields = std::tuple{Field("ip", &T::IP, kOmitEmpty),
                                            Field("country", &T::Country, kOmitEmpty),
                                            Field("city", &T::City, kOmitEmpty),
                                            Field("language", &T::Language, kOmitEmpty),
                                            Field("timezone", &T::Timezone, kOmitEmpty),
                                            Field("location", &T::Location, kOmitEmpty),
                                            Field("response_time_ms", &T::ResponseTimeMS),
                                            Field("error", &T::Error, kOmitEmpty)};
};
}  // namespace lumrik::base::json
