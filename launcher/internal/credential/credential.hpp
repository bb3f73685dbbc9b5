// The signed-in user's bearer token and user ID for the whole launcher process, kept in
// the file launcher_token sealed for the current user, and the user ID rule that every
// package applies before a user ID becomes a directory name or goes to the cloud.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "launcher/internal/credential/protection.hpp"

namespace lumrik::credential {

// The trimmed text when it is 1 to 128 ASCII letters, digits, "_" or "-" and no Windows
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case); else the empty text, which
// callers treat as no valid user.
std::string NormalizeUserID(std::string_view text);

// "Bearer " + the token without white space around it and without one leading "Bearer "
// (any case); empty when no token is left.
std::string BearerAuthorizationHeader(std::string_view token);

namespace detail {
std::string NormalizeBearerToken(std::string_view text);
// The header that marks a sealed launcher_token; plain JSON never begins with it.
inline constexpr std::string_view kSealedHeader = "lumrik-sealed/1\n";
}  // namespace detail

class TokenStore;

// A store filled from the file at path when it holds a readable, valid identity; signed
// out otherwise (nothing is deleted). An empty path keeps the identity in memory only.
// protection seals the file for the current user; a plain record that is read is
// written back sealed. Never fails.
std::unique_ptr<TokenStore> NewTokenStore(std::string path,
                                          std::shared_ptr<const UserDataProtection> protection);

class TokenStore {
 public:
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Normalises both, persists them sealed, then takes them. "token identity is invalid"
  // when either is empty after normalising; on any failure the previous identity stays.
  base::Result<> Set(std::string_view token, std::string_view user_id);
  // Overwrites the file with an empty record, deletes it, and signs out in memory even
  // when the file step failed.
  base::Result<> Clear();

  // "Bearer " + the token, or empty when signed out.
  std::string AuthorizationHeader() const;
  bool HasToken() const;
  std::string UserID() const;

 private:
  friend std::unique_ptr<TokenStore> NewTokenStore(std::string,
                                                   std::shared_ptr<const UserDataProtection>);
  TokenStore(std::string path, std::shared_ptr<const UserDataProtection> protection)
      : path_(std::move(path)), protection_(std::move(protection)) {}
  void Load();
  base::Result<> Persist(const std::string& token, const std::string& user_id) const;

  mutable std::shared_mutex mu_;
  std::string token_;
  std::string user_id_;
  const std::string path_;
  const std::shared_ptr<const UserDataProtection> protection_;
};

}  // namespace lumrik::credential
