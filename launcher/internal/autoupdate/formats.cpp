// Versions, the release key and signature, the protocol 1 manifest and its addresses,
// managed directories and the update bundle.
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <regex>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utctime.hpp"
#include "base/utf8path.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatepayload/updatepayload.hpp"
#include "internal/updatewire/updatewire.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::autoupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maximumManifestSize = 1048576;
constexpr std::int64_t maximumPackageSize = 536870912;
constexpr std::int64_t maximumExtractedPackageSize = 268435456;
constexpr std::array<std::string_view, 3> requiredBundleFiles = {
    "Updater.exe", "payload/Launcher.exe", "payload/Portvane.exe"};

bool pathCharAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// The path as filepath.Clean would write it, for "/"-separated absolute paths.
std::string cleanPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string seg(path.substr(i, j - i));
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  return result.empty() ? "/" : result;
}

}  // namespace

base::Result<std::string> NormalizeVersion(std::string_view text) {
  std::string v(base::text::TrimSpace(text));
  if (!v.starts_with('v')) v = "v" + v;
  if (!updatewire::ParseSemVer(v))
    return base::Failf("{} is not semantic versioning", base::text::Quote(v.substr(1)));
  return v;
}

std::string SafeVersion(std::string_view version) {
  std::string v(base::text::TrimSpace(version));
  if (v.starts_with('v')) v.erase(0, 1);
  std::replace(v.begin(), v.end(), '+', '_');
  return v;
}

base::Result<std::string> ParsePublicKey(std::string_view text) {
  auto key = base::base64::Decode(base::text::TrimSpace(text));
  if (!key) return base::Failf("decode update public key: illegal base64 data");
  if (key->size() != 32) return base::Failf("update public key has {} bytes, want 32", key->size());
  return *key;
}

base::Result<std::string> ParseSignature(std::string_view bytes) {
  auto sig = base::base64::Decode(base::text::TrimSpace(bytes));
  if (!sig) return base::Failf("decode manifest signature: illegal base64 data");
  if (sig->size() != 64)
    return base::Failf("manifest signature has {} bytes, want 64", sig->size());
  return *sig;
}

base::Result<base::url::URL> ParseManifestURL(std::string_view text) {
  const auto refuse = [] {
    return base::Failf("manifest URL must be a canonical URL ending in latest.json");
  };
  if (base::text::TrimSpace(text) != text) return refuse();
  auto parsed = base::url::Parse(text);
  if (!parsed) return refuse();
  const base::url::URL& u = *parsed;
  if (u.scheme.empty() || u.host.empty() || u.user || !u.raw_query.empty() || u.force_query ||
      !u.fragment.empty() || !u.opaque.empty() || !u.raw_path.empty())
    return refuse();
  if (!std::all_of(u.path.begin(), u.path.end(), pathCharAllowed)) return refuse();
  if (u.path.find('\\') != std::string::npos) return refuse();
  // The raw text must carry no percent-encoding at all, not even of an allowed character.
  if (text.find('%') != std::string_view::npos) return refuse();
  std::string_view trimmed = u.path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos || trimmed.substr(slash + 1) != "latest.json" ||
      cleanPath(u.path) != u.path)
    return refuse();
  if (u.scheme != "https" && u.scheme != "http")
    return base::Failf("manifest URL must use HTTP or HTTPS");
  return u;
}

base::Result<std::string> DetachedSignatureURL(std::string_view manifest_url) {
  base::url::URL u = LUMRIK_TRY(ParseManifestURL(manifest_url));
  u.path += ".sig";
  return u.String();
}

std::string OriginOf(const base::url::URL& u) { return u.scheme + "://" + u.host; }

base::Result<std::string> ResolveArtifactURL(std::string_view manifest_url,
                                             std::string_view package_url, std::string_view version,
                                             std::string_view channel) {
  const buildinfo::Identity id = LUMRIK_TRY(buildinfo::ForChannel(channel));
  base::url::URL base_url = LUMRIK_TRY(ParseManifestURL(manifest_url));
  std::string v(version);
  if (v.starts_with('v')) v.erase(0, 1);
  const std::string relative = v + "/Lumrik-Core-Update-" + id.ArtifactTag + "-" + v + ".zip";
  if (package_url == relative) {
    base_url.path = base_url.path.substr(0, base_url.path.rfind('/') + 1) + relative;
    return base_url.String();
  }
  auto abs = base::url::Parse(package_url);
  if (abs && abs->IsAbs() && !abs->host.empty() && abs->opaque.empty() &&
      (abs->scheme == "https" || abs->scheme == "http"))
    return abs->String();
  return base::Failf(
      "package URL must be the versioned relative path {} or an absolute HTTP(S) URL",
      base::text::Quote(relative));
}

