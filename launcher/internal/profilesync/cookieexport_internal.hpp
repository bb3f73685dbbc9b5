// The cookie export's parts that its own files and tests share; not part of its interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/cookieexport.hpp"

namespace lumrik::profilesync {

// One row of the cookie query, in query order.
struct CookieDatabaseRow {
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
class CookieValueDecryptor {
 public:
  explicit CookieValueDecryptor(const CookieValueKey& key);
  ~CookieValueDecryptor();
  CookieValueDecryptor(const CookieValueDecryptor&) = delete;
  CookieValueDecryptor& operator=(const CookieValueDecryptor&) = delete;

  base::Result<std::string> Decrypt(std::string_view hostKey, std::string_view protectedValue);
  // The value into out, whose capacity is reused.
  base::Result<> DecryptTo(std::string_view hostKey, std::string_view protectedValue,
                           std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

base::Result<cookiedoc::Cookie> ParseExportedCookie(const CookieDatabaseRow& row,
                                                    const CookieValueKey& key);
// Into c, whose strings are reused from row to row.
base::Result<> ParseExportedCookie(const CookieDatabaseRow& row, CookieValueDecryptor& decryptor,
                                   cookiedoc::Cookie& c);
base::Result<std::string> DecryptLumrikCookieValue(std::string_view hostKey,
                                                   std::string_view protectedValue,
                                                   const CookieValueKey& key);
std::optional<std::string> RemovePKCS7Padding(std::string_view data, std::size_t blockSize);
base::Result<std::string> ReadOnlySQLiteDSN(std::string_view databasePath);
std::string ChromiumMicrosToUnixSeconds(std::int64_t micros);
base::Result<std::int64_t> TimeToChromiumMicros(Clock::time_point t);
base::Result<bool> ParseSQLiteBool(std::int64_t v);
base::Result<std::string> ExportSameSite(std::int64_t v);

}  // namespace lumrik::profilesync
