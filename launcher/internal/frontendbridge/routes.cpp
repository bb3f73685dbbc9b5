// The route table: the one place where the bridge's routes are registered, and the
// simple routes that only show state.
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

// Fills the table in a fixed order, group by group, and Server::Handler later walks it in that
// order to build the router. The simple routes below have read-only GET handlers that turn shared
// state into JSON. Paths are written without "/fe-bridge", which Handler puts in front. Handlers
// that need the runtime capture the shared pointer by value, so it stays alive as long as they do.
void RegisterRoutes(RouteTable& table, const SharedRuntime& rt) {
  RegisterSimpleRoutes(table, rt);
  RegisterWebSocketRoute(table, rt);
  RegisterSignInRoutes(table, rt);
  RegisterEnvironmentRoutes(table, rt);
  RegisterPageRoutes(table, rt);
  RegisterEnvironmentCookieRoutes(table, rt);
  RegisterProxyCheckRoute(table, rt);
}

namespace {

using base::json::Json;

// What "/fe-bridge/update/status" shows without an update manager.
autoupdate::Status idleUpdateStatus() {
  autoupdate::Status s;
  s.bootstrap_protocol = 0;
  s.state = "idle";
  s.current_version = std::string(buildinfo::Version);
  // A default used only while rt->updates is null; a real manager reports its own value.
  s.can_skip = true;
  return s;
}

}  // namespace

// These routes leave origin at kNone and list GET alone, so guarded answers another method with
// 405 before a handler runs.
void RegisterSimpleRoutes(RouteTable& table, const SharedRuntime& rt) {
  table.Add({.path = "/health",
             .methods = {"GET"},
             .handler = [](const base::HttpRequest&, base::HttpResponseWriter& w) {
               Json body = Json::object();
               body["channel"] = std::string(buildinfo::Channel);
               body["client_version"] = std::string(buildinfo::Version);
               body["ok"] = true;
               body["service"] = "lumrik-pwa-launcher";
               // The table writer sorts the members, so the order of the assignments above does
               // not affect the answer.
               WriteJSONTable(w, 200, body);
             }});
  table.Add({.path = "/app",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               Json body = Json::object();
               body["app_name"] = rt->cfg.AppName;
               body["app_url"] = rt->cfg.AppURL;
               body["channel"] = std::string(buildinfo::Channel);
               body["client_version"] = std::string(buildinfo::Version);
               WriteJSONTable(w, 200, body);
             }});
  table.Add({.path = "/update/status",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               // The manager is asked anew on each request. Null is a normal case here, as
               // AutoUpdates passes a missing manager on as null.
               WriteJSON(w, 200, rt->updates ? rt->updates->Snapshot() : idleUpdateStatus());
             }});
  table.Add({.path = "/local-api",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               // localAPI is a plain value copied when Handler() was called, so this answer stays
               // the same for the life of that handler.
               WriteJSON(w, 200, rt->localAPI);
             }});
  table.Add({.path = "/environments/status",
             .methods = {"GET"},
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               WriteJSON(w, 200, base::json::ToJson(rt->environments->Snapshot()));
             }});
}

}  // namespace lumrik::frontendbridge
