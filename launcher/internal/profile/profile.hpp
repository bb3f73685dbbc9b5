// The cloud API client ("environment service") for the signed-in user and for outside
// clients: the call primitive with its answer envelope and error statuses, profile
// records and calls, cookie calls, open-result reports, plugin snapshots, and the
// cache-sync session calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/plugins/plugins.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::profile {

inline constexpr std::int64_t kDefaultMaxResponseBytes = 2097152;
inline constexpr auto kDefaultClientTimeout = std::chrono::seconds(5);
inline constexpr int ErrorCodeProfileDataSyncDisabled = 30024;

// The cookie document limit of the cookie rules, plus room for the envelope.
inline constexpr std::int64_t kCookieDocumentMaxBytes =
    static_cast<std::int64_t>(cookiedoc::MaximumJSONSize);
inline constexpr std::int64_t kCookieServiceEnvelopeAllowance = 65536;
inline constexpr std::int64_t kCookieServiceMaxResponseBytes =
    kCookieDocumentMaxBytes + kCookieServiceEnvelopeAllowance;
inline constexpr auto kCookieServiceTimeout = std::chrono::seconds(30);
inline constexpr auto kCacheSyncFinishTimeout = std::chrono::seconds(15);
inline constexpr auto kOpenResultReportTimeout = std::chrono::seconds(5);

// The failure of a cloud call as the HTTP services see it. Carried as the detail of a
// base::Error whose text is Message; find it with ErrorOf().
struct Error {
  int Status = 0;
  std::int64_t Code = 0;
  std::string Message;
  std::string RequestID;
};

base::Error MakeError(int status, std::int64_t code, std::string message,
                      std::string request_id = {});
inline base::Error MakeError(int status, std::string message) {
  return MakeError(status, 0, std::move(message));
}
// The profile Error in err's chain, or nullptr.
const Error* ErrorOf(const base::Error& err);

struct CallOptions {
  std::int64_t MaxResponseBytes = 0;  // 0 or less: kDefaultMaxResponseBytes
  bool AcknowledgementOnly = false;
};

// Query keys to their values; encoded in ascending key order.
using Query = std::map<std::string, std::vector<std::string>>;

struct Client {
  std::string BaseURL;
  std::function<std::string()> Authorization;  // full Authorization value, or unset
  std::function<std::string()> APIKey;         // X-API-Key value; when set, replaces Authorization
  std::optional<base::http::Client> HTTPClient;
  // Sent with every call: the launcher's own agent.
  std::string UserAgent = useragent::Launcher();

  base::Result<std::string> CallContextWithOptions(const base::Context& ctx,
                                                   std::string_view method, const Query& query,
                                                   const std::vector<std::string>& parts,
                                                   const std::optional<base::json::Json>& body,
                                                   const CallOptions& options) const;
  base::Result<std::string> CallContext(const base::Context& ctx, std::string_view method,
                                        const Query& query, const std::vector<std::string>& parts,
                                        const std::optional<base::json::Json>& body) const {
    return CallContextWithOptions(ctx, method, query, parts, body, {});
  }
  base::Result<std::string> Call(std::string_view method, const Query& query,
                                 const std::vector<std::string>& parts,
                                 const std::optional<base::json::Json>& body) const {
    return CallContextWithOptions(base::Context::Background(), method, query, parts, body, {});
  }

  // The client used for a call: HTTPClient, or the 5-second default.
  base::http::Client EffectiveHTTPClient() const;
};

// ---- records -------------------------------------------------------------------------

struct ProxyConfig {
  std::string Type;
  std::string Host;
  std::uint32_t Port = 0;
  std::string Account;
  std::string Password;
};