base::Result<std::int64_t> ParseRFC3339(std::string_view t) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|([+-])(\d{2}):(\d{2}))$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(t.begin(), t.end(), m, pattern))
    return base::Failf("parsing time {} as RFC 3339 failed", base::text::Quote(t));
  using namespace std::chrono;
  const year_month_day ymd{year{std::stoi(m[1])}, month{unsigned(std::stoi(m[2]))},
                           day{unsigned(std::stoi(m[3]))}};
  const int hh = std::stoi(m[4]), mm = std::stoi(m[5]), ss = std::stoi(m[6]);
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59)
    return base::Failf("parsing time {}: value out of range", base::text::Quote(t));
  std::int64_t secs = std::int64_t(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                      std::int64_t{hh} * 3600 + mm * 60 + ss;
  if (m[9].matched) {
    const std::int64_t off = std::stoll(m[10]) * 3600 + std::stoll(m[11]) * 60;
    secs += m[9] == "+" ? -off : off;
  }
  // Outside what 64-bit nanoseconds hold (the zero time among them): clamped to the ends.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs < -limit) return std::numeric_limits<std::int64_t>::min();
  if (secs > limit) return std::numeric_limits<std::int64_t>::max();
  std::int64_t ns = secs * 1000000000LL;
  if (m[7].matched) {
    std::string frac = std::string(m[7]).substr(1);
    frac.resize(9, '0');
    ns += std::stoll(frac);
  }
  return ns;
}

std::string FormatRFC3339(Clock::time_point t) { return base::FormatUTC(t); }

base::Result<Manifest> VerifyAndParseManifest(std::string_view raw, std::string_view signature,
                                              std::string_view key, std::string_view manifest_url,
                                              std::string_view channel) {
  if (raw.empty() || raw.size() > maximumManifestSize)
    return base::Failf("manifest size is invalid");
  if (!updatewire::VerifyEd25519(key, signature, raw))
    return base::Failf("manifest signature is invalid");
  base::json::StrictOptions strict;
  strict.require_utf8 = true;
  auto decoded = base::json::DecodeStrict<Manifest>(raw, strict);
  if (!decoded) {
    const std::string text = decoded.error().Text();
    if (text.find("after top-level value") != std::string::npos ||
        text.find("trailing") != std::string::npos)
      return base::Failf("update manifest contains trailing data");
    return base::Fail(base::Wrap(decoded.error(), "decode update manifest"));
  }
  // One reading of the document: a repeated member, or one in another case, would let two
  // readers disagree on which value counts.
  if (auto names = updatewire::CheckMemberNames(raw, *decoded); !names)
    return base::Fail(base::Wrap(names.error(), "decode update manifest"));
  Manifest m = std::move(*decoded);
  if (m.Schema != 1) return base::Failf("unsupported update manifest schema {}", m.Schema);
  auto version = NormalizeVersion(m.Version);
  if (!version) return base::Fail(base::Wrap(version.error(), "invalid release version"));
  if (!m.MinimumSupportedVersion.empty()) {
    auto minimum = NormalizeVersion(m.MinimumSupportedVersion);
    if (!minimum)
      return base::Fail(base::Wrap(minimum.error(), "invalid minimum supported version"));
    if (updatewire::CompareSemVer(*minimum, *version) > 0)
      return base::Failf("minimum supported version is newer than release version");
  }
  auto published = ParseRFC3339(m.PublishedAt);
  if (!published || *published == ParseRFC3339("0001-01-01T00:00:00Z").value())
    return base::Failf("manifest published_at is required");
  if (m.Package.Size < 1 || m.Package.Size > maximumPackageSize)
    return base::Failf("package size {} is outside the supported range", m.Package.Size);
  const std::string digest(base::text::TrimSpace(m.Package.SHA256));
  if (!updatewire::ValidDigest(digest)) return base::Failf("package sha256 is invalid");
  m.Package.URL = LUMRIK_TRY(ResolveArtifactURL(manifest_url, m.Package.URL, *version, channel));
  m.Package.SHA256 = base::text::ToLowerASCII(digest);
  return m;
}

