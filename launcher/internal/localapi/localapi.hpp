// The Local API: the loopback service through which outside automation clients drive the
// launcher with an API key of their cloud account. It serves "/health", forwards the
// management routes to the cloud's "/api/v1/local" routes with the caller's key (turning
// a profile's fingerprint between the object callers use and the string the cloud
// stores), and opens, closes and lists environments on this machine through a
// BrowserRuntime. Every cloud call goes through one Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/plugins/manager.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/manager.hpp"

namespace lumrik::localapi {

inline constexpr std::int64_t kDefaultMaxBodyBytes = 1048576;
inline constexpr std::int64_t kDefaultMaxResponseBytes = 4194304;
inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};

inline constexpr std::int64_t CodeInvalidRequest = 10001;
inline constexpr std::int64_t CodeInvalidFingerprint = 10001;
inline constexpr std::int64_t CodeInvalidAPIKey = 60001;
inline constexpr std::int64_t CodeClientUpdateRequired = 140001;
inline constexpr std::int64_t CodeDependencyUnavailable = 140002;
inline constexpr std::int64_t CodeProfileAlreadyRunning = 140003;
inline constexpr std::int64_t CodeOperationInProgress = 140004;
inline constexpr std::int64_t CodeProfileNotRunning = 140005;
inline constexpr std::int64_t CodeBrowserStartFailed = 140008;
inline constexpr std::int64_t CodeBrowserCloseFailed = 140009;

// True for exactly 32 characters "0"-"9" and "a"-"f", as sent.
bool ValidAPIKey(std::string_view key);

// ---- the cloud client ----------------------------------------------------------------

struct ClientOptions {
  std::string BaseURL;
  std::optional<base::http::Client> HTTPClient;
  std::chrono::milliseconds RequestTimeout{0};  // 0 or less: 10 s
  std::int64_t MaxResponseBytes = 0;            // 0 or less: 4 MiB
};

// The cloud's answer envelope; data keeps its bytes.
struct Envelope {
  std::int64_t Code = 0;
  std::string Message;
  base::json::RawJson Data;
  std::string RequestID;
};

struct BackendResponse {
  int StatusCode = 0;
  std::string Body;
  localapi::Envelope Envelope;
};

// A refusal by the cloud's local routes or by the key rule; the detail of a base::Error
// whose text is Message (or "backend local api returned code N"). Find it with
// BackendErrorOf.
struct BackendError {
  std::int64_t Code = 0;
  std::string Message;
  base::json::RawJson Data;
  std::string RequestID;
  int HTTPStatus = 0;
};
base::Error MakeBackendError(BackendError detail);
const BackendError* BackendErrorOf(const base::Error& err);

// The cloud answered with success code 0 but a status outside 2xx: never a success.
struct InvalidSuccessResponse {
  int HTTPStatus = 0;
  std::string RequestID;
};

struct ProfileIdentity {
  std::string UUID;
  std::string Name;
};

using Query = std::map<std::string, std::vector<std::string>>;

// Safe for concurrent use; fixed once made.
class Client {
 public:
  base::Result<BackendResponse> Call(const base::Context& ctx, std::string_view method,
                                     std::string_view path, const Query& query,
                                     const std::optional<std::string>& body,
                                     std::string_view apiKey) const;

  base::Result<profile::BrowserLaunchConfig> FetchProfileLaunchConfig(const base::Context& ctx,
                                                                      std::string_view apiKey,
                                                                      std::string_view id) const;
  base::Result<ProfileIdentity> FetchProfileIdentity(const base::Context& ctx,
                                                     std::string_view apiKey,
                                                     std::string_view id) const;
  base::Result<> ValidateAPIKey(const base::Context& ctx, std::string_view apiKey) const;
  base::Result<> ReportProfileOpenResult(const base::Context& ctx, std::string_view apiKey,
                                         std::string_view id, bool success) const;
  // The profile service through which an open's synchronisation and plugins reach the
  // cloud's local routes with the caller's key.
  profile::Service CacheSyncProfileService(std::string_view apiKey) const;

  const std::string& BaseURL() const { return baseURL_; }
  std::chrono::milliseconds RequestTimeout() const { return requestTimeout_; }
  std::int64_t MaxResponseBytes() const { return maxResponseBytes_; }
  const base::http::Client& HTTPClient() const { return httpClient_; }

 private:
  friend std::shared_ptr<const Client> NewClient(ClientOptions options);
  base::Result<BackendResponse> FetchProfile(const base::Context& ctx, std::string_view apiKey,
                                             const std::string& id) const;

  std::string baseURL_;
  base::http::Client httpClient_;
  std::chrono::milliseconds requestTimeout_{kDefaultRequestTimeout};
  std::int64_t maxResponseBytes_ = kDefaultMaxResponseBytes;
};

std::shared_ptr<const Client> NewClient(ClientOptions options);

// ---- the handler ----------------------------------------------------------------------

struct Options {
  std::shared_ptr<const localapi::Client> Client;
  std::string BackendBaseURL;
  std::string AdvertisedBaseURL;
  std::optional<base::http::Client> HTTPClient;
  std::chrono::milliseconds RequestTimeout{0};
  std::int64_t MaxBodyBytes = 0;
  std::int64_t MaxResponseBytes = 0;
  std::function<void(base::Router*)> RegisterRuntimeRoutes;
};

// The whole Local API, wrapped in the request-failure log ("local_api"). A request whose
// Host is not a loopback name with the port it reached is refused: a page that rebinds
// its own name to 127.0.0.1 must not reach the API.
base::HttpHandler NewHandler(Options options);
void RegisterManagementRoutes(base::Router* mux, const Options& options);

// ---- the runtime routes -----------------------------------------------------------------

// What opens, closes and lists environments; the frontend bridge's Server.
class BrowserRuntime {
 public:
  virtual ~BrowserRuntime() = default;
  virtual base::Result<environment::CloseResponse> CloseProfile(std::string_view environmentID) = 0;
  virtual base::Result<environment::OpenResponse> OpenProfile(
      const base::Context& ctx, profile::BrowserLaunchConfig config) = 0;
  virtual std::vector<environment::Status> ProfileStatuses() = 0;
};

// Optional forms of the open, preferred in this order: synchronisation and plugins of
// the open reach the cloud with the caller's key instead of the signed-in user's token.
class ResourceBrowserRuntime {
 public:
  virtual ~ResourceBrowserRuntime() = default;
  virtual base::Result<environment::OpenResponse> OpenProfileWithResources(
      const base::Context& ctx, profile::BrowserLaunchConfig config,
      std::shared_ptr<profilesync::Synchronizer> sync,
      std::shared_ptr<const plugins::Preparer> plugins) = 0;
};
class CacheSyncBrowserRuntime {
 public:
  virtual ~CacheSyncBrowserRuntime() = default;
  virtual base::Result<environment::OpenResponse> OpenProfileWithCacheSync(
      const base::Context& ctx, profile::BrowserLaunchConfig config,
      std::shared_ptr<profilesync::Synchronizer> sync) = 0;
};

struct RuntimeOptions {
  std::shared_ptr<const localapi::Client> Client;
  std::shared_ptr<BrowserRuntime> Runtime;
  std::int64_t MaxBodyBytes = 0;
  std::function<bool()> UpdateRequired;
  // Limit of the background open-result report; tests shorten it.
  std::chrono::milliseconds ReportTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(profile::kOpenResultReportTimeout);
};

void RegisterRuntimeRoutes(base::Router* mux, RuntimeOptions options);

}  // namespace lumrik::localapi