struct BrowserEnvironmentConfig {
  std::string UUID;
  std::string Name;
  base::json::RawJson Fingerprint;
  std::optional<ProxyConfig> Proxy;
  std::string Note;
  std::int64_t Status = 0;
  std::string GroupUUID;
  std::string GroupName;
  std::string CacheSyncPolicy;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

using EnvironmentInfo = fingerprint::EnvironmentInfo;

// A profile's fingerprint read through its two sections.
struct Fingerprint {
  fingerprint::PublicItems PublicItems;
  fingerprint::InternalItems InternalItems;
};

struct BrowserLaunchConfig {
  BrowserEnvironmentConfig Profile;
  EnvironmentInfo EnvInfo;
  std::string UserID;
};

struct OpenResult {
  std::string UUID;
  bool Success = false;
};

// ---- cache-sync records ------------------------------------------------------------------

struct CacheSyncDownloadObject {
  std::string DownloadURL;
  std::int64_t DownloadExpiredTime = 0;
};

struct CacheSyncDownloadStart {
  std::optional<base::Error> SnapshotError;  // a descriptor problem; the start itself succeeded
  bool SyncEnabled = false;
  std::string SyncPolicy;
  std::string SyncToken;
  std::string State;
  std::optional<CacheSyncDownloadObject> Cache;
  std::optional<CacheSyncDownloadObject> Cookie;
};

struct CacheSyncState {
  std::string State;
};

struct CacheSyncUploadObject {
  std::string ObjectKey;
  std::string Method;
  std::string UploadURL;
  std::int64_t UploadExpiredTime = 0;
};

struct CacheSyncUploadStart {
  std::string State;
  std::optional<CacheSyncUploadObject> Cache;
  std::optional<CacheSyncUploadObject> Cookie;
};

struct CacheSyncUploadETags {
  std::string Cache;
  std::string Cookie;
};

struct CacheSyncUploadFinish {
  bool Committed = false;
  std::string State;
  std::string CacheETag;
  std::string CookieETag;
};

struct CacheSyncCancel {
  bool Cancelled = false;
  std::string State;
};

// ---- rules and calls ----------------------------------------------------------------------

base::Result<std::string> ValidateID(std::string_view id);
base::Result<> NormalizeProxyConfig(ProxyConfig* proxy);
bool IsEmptyProxyConfig(const ProxyConfig* proxy);
inline std::string PortvaneProxyProtocol(const ProxyConfig& proxy) { return proxy.Type; }

base::Result<std::string> NormalizeForBrowser(std::string_view data);
base::Result<BrowserLaunchConfig> ParseBrowserLaunchConfig(std::string_view data);

// Scheme, host, port and path of a base address, without user information, query,
// fragment and trailing "/"; empty when it does not parse.
std::string CacheSyncScopeOf(std::string_view base_url);

struct Service : plugins::ControlAPI {
  profile::Client Client;
  bool CacheSyncLocal = false;

  base::Result<std::string> FetchCurrentUserID(const base::Context& ctx) const;
  base::Result<BrowserLaunchConfig> FetchBrowserLaunchConfig(std::string_view id) const;
  base::Result<std::string> GetCookies(const base::Context& ctx,
                                       std::string_view environment_id) const;
  base::Result<> ReplaceCookies(const base::Context& ctx, std::string_view environment_id,
                                std::string_view document) const;
  base::Result<> ReportOpenResult(const base::Context& ctx, std::string_view id,
                                  bool success) const;
  base::Result<plugins::Snapshot> FetchPluginSnapshot(
      const base::Context& ctx, std::string_view environment_id) const override;

  base::Result<CacheSyncCancel> CancelCacheSync(const base::Context& ctx,
                                                std::string_view environment_id,
                                                std::string_view sync_token) const;
  base::Result<CacheSyncState> FinishCacheSyncDownload(const base::Context& ctx,
                                                       std::string_view environment_id,
                                                       std::string_view sync_token) const;
  base::Result<CacheSyncUploadFinish> FinishCacheSyncUpload(
      const base::Context& ctx, std::string_view environment_id, std::string_view sync_token,
      const CacheSyncUploadETags& etags) const;
  // On a refused answer the result is empty and the error set; a descriptor problem
  // leaves the call successful with SnapshotError set.
  base::Result<CacheSyncDownloadStart> StartCacheSyncDownload(
      const base::Context& ctx, std::string_view environment_id) const;
  base::Result<CacheSyncUploadStart> StartCacheSyncUpload(const base::Context& ctx,
                                                          std::string_view environment_id,
                                                          std::string_view sync_token,
                                                          std::string_view sync_policy) const;
  std::string CacheSyncScope() const { return CacheSyncScopeOf(Client.BaseURL); }

