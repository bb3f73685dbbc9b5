// The bridge's routes that act on environments and updates, and the seam between every
// acting route and its logic: open and close ("/fe-bridge/environments/open", "/close")
// with the open's result reported to the cloud in the background, and the update check
// and install requests ("/fe-bridge/update/check", "/apply").
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/frontendbridge/cookies.hpp"
#include "launcher/internal/frontendbridge/pages.hpp"
#include "launcher/internal/frontendbridge/proxycheck.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

// What the acting routes call; an error is an APIError (or, for the cookie calls, an
// EnvironmentCookieError) unless it is unexpected.
class ApplicationService {
 public:
  virtual ~ApplicationService() = default;
  virtual base::Result<ProxyCheckResponse> CheckProxy(const base::Context& ctx,
                                                      const ProxyCheckRequest& req) = 0;
  virtual base::Result<environment::CloseResponse> Close(const base::Context& ctx,
                                                         const environment::CloseRequest& req) = 0;
  virtual base::Result<EnvironmentCookiesResponse> GetCookies(
      const base::Context& ctx, const EnvironmentCookiesRequest& req) = 0;
  virtual base::Result<environment::OpenResponse> Open(const base::Context& ctx,
                                                       const environment::OpenRequest& req) = 0;
  virtual base::Result<OpenPageResponse> OpenPage(const base::Context& ctx,
                                                  const OpenPageRequest& req) = 0;
  virtual base::Result<ReplaceEnvironmentCookiesResponse> ReplaceCookies(
      const base::Context& ctx, const ReplaceEnvironmentCookiesRequest& req) = 0;
};

// The application over one copy of the runtime configuration. Its open-result reports run
// on a task group of its own, which its destruction ends and joins.
class RuntimeApplication final : public ApplicationService {
 public:
  explicit RuntimeApplication(RuntimeConfig cfg);
  base::Result<ProxyCheckResponse> CheckProxy(const base::Context& ctx,
                                              const ProxyCheckRequest& req) override;
  base::Result<environment::CloseResponse> Close(const base::Context& ctx,
                                                 const environment::CloseRequest& req) override;
  base::Result<EnvironmentCookiesResponse> GetCookies(
      const base::Context& ctx, const EnvironmentCookiesRequest& req) override;
  base::Result<environment::OpenResponse> Open(const base::Context& ctx,
                                               const environment::OpenRequest& req) override;
  base::Result<OpenPageResponse> OpenPage(const base::Context& ctx,
                                          const OpenPageRequest& req) override;
  base::Result<ReplaceEnvironmentCookiesResponse> ReplaceCookies(
      const base::Context& ctx, const ReplaceEnvironmentCookiesRequest& req) override;

  // Waits for the open-result reports started so far (tests).
  void WaitReports() { reports_.Wait(); }

 private:
  const RuntimeConfig cfg_;
  base::TaskGroup reports_;  // last: joined first
};

std::shared_ptr<ApplicationService> NewRuntimeApplication(const RuntimeConfig& cfg);
// The configuration's application, or one over it when it has none.
std::shared_ptr<ApplicationService> ApplicationOf(const SharedRuntime& rt);

// A route whose JSON body is the request record of one application call: the body rules,
// then the call, answered 200 with its record or by WriteAPIError.
template <class Request, class Call>
base::HttpHandler ApplicationCallHandler(Call call) {
  return [call = std::move(call)](const base::HttpRequest& req, base::HttpResponseWriter& w) {
    auto body = DecodeJSONBody<Request>(req, w);
    if (!body) return;
    auto answer = call(req.ctx, *body);
    if (!answer) return WriteAPIError(w, answer.error());
    WriteJSON(w, 200, *answer);
  };
}

}  // namespace lumrik::frontendbridge
