#include "launcher/internal/frontendbridge/envroutes.hpp"

#include "base/text.hpp"
#include "launcher/internal/frontendbridge/wiring.hpp"

namespace lumrik::frontendbridge {

runtimeApplication::runtimeApplication(runtimeConfig cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<applicationService> newRuntimeApplication(const runtimeConfig& cfg) {
  return std::make_shared<runtimeApplication>(cfg);
}

std::shared_ptr<applicationService> applicationOf(const shared_runtime& rt) {
  return rt->application ? rt->application : newRuntimeApplication(*rt);
}

base::Result<environment::OpenResponse> runtimeApplication::Open(
    const base::Context& ctx, const environment::OpenRequest& req) {
  auto [copy, userID] = authenticatedRuntime(cfg_);
  const std::string id = LUMRIK_TRY(validateEnvironmentID(req.EnvironmentID));
  auto opened = [&]() -> base::Result<environment::OpenResponse> {
    auto service = LUMRIK_TRY(environmentService(copy));
    return service.Open(ctx, id, userID);
  }();
  if (!userID.empty() && !copy.requestAuthorization.empty() &&
      !base::text::TrimSpace(copy.cfg.AppURL).empty()) {
    // In the background: the report never delays or changes the answer.
    (void)profile::ReportOpenResultAsync(
        reports_, id, opened.has_value(),
        [cloud = profileService(copy)](const base::Context& rctx, std::string_view rid, bool ok) {
          return cloud.ReportOpenResult(rctx, rid, ok);
        });
  }
  if (!opened) return base::Fail(mapEnvironmentError(std::move(opened).error()));
  return opened;
}

base::Result<environment::CloseResponse> runtimeApplication::Close(
    const base::Context&, const environment::CloseRequest& req) {
  const std::string id = LUMRIK_TRY(validateEnvironmentID(req.EnvironmentID));
  auto closed = [&]() -> base::Result<environment::CloseResponse> {
    auto service = LUMRIK_TRY(environmentService(cfg_));
    return service.Close(id);
  }();
  if (!closed) return base::Fail(mapEnvironmentError(std::move(closed).error()));
  return closed;
}

base::Result<proxyCheckResponse> runtimeApplication::CheckProxy(const base::Context& ctx,
                                                                const proxyCheckRequest& req) {
  return checkProxy(ctx, cfg_, req);
}

base::Result<openPageResponse> runtimeApplication::OpenPage(const base::Context&,
                                                            const openPageRequest& req) {
  return openPage(cfg_.openExternalURL, req);
}

base::Result<environmentCookiesResponse> runtimeApplication::GetCookies(
    const base::Context& ctx, const environmentCookiesRequest& req) {
  return getEnvironmentCookies(ctx, cfg_, req);
}

base::Result<replaceEnvironmentCookiesResponse> runtimeApplication::ReplaceCookies(
    const base::Context& ctx, const replaceEnvironmentCookiesRequest& req) {
  return replaceEnvironmentCookies(ctx, cfg_, req);
}

void registerEnvironmentRoutes(routeTable& table, const shared_runtime& rt) {
  auto app = applicationOf(rt);
  table.add({.path = "/environments/open",
             .methods = {"POST"},
             .origin = originRule::trusted,
             .handler = applicationCallHandler<environment::OpenRequest>(
                 [app](const base::Context& ctx, const environment::OpenRequest& r) {
                   return app->Open(ctx, r);
                 })});
  table.add({.path = "/environments/close",
             .methods = {"POST"},
             .origin = originRule::trusted,
             .handler = applicationCallHandler<environment::CloseRequest>(
                 [app](const base::Context& ctx, const environment::CloseRequest& r) {
                   return app->Close(ctx, r);
                 })});
  table.add({.path = "/update/check",
             .methods = {"POST"},
             .origin = originRule::trusted,
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               if (!rt->updates)
                 return writeAPIError(w, newAPIError(503, "updates are unavailable"));
               auto checked = rt->updates->CheckAsync();
               if (checked.error)
                 return writeUpdateError(w, *checked.error,
                                         "无法检查客户端更新，请查看客户端日志后重试");
               if (!checked.started)
                 return writeAPIError(w, newAPIError(409, "update is already ready to apply"));
               base::json::Json body = base::json::Json::object();
               body["accepted"] = true;
               body["state"] = checked.status.state;
               writeJSONTable(w, 202, body);
             }});
  table.add({.path = "/update/apply",
             .methods = {"POST"},
             .origin = originRule::trusted,
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               if (!rt->updates)
                 return writeAPIError(w, newAPIError(503, "updates are unavailable"));
               if (auto applied = rt->updates->Apply(true, true); !applied)
                 return writeUpdateError(w, applied.error(),
                                         "无法启动客户端更新，请查看客户端日志后重试");
               base::json::Json body = base::json::Json::object();
               body["accepted"] = true;
               body["state"] = "applying";
               writeJSONTable(w, 202, body);
             }});
}

}  // namespace lumrik::frontendbridge
