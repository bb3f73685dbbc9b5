// Inside the frontend bridge: what every route shares (the runtime configuration, the
// signed-in identity, the origin and JSON body rules, the error writers) and the route
// table with its registration points.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/event_hub.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/credential/credential.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/httplog/httplog.hpp"

namespace lumrik::frontendbridge {

// The seam between the route handlers and the logic; declared with the routes that act
// (sign-in, environments, pages, cookies, proxy check).
class ApplicationService;
// Bounds the proxy checks that run at once; declared with the proxy check.
class ProxyCheckCoordinator;
// The IP lookup seams (iplookup.hpp); absent: the production services.
class EnvironmentIPDataClient;
class ProxyCheckIPDataClient;
class EnvironmentIPv6Client;

// ---- the signed-in identity --------------------------------------------------------

// The credential TokenStore with a lock of its own, so that a snapshot sees a token and a
// user ID that were stored together.
class AuthTokenStore {
 public:
  explicit AuthTokenStore(std::unique_ptr<credential::TokenStore> store);
  base::Result<> Set(std::string_view token, std::string_view userID);
  // The memory is emptied even when removing the file fails.
  base::Result<> Clear();
  std::string UserID() const;
  struct Identity {
    std::string authorization;  // "Bearer " + token, or empty
    std::string userID;
  };
  Identity Snapshot() const;
  bool HasToken() const;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<credential::TokenStore> store_;
};

// ---- the runtime configuration -----------------------------------------------------

// Everything a request needs. Copied freely: shared state is reached through the
// pointers. The identity snapshot (requestAuthorization, requestUserID) is empty in the
// shared copy and filled only in the copy one application call works on.
struct RuntimeConfig {
  appconfig::Config cfg;
  std::string mainBrowserUserDataDir;
  std::string accountDataRoot;
  LocalAPIInfo localAPI;
  std::shared_ptr<base::EventHub> wsHub;
  std::shared_ptr<environment::Store> environments;
  std::shared_ptr<AuthTokenStore> authToken;
  std::string requestAuthorization;
  std::string requestUserID;
  std::shared_ptr<ChannelService> portvane;
  std::shared_ptr<ProxyCheckCoordinator> proxyChecks;
  std::shared_ptr<const EnvironmentIPDataClient> ipData;
  std::shared_ptr<const ProxyCheckIPDataClient> proxyCheckIPData;
  std::shared_ptr<const EnvironmentIPv6Client> ipv6;
  std::shared_ptr<browser::Launcher> browserLauncher;
  std::function<base::Result<>(std::string_view url)> openExternalURL;
  std::shared_ptr<ApplicationService> application;
  std::shared_ptr<UpdateManager> updates;

