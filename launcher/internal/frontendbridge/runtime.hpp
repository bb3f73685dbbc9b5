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
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/credential/credential.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/frontendbridge/frontendbridge.hpp"
#include "launcher/internal/httplog/httplog.hpp"

namespace lumrik::frontendbridge {

class webSocketHub;
// The seam between the route handlers and the logic; declared with the routes that act
// (sign-in, environments, pages, cookies, proxy check).
class applicationService;
// Bounds the proxy checks that run at once; declared with the proxy check.
class proxyCheckCoordinator;
// The IP lookup seams (iplookup.hpp); absent: the production services.
class environmentIPDataClient;
class proxyCheckIPDataClient;
class environmentIPv6Client;

// ---- the signed-in identity --------------------------------------------------------

// The credential TokenStore with a lock of its own, so that a snapshot sees a token and a
// user ID that were stored together.
class authTokenStore {
 public:
  explicit authTokenStore(std::unique_ptr<credential::TokenStore> store);
  base::Result<> set(std::string_view token, std::string_view userID);
  // The memory is emptied even when removing the file fails.
  base::Result<> clear();
  std::string userID() const;
  struct identity {
    std::string authorization;  // "Bearer " + token, or empty
    std::string userID;
  };
  identity snapshot() const;
  bool hasToken() const;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<credential::TokenStore> store_;
};

// ---- the runtime configuration -----------------------------------------------------

// Everything a request needs. Copied freely: shared state is reached through the
// pointers. The identity snapshot (requestAuthorization, requestUserID) is empty in the
// shared copy and filled only in the copy one application call works on.
struct runtimeConfig {
  appconfig::Config cfg;
  std::string mainBrowserUserDataDir;
  std::string accountDataRoot;
  LocalAPIInfo localAPI;
  std::shared_ptr<webSocketHub> wsHub;
  std::shared_ptr<environment::Store> environments;
  std::shared_ptr<authTokenStore> authToken;
  std::string requestAuthorization;
  std::string requestUserID;
  std::shared_ptr<ChannelService> portvane;
  std::shared_ptr<proxyCheckCoordinator> proxyChecks;
  std::shared_ptr<const environmentIPDataClient> ipData;
  std::shared_ptr<const proxyCheckIPDataClient> proxyCheckIPData;
  std::shared_ptr<const environmentIPv6Client> ipv6;
  std::shared_ptr<browser::Launcher> browserLauncher;
  std::function<base::Result<>(std::string_view url)> openExternalURL;
  std::shared_ptr<applicationService> application;
  std::shared_ptr<UpdateManager> updates;

