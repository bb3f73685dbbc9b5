/*
 * Carries out the bridge's application calls over one copy of the configuration and registers the
 * POST routes for environments and updates. Open and Close validate the ID, build an environment
 * service for the call and map its errors; the other calls pass straight on to free functions. The
 * open and close handlers share one application, while the update handlers use the runtime's
 * updates object directly and answer 202 once the work is accepted.
 */
#include "launcher/internal/frontendbridge/envroutes.hpp"

#include "base/text.hpp"
#include "launcher/internal/frontendbridge/wiring.hpp"

namespace lumrik::frontendbridge {

RuntimeApplication::RuntimeApplication(RuntimeConfig cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<ApplicationService> NewRuntimeApplication(const RuntimeConfig& cfg) {
  return std::make_shared<RuntimeApplication>(cfg);
}

// The fallback copies the configuration as it is now, and each call without a configured
// application creates another one with its own group of reports. Call it once and share the
// result.
std::shared_ptr<ApplicationService> ApplicationOf(const SharedRuntime& rt) {
  return rt->application ? rt->application : NewRuntimeApplication(*rt);
}

base::Result<environment::OpenResponse> RuntimeApplication::Open(
    const base::Context& ctx, const environment::OpenRequest& req) {
  // An empty user ID is not refused here; it only switches off the report below. The service and
  // the report both work from this copy, so they see the same sign-in.
  auto [copy, userID] = AuthenticatedRuntime(cfg_);
  // An invalid ID returns at this point, before the report, so it never reaches the cloud.
  const std::string id = LUMRIK_TRY(ValidateEnvironmentID(req.EnvironmentID));
  // The lambda confines the early return of LUMRIK_TRY. A service that cannot be built thus still
  // ends up in opened and is reported as a failed open.
  auto opened = [&]() -> base::Result<environment::OpenResponse> {
    auto service = LUMRIK_TRY(EnvironmentService(copy));
    return service.Open(ctx, id, userID);
  }();
  if (!userID.empty() && !copy.requestAuthorization.empty() &&
      !base::text::TrimSpace(copy.cfg.AppURL).empty()) {
    // In the background: the report never delays or changes the answer.
    (void)profile::ReportOpenResultAsync(
        reports_, id, opened.has_value(),
        [cloud = ProfileService(copy)](const base::Context& rctx, std::string_view rid, bool ok) {
          // Uses the context handed to the report, not the request's ctx, because the request may
          // be over by the time this runs.
          return cloud.ReportOpenResult(rctx, rid, ok);
        });
  }
  if (!opened) return base::Fail(MapEnvironmentError(std::move(opened).error()));
  return opened;
}

// Works from the stored configuration without looking at the sign-in, so a signed-out user can
// still close an environment. Nothing is reported.
base::Result<environment::CloseResponse> RuntimeApplication::Close(
    const base::Context&, const environment::CloseRequest& req) {
  const std::string id = LUMRIK_TRY(ValidateEnvironmentID(req.EnvironmentID));
  auto closed = [&]() -> base::Result<environment::CloseResponse> {
    auto service = LUMRIK_TRY(EnvironmentService(cfg_));
    return service.Close(id);
  }();
  if (!closed) return base::Fail(MapEnvironmentError(std::move(closed).error()));
  return closed;
}

base::Result<ProxyCheckResponse> RuntimeApplication::CheckProxy(const base::Context& ctx,
                                                                const ProxyCheckRequest& req) {
  // The qualification is needed: inside the class the plain name finds this member, which hides
  // the free function.
  return frontendbridge::CheckProxy(ctx, cfg_, req);
}

base::Result<OpenPageResponse> RuntimeApplication::OpenPage(const base::Context&,
                                                            const OpenPageRequest& req) {
  return frontendbridge::OpenPage(cfg_.openExternalURL, req);
}

base::Result<EnvironmentCookiesResponse> RuntimeApplication::GetCookies(
    const base::Context& ctx, const EnvironmentCookiesRequest& req) {
  return GetEnvironmentCookies(ctx, cfg_, req);
}

base::Result<ReplaceEnvironmentCookiesResponse> RuntimeApplication::ReplaceCookies(
    const base::Context& ctx, const ReplaceEnvironmentCookiesRequest& req) {
  return ReplaceEnvironmentCookies(ctx, cfg_, req);
}

void RegisterEnvironmentRoutes(RouteTable& table, const SharedRuntime& rt) {
  // Both handlers hold the application by shared pointer, so it lives at least as long as they do.
  auto app = ApplicationOf(rt);
  table.Add({.path = "/environments/open",
             .methods = {"POST"},
             .origin = OriginRule::kTrusted,
             .handler = ApplicationCallHandler<environment::OpenRequest>(
                 [app](const base::Context& ctx, const environment::OpenRequest& r) {
                   return app->Open(ctx, r);
                 })});
  table.Add({.path = "/environments/close",
             .methods = {"POST"},
             .origin = OriginRule::kTrusted,
             .handler = ApplicationCallHandler<environment::CloseRequest>(
                 [app](const base::Context& ctx, const environment::CloseRequest& r) {
                   return app->Close(ctx, r);
                 })});
  table.Add({.path = "/update/check",
             .methods = {"POST"},
             .origin = OriginRule::kTrusted,
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               // Checked on each request, so the route exists even without an updates object and
               // answers 503. The request is ignored, so no body or content type is needed.
               if (!rt->updates)
                 return WriteAPIError(w, NewAPIError(503, "updates are unavailable"));
               auto checked = rt->updates->CheckAsync();
               // The error has to be looked at before started. A busy manager can return an error
               // with started false, and the other order would then answer that an update is
               // ready.
               if (checked.error)
                 return WriteUpdateError(w, *checked.error,
                                         "无法检查客户端更新，请查看客户端日志后重试");
               if (!checked.started)
                 return WriteAPIError(w, NewAPIError(409, "update is already ready to apply"));
               base::json::Json body = base::json::Json::object();
               body["accepted"] = true;
               body["state"] = checked.status.state;
               WriteJSONTable(w, 202, body);
             }});
  table.Add({.path = "/update/apply",
             .methods = {"POST"},
             .origin = OriginRule::kTrusted,
             .handler = [rt](const base::HttpRequest&, base::HttpResponseWriter& w) {
               if (!rt->updates)
                 return WriteAPIError(w, NewAPIError(503, "updates are unavailable"));
               if (auto applied = rt->updates->Apply(true, true); !applied)
                 return WriteUpdateError(w, applied.error(),
                                         "无法启动客户端更新，请查看客户端日志后重试");
               base::json::Json body = base::json::Json::object();
               body["accepted"] = true;
               // A fixed word, as no status is read back from Apply; the check route instead
               // answers with the state returned by the manager.
               body["state"] = "applying";
               WriteJSONTable(w, 202, body);
             }});
}

}  // namespace lumrik::frontendbridge