bool SameOrChildPath(const std::string& parent, const std::string& candidate) {
  std::error_code ec;
  const fs::path rel = base::PathFromUTF8(candidate).lexically_normal().lexically_relative(
      base::PathFromUTF8(parent).lexically_normal());
  if (rel.empty() || rel.is_absolute()) return rel == ".";
  const std::string s = rel.generic_string();
  if (s == ".") return true;
  return !(s == ".." || s.starts_with("../"));
}

base::Result<> ValidateManagedDirectory(const std::string& install, const std::string& update) {
  if (base::text::TrimSpace(update).empty()) return base::Failf("update directory is required");
  std::error_code ec;
  const fs::path i = fs::absolute(base::PathFromUTF8(install), ec);
  if (ec) return base::Failf("resolve install directory: {}", ec.message());
  const fs::path u = fs::absolute(base::PathFromUTF8(update), ec);
  if (ec) return base::Failf("resolve update directory: {}", ec.message());
  if (SameOrChildPath(i.string(), u.string()) || SameOrChildPath(u.string(), i.string()))
    return base::Failf("update directory must not overlap the install directory");
  return base::Ok();
}

base::Result<> RemoveManagedStaging(const std::string& update_dir, const std::string& staging) {
  std::error_code ec;
  const fs::path root =
      (fs::absolute(base::PathFromUTF8(update_dir), ec) / "staging").lexically_normal();
  if (ec) return base::Failf("resolve update directory: {}", ec.message());
  const fs::path target = fs::absolute(base::PathFromUTF8(staging), ec).lexically_normal();
  if (ec) return base::Failf("resolve staging directory: {}", ec.message());
  const std::string rel = target.lexically_relative(root).generic_string();
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../"))
    return base::Failf("refusing to remove unmanaged staging directory");
  if (!fs::exists(fs::symlink_status(target, ec))) return base::Ok();
  return base::file::RemoveTree(target.string());
}

namespace {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

bool isSymlinkEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

std::string platformRelative(std::string_view name) {
  std::string out(name);
#ifdef _WIN32
  std::replace(out.begin(), out.end(), '/', '\\');
#endif
  return out;
}

base::Result<> extractFile(zip_t* za, zip_uint64_t index, std::string_view stored,
                           std::int64_t declared, const fs::path& target, unsigned mode = 0666) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return base::Failf("create update package directory: {}", ec.message());
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(za, index, 0),
                                                           zip_fclose);
  if (!entry) return base::Failf("open {} in update package: {}", stored, zip_strerror(za));
  // Only a file that does not exist yet: extraction never writes through one that
  // something else put in the staging folder.
  std::FILE* out = updatebootstrap::CreateNewFile(target, mode);
  if (!out) return base::Failf("create staged {}: {}", stored, std::strerror(errno));
  std::int64_t copied = 0;
  std::vector<char> buf(1 << 16);
  std::optional<base::Error> copy_error;
  while (copied <= maximumExtractedPackageSize) {
    const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) {
      copy_error =
          base::Error(fmt::format("extract {}: {}", stored, zip_file_strerror(entry.get())));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), out) != std::size_t(n)) {
      copy_error = base::Error(fmt::format("extract {}: {}", stored, std::strerror(errno)));
      break;
    }
    copied += n;
  }
  const bool closed = std::fclose(out) == 0;
  if (copy_error) return base::Fail(*copy_error);
  if (copied != declared) return base::Failf("extract {}: uncompressed size mismatch", stored);
  if (!closed) return base::Failf("close staged {}: {}", stored, std::strerror(errno));
  return base::Ok();
}

}  // namespace

