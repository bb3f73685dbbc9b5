/*
 * Serves reads and replacements of one environment's cookie document. The route handler sets the
 * no-store headers, checks and decodes a PUT body and hands the call to the application service.
 * The two operations first reserve the environment and take the request's identity, then normalise
 * the document and exchange it with the profile service. Failures travel as a base::Error whose
 * EnvironmentCookieError detail supplies the status, code and message of the answer, while the
 * underlying cause goes to the log.
 */
#include "launcher/internal/frontendbridge/cookies.hpp"

#include "base/text.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/frontendbridge/envroutes.hpp"
#include "launcher/internal/frontendbridge/wiring.hpp"
#include "launcher/internal/httplog/httplog.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::frontendbridge {

const EnvironmentCookieError* EnvironmentCookieErrorOf(const base::Error& err) {
  return err.As<EnvironmentCookieError>();
}

namespace {

using base::text::TrimSpace;

base::Error cookieError(int status, int code, std::string message, std::string requestID = {},
                        const base::Error* cause = nullptr) {
  // The message is copied here because it is moved into the error's text below.
  EnvironmentCookieError detail{status, code, std::move(requestID), message};
  // The cause stays reachable for the request-failure log; the caller sees the message.
  base::Error err =
      cause ? base::Error::WithCause(std::move(message), *cause) : base::Error(std::move(message));
  return std::move(err).WithDetail(std::move(detail));
}

// Builds the refusal anew around cause, keeping its status, code, message and request ID. mapped
// must carry the detail, as the results of the CookieError functions do, since the pointer is not
// tested.
base::Error withCause(base::Error mapped, const base::Error& cause) {
  EnvironmentCookieError detail = *EnvironmentCookieErrorOf(mapped);
  return cookieError(detail.status, detail.code, detail.message, detail.requestID, &cause);
}

// A reservation of the environment against starts, released on every path.
class cookieMaintenance {
 public:
  // op is the value BeginMaintenance returned; build this only once that call has succeeded, as
  // the destructor hands it back.
  cookieMaintenance(std::shared_ptr<environment::Store> store, std::string id, std::uint64_t op)
      : store_(std::move(store)), id_(std::move(id)), op_(op) {}
  ~cookieMaintenance() { store_->FinishMaintenance(id_, op_); }
  // A copy would finish the same reservation a second time.
  cookieMaintenance(const cookieMaintenance&) = delete;
  cookieMaintenance& operator=(const cookieMaintenance&) = delete;
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<environment::Store> store_;
  std::string id_;
  std::uint64_t op_;
};

// The reservation and the configuration copy with the request's identity snapshot.
struct cookieCall {
  // Held by pointer because the class cannot be copied or moved, while cookieCall must move out
  // through the Result; the release still happens once, when the last owner goes.
  std::unique_ptr<cookieMaintenance> reservation;
  RuntimeConfig cfg;
};

// The reservation is the last step that can be refused, so no refusal leaves one behind. The
// checks run in the order ID, sign-in, store, state, which decides the answer when several would
// fail.
base::Result<cookieCall> beginCookieMaintenance(const RuntimeConfig& rt, std::string_view id) {
  auto valid = profile::ValidateID(id);
  if (!valid) return base::Fail(CookieErrorInvalidEnvironmentID());
  auto [copy, userID] = AuthenticatedRuntime(rt);
  // Blank counts as missing, and both the user and the authorization are needed.
  if (TrimSpace(userID).empty() || TrimSpace(copy.requestAuthorization).empty())
    return base::Fail(CookieErrorAuthentication());
  if (!rt.environments) return base::Fail(CookieErrorUnavailable());
  auto op = rt.environments->BeginMaintenance(*valid);
  if (!op) {
    // These two mean that the environment is in use, which the caller can wait out (409); other
    // failures of the store become 503.
    if (op.error().Is(environment::ErrAlreadyRunning) ||
        op.error().Is(environment::ErrOperationInProgress))
      return base::Fail(CookieErrorBusy());
    return base::Fail(CookieErrorUnavailable());
  }
  return cookieCall{std::make_unique<cookieMaintenance>(rt.environments, std::move(*valid), *op),
                    std::move(copy)};
}

}  // namespace

