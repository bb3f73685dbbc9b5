// The cookie export from the browser's cookie database (Default/Network/Cookies), read
// read-only, every stored value unprotected with the cookie value key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"

namespace lumrik::profilesync {

inline constexpr std::int64_t kCookieDatabaseVersion = 24;
inline constexpr std::int64_t kChromiumEpochOffsetMicros = 11644473600000000;
inline constexpr std::size_t kLumrikCookieHashPrefixBytes = 32;

// The build setting that holds the cookie value key: 32 hexadecimal digits (16 bytes), the
// key with which the product's Chromium build protects the cookie values it stores.
inline constexpr std::string_view CookieValueKeySetting = "LUMRIK_COOKIE_VALUE_KEY";

// The AES-128 key; never formatted or logged, wiped when destroyed.
class CookieValueKey {
 public:
  static base::Result<CookieValueKey> FromHex(std::string_view hex);
  static CookieValueKey FromBytes(const std::array<unsigned char, 16>& bytes);
  CookieValueKey(const CookieValueKey&) = default;
  CookieValueKey& operator=(const CookieValueKey&) = default;
  ~CookieValueKey();
  const std::array<unsigned char, 16>& Bytes() const { return bytes_; }

 private:
  CookieValueKey() = default;
  std::array<unsigned char, 16> bytes_{};
};

// The key this build was made with, unmasked afresh on every call; nullopt for a build
// without one, which cannot synchronise cookies.
std::optional<CookieValueKey> BuiltInCookieValueKey();
// "cookie synchronization is unavailable: ...", naming the missing build setting: the
// refusal of every synchronising open in a build without the key.
extern const base::Error ErrCookieSyncUnavailable;

using Clock = std::chrono::system_clock;

// The browser's cookies of the profile directory ("Default") as a cookie document; "[]"
// when there is no database. Nothing on disk changes.
base::Result<std::string> ExportCookies(std::string_view profileDir, Clock::time_point now,
                                        const std::optional<CookieValueKey>& key);

// The export with what synchronisation needs to judge it: whether the database existed,
// and how many rows were left out because the cookie document cannot tell them apart
// from an earlier row (rows that differ only in source scheme or port, which the
// browser's table allows); the first row in export order of each identity stays.
struct cookieExport {
  std::string document;
  bool databaseFound = false;
  std::size_t droppedDuplicates = 0;
};
base::Result<cookieExport> exportCookieDatabase(std::string_view profileDir, Clock::time_point now,
                                                const std::optional<CookieValueKey>& key);

// One row of the cookie query, in query order.
struct cookieDatabaseRow {
  std::string domain;
  std::string name;
  std::string plaintextValue;
  std::string encryptedValue;
  std::string path;
  std::int64_t expiresUTC = 0;
  std::int64_t persistent = 0;
  std::int64_t secure = 0;
  std::int64_t httpOnly = 0;
  std::int64_t sameSite = 0;
  std::string topFrameSiteKey;
  std::int64_t hasCrossSiteAncestor = 0;
  std::int64_t sourceScheme = 0;
  std::int64_t sourcePort = 0;
};

// Unprotects the values of one export with one cipher context, keeping the digest of the
// last host: the query returns the rows of one host one after another.
class cookieValueDecryptor {
 public:
  explicit cookieValueDecryptor(const CookieValueKey& key);
  ~cookieValueDecryptor();
  cookieValueDecryptor(const cookieValueDecryptor&) = delete;
  cookieValueDecryptor& operator=(const cookieValueDecryptor&) = delete;

  base::Result<std::string> Decrypt(std::string_view hostKey, std::string_view protectedValue);
  // The value into out, whose capacity is reused.
  base::Result<> DecryptTo(std::string_view hostKey, std::string_view protectedValue,
                           std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

base::Result<cookiedoc::Cookie> parseExportedCookie(const cookieDatabaseRow& row,
                                                    const CookieValueKey& key);
// Into c, whose strings are reused from row to row.
base::Result<> parseExportedCookie(const cookieDatabaseRow& row, cookieValueDecryptor& decryptor,
                                   cookiedoc::Cookie& c);
base::Result<std::string> decryptLumrikCookieValue(std::string_view hostKey,
                                                   std::string_view protectedValue,
                                                   const CookieValueKey& key);
std::optional<std::string> removePKCS7Padding(std::string_view data, std::size_t blockSize);
base::Result<std::string> readOnlySQLiteDSN(std::string_view databasePath);
std::string chromiumMicrosToUnixSeconds(std::int64_t micros);
base::Result<std::int64_t> timeToChromiumMicros(Clock::time_point t);
base::Result<bool> parseSQLiteBool(std::int64_t v);
base::Result<std::string> exportSameSite(std::int64_t v);

}  // namespace lumrik::profilesync
