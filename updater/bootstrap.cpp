// The Updater's side of the bootstrap session: "prepare" binds the session to this
// installation, user, archive and Updater after verifying the signed release again with
// the installation's own release key; "apply" with the prepared digest installs it.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatepayload/updatepayload.hpp"
#include "updater/platform.hpp"
#include "updater/updater.hpp"

namespace lumrik::updater {

namespace fs = std::filesystem;
namespace uw = updatewire;

namespace {

// Names the one setting read from config.json: update.manifest_public_key.
struct ReleaseKeyConfig {
  std::string ManifestPublicKey;
};
struct InstallConfig {
  ReleaseKeyConfig Update;
};

}  // namespace
}  // namespace lumrik::updater

namespace lumrik::base::json {
// A specialization has to stand in the namespace of its template, so the updater namespace is
// closed for these two and opened again. They must come before releaseKey, whose decoding uses
// them.
template <>
struct Record<updater::ReleaseKeyConfig> {
  static constexpr auto fields =
      std::tuple{Field("manifest_public_key", &updater::ReleaseKeyConfig::ManifestPublicKey)};
};
template <>
struct Record<updater::InstallConfig> {
  static constexpr auto fields = std::tuple{Field("update", &updater::InstallConfig::Update)};
};
}  // namespace lumrik::base::json

namespace lumrik::updater {
namespace {

// A refusal carries a short code beside its text.
struct Refusal {
  std::string code;
  std::string text;
};

// The release key of the installation this Updater serves, never one sent to it.
base::Result<std::string> releaseKey(const std::string& install_dir) {
  const std::string bytes =
      LUMRIK_TRY(detail::ReadAll((base::PathFromUTF8(install_dir) / "config.json").string()));
  InstallConfig cfg;
  LUMRIK_TRY(base::json::DecodeLenient(bytes, cfg));
  auto key = base::base64::Decode(base::text::TrimSpace(cfg.Update.ManifestPublicKey));
  // A raw Ed25519 public key is exactly 32 bytes, so an empty or shortened setting is refused here
  // and not later as a bad signature.
  if (!key || key->size() != 32) return base::Failf("installation has no valid release key");
  return *key;
}

// Hashes the binding's JSON, a newline and the exact signed payload bytes. A change to the user,
// the archive, the Updater or the release therefore gives another digest, and an apply request
// cannot be carried over to a different preparation.
std::string preparedDigest(const uw::Binding& b, std::string_view payload_bytes) {
  return base::Sha256Hex(base::json::EncodeRecord(b) + "\n" + std::string(payload_bytes));
}

// Only the bundle's payload entries, each a plain file under a safe path.
base::Result<> extractPayload(const std::string& archive, const std::string& staging) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!za) return base::Failf("open update archive {}", archive);
  // Closes the archive on each return below, including the early ones inside LUMRIK_TRY.
  // Discarding fits an archive that is only read, as there is nothing to write back.
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{za};
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    const std::string name = raw ? raw : "";
    // Directory entries need no work because parents are created for each file. Updater.exe is
    // left out of the extraction; checkPrepare verifies the running Updater separately.
    if (name.ends_with("/") || name == "Updater.exe") continue;
    // The name comes from the archive, so it is checked before it becomes part of a path on disk.
    LUMRIK_TRY(updatepayload::ValidatePath(name));
    if (!name.starts_with("payload/"))
      return base::Failf("unexpected update package entry {}", base::text::Quote(name));
    // The "payload/" prefix is kept: payload/Launcher.exe lands in payload/Launcher.exe under the
    // staging directory.
    const fs::path target = base::PathFromUTF8(staging) / base::PathFromUTF8(name);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::Failf("create {}: {}", target.parent_path().string(), ec.message());
    zip_file_t* entry = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!entry) return base::Failf("open update archive entry {}", name);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    char buffer[1 << 15];
    // Declared outside the loop because its last value tells a normal end (0) from a read error
    // (negative).
    zip_int64_t got;
    while ((got = zip_fread(entry, buffer, sizeof buffer)) > 0) out.write(buffer, got);
    zip_fclose(entry);
    // Closed before the test below so that a failed final flush, as on a full disk, counts as a
    // failed extraction.
    out.close();
    if (got < 0 || !out) return base::Failf("extract update archive entry {}", name);
  }
  return base::Ok();
}