  // The request's snapshot header, else the stored identity's current one, else empty.
  // Cloud clients built for a request take this as their authorization, at each call.
  std::string authorizationHeader() const;
};

// What a Server holds: the one runtime configuration. Server methods defined in other
// files (the environment operations) reach it as state_->rt.
struct Server::State {
  runtimeConfig rt;
};
// For tests and for code that works beside the routes (the Local API's runtime).
const runtimeConfig& runtimeOf(const Server& server);

// The copy with the identity snapshot taken once, and the snapshot's user ID (empty
// without a token store).
std::pair<runtimeConfig, std::string> authenticatedRuntime(const runtimeConfig& shared);

// For work that may call the cloud long after the request (profile upload at exit): the
// stored header while the same user stays signed in (a newer token of that user), else
// the request's own header.
std::function<std::string()> cacheSyncAuthorization(const runtimeConfig& cfg);

// ---- failures and answers ----------------------------------------------------------

// A failure whose answer bridge logic knows. code 0: the default code of status. Carried
// as a detail of a base::Error whose text is message and whose cause is cause.
struct apiError {
  int status = 500;
  int code = 0;
  std::string requestID;
  std::string message;
};
base::Error newAPIError(int status, std::string message, int code = 0, std::string requestID = {},
                        std::optional<base::Error> cause = std::nullopt);

// One JSON value and a line feed. writeJSONTable lists object members alphabetically,
// for answers built from a name-to-value table.
void writeJSON(base::HttpResponseWriter& w, int status, const base::json::Json& value);
void writeJSONTable(base::HttpResponseWriter& w, int status, const base::json::Json& value);
template <class T>
requires(!std::is_convertible_v<T, base::json::Json>) void writeJSON(base::HttpResponseWriter& w,
                                                                     int status, const T& record) {
  writeJSON(w, status, base::json::ToJson(record));
}

// An error carrying an apiError: its envelope, with its cause logged; any other error:
// "internal server error" (10000), its text only in the log.
void writeAPIError(base::HttpResponseWriter& w, const base::Error& err);
// A refusal of the update manager: 409, code 10005, its own text for the named refusals
// (disabled, busy, not ready), else fallback.
void writeUpdateError(base::HttpResponseWriter& w, const base::Error& err,
                      std::string_view fallback);

// ---- request rules -----------------------------------------------------------------

inline constexpr std::size_t kMaxJSONBodyBytes = 1 << 20;

// Content type "application/json" (415 otherwise), then at most 1 MiB of exactly one JSON
// value with no member outside T (400 "invalid json body" otherwise). On failure the
// envelope is written and nullopt given.
base::Result<> checkJSONContentType(const base::HttpRequest& req);
template <class T>
std::optional<T> decodeJSONBody(const base::HttpRequest& req, base::HttpResponseWriter& w) {
  if (!checkJSONContentType(req)) {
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
std::vector<std::string> allowedOrigins(const appconfig::Config& cfg);
// scheme "://" host as a browser sends it (host lower-cased, default port dropped); empty
// when the address does not parse or lacks either.
std::string originFromURL(std::string_view address);

enum class originRule {
  none,
  // The Origin header (trimmed) is an exact member of the set; "*" never counts.
  trusted,
  // No Origin header, or one the set holds, or "*" in the set.
  presentOnly,
  // As trusted, answered "origin is not allowed" (the cookie routes).
  exact,
};
bool allowTrustedOriginRequest(const base::HttpRequest& req, const appconfig::Config& cfg);
bool allowOrigin(originRule rule, const base::HttpRequest& req, const appconfig::Config& cfg);

// ---- the route table ---------------------------------------------------------------

struct route {
  std::string path;                  // under "/fe-bridge"; "{name}" matches one segment
  std::vector<std::string> methods;  // in ascending order; any other method gets 405
  originRule origin = originRule::none;
  std::vector<std::string> originFreeMethods;  // answered without the origin check
  bool originBeforeMethod = false;
  // Runs after the method and origin checks; req.path_values holds "{name}" segments.
  base::HttpHandler handler;
};

using shared_runtime = std::shared_ptr<const runtimeConfig>;

class routeTable {
 public:
  void add(route r);
  const std::vector<route>& routes() const { return routes_; }

 private:
  std::vector<route> routes_;
};

// Route registration points. registerRoutes (routes.cpp) calls each in turn; a new group
// of routes adds its function here and one line there.
void registerRoutes(routeTable& table, const shared_runtime& rt);
void registerSimpleRoutes(routeTable& table, const shared_runtime& rt);    // routes.cpp
void registerWebSocketRoute(routeTable& table, const shared_runtime& rt);  // websocket.cpp

// The routes that act; their application seam is envroutes.hpp.
void registerSignInRoutes(routeTable& table, const shared_runtime& rt);             // signin.cpp
void registerEnvironmentRoutes(routeTable& table, const shared_runtime& rt);        // envroutes.cpp
void registerPageRoutes(routeTable& table, const shared_runtime& rt);               // pages.cpp
void registerEnvironmentCookieRoutes(routeTable& table, const shared_runtime& rt);  // cookies.cpp
void registerProxyCheckRoute(routeTable& table, const shared_runtime& rt);  // proxycheck.cpp

}  // namespace lumrik::frontendbridge
