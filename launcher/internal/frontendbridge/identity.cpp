#include <mutex>

#include "base/text.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

authTokenStore::authTokenStore(std::unique_ptr<credential::TokenStore> store)
    : store_(std::move(store)) {}

base::Result<> authTokenStore::set(std::string_view token, std::string_view userID) {
  std::unique_lock lock(mu_);
  return store_->Set(token, userID);
}

base::Result<> authTokenStore::clear() {
  std::unique_lock lock(mu_);
  return store_->Clear();
}

std::string authTokenStore::userID() const {
  std::shared_lock lock(mu_);
  return store_->UserID();
}

authTokenStore::identity authTokenStore::snapshot() const {
  std::shared_lock lock(mu_);
  return {store_->AuthorizationHeader(), store_->UserID()};
}

bool authTokenStore::hasToken() const { return store_->HasToken(); }

std::string runtimeConfig::authorizationHeader() const {
  if (!requestAuthorization.empty()) return requestAuthorization;
  if (authToken) return authToken->snapshot().authorization;
  return {};
}

std::pair<runtimeConfig, std::string> authenticatedRuntime(const runtimeConfig& shared) {
  runtimeConfig copy = shared;
  if (!copy.authToken) return {std::move(copy), {}};
  auto id = copy.authToken->snapshot();
  copy.requestAuthorization = id.authorization;
  copy.requestUserID = id.userID;
  return {std::move(copy), std::move(id.userID)};
}

std::function<std::string()> cacheSyncAuthorization(const runtimeConfig& cfg) {
  std::string requestHeader(base::text::TrimSpace(cfg.requestAuthorization));
  if (!cfg.authToken || cfg.requestUserID.empty()) return [requestHeader] { return requestHeader; };
  return [store = cfg.authToken, user = cfg.requestUserID, requestHeader] {
    auto id = store->snapshot();
    if (id.userID == user && !id.authorization.empty()) return id.authorization;
    return requestHeader;
  };
}

}  // namespace lumrik::frontendbridge