base::Error CookieErrorMediaType() {
  return cookieError(415, apiresponse::CodeInvalidRequest, "content type must be application/json");
}
base::Error CookieErrorTooLarge() {
  return cookieError(413, apiresponse::CodeCookieTooLarge, "Cookie file is too large");
}
// This refusal and the two after it share one code, so only the message tells them apart.
base::Error CookieErrorInvalidRequest() {
  return cookieError(400, apiresponse::CodeCookieInvalidJSON, "Cookie request is not valid JSON");
}
base::Error CookieErrorMissingDocument() {
  return cookieError(400, apiresponse::CodeCookieInvalidJSON,
                     "Cookie document must be a JSON array");
}
base::Error CookieErrorInvalidDocument() {
  return cookieError(400, apiresponse::CodeCookieInvalidJSON, "Cookie document is invalid");
}
base::Error CookieErrorDuplicate() {
  return cookieError(400, apiresponse::CodeCookieDuplicate,
                     "Cookie document contains duplicate Cookies");
}
base::Error CookieErrorInvalidEnvironmentID() {
  return cookieError(400, apiresponse::CodeInvalidRequest, "environment ID is invalid");
}
base::Error CookieErrorAuthentication() {
  return cookieError(401, apiresponse::CodeCookieAuthenticationRequired,
                     "authentication is required");
}
base::Error CookieErrorBusy() {
  return cookieError(409, apiresponse::CodeCookieBusy, "environment is busy");
}
base::Error CookieErrorSyncDisabled() {
  return cookieError(409, apiresponse::CodeCookieSyncDisabled,
                     "Cookie synchronization is disabled");
}
base::Error CookieErrorForbidden() {
  return cookieError(403, apiresponse::CodeCookieAccessForbidden, "Cookie access is forbidden");
}
base::Error CookieErrorUnavailable() {
  return cookieError(503, apiresponse::CodeCookieSyncUnavailable,
                     "Cookie synchronization is unavailable");
}

bool IsEnvironmentCookieRoutePath(std::string_view path) {
  constexpr std::string_view prefix = "/fe-bridge/environments/";
  constexpr std::string_view suffix = "/cookies";
  // Besides demanding a non-empty ID, this stops prefix and suffix from sharing a slash.
  // "/fe-bridge/environments/cookies" has 31 characters against 24 + 8 = 32, yet it passes both
  // tests below; the length 31 - 24 - 8 would then wrap round and "cookies" would be taken for the
  // ID.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string_view::npos;
}

base::Result<ReplaceEnvironmentCookiesRequest> DecodeReplaceEnvironmentCookies(
    std::string_view body) {
  if (body.size() > kEnvironmentCookieMaxRequestBytes) return base::Fail(CookieErrorTooLarge());
  base::json::StrictOptions options;
  options.require_utf8 = false;  // the document's own rules judge its texts
  auto req = base::json::DecodeStrict<ReplaceEnvironmentCookiesRequest>(body, options);
  // The decoder's own error is dropped; the caller gets the fixed message.
  if (!req) return base::Fail(CookieErrorInvalidRequest());
  if (req->Cookies.empty()) return base::Fail(CookieErrorMissingDocument());
  // A second limit, on the document alone: the body may have 16842752 bytes, 65536 more than the
  // 16 MiB document, which leaves room for the object around it. A body within the first limit can
  // still fail here.
  if (req->Cookies.text.size() > cookiedoc::MaximumJSONSize)
    return base::Fail(CookieErrorTooLarge());
  return std::move(*req);
}

base::Error MapEnvironmentCookieDocumentError(const base::Error& err) {
  const cookiedoc::ErrorKind kind = cookiedoc::ErrorKindOf(err);
  if (kind == cookiedoc::KindDuplicateCookie) return withCause(CookieErrorDuplicate(), err);
  if (kind == cookiedoc::KindCookieFileTooLarge) return withCause(CookieErrorTooLarge(), err);
  // Kinds other than the two above all answer as an invalid document, and the cause keeps the
  // detail for the log.
  return withCause(CookieErrorInvalidDocument(), err);
}

base::Error MapEnvironmentCookieProfileError(const base::Error& err, bool tooLargeAllowed) {
  const profile::Error* cloud = profile::ErrorOf(err);
  // Without a profile::Error there is no cloud status to judge by, so the answer is 503.
  if (!cloud) return withCause(CookieErrorUnavailable(), err);
  // Like withCause, but with the cloud's request ID in the answer, so that a failure can be
  // followed from the caller to the cloud.
  auto with = [&](base::Error mapped) {
    EnvironmentCookieError detail = *EnvironmentCookieErrorOf(mapped);
    return cookieError(detail.status, detail.code, detail.message, cloud->RequestID, &err);
  };
  // The code is tested before the status, which would otherwise choose a more general answer; a
  // 409 with this code would read as "environment is busy".
  if (cloud->Code == profile::ErrorCodeProfileDataSyncDisabled)
    return with(CookieErrorSyncDisabled());
  switch (cloud->Status) {
    case 401:
      return with(CookieErrorAuthentication());
    case 403:
    // A missing profile answers like a forbidden one, so the caller cannot tell the two apart.
    case 404:
      return with(CookieErrorForbidden());
    case 409:
      return with(CookieErrorBusy());
    case 413:
      // A read sends no document that could be too large, so there a 413 falls through to 503.
      if (tooLargeAllowed) return with(CookieErrorTooLarge());
      break;
    default:
      break;
  }
  return with(CookieErrorUnavailable());
}

