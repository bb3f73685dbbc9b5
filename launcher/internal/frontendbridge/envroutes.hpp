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

// What the acting routes call; an error is an apiError (or, for the cookie calls, an
// environmentCookieError) unless it is unexpected.
class applicationService {
 public:
  virtual ~applicationService() = default;
  virtual base::Result<proxyCheckResponse> CheckProxy(const base::Context& ctx,
                                                      const proxyCheckRequest& req) = 0;
  virtual base::Result<environment::CloseResponse> Close(const base::Context& ctx,
                                                         const environment::CloseRequest& req) = 0;
  virtual base::Result<environmentCookiesResponse> GetCookies(
      const base::Context& ctx, const environmentCookiesRequest& req) = 0;
  virtual base::Result<environment::OpenResponse> Open(const base::Context& ctx,
                                                       const environment::OpenRequest& req) = 0;
  virtual base::Result<openPageResponse> OpenPage(const base::Context& ctx,
                                                  const openPageRequest& req) = 0;
  virtual base::Result<replaceEnvironmentCookiesResponse> ReplaceCookies(
      const base::Context& ctx, const replaceEnvironmentCookiesRequest& req) = 0;
};

// The application over one copy of the runtime configuration. Its open-result reports run
// on a task group of its own, which its destruction ends and joins.
class runtimeApplication final : public applicationService {
 public:
  explicit runtimeApplication(runtimeConfig cfg);
  base::Result<proxyCheckResponse> CheckProxy(const base::Context& ctx,
                                              const proxyCheckRequest& req) override;
  base::Result<environment::CloseResponse> Close(const base::Context& ctx,
                                                 const environment::CloseRequest& req) override;
  base::Result<environmentCookiesResponse> GetCookies(
      const base::Context& ctx, const environmentCookiesRequest& req) override;
  base::Result<environment::OpenResponse> Open(const base::Context& ctx,
                                               const environment::OpenRequest& req) override;
  base::Result<openPageResponse> OpenPage(const base::Context& ctx,
                                          const openPageRequest& req) override;
  base::Result<replaceEnvironmentCookiesResponse> ReplaceCookies(
      const base::Context& ctx, const replaceEnvironmentCookiesRequest& req) override;

  // Waits for the open-result reports started so far (tests).
  void waitReports() { reports_.Wait(); }

 private:
  const runtimeConfig cfg_;
  base::TaskGroup reports_;  // last: joined first
};

std::shared_ptr<applicationService> newRuntimeApplication(const runtimeConfig& cfg);
// The configuration's application, or one over it when it has none.
std::shared_ptr<applicationService> applicationOf(const shared_runtime& rt);

// A route whose JSON body is the request record of one application call: the body rules,
// then the call, answered 200 with its record or by writeAPIError.
template <class Request, class Call>
base::HttpHandler applicationCallHandler(Call call) {
  return [call = std::move(call)](const base::HttpRequest& req, base::HttpResponseWriter& w) {
    auto body = decodeJSONBody<Request>(req, w);
    if (!body) return;
    auto answer = call(req.ctx, *body);
    if (!answer) return writeAPIError(w, answer.error());
    writeJSON(w, 200, *answer);
  };
}

}  // namespace lumrik::frontendbridge
