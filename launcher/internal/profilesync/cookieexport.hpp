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
struct CookieExport {
  std::string document;
  bool databaseFound = false;
  std::size_t droppedDuplicates = 0;
};
base::Result<CookieExport> ExportCookieDatabase(std::string_view profileDir, Clock::time_point now,
                                                const std::optional<CookieValueKey>& key);

}  // namespace lumrik::profilesync