// Returns the first refusal, or nothing when all checks pass; release is filled only in that case.
// The order matters: the envelope must verify before its payload is used to judge the binding, the
// archive and this executable.
std::optional<Refusal> checkPrepare(const uw::PrepareRequest& req, uw::VerifiedRelease& release) {
  const uw::Binding& b = req.Bind;
  if (req.Operation != "prepare" || b.Protocol != uw::BootstrapProtocol)
    return Refusal{"protocol", "unsupported bootstrap request"};
  const auto user = installstate::CurrentUser();
  if (!user || user->SID != b.UserSID)
    return Refusal{"identity", "bootstrap session belongs to another user"};
  const auto key = releaseKey(req.InstallDir);
  if (!key) return Refusal{"release_key", key.error().Text()};
  const auto envelope = base::base64::Decode(req.Envelope);
  if (!envelope) return Refusal{"envelope", "signed release envelope is not Base64"};
  auto verified = uw::VerifyEnvelope(*envelope, *key, req.Ident, req.ManifestURL);
  if (!verified) return Refusal{"envelope", verified.error().Text()};
  const uw::Payload& p = verified->payload;
  // Digests are compared without regard to letter case, since hex may be written either way;
  // product and size must be equal.
  if (p.ProductID != b.ProductID || !base::text::EqualFoldASCII(p.Pkg.SHA256, b.ArchiveSHA256) ||
      !base::text::EqualFoldASCII(p.Updater.SHA256, b.UpdaterSHA256) ||
      p.Updater.Size != b.UpdaterSize)
    return Refusal{"binding", "bootstrap binding does not match the signed release"};
  // Measured against the size and digest in the signed payload, not against figures from the
  // request.
  if (auto archive = installstate::VerifyFile(req.ArchivePath, p.Pkg.Size, p.Pkg.SHA256); !archive)
    return Refusal{"archive", archive.error().Text()};
  const auto self = platform::SelfPath();
  if (!self) return Refusal{"self", self.error().Text()};
  // The binding's Updater figures were matched to the signed ones above, so this ties the running
  // executable to the release.
  if (auto mine = installstate::VerifyFile(*self, b.UpdaterSize, b.UpdaterSHA256); !mine)
    return Refusal{"self", "this Updater is not the signed one: " + mine.error().Text()};
  release = std::move(*verified);
  return std::nullopt;
}

}  // namespace

// Returns 2 for wrong arguments, 1 when the session fails, is refused or is closed early, and
// otherwise what Run returns.
int RunBootstrap(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "--bootstrap-protocol=1") return 2;
  // Must precede the first frame: a stream that translates line ends would change the length bytes
  // and the body.
  platform::BinaryStandardStreams();
  uw::PrepareRequest prepare;
  // Without a readable request there is no binding to echo, so the failure goes to standard error
  // and no reply is sent.
  if (auto read = updatebootstrap::ReadFrame(std::cin, prepare); !read) {
    std::cerr << "Updater: " << read.error().Text() << "\n";
    return 1;
  }
  uw::VerifiedRelease release;
  uw::BootstrapReply reply;
  reply.Bind = prepare.Bind;
  if (auto refused = checkPrepare(prepare, release)) {
    reply.Status = "failed";
    reply.Code = refused->code;
    reply.Error = refused->text;
    (void)updatebootstrap::WriteFrame(std::cout, reply);
    return 1;
  }
  const std::string prepared = preparedDigest(prepare.Bind, release.payload_bytes);
  reply.Status = "ready";
  reply.PreparedSHA256 = prepared;
  if (!updatebootstrap::WriteFrame(std::cout, reply)) return 1;

  uw::ApplyRequest apply;
  if (auto read = updatebootstrap::ReadFrame(std::cin, apply); !read)
    return 1;  // closed: not approved
  // Starts from an empty reply so that a refusal does not carry the prepared digest over from
  // "ready".
  reply = uw::BootstrapReply{};
  reply.Bind = prepare.Bind;
  const auto self = platform::SelfPath();
  // The staging directory is the one this Updater runs from: started as staging/2.0.0/Updater, it
  // extracts into staging/2.0.0.
  const std::string staging = self ? base::PathFromUTF8(*self).parent_path().string() : "";
  std::optional<Refusal> refused;
  // The digest must match exactly here, so an upper-case copy is refused. Extraction sits in the
  // else branch, so an unauthorised request writes no files.
  if (apply.Operation != "apply" || !(apply.Bind == prepare.Bind) ||
      apply.PreparedSHA256 != prepared)
    refused = Refusal{"authorization", "apply request does not match the prepared session"};
  else if (auto extracted = extractPayload(prepare.ArchivePath, staging); !extracted)
    refused = Refusal{"package", extracted.error().Text()};
  if (refused) {
    reply.Status = "failed";
    reply.Code = refused->code;
    reply.Error = refused->text;
    (void)updatebootstrap::WriteFrame(std::cout, reply);
    return 1;
  }
  // Means that the package is extracted, not yet installed. It has to go out before Run, which is
  // told to wait for the parent process, so the parent can take the answer and exit.
  reply.Status = "approved";
  reply.PreparedSHA256 = prepared;
  if (!updatebootstrap::WriteFrame(std::cout, reply)) return 1;
  // From here the Updater runs on by itself, as a protocol 1 installation of what it staged.
  return Run({"--wait-pid", std::to_string(prepare.ParentPID), "--install-dir", prepare.InstallDir,
              "--staging-dir", staging, "--update-dir", prepare.UpdateDir, "--target-version",
              release.payload.Version, apply.Restart ? "--restart=true" : "--restart=false"});
}

}  // namespace lumrik::updater
