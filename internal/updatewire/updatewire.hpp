// The formats that cross the trust boundaries of the update system: the strict JSON rule
// for every record read from the release server, the Updater or the installation state;
// the signed protocol 2 release envelope and the release description it carries, bound to
// the subscribed identity and release origin; and the records of the bootstrap session
// between the launcher and the Updater. Pure functions: no input or output, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::updatewire {

inline constexpr std::size_t MaxEnvelope = 2097152;
inline constexpr std::size_t MaxPayload = 1048576;
inline constexpr std::int64_t MaxPackage = 536870912;
inline constexpr int BootstrapProtocol = 1;
// Base64 length of MaxPayload bytes.
inline constexpr std::size_t MaxPayloadBase64 = 1398104;
// The domain tag that starts every signing message; the release tooling signs with it.
inline constexpr std::string_view SigningDomainTag = "LumrikRelease-v2";
inline constexpr std::string_view SigningKeyID = "primary";

// ---- Strict JSON ---------------------------------------------------------------

namespace detail {
base::Result<> StrictPrecheck(std::string_view raw);
base::Result<> CheckCasing(const base::json::Json& received, const base::json::Json& encoded);
}  // namespace detail

// Decodes raw into out, refusing invalid UTF-8, member names repeated without regard to
// case, names written in another case than the record's, members unknown to the record,
// members the record leaves out when empty but carried with an empty value, and anything
// after the one value.
template <class T>
base::Result<> StrictJSON(std::string_view raw, T& out) {
  LUMRIK_TRY(detail::StrictPrecheck(raw));
  base::json::StrictOptions options;
  options.require_utf8 = true;
  T decoded = LUMRIK_TRY(base::json::DecodeStrict<T>(raw, options));
  const base::json::Json received = LUMRIK_TRY(base::json::Parse(raw));
  LUMRIK_TRY(detail::CheckCasing(received, base::json::ToJson(decoded)));
  out = std::move(decoded);
  return base::Ok();
}

namespace detail {
base::Result<> CheckKnownCasing(const base::json::Json& received, const base::json::Json& encoded);
}

// For documents that are otherwise read leniently (unknown members ignored), such as the
// manifests inside an update bundle: refuses an object anywhere in raw that repeats a
// member name without regard to case ("duplicate JSON field"), and a member of `decoded`'s
// record written in another case ("JSON field casing is invalid").
base::Result<> CheckNoDuplicateMembers(std::string_view raw);
template <class T>
base::Result<> CheckMemberNames(std::string_view raw, const T& decoded) {
  LUMRIK_TRY(CheckNoDuplicateMembers(raw));
  const base::json::Json received = LUMRIK_TRY(base::json::Parse(raw));
  return detail::CheckKnownCasing(received, base::json::ToJson(decoded));
}

// ---- Shared value rules ---------------------------------------------------------

bool ValidIdentifier(std::string_view s);
// 64 hexadecimal digits, either case.
bool ValidDigest(std::string_view s);

// A semantic version with "v" in front: vMAJOR, vMAJOR.MINOR or vMAJOR.MINOR.PATCH, the
// full form optionally with pre-release and build parts.
struct SemVer {
  std::string major, minor, patch;  // decimal, no leading zeros; minor/patch "0" if left out
  std::string prerelease;           // without "-"
};
std::optional<SemVer> ParseSemVer(std::string_view v);
// A release version: valid with "v" put in front, not itself beginning with "v".
bool ValidReleaseVersion(std::string_view version);
// Semantic-version precedence of two valid SemVer texts (with "v"): -1, 0 or 1.
int CompareSemVer(std::string_view a, std::string_view b);

// ---- Signed envelope and release description ------------------------------------

struct Envelope {
  std::int64_t Schema = 0;
  std::string KeyID;
  std::string PayloadBase64;
  std::string SignatureBase64;
};