base::Result<> ExtractBundle(const std::string& package, const std::string& destination,
                             std::string_view channel, std::string_view version) {
  int zerr = 0;
  ZipPtr za(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    const std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::Failf("open update package: {}", text);
  }
  LUMRIK_TRY(updatepayload::CheckPlainPath(destination));
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::optional<updatepayload::Manifest> payload;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    if (std::string_view(st.name) != "payload/payload-manifest.json") continue;
    if (payload || st.size > updatepayload::MaxManifestSize)
      return base::Failf("invalid browser payload manifest entry");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za.get(), i, 0),
                                                         zip_fclose);
    if (!f) return base::Failf("open payload manifest: {}", zip_strerror(za.get()));
    std::string bytes(updatepayload::MaxManifestSize + 1, '\0');
    const zip_int64_t n = zip_fread(f.get(), bytes.data(), bytes.size());
    if (n < 0) return base::Failf("read payload manifest: {}", zip_file_strerror(f.get()));
    bytes.resize(static_cast<std::size_t>(n));
    payload = LUMRIK_TRY(updatepayload::Parse(bytes));
    if (!channel.empty()) LUMRIK_TRY(payload->ValidateIdentity(channel, version));
  }
  std::error_code ec;
  fs::create_directories(base::PathFromUTF8(destination), ec);
  if (ec) return base::Failf("create staging directory: {}", ec.message());
  std::vector<std::string> written;
  std::int64_t total = 0;
  bool manifest_written = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return base::Failf("read update package entry: {}", zip_strerror(za.get()));
    const std::string stored = st.name;
    std::string name = stored;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with("./")) name.erase(0, 2);
    if (!name.empty()) {
      std::string_view check = name;
      if (check.ends_with('/')) check.remove_suffix(1);
      LUMRIK_TRY(updatepayload::ValidatePath(check));
    }
    if (isSymlinkEntry(za.get(), i))
      return base::Failf("update package contains symbolic link {}", base::text::Quote(stored));
    if (name.empty() || name.ends_with('/')) continue;
    if (payload && name.starts_with("payload/Chrome-bin/")) {
      if (name != stored) return base::Failf("browser archive paths must be canonical");
      continue;  // extracted below by the payload reader
    }
    if (payload && name == "payload/payload-manifest.json") {
      if (manifest_written) return base::Failf("duplicate browser payload manifest");
      manifest_written = true;
      LUMRIK_TRY(
          extractFile(za.get(), i, stored, static_cast<std::int64_t>(st.size),
                      base::PathFromUTF8(destination) / "payload" / "payload-manifest.json"));
      continue;
    }
    if (std::find(requiredBundleFiles.begin(), requiredBundleFiles.end(), name) ==
        requiredBundleFiles.end())
      return base::Failf("update package contains unexpected file {}", base::text::Quote(name));
    // Sizes are 64-bit: a declared size near the limit must not wrap the running total.
    if (st.size > std::uint64_t(maximumExtractedPackageSize) ||
        total + std::int64_t(st.size) > maximumExtractedPackageSize)
      return base::Failf("update package expands beyond the supported size");
    // Every required file is a program, which POSIX starts only with its execute bits.
    LUMRIK_TRY(extractFile(
        za.get(), i, stored, static_cast<std::int64_t>(st.size),
        base::PathFromUTF8(destination) / base::PathFromUTF8(platformRelative(name)), 0755));
    total += std::int64_t(st.size);
    written.push_back(name);
  }
  for (std::string_view required : requiredBundleFiles)
    if (std::find(written.begin(), written.end(), required) == written.end())
      return base::Failf("update package is missing {}", required);
  za.reset();
  if (payload)
    LUMRIK_TRY(updatepayload::Extract(
        package, (base::PathFromUTF8(destination) / "payload").string(), *payload));
  return base::Ok();
}

bool BundleComplete(const std::string& staging) {
  std::error_code ec;
  for (std::string_view required : requiredBundleFiles)
    if (!fs::is_regular_file(
            base::PathFromUTF8(staging) / base::PathFromUTF8(platformRelative(required)), ec))
      return false;
  const fs::path manifest = base::PathFromUTF8(staging) / "payload" / "payload-manifest.json";
  const bool present = fs::exists(manifest, ec);
  if (ec) return false;
  if (!present) return true;
  auto m = updatepayload::Read(manifest.string());
  return m &&
         updatepayload::VerifyDirectory((base::PathFromUTF8(staging) / "payload").string(), *m);
}

}  // namespace lumrik::autoupdate
