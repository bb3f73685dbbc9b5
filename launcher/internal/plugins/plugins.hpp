// Managed plugins: the cloud's snapshot of an environment's plugins, the manifest handed
// to the browser, the browser's load result, and the rules every hop applies to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::plugins {

// Manifests and load results must carry exactly this value; a higher or lower one is refused.
inline constexpr int ProtocolVersion = 1;
// Limits the plugin list and, separately, the removal list. A count of 200 passes and 201 is
// refused.
inline constexpr std::size_t MaxPlugins = 200;
// Equals 100 * 1024 * 1024, and a package of exactly this size is still accepted.
inline constexpr std::int64_t MaxPackageBytes = 104857600;

// Describes a package still to be downloaded. LocalPackage is its counterpart with a file path in
// place of the URL and expiry.
struct Package {
  std::string URL;
  std::int64_t ExpiresAt = 0;  // Unix seconds from which URL counts as expired
  std::string Format;          // "crx" or "zip"
  // Must be 64 lower-case hexadecimal digits.
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  // May be empty; otherwise it must satisfy the same rule as a plugin version.
  std::string MinimumChromeVersion;
};

// UUID, Revision and VersionID feed the snapshot digest. Changing one of them means recomputing
// SnapshotDigest, while changing another field leaves it as it was.
struct SnapshotItem {
  std::string UUID;
  std::string ExtensionID;
  // Must be positive, so the default of 0 fails validation when the field was never set.
  std::int64_t Revision = 0;
  std::string VersionID;
  std::string Version;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // meaning within the class.
  plugins::Package Package;
};

// Defaults are chosen to fail: one with no fields filled in is refused by Validate.
struct Snapshot {
  std::string EnvironmentUUID;
  bool Complete = false;
  std::string SnapshotDigest;
  std::int64_t GeneratedAt = 0;
  std::optional<std::vector<SnapshotItem>> Plugins;  // absent or null is refused

  // Compares environments without regard to ASCII case, then checks the items and digest, and last
  // each expiry and URL.
  base::Result<> Validate(std::string_view environment_id) const;
};

// Validated by the same format, hash and size rules as Package.
struct LocalPackage {
  std::string Path;  // absolute path of the cached package file
  std::string Format;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string MinimumChromeVersion;
};

// Repeats the identity fields of SnapshotItem, so a manifest built from a snapshot can keep its
// digest unchanged.
struct ManifestItem {
  std::string UUID;
  std::string ExtensionID;
  std::int64_t Revision = 0;
  std::string VersionID;
  std::string Version;
  LocalPackage Package;
};

// Matched to a manifest item by ExtensionID, and VersionID must then agree with that item.
struct PluginResult {
  std::string ExtensionID;
  std::string VersionID;
  std::string State;  // "loaded" or "failed"
  // Empty when State is "loaded", otherwise one of the fixed codes listed in plugins.cpp.
  std::string ErrorCode;
};

struct RemovalResult {
  std::string ExtensionID;
  std::string State;  // "removed" or "failed"
  std::string ErrorCode;
};

// Echoes the request ID, environment and digest of the manifest it answers. These are compared
// exactly, so even a UUID in another case is refused.
struct LoadResult {
  // Starts at 0, unlike the manifest's, so a result that never set its version is refused.
  int Version = 0;
  std::string RequestID;
  std::string EnvironmentUUID;
  std::string SnapshotDigest;
  std::string State;  // "applied" or "failed"
  // Both lists have to be present even when empty, which tells "nothing to report" from "not
  // reported".
  std::optional<std::vector<PluginResult>> Plugins;
  std::optional<std::vector<RemovalResult>> Removed;
};

// How package paths are judged absolute and clean. The manifest uses the rule of the
// platform the launcher runs on.
enum class PathStyle { kWindows, kPosix };
#ifdef _WIN32
inline constexpr PathStyle kPlatformPathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kPlatformPathStyle = PathStyle::kPosix;
#endif

// Version and Complete start out valid because the launcher builds this itself; the other fields
// must be filled in before Validate can pass.
struct Manifest {
  int Version = ProtocolVersion;
  // Exactly 32 lower-case hexadecimal digits.
  std::string RequestID;
  std::string EnvironmentUUID;
  std::string SnapshotDigest;
  bool Complete = true;
  std::optional<std::vector<ManifestItem>> Plugins;

  // Checks all paths before any item, so a bad path is reported ahead of a bad identity. Passing
  // style lets one platform's rule be exercised on another.
  base::Result<> Validate(PathStyle style = kPlatformPathStyle) const;
  // Does not run Validate, so it takes the manifest's own contents as given.
  base::Result<> ValidateResult(const LoadResult& result) const;
};

struct RuntimeStatus {
  std::string State;
  std::string SnapshotDigest;
  // Left out of the JSON entirely while there is no result.
  std::optional<LoadResult> Result;
};

// The UUID layout the cloud uses for identities: 8-4-4-4-12 hexadecimal digits of
// either case, nothing trimmed.
bool MatchesUUIDPattern(std::string_view s);