base::Result<EnvironmentCookiesResponse> GetEnvironmentCookies(
    const base::Context& ctx, const RuntimeConfig& rt, const EnvironmentCookiesRequest& req) {
  // Returns at once on a refusal. Otherwise call lives to the end of the function and keeps the
  // environment reserved; id below refers into it.
  auto call = LUMRIK_TRY(beginCookieMaintenance(rt, req.EnvironmentID));
  const std::string& id = call.reservation->id();
  auto document = ProfileService(call.cfg).GetCookies(ctx, id);
  if (!document) return base::Fail(MapEnvironmentCookieProfileError(document.error(), false));
  auto normalized = cookiedoc::NormalizeForRead(*document, cookiedoc::Clock::now());
  // The stored document is at fault here, not the request, so this is a 503 and not the 400 that a
  // bad PUT document gets.
  if (!normalized) return base::Fail(withCause(CookieErrorUnavailable(), normalized.error()));
  return EnvironmentCookiesResponse{id, {std::move(*normalized)}};
}

base::Result<ReplaceEnvironmentCookiesResponse> ReplaceEnvironmentCookies(
    const base::Context& ctx, const RuntimeConfig& rt,
    const ReplaceEnvironmentCookiesRequest& req) {
  auto call = LUMRIK_TRY(beginCookieMaintenance(rt, req.EnvironmentID));
  const std::string& id = call.reservation->id();
  // Runs under the reservation, so a busy environment is reported before a bad document. Nothing
  // is sent to the cloud unless the document passes, and what is sent is the normalised text.
  auto normalized = cookiedoc::NormalizeForWrite(req.Cookies.text, cookiedoc::Clock::now());
  if (!normalized) return base::Fail(MapEnvironmentCookieDocumentError(normalized.error()));
  auto replaced = ProfileService(call.cfg).ReplaceCookies(ctx, id, *normalized);
  if (!replaced) return base::Fail(MapEnvironmentCookieProfileError(replaced.error(), true));
  return ReplaceEnvironmentCookiesResponse{true, id};
}

void SetEnvironmentCookieNoStore(base::HttpResponseWriter& w) {
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Pragma", "no-cache");
}

namespace {

void writeEnvironmentCookieError(base::HttpResponseWriter& w, const base::Error& err) {
  // The cause says more than the refusal's fixed message; without one, the error itself is marked.
  httplog::MarkErrorCause(w, err.Cause() ? *err.Cause() : err);
  const EnvironmentCookieError* e = EnvironmentCookieErrorOf(err);
  if (!e) {
    // Copied at once, because the pointer leads into a temporary error that ends with this
    // statement.
    EnvironmentCookieError unavailable = *EnvironmentCookieErrorOf(CookieErrorUnavailable());
    return apiresponse::Error(w, unavailable.status, unavailable.code, unavailable.message, "");
  }
  apiresponse::Error(w, e->status, e->code, e->message, e->requestID);
}

// After the table's method and exact-origin checks, which answer as the route's own
// refusals do ("method not allowed" with Allow "GET, PUT"; "origin is not allowed").
void serveEnvironmentCookies(const std::shared_ptr<ApplicationService>& app,
                             const base::HttpRequest& req, base::HttpResponseWriter& w) {
  // Set before anything can fail, so refusals carry the headers as well.
  SetEnvironmentCookieNoStore(w);
  const std::string id(req.PathValue("environment_id"));
  if (req.method == "GET") {
    auto got = app->GetCookies(req.ctx, {id});
    if (!got) return writeEnvironmentCookieError(w, got.error());
    return WriteJSON(w, 200, *got);
  }
  // Only PUT gets this far, as the table admits just GET and PUT. The precise fault in the header
  // is not passed on; the answer is a plain 415.
  if (!CheckJSONContentType(req)) return writeEnvironmentCookieError(w, CookieErrorMediaType());
  auto body = DecodeReplaceEnvironmentCookies(req.body);
  if (!body) return writeEnvironmentCookieError(w, body.error());
  // Filled in after decoding, because the body's record has no such member; the path alone names
  // the environment.
  body->EnvironmentID = id;
  auto replaced = app->ReplaceCookies(req.ctx, *body);
  if (!replaced) return writeEnvironmentCookieError(w, replaced.error());
  WriteJSON(w, 200, *replaced);
}

}  // namespace

void RegisterEnvironmentCookieRoutes(RouteTable& table, const SharedRuntime& rt) {
  // Fetched once at registration; the handler captures its own copy, which serves the requests
  // after this function has returned.
  auto app = ApplicationOf(rt);
  table.Add({.path = "/environments/{environment_id}/cookies",
             .methods = {"GET", "PUT"},
             .origin = OriginRule::kExact,
             .handler = [app](const base::HttpRequest& req, base::HttpResponseWriter& w) {
               serveEnvironmentCookies(app, req, w);
             }});
}

}  // namespace lumrik::frontendbridge
