// The cache archive: an environment's browser storage folders of "Default" and a manifest
// with the size and SHA-256 of every file, as one ZIP file. CreateArchive writes it after
// the browser has exited; stageArchive checks a downloaded one completely and extracts it
// beside the user data directory; installProfileSnapshot moves the staged folders (and the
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

struct storageComponent {
  std::string_view Name;       // manifest key
  std::string_view Directory;  // folder under "Default"
};

// The storage folders the archive carries and the local fingerprint covers, in this order.
inline constexpr std::array<storageComponent, 7> kStorageComponents{{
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

struct archiveManifestFile {
  std::string path;  // entry name
  std::int64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits
  friend bool operator==(const archiveManifestFile&, const archiveManifestFile&) = default;
};

struct archiveManifest {
  std::int64_t version = 0;
  std::string profile;
  std::map<std::string, bool> components;                 // component name -> folder present
  std::optional<std::vector<archiveManifestFile>> files;  // null when no file was archived

  bool Has(std::string_view component) const {
    auto it = components.find(std::string(component));
    return it != components.end() && it->second;
  }
};

// Writes the archive of userDataDir's storage folders to destination (replacing a file
// there only once the archive is complete).
base::Result<> CreateArchive(const std::string& userDataDir, const std::string& destination);

struct stagedArchive {
  std::string staging;  // ".lumrik-cache-restore-*" beside userDataDir; the caller removes it
  // Version, profile and components; the file list stays unset: the staged files, each
  // checked against its record, are that list, and 200,000 records would cost tens of MB.
  archiveManifest manifest;
};
// Checks the archive completely and extracts it into a new staging directory beside
// userDataDir; on failure nothing of the staging directory remains.
base::Result<stagedArchive> stageArchive(const std::string& userDataDir,
                                         const std::string& archivePath);

// Moves the staged components (and with includeCookie the staged cookie import file)
// into userDataDir; components the manifest does not mark present end up absent. A
// failure puts everything back as it was.
base::Result<> installProfileSnapshot(const std::string& userDataDir, const std::string& staging,
                                      const archiveManifest& manifest, bool includeCookie);

// What an install that a crash interrupted left in backupDir: when it had not committed,
// everything it installed is removed and every moved folder and file put back; then the
// backup directory goes. Gives whether anything was put back.
base::Result<bool> recoverInterruptedInstall(const std::string& userDataDir,
                                             const std::string& backupDir);

// The directory that holds path (a trailing separator ignored).
std::string parentDirectory(const std::string& path);

// The prefix of what an operation on userDataDir's environment makes beside it: prefix,
// the environment's folder name and "-", so that what a crash leaves behind is found by
// the next operation of that environment and of no other.
std::string environmentSiblingPrefix(std::string_view prefix, const std::string& userDataDir);

// A new empty directory "<prefix><random>" in parent (for the install without a cloud archive).
base::Result<std::string> createSiblingDirectory(const std::string& parent,
                                                 std::string_view prefix);

// One file of the manifest as the writer lists it.
struct manifestFileRef {
  std::string_view path;
  std::int64_t size = 0;
  std::string_view sha256;
};
// The manifest text, exactly as the JSON encoder writes the record indented by two
// spaces, plus a line feed, handed to sink in pieces: a manifest of 200,000 files is
// never held whole. head.files is ignored; file(i) gives the i-th of `files` in order,
// and no file at all is written as null.
base::Result<> writeArchiveManifest(const archiveManifest& head, std::size_t files,
                                    const std::function<manifestFileRef(std::size_t)>& file,
                                    const std::function<base::Result<>(std::string_view)>& sink);

// ---- rules shared by the writer and the reader ------------------------------------

// The archive path rule, with the Windows names that no entry may take (device names,
// segments ending in a dot or a space).
bool validArchivePath(std::string_view name);

// Case-insensitive key of an entry name (Unicode simple lower case).
std::string lowerArchivePath(std::string_view name);

// Names copied into fixed blocks, so that a kept name never moves and costs its bytes
// only, not an allocation each.
class nameArena {
 public:
  std::string_view Keep(std::string_view name);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
};

// The names and running total of the entries reserved so far. An archive may hold
// 200,000 entries, so each costs its name and one hash node: a hash match is confirmed
// on the names themselves.
struct archiveReservations {
  nameArena names;
  std::unordered_multimap<std::size_t, std::string_view> seen;  // lowered name's hash -> name
  std::int64_t total = 0;
};
// Gives the reservation's copy of name, valid as long as the reservations.
base::Result<std::string_view> reserveArchiveEntry(std::string_view name, std::int64_t size,
                                                   archiveReservations& reserved);

// The component whose folder the entry lies in, by exact prefix.
std::optional<storageComponent> archiveComponentForPath(std::string_view name);

// The lexical path from root to target stays inside root.
base::Result<> ensurePathWithin(const std::string& root, const std::string& target);

base::Result<> validateArchiveRestoreTargets(const std::string& userDataDir);

}  // namespace lumrik::profilesync

template <>
struct lumrik::base::json::Record<lumrik::profilesync::archiveManifestFile> {
  using T = lumrik::profilesync::archiveManifestFile;
  static constexpr auto fields =
      std::tuple{Field("path", &T::path), Field("size", &T::size), Field("sha256", &T::sha256)};
};

template <>
struct lumrik::base::json::Record<lumrik::profilesync::archiveManifest> {
  using T = lumrik::profilesync::archiveManifest;
  static constexpr auto fields =
      std::tuple{Field("version", &T::version), Field("profile", &T::profile),
                 Field("components", &T::components), Field("files", &T::files)};
};