  // The request's snapshot header, else the stored identity's current one, else empty.
  // Cloud clients built for a request take this as their authorization, at each call.
  std::string AuthorizationHeader() const;
};

// What a Server holds: the one runtime configuration. Server methods defined in other
// files (the environment operations) reach it as state_->rt.
struct Server::State {
  RuntimeConfig rt;
};
// For tests and for code that works beside the routes (the Local API's runtime).
const RuntimeConfig& RuntimeOf(const Server& server);

// The copy with the identity snapshot taken once, and the snapshot's user ID (empty
// without a token store).
std::pair<RuntimeConfig, std::string> AuthenticatedRuntime(const RuntimeConfig& shared);

// For work that may call the cloud long after the request (profile upload at exit): the
// stored header while the same user stays signed in (a newer token of that user), else
// the request's own header.
std::function<std::string()> CacheSyncAuthorization(const RuntimeConfig& cfg);

// ---- failures and answers ----------------------------------------------------------

// A failure whose answer bridge logic knows. code 0: the default code of status. Carried
// as a detail of a base::Error whose text is message and whose cause is cause.
struct APIError {
  int status = 500;
  int code = 0;
  std::string requestID;
  std::string message;
};
base::Error NewAPIError(int status, std::string message, int code = 0, std::string requestID = {},
                        std::optional<base::Error> cause = std::nullopt);

// One JSON value and a line feed. WriteJSONTable lists object members alphabetically,
// for answers built from a name-to-value table.
void WriteJSON(base::HttpResponseWriter& w, int status, const base::json::Json& value);
void WriteJSONTable(base::HttpResponseWriter& w, int status, const base::json::Json& value);
template <class T>
requires(!std::is_convertible_v<T, base::json::Json>) void WriteJSON(base::HttpResponseWriter& w,
                                                                     int status, const T& record) {
  WriteJSON(w, status, base::json::ToJson(record));
}

// An error carrying an APIError: its envelope, with its cause logged; any other error:
// "internal server error" (10000), its text only in the log.
void WriteAPIError(base::HttpResponseWriter& w, const base::Error& err);
// A refusal of the update manager: 409, code 10005, its own text for the named refusals
// (disabled, busy, not ready), else fallback.
void WriteUpdateError(base::HttpResponseWriter& w, const base::Error& err,
                      std::string_view fallback);

// ---- request rules -----------------------------------------------------------------

inline constexpr std::size_t kMaxJSONBodyBytes = 1 << 20;

// Content type "application/json" (415 otherwise), then at most 1 MiB of exactly one JSON
// value with no member outside T (400 "invalid json body" otherwise). On failure the
// envelope is written and nullopt given.
base::Result<> CheckJSONContentType(const base::HttpRequest& req);
template <class T>
std::optional<T> DecodeJSONBody(const base::HttpRequest& req, base::HttpResponseWriter& w) {
  if (!CheckJSONContentType(req)) {
    apiresponse::Error(w, 415, apiresponse::CodeInvalidRequest,
                       "content type must be application/json", "");
    return std::nullopt;
  }
  base::json::StrictOptions strict;
  strict.max_bytes = kMaxJSONBodyBytes;
  strict.require_utf8 = false;
  auto decoded = base::json::DecodeStrict<T>(req.body, strict);
  if (!decoded) {
    httplog::MarkErrorCause(w, decoded.error());
    apiresponse::Error(w, 400, apiresponse::CodeInvalidRequest, "invalid json body", "");
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The origin set: the trimmed non-empty entries of http_allowed_origins plus the origin of
// app_url; "*" stands for every origin.
std::vector<std::string> AllowedOrigins(const appconfig::Config& cfg);
// scheme "://" host as a browser sends it (host lower-cased, default port dropped); empty
// when the address does not parse or lacks either.
std::string OriginFromURL(std::string_view address);

enum class OriginRule {
  kNone,
  // The Origin header (trimmed) is an exact member of the set; "*" never counts.
  kTrusted,
  // No Origin header, or one the set holds, or "*" in the set.
  kPresentOnly,
  // As trusted, answered "origin is not allowed" (the cookie routes).
  kExact,
};
bool AllowTrustedOriginRequest(const base::HttpRequest& req, const appconfig::Config& cfg);
bool AllowOrigin(OriginRule rule, const base::HttpRequest& req, const appconfig::Config& cfg);

// ---- the route table ---------------------------------------------------------------

struct BridgeRoute {
  std::string path;                  // under "/fe-bridge"; "{name}" matches one segment
  std::vector<std::string> methods;  // in ascending order; any other method gets 405
  OriginRule origin = OriginRule::kNone;
  std::vector<std::string> originFreeMethods;  // answered without the origin check
  bool originBeforeMethod = false;
  // Runs after the method and origin checks; req.path_values holds "{name}" segments.
  base::HttpHandler handler;
};

using SharedRuntime = std::shared_ptr<const RuntimeConfig>;

class RouteTable {
 public:
  void Add(BridgeRoute r);
  const std::vector<BridgeRoute>& Routes() const { return routes_; }

 private:
  std::vector<BridgeRoute> routes_;
};

// Route registration points. RegisterRoutes (routes.cpp) calls each in turn; a new group
// of routes adds its function here and one line there.
void RegisterRoutes(RouteTable& table, const SharedRuntime& rt);
void RegisterSimpleRoutes(RouteTable& table, const SharedRuntime& rt);    // routes.cpp
void RegisterWebSocketRoute(RouteTable& table, const SharedRuntime& rt);  // websocket.cpp

// The routes that act; their application seam is envroutes.hpp.
void RegisterSignInRoutes(RouteTable& table, const SharedRuntime& rt);             // signin.cpp
void RegisterEnvironmentRoutes(RouteTable& table, const SharedRuntime& rt);        // envroutes.cpp
void RegisterPageRoutes(RouteTable& table, const SharedRuntime& rt);               // pages.cpp
void RegisterEnvironmentCookieRoutes(RouteTable& table, const SharedRuntime& rt);  // cookies.cpp
void RegisterProxyCheckRoute(RouteTable& table, const SharedRuntime& rt);          // proxycheck.cpp

}  // namespace lumrik::frontendbridge