// SHA-256 over the sorted "uuid:revision:version_id" lines, lower-case hexadecimal.
std::string Digest(const std::vector<SnapshotItem>& items);

// True when path is absolute, already clean (one separator kind, no "." or ".."
// elements, no repeated or trailing separators) and free of NUL, by style's rules.
bool IsAbsoluteCleanPath(std::string_view path, PathStyle style);

// What the cloud's plugin snapshot comes from.
class ControlAPI {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~ControlAPI() = default;
  virtual base::Result<Snapshot> FetchPluginSnapshot(const base::Context& ctx,
                                                     std::string_view environment_id) const = 0;
};

}  // namespace lumrik::plugins

namespace lumrik::base::json {

// The Record specializations list the JSON name of each member. They have to stand in the
// namespace of the primary template.
template <>
struct Record<plugins::Package> {
  using T = plugins::Package;
  static constexpr auto fields =
      std::tuple{Field("url", &T::URL),
                 Field("expires_at", &T::ExpiresAt),
                 Field("format", &T::Format),
                 Field("sha256", &T::SHA256),
                 Field("size_bytes", &T::SizeBytes),
                 Field("minimum_chrome_version", &T::MinimumChromeVersion)};
};
template <>
struct Record<plugins::SnapshotItem> {
  using T = plugins::SnapshotItem;
  static constexpr auto fields =
      std::tuple{Field("uuid", &T::UUID),         Field("extension_id", &T::ExtensionID),
                 Field("revision", &T::Revision), Field("version_id", &T::VersionID),
                 Field("version", &T::Version),   Field("package", &T::Package)};
};
template <>
struct Record<plugins::Snapshot> {
  using T = plugins::Snapshot;
  // Plugins is optional, so a JSON null leaves it absent and Validate can tell it from an empty
  // list.
  static constexpr auto fields =
      std::tuple{Field("environment_uuid", &T::EnvironmentUUID), Field("complete", &T::Complete),
                 Field("snapshot_digest", &T::SnapshotDigest),
                 Field("generated_at", &T::GeneratedAt), Field("plugins", &T::Plugins)};
};
template <>
struct Record<plugins::LocalPackage> {
  using T = plugins::LocalPackage;
  static constexpr auto fields =
      std::tuple{Field("path", &T::Path), Field("format", &T::Format), Field("sha256", &T::SHA256),
                 Field("size_bytes", &T::SizeBytes),
                 Field("minimum_chrome_version", &T::MinimumChromeVersion)};
};
template <>
struct Record<plugins::ManifestItem> {
  using T = plugins::ManifestItem;
  static constexpr auto fields =
      std::tuple{Field("uuid", &T::UUID),         Field("extension_id", &T::ExtensionID),
                 Field("revision", &T::Revision), Field("version_id", &T::VersionID),
                 Field("version", &T::Version),   Field("package", &T::Package)};
};
template <>
struct Record<plugins::Manifest> {
  using T = plugins::Manifest;
  // Fields are written in the order listed, and the wire test compares the exact text, so
  // reordering them breaks it.
  static constexpr auto fields = std::tuple{Field("version", &T::Version),
                                            Field("request_id", &T::RequestID),
                                            Field("environment_uuid", &T::EnvironmentUUID),
                                            Field("snapshot_digest", &T::SnapshotDigest),
                                            Field("complete", &T::Complete),
                                            Field("plugins", &T::Plugins)};
};
template <>
struct Record<plugins::PluginResult> {
  using T = plugins::PluginResult;
  // A successful item has an empty error code, and kOmitEmpty then drops the member instead of
  // writing "".
  static constexpr auto fields =
      std::tuple{Field("extension_id", &T::ExtensionID), Field("version_id", &T::VersionID),
                 Field("state", &T::State), Field("error_code", &T::ErrorCode, kOmitEmpty)};
};
template <>
struct Record<plugins::RemovalResult> {
  using T = plugins::RemovalResult;
  static constexpr auto fields =
      std::tuple{Field("extension_id", &T::ExtensionID), Field("state", &T::State),
                 Field("error_code", &T::ErrorCode, kOmitEmpty)};
};
template <>
struct Record<plugins::LoadResult> {
  using T = plugins::LoadResult;
  // Neither list is marked kOmitEmpty, so an empty "removed" is still written as [].
  static constexpr auto fields = std::tuple{Field("version", &T::Version),
                                            Field("request_id", &T::RequestID),
                                            Field("environment_uuid", &T::EnvironmentUUID),
                                            Field("snapshot_digest", &T::SnapshotDigest),
                                            Field("state", &T::State),
                                            Field("plugins", &T::Plugins),
                                            Field("removed", &T::Removed)};
};
template <>
struct Record<plugins::RuntimeStatus> {
  using T = plugins::RuntimeStatus;
  static constexpr auto fields =
      std::tuple{Field("state", &T::State), Field("snapshot_digest", &T::SnapshotDigest),
                 Field("result", &T::Result, kOmitEmpty)};
};
}  // namespace lumrik::base::json
