// The local sync state ".lumrik-profile-sync.json" of a browser user data directory and
// the fingerprint of the synchronised part of the profile, which together decide whether
// the local copy may be reused instead of downloading the cloud's again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sha256.hpp"

namespace lumrik::profilesync {

inline constexpr std::int64_t kLocalSyncStateVersion = 1;
inline constexpr std::size_t kMaximumLocalSyncStateSize = 8192;
inline constexpr std::string_view kLocalSyncStateFileName = ".lumrik-profile-sync.json";

struct LocalSyncObject {
  bool exists = false;
  std::string etag;  // normalised entity tag, empty when none
  friend bool operator==(const LocalSyncObject&, const LocalSyncObject&) = default;
};

// Version 0 (the zero record) means nothing is recorded.
struct LocalSyncState {
  std::int64_t version = 0;
  std::string environmentID;
  std::string userID;
  std::string syncPolicy;
  std::string scope;
  LocalSyncObject cache;
  LocalSyncObject cookie;
  bool dirty = false;
  std::string fingerprint;  // 64 lower-case hex digits, empty when none
  friend bool operator==(const LocalSyncState&, const LocalSyncState&) = default;
};

// The recorded state, or the zero record when the file holds no usable version 1 record.
base::Result<LocalSyncState> ReadLocalSyncState(const std::string& userDataDir);
base::Result<> WriteLocalSyncState(const std::string& userDataDir, const LocalSyncState& state);

// SHA-256 over the synchronised storage folders and the cookie database files, as
// 64 lower-case hexadecimal digits.
base::Result<std::string> LocalProfileFingerprint(const std::string& userDataDir);

// The running digest of a fingerprint.
class FingerprintDigest : private base::Sha256 {
 public:
  void Add(std::string_view bytes) { Update(bytes); }
  std::string HexSum() { return HexDigest(); }
};

enum class FingerprintKind : char { Directory = 'd', File = 'f', Missing = 'm' };

// Adds a "d" or "m" record; true when the path is an existing directory.
base::Result<bool> FingerprintDirectory(FingerprintDigest& digest, const std::string& root,
                                        const std::string& path);
// Adds an "f" record with the file's content, or an "m" record.
base::Result<> FingerprintFile(FingerprintDigest& digest, const std::string& root,
                               const std::string& path);
void FingerprintHeader(FingerprintDigest& digest, const std::string& root, const std::string& path,
                       FingerprintKind kind, std::uint64_t size);

}  // namespace lumrik::profilesync

template <>
struct lumrik::base::json::Record<lumrik::profilesync::LocalSyncObject> {
  using T = lumrik::profilesync::LocalSyncObject;
  static constexpr auto fields =
      std::tuple{Field("exists", &T::exists), Field("etag", &T::etag, kOmitEmpty)};
};

template <>
struct lumrik::base::json::Record<lumrik::profilesync::LocalSyncState> {
  using T = lumrik::profilesync::LocalSyncState;
  static constexpr auto fields = std::tuple{
      Field("version", &T::version),
      Field("environment_id", &T::environmentID),
      Field("user_id", &T::userID),
      Field("sync_policy", &T::syncPolicy),
      Field("scope", &T::scope),
      Field("cache", &T::cache),
      Field("cookie", &T::cookie),
      Field("dirty", &T::dirty),
      Field("fingerprint", &T::fingerprint, kOmitEmpty),
  };
};
