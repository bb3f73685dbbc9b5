// The browser's side of its cookie store, as the stand-in of the product's Chromium build
// keeps it: the cookie database schema (version 24) and the protection of stored values
// (IV of 16 alphanumerics, then Base64 of AES-128-CBC over SHA-256(host_key) + value with
// PKCS#7 padding). Tests that build databases by hand use the same definitions.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lumrik/build_values.hpp"

namespace cookiebrowser {

inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE IF NOT EXISTS cookies(
  creation_utc INTEGER NOT NULL DEFAULT 0,
  host_key TEXT,
  top_frame_site_key TEXT,
  name TEXT,
  value TEXT,
  encrypted_value BLOB,
  path TEXT,
  expires_utc INTEGER,
  is_secure INTEGER,
  is_httponly INTEGER,
  last_access_utc INTEGER NOT NULL DEFAULT 0,
  has_expires INTEGER NOT NULL DEFAULT 1,
  is_persistent INTEGER,
  priority INTEGER NOT NULL DEFAULT 1,
  samesite INTEGER,
  source_scheme INTEGER,
  source_port INTEGER,
  last_update_utc INTEGER NOT NULL DEFAULT 0,
  source_type INTEGER NOT NULL DEFAULT 0,
  has_cross_site_ancestor INTEGER);
)sql";

inline constexpr std::int64_t kEpochOffsetMicros = 11644473600000000;

using Key = std::array<unsigned char, 16>;

inline Key KeyFromHex(std::string_view hex) {
  if (hex.size() != 32) throw std::runtime_error("cookie value key must be 32 hex digits");
  Key key{};
  for (std::size_t i = 0; i < 16; ++i)
    key[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}

// The key the build was configured with (LUMRIK_COOKIE_VALUE_KEY), as the launcher of the
// same build holds it.
inline Key BuiltInKey() {
  if (!lumrik::build_values::kCookieValueKeySet)
    throw std::runtime_error("this build has no cookie value key (LUMRIK_COOKIE_VALUE_KEY)");
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = lumrik::build_values::kCookieValueKeyMasked[i] ^
             lumrik::build_values::kCookieValueKeyMask[i];
  return key;
}

inline std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The stored form of value for host_key under key, with the given 16-character IV.
inline std::string Protect(const Key& key, std::string_view iv, std::string_view hostKey,
                           std::string_view value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hostKey.data()), hostKey.size(), digest);
  std::string plain(reinterpret_cast<const char*>(digest), sizeof digest);
  plain += value;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string cipher(plain.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("encrypt cookie value");
  cipher.resize(static_cast<std::size_t>(n1 + n2));
  return std::string(iv) + Base64(cipher);
}

}  // namespace cookiebrowser
