// NewServer, the handler chain (request-failure log, Host rule, CORS layer, mandatory-
// update gate, route table, catch-all) and the adapters of the collaborators.
#include <algorithm>
#include <chrono>

#include "base/loopback_host.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/frontendbridge/envroutes.hpp"
#include "launcher/internal/frontendbridge/iplookup.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"
#include "launcher/internal/frontendbridge/websocket.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::frontendbridge {

namespace {

// Assembles the bridge server and turns each HTTP request into one answer. NewServer moves the
// collaborators from Options into a single RuntimeConfig, and Handler copies that into a const
// runtime shared by the route handlers. The copy still reaches the same hub, stores and update
// manager through its pointers. Status changes flow the other way: the environment store and the
// update manager call back into the WebSocket hub. The adapter classes only forward calls, and
// their factories keep a missing collaborator null so that callers can test for it.
class portvaneChannels final : public ChannelService {
 public:
  explicit portvaneChannels(std::shared_ptr<portvane::Service> service)
      : service_(std::move(service)) {}
  base::Result<portvane::ProxyChannel> CreateChannel(const base::Context& ctx,
                                                     const portvane::ProxyInfo& info) override {
    return service_->CreateChannel(ctx, info);
  }
  base::Result<> RemoveChannel(const base::Context& ctx, const std::string& channelID) override {
    return service_->RemoveChannel(ctx, channelID);
  }

 private:
  std::shared_ptr<portvane::Service> service_;
};

class autoUpdates final : public UpdateManager {
 public:
  explicit autoUpdates(std::shared_ptr<autoupdate::Manager> m) : m_(std::move(m)) {}
  autoupdate::Status Snapshot() const override { return m_->Snapshot(); }
  void SetObserver(std::function<void(const autoupdate::Status&)> observer) override {
    m_->SetObserver(std::move(observer));
  }
  autoupdate::Manager::CheckResult CheckAsync() override { return m_->CheckAsync(); }
  base::Result<> Apply(bool restart, bool request_shutdown) override {
    return m_->Apply(restart, request_shutdown);
  }
  bool BlocksBusinessOperations() const override { return m_->BlocksBusinessOperations(); }

 private:
  std::shared_ptr<autoupdate::Manager> m_;
};

constexpr std::string_view kBridgeRoot = "/fe-bridge";
// Routes are both registered and looked up under this one key, so the lookup depends on the path
// alone and guarded can answer a wrong method with its own 405.
constexpr std::string_view kAnyMethod = "*";

bool isBridgePath(std::string_view path) {
  // The equality test comes first, so a path that passes starts_with is longer than the root and
  // the index is in range. "/fe-bridge/app" matches, "/fe-bridgex" does not.
  return path == kBridgeRoot || (path.starts_with(kBridgeRoot) && path[kBridgeRoot.size()] == '/');
}

// "/fe-bridge/environments/" + one non-empty segment + "/cookies".
bool isEnvironmentCookiePath(std::string_view path) {
  constexpr std::string_view prefix = "/fe-bridge/environments/", suffix = "/cookies";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  // Prefix and suffix can share a slash: "/fe-bridge/environments/cookies" has 31 characters and
  // passes both tests above, though together they need 32. Without this check the length below
  // would wrap around and "cookies" would be taken as the segment. Equality means an empty
  // segment.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  const std::string_view segment =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return segment.find('/') == std::string_view::npos;
}

// Refuses nothing itself: an origin that is not allowed just gets no Access-Control headers, and
// the request goes on to the later checks.
void applyCORS(const base::HttpRequest& req, std::string_view path,
               const std::vector<std::string>& origins, base::HttpResponseWriter& w) {
  const std::string origin = std::string(req.Header("Origin").value_or(""));
  const bool any = std::find(origins.begin(), origins.end(), "*") != origins.end();
  const bool listed = std::find(origins.begin(), origins.end(), origin) != origins.end();
  bool allowed = any || listed;
  if (isEnvironmentCookiePath(path)) {
    // Set before the early return below, so cookie answers carry the no-cache headers whatever the
    // origin.
    w.SetHeader("Cache-Control", "no-store");
    w.SetHeader("Pragma", "no-cache");
    // For cookies the "*" entry opens nothing; the origin itself must be listed. A literal "*"
    // sent as Origin would match that entry by plain comparison, so it is ruled out separately.
    allowed = !origin.empty() && origin != "*" && listed;
  }
  if (origin.empty() || !allowed) return;
  w.SetHeader("Access-Control-Allow-Origin", origin);
  w.SetHeader("Vary", "Origin");
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  // Browsers may ask this in a preflight when a page on a public address calls a local one. The
  // answer is given only to origins that got past the return above.
  if (req.Header("Access-Control-Request-Private-Network").value_or("") == "true")
    w.SetHeader("Access-Control-Allow-Private-Network", "true");
}

void methodNotAllowed(base::HttpResponseWriter& w, const BridgeRoute& r) {
  std::string allow;
  // Methods {"GET", "POST"} give "GET, POST": the separator is added only once the string has
  // content.
  for (const auto& m : r.methods) allow += (allow.empty() ? "" : ", ") + m;
  w.SetHeader("Allow", allow);
  apiresponse::Error(w, 405, apiresponse::CodeMethodNotAllowed, "method not allowed", "");
}

void originNotAllowed(base::HttpResponseWriter& w, OriginRule rule) {
  apiresponse::Error(w, 403, apiresponse::CodeForbidden,
                     rule == OriginRule::kExact ? "origin is not allowed" : "origin not allowed",
                     "");
}

// The checks every route shares, in the table's order, then the route.
base::HttpHandler guarded(BridgeRoute r, const SharedRuntime& rt) {
  // The closure owns its copy of the route, because the table it came from is a local of Handler.
  return [r = std::move(r), rt](const base::HttpRequest& req, base::HttpResponseWriter& w) {
    const bool methodAllowed =
        std::find(r.methods.begin(), r.methods.end(), req.method) != r.methods.end();
    // A method in originFreeMethods skips AllowOrigin altogether, but it must also be in methods
    // or it still gets 405.
    const bool originChecked = std::find(r.originFreeMethods.begin(), r.originFreeMethods.end(),
                                         req.method) == r.originFreeMethods.end();
    const bool originAllowed = !originChecked || AllowOrigin(r.origin, req, rt->cfg);
    // The flag only matters when both checks fail. For a GET-only route, a POST from a refused
    // origin gets 403 with originBeforeMethod and 405 without it.
    if (r.originBeforeMethod && !originAllowed) return originNotAllowed(w, r.origin);
    if (!methodAllowed) return methodNotAllowed(w, r);
    if (!originAllowed) return originNotAllowed(w, r.origin);
    r.handler(req, w);
  };
}

}  // namespace

