// The cache archive: an environment's browser storage folders of "Default" and a manifest
// with the size and SHA-256 of every file, as one ZIP file. CreateArchive writes it after
// the browser has exited; StageArchive checks a downloaded one completely and extracts it
// beside the user data directory; InstallProfileSnapshot moves the staged folders (and the
// staged cookie import file) into the profile as one transaction that is undone on failure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::profilesync {

struct StorageComponent {
  std::string_view Name;       // manifest key
  std::string_view Directory;  // folder under "Default"
};

// The storage folders the archive carries and the local fingerprint covers, in this order.
inline constexpr std::array<StorageComponent, 7> kStorageComponents{{
    {"local_storage", "Local Storage"},
    {"indexed_db", "IndexedDB"},
    {"local_extension_settings", "Local Extension Settings"},
    {"managed_extension_settings", "Managed Extension Settings"},
    {"sync_extension_settings", "Sync Extension Settings"},
    {"browser_sessions", "Sessions"},
    {"session_storage", "Session Storage"},
}};
// Version 1 archives carry the first five only.
inline constexpr std::size_t kLegacyArchiveComponentCount = 5;

inline constexpr std::int64_t kArchiveVersion = 2;
inline constexpr std::int64_t kLegacyArchiveVersion = 1;
inline constexpr std::int64_t kMaximumArchiveSize = 5368709120;          // 5 GiB
inline constexpr std::int64_t kMaximumArchiveFileSize = 8589934592;      // 8 GiB
inline constexpr std::int64_t kMaximumArchiveContentSize = 34359738368;  // 32 GiB
inline constexpr std::int64_t kMaximumArchiveFiles = 200000;
inline constexpr std::int64_t kMaximumManifestSize = 8388608;  // 8 MiB
inline constexpr std::string_view kArchiveManifestName = "manifest.json";
inline constexpr std::string_view kArchiveEntryRoot = "profiles/Default/";
inline constexpr std::string_view kCacheRestorePrefix = ".lumrik-cache-restore-";
inline constexpr std::string_view kCacheBackupPrefix = ".lumrik-cache-backup-";
// Inside a backup directory: "committed" once the install is complete, and
// "<backup>.absent" for a target that did not exist when the install reached it.
inline constexpr std::string_view kInstallCommittedMarker = "committed";
inline constexpr std::string_view kInstallAbsentSuffix = ".absent";

struct ArchiveManifestFile {
  std::string path;  // entry name
  std::int64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits
  friend bool operator==(const ArchiveManifestFile&, const ArchiveManifestFile&) = default;
};

struct ArchiveManifest {
  std::int64_t version = 0;
  std::string profile;
  std::map<std::string, bool> components;                 // component name -> folder present
  std::optional<std::vector<ArchiveManifestFile>> files;  // null when no file was archived

  bool Has(std::string_view component) const {
    auto it = components.find(std::string(component));
    return it != components.end() && it->second;
  }
};

// Writes the archive of userDataDir's storage folders to destination (replacing a file
// there only once the archive is complete).
base::Result<> CreateArchive(const std::string& userDataDir, const std::string& destination);

struct StagedArchive {
  std::string staging;  // ".lumrik-cache-restore-*" beside userDataDir; the caller removes it
  // Version, profile and components; the file list stays unset: the staged files, each
  // checked against its record, are that list, and 200,000 records would cost tens of MB.
  ArchiveManifest manifest;
};
// Checks the archive completely and extracts it into a new staging directory beside
// userDataDir; on failure nothing of the staging directory remains.
base::Result<StagedArchive> StageArchive(const std::string& userDataDir,
                                         const std::string& archivePath);

// The component whose folder the entry lies in, by exact prefix.
std::optional<StorageComponent> ArchiveComponentForPath(std::string_view name);
}  // namespace lumrik::profilesync

template <>
struct lumrik::base::json::Record<lumrik::profilesync::ArchiveManifestFile> {
  using T = lumrik::profilesync::ArchiveManifestFile;
  static constexpr auto fields =
      std::tuple{Field("path", &T::path), Field("size", &T::size), Field("sha256", &T::sha256)};
};

template <>
struct lumrik::base::json::Record<lumrik::profilesync::ArchiveManifest> {
  using T = lumrik::profilesync::ArchiveManifest;
  static constexpr auto fields =
      std::tuple{Field("version", &T::version), Field("profile", &T::profile),
                 Field("components", &T::components), Field("files", &T::files)};
};
