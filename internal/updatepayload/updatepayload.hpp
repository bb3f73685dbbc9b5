// The browser payload of a protocol 1 update bundle: the manifest that lists every file of
// the per-user "Chrome-bin" folder with size and SHA-256, the rule for relative payload
// paths, the plain-path rule (no existing component a link or reparse point), and the
// extraction and re-verification of the payload files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::updatepayload {

inline constexpr std::size_t MaxManifestSize = 8388608;
inline constexpr std::int64_t MaxFileSize = 536870912;
inline constexpr std::size_t MaxFiles = 20000;
inline constexpr std::int64_t MaxTotalSize = 2147483648;
inline constexpr std::size_t MaxArchiveEntries = 40000;

struct Browser {
  std::string Version;
  std::string UpstreamRevision;
  std::string LumrikCommit;
  std::int64_t FingerprintIPCVersion = 0;
  std::int64_t CookieImportVersion = 0;
};

struct File {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  std::int64_t Schema = 0;
  std::string Channel;
  std::string ClientVersion;
  Browser Browser_;
  std::vector<File> Files;
  std::string ArchiveSHA256;
  std::int64_t ArchiveSize = 0;

  base::Result<> Validate() const;
  base::Result<> ValidateIdentity(std::string_view channel, std::string_view version) const;
};

// Read leniently (unknown members ignored), but a member repeated without regard to case,
// or a known member written in another case, is refused: two readers must never disagree
// on which of two values counts.
base::Result<Manifest> Parse(std::string_view bytes);
base::Result<Manifest> Read(const std::string& path);

base::Result<> ValidatePath(std::string_view path);
// Every existing component of the absolute form of path, from the path itself up to the
// root, looked up without following links: a link or reparse point is refused.
base::Result<> CheckPlainPath(const std::string& path);

// Writes the "Chrome-bin" entries of the ZIP archive at archive_path into destination,
// each compared with the manifest.
base::Result<> Extract(const std::string& archive_path, const std::string& destination,
                       const Manifest& manifest);
// Checks an extracted tree (destination/Chrome-bin) file by file against the manifest.
base::Result<> VerifyDirectory(const std::string& payload_dir, const Manifest& manifest);

namespace detail {
// The platform's lookup of one component without following links.
enum class Kind { kMissing, kPlain, kLink, kReparsePoint };
base::Result<Kind> LookupComponent(const std::string& path);
// Absolute form and its components from the path itself up to the root.
base::Result<std::vector<std::string>> ComponentsUpward(const std::string& path);
// dir joined with a "/"-separated relative path in the platform's form.
std::string JoinRelative(const std::string& dir, std::string_view relative);
}  // namespace detail

}  // namespace lumrik::updatepayload

namespace lumrik::base::json {
template <>
struct Record<updatepayload::Browser> {
  using B = updatepayload::Browser;
  static constexpr auto fields = std::tuple{
      Field("version", &B::Version), Field("upstream_revision", &B::UpstreamRevision, kOmitEmpty),
      Field("lumrik_commit", &B::LumrikCommit, kOmitEmpty),
      Field("fingerprint_ipc_version", &B::FingerprintIPCVersion),
      Field("cookie_import_version", &B::CookieImportVersion)};
};
template <>
struct Record<updatepayload::File> {
  using F = updatepayload::File;
  static constexpr auto fields =
      std::tuple{Field("path", &F::Path), Field("size", &F::Size), Field("sha256", &F::SHA256)};
};
template <>
struct Record<updatepayload::Manifest> {
  using M = updatepayload::Manifest;
  static constexpr auto fields = std::tuple{
      Field("schema", &M::Schema),
      Field("channel", &M::Channel),
      Field("client_version", &M::ClientVersion),
      Field("browser", &M::Browser_),
      Field("files", &M::Files),
      Field("archive_sha256", &M::ArchiveSHA256, kOmitEmpty),
      Field("archive_size", &M::ArchiveSize, kOmitEmpty),
  };
};
}  // namespace lumrik::base::json