struct Package {
  std::string Format;
  std::string URL;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct UpdaterEntry {
  std::string Entry;
  std::int64_t Protocol = 0;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct ManifestEntry {
  std::string Entry;
  std::int64_t Size = 0;
  std::string SHA256;
};

struct Payload {
  std::int64_t Schema = 0;
  std::string KeyID;
  std::string ProductID;
  std::string BuildType;
  std::string Environment;
  std::string Channel;
  std::string Platform;
  std::string Architecture;
  std::string Version;
  std::uint32_t Revision = 0;
  std::string PublishedAt;  // RFC 3339
  std::string MinimumSupportedVersion;
  std::string ReleaseNotes;
  Package Pkg;
  UpdaterEntry Updater;
  std::optional<ManifestEntry> InstallManifest;
};

struct Identity {
  std::string ProductID;
  std::string BuildType;
  std::string Environment;
  std::string Channel;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The 25-byte signing prefix followed by the payload bytes.
std::string SigningMessage(std::string_view payload);
// Whether signature is a valid Ed25519 signature of message under the raw 32-byte key.
bool VerifyEd25519(std::string_view key, std::string_view signature, std::string_view message);

struct VerifiedRelease {
  Payload payload;
  std::string payload_bytes;  // exactly the signed bytes
};

base::Result<VerifiedRelease> VerifyEnvelope(std::string_view raw, std::string_view public_key,
                                             const Identity& wanted, std::string_view manifest_url);
base::Result<> Validate(const Payload& payload, const Identity& wanted,
                        std::string_view manifest_url);

// ---- Bootstrap session records ---------------------------------------------------

struct Binding {
  std::int64_t Protocol = 0;
  std::string TransactionID;
  std::string InstallationID;
  std::string ProductID;
  std::string UserSID;
  std::uint32_t SessionID = 0;
  std::string ArchiveSHA256;
  std::string UpdaterSHA256;
  std::int64_t UpdaterSize = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct PrepareRequest {
  std::string Operation = "prepare";
  Binding Bind;
  Identity Ident;
  std::string InstallDir;
  std::string UpdateDir;
  std::string ArchivePath;
  std::string ManifestURL;
  std::string Envelope;  // standard Base64 of the signed envelope bytes
  std::int64_t ParentPID = 0;
};

struct ApplyRequest {
  std::string Operation = "apply";
  Binding Bind;
  std::string PreparedSHA256;
  bool Restart = false;
};

struct BootstrapReply {
  Binding Bind;
  std::string Status;
  std::string PreparedSHA256;
  std::string Error;
  std::string Code;
  bool NeedsElevation = false;
};

// One request read by the Updater: the operation decides the record.
struct RequestHead {
  std::string Operation;
};

}  // namespace lumrik::updatewire

namespace lumrik::base::json {
template <>
struct Record<updatewire::Envelope> {
  using E = updatewire::Envelope;
  static constexpr auto fields = std::tuple{
      Field("envelope_schema", &E::Schema), Field("key_id", &E::KeyID),
      Field("payload_b64", &E::PayloadBase64), Field("signature_b64", &E::SignatureBase64)};
};
template <>
struct Record<updatewire::Package> {
  using P = updatewire::Package;
  static constexpr auto fields = std::tuple{Field("format", &P::Format), Field("url", &P::URL),
                                            Field("size", &P::Size), Field("sha256", &P::SHA256)};
};
template <>
struct Record<updatewire::UpdaterEntry> {
  using U = updatewire::UpdaterEntry;
  static constexpr auto fields =
      std::tuple{Field("entry", &U::Entry), Field("protocol", &U::Protocol),
                 Field("size", &U::Size), Field("sha256", &U::SHA256)};
};
template <>
struct Record<updatewire::ManifestEntry> {
  using M = updatewire::ManifestEntry;
  static constexpr auto fields =
      std::tuple{Field("entry", &M::Entry), Field("size", &M::Size), Field("sha256", &M::SHA256)};
};
template <>
struct Record<updatewire::Payload> {
  using P = updatewire::Payload;
  static constexpr auto fields = std::tuple{
      Field("schema", &P::Schema),
      Field("key_id", &P::KeyID),
      Field("product_id", &P::ProductID),
      Field("build_type", &P::BuildType),
      Field("environment", &P::Environment),
      Field("channel", &P::Channel),
      Field("platform", &P::Platform),
      Field("architecture", &P::Architecture),
      Field("version", &P::Version),
      Field("revision", &P::Revision),
      Field("published_at", &P::PublishedAt),
      Field("minimum_supported_version", &P::MinimumSupportedVersion),
      Field("release_notes", &P::ReleaseNotes),
      Field("package", &P::Pkg),
      Field("updater", &P::Updater),
      Field("install_manifest", &P::InstallManifest, kOmitEmpty),
  };
};
template <>
struct Record<updatewire::Identity> {
  using I = updatewire::Identity;
  static constexpr auto fields =
      std::tuple{Field("product_id", &I::ProductID), Field("build_type", &I::BuildType),
                 Field("environment", &I::Environment), Field("channel", &I::Channel)};
};
template <>
struct Record<updatewire::Binding> {
  using B = updatewire::Binding;
  static constexpr auto fields = std::tuple{
      Field("protocol", &B::Protocol),
      Field("transaction_id", &B::TransactionID),
      Field("installation_id", &B::InstallationID),
      Field("product_id", &B::ProductID),
      Field("user_sid", &B::UserSID),
      Field("session_id", &B::SessionID),
      Field("archive_sha256", &B::ArchiveSHA256),
      Field("updater_sha256", &B::UpdaterSHA256),
      Field("updater_size", &B::UpdaterSize),
  };
};
template <>
struct Record<updatewire::PrepareRequest> {
  using R = updatewire::PrepareRequest;
  static constexpr auto fields = std::tuple{
      Field("operation", &R::Operation),      Field("binding", &R::Bind),
      Field("identity", &R::Ident),           Field("install_dir", &R::InstallDir),
      Field("update_dir", &R::UpdateDir),     Field("archive_path", &R::ArchivePath),
      Field("manifest_url", &R::ManifestURL), Field("envelope", &R::Envelope),
      Field("parent_pid", &R::ParentPID),
  };
};
template <>
struct Record<updatewire::ApplyRequest> {
  using R = updatewire::ApplyRequest;
  static constexpr auto fields =
      std::tuple{Field("operation", &R::Operation), Field("binding", &R::Bind),
                 Field("prepared_sha256", &R::PreparedSHA256), Field("restart", &R::Restart)};
};
template <>
struct Record<updatewire::BootstrapReply> {
  using R = updatewire::BootstrapReply;
  static constexpr auto fields = std::tuple{
      Field("binding", &R::Bind),
      Field("status", &R::Status),
      Field("prepared_sha256", &R::PreparedSHA256, kOmitEmpty),
      Field("error", &R::Error, kOmitEmpty),
      Field("code", &R::Code, kOmitEmpty),
      Field("needs_elevation", &R::NeedsElevation, kOmitEmpty),
  };
};
}  // namespace lumrik::base::json
