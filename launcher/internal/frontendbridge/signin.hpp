// Sign-in and sign-out of the web application ("/fe-bridge/token"): a token is accepted
// once the cloud names its user, and the launcher's stored identity follows it. A failed
// sign-in signs the launcher out only when the cloud's answer settles that the token is
// no good (401, 403, or a user ID that breaks the user ID rule); an outage, a 5xx, a
// time-out or a cancelled request leaves the stored identity as it was.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

struct SetTokenRequest {
  std::string Token;
};

// The cloud's user ID for the token, normalised. Refusals are apiErrors: 400 "token is
// required", the cloud's own status, code and request ID, or 502 "backend returned an
// invalid user uid".
base::Result<std::string> AuthenticatedUserIDForToken(const base::Context& ctx,
                                                      const RuntimeConfig& cfg,
                                                      std::string_view token);

// True when the failure proves the token invalid, as opposed to a cloud that could not
// say.
bool DefinitiveSignInRefusal(const base::Error& err);

// The whole sign-in: checks the token with the cloud, then stores it with its user. A
// null store answers 503 after the check. Errors are apiErrors.
base::Result<> SignIn(const base::Context& ctx, const RuntimeConfig& cfg, std::string_view token);
// Signs out; a failed clean-up of the file is 500 "failed to clear launcher identity".
base::Result<> SignOut(const RuntimeConfig& cfg);

void RegisterSignInRoutes(RouteTable& table, const SharedRuntime& rt);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::SetTokenRequest> {
  using T = frontendbridge::SetTokenRequest;
  static constexpr auto fields = std::tuple{Field("token", &T::Token)};
};
}  // namespace lumrik::base::json
