// IP metadata lookups: where a route (an environment's or a proxy check's Portvane
// channel, or the current user's system proxy) comes out on the internet, and what is
// known of that address. The ipdata service is the primary source, the Olmero lookup
// service fills its gaps or stands in when it fails, and the ipify echo gives the public
// IPv6 address. One budget bounds a whole lookup; every answer body is capped at 4 MiB.
//
// The three lookup seams are small interfaces; the bridge holds one of each and uses the
// defaults below when none is set. The defaults talk to the production services; tests
// build them with other endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/systemproxy/systemproxy.hpp"

namespace lumrik::frontendbridge {

inline constexpr std::int64_t kIpLookupMaxResponseBytes = 4194304;
inline constexpr std::chrono::milliseconds kDefaultIPLookupBudget{5000};

// "IP metadata service returned an error": the metadata service refused or answered
// unreadably (the proxy check tells this apart from a broken route).
extern const base::Error proxyCheckMetadataServiceError;

// Set when any HTTP answer came back through a client that carries it, whatever the
// exchange's outcome: the proxy check tells a dead route from a refusing service by it.
class ProxyCheckResponseTracker {
 public:
  void MarkReceived() { received_.store(true); }
  bool ResponseReceived() const { return received_.load(); }

 private:
  std::atomic<bool> received_{false};
};

using ProxyChooser = std::function<systemproxy::ProxyResult(const systemproxy::Request&)>;

// The HTTP client of one lookup. Every request carries the launcher's user agent and goes
// through Proxy (a channel's SOCKS5 entrance) or, without it, the proxy that ChooseProxy
// (the system proxy settings by default) picks for its address. Each exchange reads its
// body in full and keeps no connection, so nothing stays open after a lookup.
struct IPHTTPClient {
  std::chrono::milliseconds Timeout{};  // overall limit per request; 0: none
  std::optional<std::string> Proxy;
  ProxyChooser ChooseProxy;
  std::shared_ptr<ProxyCheckResponseTracker> Tracker;

  base::Result<base::http::Response> Do(const base::Context& ctx,
                                        base::http::Request request) const;
};

// Through the channel's SOCKS5 listener (names resolved by the far side) when there is
// one, else through the system proxy chosen per request.
IPHTTPClient EnvironmentIPHTTPClient(std::chrono::milliseconds timeout,
                                     const std::optional<portvane::ProxyChannel>& channel);

struct ProxyCheckLocation {
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const ProxyCheckLocation&, const ProxyCheckLocation&) = default;
};

// What the proxy check shows of an exit address.
struct ProxyCheckIPDetails {
  std::string ExitIP;
  std::string Country;
  std::string City;
  std::string Language;
  std::string TimeZone;
  std::optional<ProxyCheckLocation> Location;
  friend bool operator==(const ProxyCheckIPDetails&, const ProxyCheckIPDetails&) = default;
};

// ---- seams -----------------------------------------------------------------------------

class EnvironmentIPDataClient {
 public:
  virtual ~EnvironmentIPDataClient() = default;
  virtual base::Result<fingerprint::IPMetadata> LookupSelf(const base::Context& ctx,
                                                           std::string_view apiKey,
                                                           const IPHTTPClient& client) const = 0;
};

class ProxyCheckIPDataClient {
 public:
  virtual ~ProxyCheckIPDataClient() = default;
  virtual base::Result<ProxyCheckIPDetails> LookupSelfDetails(const base::Context& ctx,
                                                              std::string_view apiKey,
                                                              const IPHTTPClient& client) const = 0;
};

class EnvironmentIPv6Client {
 public:
  virtual ~EnvironmentIPv6Client() = default;
  virtual base::Result<std::string> LookupSelfIPv6(const base::Context& ctx,
                                                   const IPHTTPClient& client) const = 0;
};

// Where the services answer. The defaults are the production addresses.
struct IPLookupEndpoints {
  std::string IPData = "https://api.ipdata.co/";
  std::string Olmero = "https://ip.olmero.com/api/query";
  std::string IPv6 = "https://api6.ipify.org/?format=json";
};

class IPDataSDKClient final : public EnvironmentIPDataClient, public ProxyCheckIPDataClient {
 public:
  IPDataSDKClient() = default;
  explicit IPDataSDKClient(IPLookupEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

  base::Result<fingerprint::IPMetadata> LookupSelf(const base::Context& ctx,
                                                   std::string_view apiKey,
                                                   const IPHTTPClient& client) const override;
  base::Result<ProxyCheckIPDetails> LookupSelfDetails(const base::Context& ctx,
                                                      std::string_view apiKey,
                                                      const IPHTTPClient& client) const override;
  const IPLookupEndpoints& Endpoints() const { return endpoints_; }

 private:
  IPLookupEndpoints endpoints_;
};

class IpifyIPv6Client final : public EnvironmentIPv6Client {
 public:
  IpifyIPv6Client() = default;
  explicit IpifyIPv6Client(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  base::Result<std::string> LookupSelfIPv6(const base::Context& ctx,
                                           const IPHTTPClient& client) const override;

 private:
  std::string endpoint_ = IPLookupEndpoints{}.IPv6;
};

}  // namespace lumrik::frontendbridge
