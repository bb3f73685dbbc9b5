#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/credential/credential.hpp"

namespace lumrik::credential {

namespace {

// The record of the launcher_token file.
struct TokenIdentity {
  std::string token;
  std::string user_id;
};

}  // namespace

}  // namespace lumrik::credential

template <>
struct lumrik::base::json::Record<lumrik::credential::TokenIdentity> {
  static constexpr auto fields =
      std::tuple{Field("token", &lumrik::credential::TokenIdentity::token),
                 Field("user_id", &lumrik::credential::TokenIdentity::user_id)};
};

namespace lumrik::credential {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;

namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(base::PathFromUTF8(path), ec)) return std::nullopt;
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

std::unique_ptr<TokenStore> NewTokenStore(std::string path,
                                          std::shared_ptr<const UserDataProtection> protection) {
  std::unique_ptr<TokenStore> store(new TokenStore(std::move(path), std::move(protection)));
  store->Load();
  return store;
}

// Anything that does not give a valid identity leaves the store signed out and the file
// as it is: a file sealed under another key may still be its owner's.
void TokenStore::Load() {
  if (path_.empty()) return;
  auto content = ReadWhole(path_);
  if (!content) return;
  const bool sealed = content->starts_with(detail::kSealedHeader);
  std::string text;
  if (sealed) {
    if (!protection_) return;
    auto plain = protection_->Unprotect(
        std::string_view(*content).substr(detail::kSealedHeader.size()), detail::kSealedHeader);
    if (!plain) return;
    text = std::move(*plain);
  } else {
    text = std::move(*content);
  }
  TokenIdentity record;
  if (!base::json::DecodeLenient(std::string_view(text), record)) return;
  std::string token = detail::NormalizeBearerToken(record.token);
  std::string user_id = NormalizeUserID(record.user_id);
  if (token.empty() || user_id.empty()) return;
  // A plain record is sealed at once, so the secret does not stay in the clear; when that
  // fails the next Set or Clear tries again.
  if (!sealed) (void)Persist(token, user_id);
  token_ = std::move(token);
  user_id_ = std::move(user_id);
}

Result<> TokenStore::Persist(const std::string& token, const std::string& user_id) const {
  auto text = atomicfile::EncodeState(base::json::ToJson(TokenIdentity{token, user_id}));
  if (!text) return Fail(text.error());
  if (!protection_)
    return Fail(Error("seal token identity: no data protection for the current user"));
  auto blob = protection_->Protect(*text, detail::kSealedHeader);
  if (!blob) return Fail(base::Wrap(blob.error(), "seal token identity"));
  return atomicfile::WriteFile(path_, std::string(detail::kSealedHeader) + *blob);
}

Result<> TokenStore::Set(std::string_view token, std::string_view user_id) {
  std::string normalized_token = detail::NormalizeBearerToken(token);
  std::string normalized_user = NormalizeUserID(user_id);
  if (normalized_token.empty() || normalized_user.empty())
    return Fail(Error("token identity is invalid"));
  if (!path_.empty()) {
    if (auto persisted = Persist(normalized_token, normalized_user); !persisted)
      return Fail(base::Wrap(persisted.error(), "persist token identity"));
  }
  std::unique_lock lock(mu_);
  token_ = std::move(normalized_token);
  user_id_ = std::move(normalized_user);
  return Ok();
}

Result<> TokenStore::Clear() {
  std::optional<Error> failure;
  if (!path_.empty()) {
    // Either step alone signs the user out for good: a file that is gone, or one that holds
    // the empty record. Only when both fail would the old token come back at the next start.
    auto invalidated = Persist("", "");
    std::error_code ec;
    std::filesystem::remove(base::PathFromUTF8(path_), ec);
    if (!invalidated && ec)
      failure = base::Error::Join(
          {base::Wrap(invalidated.error(), "invalidate token identity"),
           base::Wrap(base::file::FileOpError("remove", path_, ec), "remove token identity")});
  }
  {
    std::unique_lock lock(mu_);
    token_.clear();
    user_id_.clear();
  }
  return base::FromOptional(std::move(failure));
}

std::string TokenStore::AuthorizationHeader() const {
  std::shared_lock lock(mu_);
  if (token_.empty()) return {};
  return "Bearer " + token_;
}

bool TokenStore::HasToken() const {
  std::shared_lock lock(mu_);
  return !token_.empty() && !user_id_.empty();
}

std::string TokenStore::UserID() const {
  std::shared_lock lock(mu_);
  return user_id_;
}

}  // namespace lumrik::credential