// Null in, null out: an adapter around a null service would look present and then dereference null
// on its first call.
std::shared_ptr<ChannelService> PortvaneChannels(std::shared_ptr<portvane::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<portvaneChannels>(std::move(service));
}

// The null result matters to NewServer, the destructor, the gate and "/update/status", which all
// test rt.updates before using it.
std::shared_ptr<UpdateManager> AutoUpdates(std::shared_ptr<autoupdate::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<autoUpdates>(std::move(manager));
}

void RouteTable::Add(BridgeRoute r) { routes_.push_back(std::move(r)); }

const RuntimeConfig& RuntimeOf(const Server& server) { return server.state_->rt; }

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // The observer must not outlive the hub it feeds.
  if (state_->rt.updates) state_->rt.updates->SetObserver(nullptr);
}

std::shared_ptr<Server> NewServer(const appconfig::Config& cfg, Options opts) {
  // The State lives on the heap, so the reference rt stays valid while the fields are filled, and
  // moving the pointer into the Server does not move the State.
  auto state = std::make_unique<Server::State>();
  RuntimeConfig& rt = state->rt;
  rt.wsHub = NewWebSocketHub();
  // Must be worked out before the next statement moves TokenProtection away. Without protection
  // the token store is given an empty path.
  const std::string tokenPath =
      opts.TokenProtection ? (opts.MainBrowserUserDataDir / "launcher_token").string() : "";
  rt.authToken = std::make_shared<AuthTokenStore>(
      credential::NewTokenStore(tokenPath, std::move(opts.TokenProtection)));
  rt.cfg = cfg;
  rt.mainBrowserUserDataDir = opts.MainBrowserUserDataDir.string();
  rt.accountDataRoot = opts.AccountDataRoot.string();
  rt.localAPI = std::move(opts.LocalAPI);
  rt.portvane = std::move(opts.Portvane);
  rt.browserLauncher = std::move(opts.BrowserLauncher);
  rt.openExternalURL =
      opts.OpenExternalURL
          ? std::move(opts.OpenExternalURL)
          : std::function<base::Result<>(std::string_view)>(browser::OpenExternalURL);
  // Both status callbacks hold the hub weakly, so neither keeps it alive; a status that arrives
  // after the hub is gone is dropped.
  std::weak_ptr<base::EventHub> hub = rt.wsHub;
  rt.environments = std::make_shared<environment::Store>([hub](const environment::Status& s) {
    if (auto h = hub.lock()) PublishWebSocketEvent(*h, "environment_status", base::json::ToJson(s));
  });
  rt.proxyChecks = std::make_shared<ProxyCheckCoordinator>();
  // One client serves both the environment lookups and the proxy check. When the setting is
  // absent, all three pointers stay null, which selects the production services.
  if (const auto& lookup = cfg.TestIPLookup) {
    auto ipData = std::make_shared<const IPDataSDKClient>(
        IPLookupEndpoints{lookup->IPData, lookup->Olmero, lookup->IPv6});
    rt.ipData = ipData;
    rt.proxyCheckIPData = ipData;
    rt.ipv6 = std::make_shared<const IpifyIPv6Client>(lookup->IPv6);
  }
  rt.updates = std::move(opts.Updates);
  if (rt.updates)
    rt.updates->SetObserver([hub](const autoupdate::Status& s) {
      if (auto h = hub.lock()) PublishWebSocketEvent(*h, "update_status", base::json::ToJson(s));
    });
  // Comes last so that the application is built from a filled runtime; rt.application itself is
  // still null during this call.
  rt.application = NewRuntimeApplication(rt);
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

// Handlers already built see this too, since their runtime copy points to the same coordinator.
void Server::PortvaneRestarted() {
  if (state_->rt.proxyChecks) state_->rt.proxyChecks->GatewayRestarted();
}

// Each call builds a new table and router around a snapshot of the runtime. Later changes to plain
// fields such as cfg do not reach a handler already returned.
base::HttpHandler Server::Handler() {
  auto rt = std::make_shared<const RuntimeConfig>(state_->rt);
  RouteTable table;
  RegisterRoutes(table, rt);
  base::Router mux;
  for (const BridgeRoute& r : table.Routes())
    mux.Handle(kAnyMethod, std::string(kBridgeRoot) + r.path, guarded(r, rt));

  auto chain = [rt, mux = std::move(mux)](const base::HttpRequest& req,
                                          base::HttpResponseWriter& w) {
    // Comes before everything else, for paths outside the bridge too, so a refused host gets no
    // CORS headers.
    if (!base::LoopbackHostAllowed(req)) {
      apiresponse::Error(w, 403, apiresponse::CodeForbidden, "host not allowed", "");
      return;
    }
    // One decoded path for the CORS layer, the gate and the routes alike.
    auto decoded = base::url::PathUnescape(req.path);
    // Answered as plain text, because without a decoded path it is not known whether the request
    // is for the bridge.
    if (!decoded) {
      base::WritePlainError(w, 400, "400 Bad Request");
      return;
    }
    const std::string& path = *decoded;
    const bool bridge = isBridgePath(path);

    // The headers are set before any later answer, so the 426, 405, 403 and 404 envelopes carry
    // them as well and a page from an allowed origin can read the error.
    if (bridge) applyCORS(req, path, AllowedOrigins(rt->cfg), w);
    // Preflights end here with 204 even for a refused origin; the browser blocks the call because
    // the allow header is missing. A route that listed OPTIONS would never see it.
    if (bridge && req.method == "OPTIONS") {
      w.SetStatus(204);
      return;
    }

    // Only these two exact paths are gated, and the manager is asked last, so other requests never
    // query it. The gate precedes the route's method and origin checks: while it blocks, even a
    // wrong method gets 426.
    if (rt->updates &&
        (path == "/fe-bridge/environments/open" || path == "/fe-bridge/proxies/check") &&
        rt->updates->BlocksBusinessOperations()) {
      apiresponse::Error(w, 426, apiresponse::CodeClientUpdateRequired,
                         "当前客户端版本已停止支持，请完成更新", "");
      return;
    }

    auto match = mux.Find(kAnyMethod, path);
    if (match.handler) {
      if (match.path_values.empty()) return (*match.handler)(req, w);
      // The request is const, so it is copied to attach the path values. Those come from the
      // decoded path, while req.path stays as received; a handler must not decode the values
      // again.
      base::HttpRequest withValues = req;
      withValues.path_values = std::move(match.path_values);
      return (*match.handler)(withValues, w);
    }
    if (bridge) {
      apiresponse::Error(w, 404, apiresponse::CodeNotFound, "route not found", "");
      return;
    }
    base::WritePlainError(w, 404, "404 page not found");
  };
  // The log wraps the whole chain, so early refusals such as a wrong host or a bad path pass
  // through it too.
  return httplog::Handler("frontend_bridge", std::move(chain));
}

}  // namespace lumrik::frontendbridge
