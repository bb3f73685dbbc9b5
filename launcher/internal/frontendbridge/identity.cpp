#include <mutex>

#include "base/text.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

AuthTokenStore::AuthTokenStore(std::unique_ptr<credential::TokenStore> store)
    : store_(std::move(store)) {}

base::Result<> AuthTokenStore::Set(std::string_view token, std::string_view userID) {
  std::unique_lock lock(mu_);
  return store_->Set(token, userID);
}

base::Result<> AuthTokenStore::Clear() {
  std::unique_lock lock(mu_);
  return store_->Clear();
}

std::string AuthTokenStore::UserID() const {
  std::shared_lock lock(mu_);
  return store_->UserID();
}

AuthTokenStore::Identity AuthTokenStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return {store_->AuthorizationHeader(), store_->UserID()};
}

bool AuthTokenStore::HasToken() const { return store_->HasToken(); }

std::string RuntimeConfig::AuthorizationHeader() const {
  if (!requestAuthorization.empty()) return requestAuthorization;
  if (authToken) return authToken->Snapshot().authorization;
  return {};
}

std::pair<RuntimeConfig, std::string> AuthenticatedRuntime(const RuntimeConfig& shared) {
  RuntimeConfig copy = shared;
  if (!copy.authToken) return {std::move(copy), {}};
  auto id = copy.authToken->Snapshot();
  copy.requestAuthorization = id.authorization;
  copy.requestUserID = id.userID;
  return {std::move(copy), std::move(id.userID)};
}

std::function<std::string()> CacheSyncAuthorization(const RuntimeConfig& cfg) {
  std::string requestHeader(base::text::TrimSpace(cfg.requestAuthorization));
  if (!cfg.authToken || cfg.requestUserID.empty()) return [requestHeader] { return requestHeader; };
  return [store = cfg.authToken, user = cfg.requestUserID, requestHeader] {
    auto id = store->Snapshot();
    if (id.userID == user && !id.authorization.empty()) return id.authorization;
    return requestHeader;
  };
}

}  // namespace lumrik::frontendbridge
