/*
 * Turns a token posted by the web application into the launcher's stored identity. The route
 * decodes the body and calls SignIn, which has AuthenticatedUserIDForToken ask the cloud who owns
 * the token before the store is touched. Success stores token and user together, a definitive
 * refusal clears the store, and other failures leave it alone. The token store inside the shared
 * runtime is the state that all three methods of the route read or change.
 */
#include "launcher/internal/frontendbridge/signin.hpp"

#include "base/text.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"
#include "launcher/internal/frontendbridge/wiring.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::frontendbridge {

namespace {

// The cloud named a user that no directory or request may carry.
const base::Error errInvalidBackendUserID =
    base::Error::Named("backend returned an invalid user uid");

}  // namespace

base::Result<std::string> AuthenticatedUserIDForToken(const base::Context& ctx,
                                                      const RuntimeConfig& cfg,
                                                      std::string_view token) {
  // Works out the header first, so that a blank token is refused without a call to the cloud.
  const std::string header = credential::BearerAuthorizationHeader(token);
  if (header.empty()) return base::Fail(NewAPIError(400, "token is required"));
  // The configuration is shared with other requests, so the candidate token goes into a copy. The
  // lookup then runs under the new token, not the stored one.
  RuntimeConfig copy = cfg;
  copy.requestAuthorization = header;
  auto uid = ProfileService(copy).FetchCurrentUserID(ctx);
  if (!uid) {
    const profile::Error* refused = profile::ErrorOf(uid.error());
    if (!refused) return base::Fail(uid.error());
    // The cloud's status is kept because DefinitiveSignInRefusal decides on it, and the original
    // error stays attached as the cause.
    return base::Fail(NewAPIError(refused->Status, refused->Message,
                                  static_cast<int>(refused->Code), refused->RequestID,
                                  uid.error()));
  }
  std::string userID = credential::NormalizeUserID(*uid);
  // An unusable name such as "CON" normalises to an empty string. The named error goes along as
  // the cause, since a bare 502 would look like an outage.
  if (userID.empty())
    return base::Fail(
        NewAPIError(502, errInvalidBackendUserID.Text(), 0, "", errInvalidBackendUserID));
  return userID;
}

bool DefinitiveSignInRefusal(const base::Error& err) {
  // Tested before the status, because this refusal carries 502 and would fail the check for 401 or
  // 403.
  if (err.Is(errInvalidBackendUserID)) return true;
  const APIError* refused = err.As<APIError>();
  return refused && (refused->status == 401 || refused->status == 403);
}

base::Result<> SignOut(const RuntimeConfig& cfg) {
  // Without a store there is no identity to remove, so signing out succeeds.
  if (!cfg.authToken) return base::Ok();
  if (auto cleared = cfg.authToken->Clear(); !cleared)
    return base::Fail(
        NewAPIError(500, "failed to clear launcher identity", 0, "", cleared.error()));
  return base::Ok();
}

base::Result<> SignIn(const base::Context& ctx, const RuntimeConfig& cfg, std::string_view token) {
  auto userID = AuthenticatedUserIDForToken(ctx, cfg, token);
  if (!userID) {
    // Only a refusal that proves the token bad signs the launcher out; a cloud that could
    // not answer must not cost the user the identity it holds.
    if (DefinitiveSignInRefusal(userID.error())) LUMRIK_TRY(SignOut(cfg));
    // Also reached after a successful sign-out, so the caller still learns why the token was
    // refused.
    return base::Fail(userID.error());
  }
  if (!cfg.authToken) return base::Fail(NewAPIError(503, "launcher identity store is unavailable"));
  if (auto stored = cfg.authToken->Set(token, *userID); !stored)
    return base::Fail(
        NewAPIError(500, "failed to persist launcher identity", 0, "", stored.error()));
  return base::Ok();
}

namespace {

// The ok field is left out when false: GET answers with has_token alone, while a completed change
// adds ok.
void writeTokenState(base::HttpResponseWriter& w, bool hasToken, bool ok) {
  base::json::Json body = base::json::Json::object();
  body["has_token"] = hasToken;
  if (ok) body["ok"] = true;
  WriteJSONTable(w, 200, body);
}

}  // namespace

// Reading needs no trusted origin because it reveals only whether a token exists; POST and DELETE
// change the identity and do need one. The handler captures the shared runtime by value, which
// keeps it alive as long as the route.
void RegisterSignInRoutes(RouteTable& table, const SharedRuntime& rt) {
  table.Add({.path = "/token",
             .methods = {"DELETE", "GET", "POST"},
             .origin = OriginRule::kTrusted,
             .originFreeMethods = {"GET"},
             .handler = [rt](const base::HttpRequest& req, base::HttpResponseWriter& w) {
               if (req.method == "GET")
                 return writeTokenState(w, rt->authToken && rt->authToken->HasToken(), false);
               if (req.method == "DELETE") {
                 if (auto out = SignOut(*rt); !out) return WriteAPIError(w, out.error());
                 return writeTokenState(w, false, true);
               }
               auto body = DecodeJSONBody<SetTokenRequest>(req, w);
               if (!body) return;
               if (base::text::TrimSpace(body->Token).empty())
                 return WriteAPIError(w, NewAPIError(400, "token is required"));
               if (auto in = SignIn(req.ctx, *rt, body->Token); !in)
                 return WriteAPIError(w, in.error());
               writeTokenState(w, true, true);
             }});
}

}  // namespace lumrik::frontendbridge