 private:
  template <class T>
  base::Result<T> CallCacheSync(const base::Context& ctx, std::string_view phase,
                                std::string_view action, const base::json::Json& body) const;
};

using ReportFunc =
    std::function<base::Result<>(const base::Context&, std::string_view id, bool success)>;

struct ReportOpenResultOptions {
  std::chrono::milliseconds Timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(kOpenResultReportTimeout);
};

// Starts the report as a task of `tasks` and returns at once; a failure is logged. The
// report's context ends with the group's, so shutdown never waits out its timeout.
// False, and nothing is reported, once the group is shutting down.
bool ReportOpenResultAsync(base::TaskGroup& tasks, std::string id, bool success, ReportFunc report,
                           ReportOpenResultOptions options = {});

}  // namespace lumrik::profile

namespace lumrik::base::json {
template <>
struct Record<profile::ProxyConfig> {
  using T = profile::ProxyConfig;
  static constexpr auto fields = std::tuple{
      Field("type", &T::Type), Field("host", &T::Host), Field("port", &T::Port),
      Field("account", &T::Account, kOmitEmpty), Field("password", &T::Password, kOmitEmpty)};
};
template <>
struct Record<profile::Fingerprint> {
  using T = profile::Fingerprint;
  static constexpr auto fields = std::tuple{Field("pub_fp_items", &T::PublicItems),
                                            Field("internal_fp_items", &T::InternalItems)};
};
template <>
struct Record<profile::BrowserEnvironmentConfig> {
  using T = profile::BrowserEnvironmentConfig;
  static constexpr auto fields = std::tuple{Field("uuid", &T::UUID, kOmitEmpty),
                                            Field("name", &T::Name),
                                            Field("fingerprint", &T::Fingerprint),
                                            Field("proxy", &T::Proxy),
                                            Field("note", &T::Note),
                                            Field("status", &T::Status),
                                            Field("group_uuid", &T::GroupUUID),
                                            Field("group_name", &T::GroupName),
                                            Field("cache_sync_policy", &T::CacheSyncPolicy),
                                            Field("created_at", &T::CreatedAt),
                                            Field("updated_at", &T::UpdatedAt)};
};
template <>
struct Record<profile::OpenResult> {
  using T = profile::OpenResult;
  static constexpr auto fields = std::tuple{Field("uuid", &T::UUID), Field("success", &T::Success)};
};
template <>
struct Record<profile::CacheSyncDownloadObject> {
  using T = profile::CacheSyncDownloadObject;
  static constexpr auto fields =
      std::tuple{Field("download_url", &T::DownloadURL),
                 Field("download_expired_time", &T::DownloadExpiredTime)};
};
template <>
struct Record<profile::CacheSyncDownloadStart> {
  using T = profile::CacheSyncDownloadStart;
  static constexpr auto fields = std::tuple{
      Field("sync_enabled", &T::SyncEnabled),         Field("sync_policy", &T::SyncPolicy),
      Field("sync_token", &T::SyncToken, kOmitEmpty), Field("state", &T::State, kOmitEmpty),
      Field("cache", &T::Cache, kOmitEmpty),          Field("cookie", &T::Cookie, kOmitEmpty)};
};
template <>
struct Record<profile::CacheSyncState> {
  using T = profile::CacheSyncState;
  static constexpr auto fields = std::tuple{Field("state", &T::State)};
};
template <>
struct Record<profile::CacheSyncUploadObject> {
  using T = profile::CacheSyncUploadObject;
  static constexpr auto fields = std::tuple{
      Field("object_key", &T::ObjectKey), Field("method", &T::Method),
      Field("upload_url", &T::UploadURL), Field("upload_expired_time", &T::UploadExpiredTime)};
};
template <>
struct Record<profile::CacheSyncUploadStart> {
  using T = profile::CacheSyncUploadStart;
  static constexpr auto fields =
      std::tuple{Field("state", &T::State), Field("cache", &T::Cache), Field("cookie", &T::Cookie)};
};
template <>
struct Record<profile::CacheSyncUploadFinish> {
  using T = profile::CacheSyncUploadFinish;
  static constexpr auto fields =
      std::tuple{Field("committed", &T::Committed), Field("state", &T::State),
                 Field("cache_etag", &T::CacheETag), Field("cookie_etag", &T::CookieETag)};
};
template <>
struct Record<profile::CacheSyncCancel> {
  using T = profile::CacheSyncCancel;
  static constexpr auto fields =
      std::tuple{Field("cancelled", &T::Cancelled), Field("state", &T::State)};
};
}  // namespace lumrik::base::json
