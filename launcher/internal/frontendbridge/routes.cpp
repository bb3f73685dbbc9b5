// The route table: the one place where the bridge's routes are registered, and the
// simple routes that only show state.
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

void registerRoutes(routeTable& table, const shared_runtime& rt) {
  registerSimpleRoutes(table, rt);
  registerWebSocketRoute(table, rt);
  registerSignInRoutes(table, rt);
  registerEnvironmentRoutes(table, rt);
  registerPageRoutes(table, rt);
  registerEnvironmentCookieRoutes(table, rt);
  registerProxyCheckRoute(table, rt);
}

namespace {

using base::json::Json;

// What "/fe-bridge/update/status" shows without an update manager.
autoupdate::Status idleUpdateStatus() {
  autoupdate::Status s;
  s.bootstrap_protocol = 0;
  s.state = "idle";
  s.current_version = std::string(buildinfo::Version);
  s.can_skip = true;
  return s;
}

}  // namespace

void registerSimpleRoutes(routeTable& table, const shared_runtime& rt) {
  table.add({.path = "/health",
             .methods = {"GET"},
             .handler = [](const base::HttpRequest&, base::HttpResponseWriter& w) {
               Json body = Json::object();
               body["channel"] = std::string(buildinfo::Channel);
               body["client_version"] = std::string(buildinfo::Version);
               body["ok"] = true;
               body["service"] = "lumrik-pwa-launcher";
               writeJSONTable(w, 200, body);
             }});
  table.add({.path = "/app",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               Json body = Json::object();
               body["app_name"] = rt->cfg.AppName;
               body["app_url"] = rt->cfg.AppURL;
               body["channel"] = std::string(buildinfo::Channel);
               body["client_version"] = std::string(buildinfo::Version);
               writeJSONTable(w, 200, body);
             }});
  table.add({.path = "/update/status",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               writeJSON(w, 200, rt->updates ? rt->updates->Snapshot() : idleUpdateStatus());
             }});
  table.add({.path = "/local-api",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               writeJSON(w, 200, rt->localAPI);
             }});
  table.add({.path = "/environments/status",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               writeJSON(w, 200, base::json::ToJson(rt->environments->Snapshot()));
             }});
}

}  // namespace lumrik::frontendbridge
