/*
 * Verifies a signed release envelope and checks the release it describes. VerifyEnvelope decodes
 * the outer JSON and its base64 fields, checks the Ed25519 signature over SigningMessage, and only
 * then parses the payload and passes it to Validate. Validate ties the release to the wanted
 * identity and to the host and path of the manifest URL. The version functions accept and order
 * SemVer text, keeping numbers as strings so that their length is not bound by an integer type.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::updatewire {

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool isNumber(std::string_view s) { return isDigits(s) && (s.size() == 1 || s[0] != '0'); }

// The flag is on for pre-release parts and off for build parts: "rc.01" is refused as a
// pre-release, while "01" is a valid build.
bool validIdentifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    if (numeric_no_leading_zero && isDigits(part) && !isNumber(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Needs digits without leading zeros: then the longer number is the larger, so "10" beats "9", and
// equal lengths compare as text. Nothing is converted, so nothing can overflow.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // A release ranks above its own pre-releases, so the empty text is the greater.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  // Walks both texts part by part until one differs. "rc.2" against "rc.10" finds rc equal, then
  // compares 2 and 10 as numbers and returns -1.
  while (true) {
    const std::size_t da = a.find('.'), db = b.find('.');
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    if (pa != pb) {
      const bool na = isDigits(pa), nb = isDigits(pb);
      if (na && nb) return compareNumbers(pa, pb);
      // A numeric part ranks below one with letters.
      if (na) return -1;
      if (nb) return 1;
      return pa < pb ? -1 : 1;
    }
    // The parts so far are equal, so the text that ends first ranks lower: "rc" comes before
    // "rc.1".
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

bool ValidIdentifier(std::string_view s) {
  static const std::regex pattern("^[a-z][a-z0-9-]{0,63}$");
  return std::regex_match(s.begin(), s.end(), pattern);
}

bool ValidDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return base::text::HexDigitValue(c) >= 0; });
}

// Accepts v1, v1.2 and v1.2.3, filling absent numbers with 0. The build part is checked but not
// kept, so versions that differ only there compare equal.
std::optional<SemVer> ParseSemVer(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  SemVer out;
  // The build part is cut off first because it may hold a dash, which would otherwise be taken for
  // the start of a pre-release, as in "v1.2.3+a-b".
  std::size_t build = v.find('+');
  std::string_view main = v.substr(0, build);
  if (build != std::string_view::npos && !validIdentifiers(v.substr(build + 1), false))
    return std::nullopt;
  const std::size_t dash = main.find('-');
  if (dash != std::string_view::npos) {
    out.prerelease = std::string(main.substr(dash + 1));
    if (!validIdentifiers(out.prerelease, true)) return std::nullopt;
    main = main.substr(0, dash);
  }
  std::string_view parts[3];
  int n = 0;
  std::size_t start = 0;
  while (true) {
    // Stops a fourth number before it is written past the end of parts.
    if (n == 3) return std::nullopt;
    const std::size_t dot = main.find('.', start);
    parts[n++] = main.substr(start, dot == std::string_view::npos ? main.npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (int i = 0; i < n; ++i)
    if (!isNumber(parts[i])) return std::nullopt;
  // Short forms take neither a pre-release nor a build part.
  if (n < 3 && (dash != std::string_view::npos || build != std::string_view::npos))
    return std::nullopt;
  out.major = std::string(parts[0]);
  out.minor = n > 1 ? std::string(parts[1]) : "0";
  out.patch = n > 2 ? std::string(parts[2]) : "0";
  return out;
}

// Takes the text without the v that ParseSemVer needs. Short forms such as 1.2 pass as well.
bool ValidReleaseVersion(std::string_view version) {
  if (version.empty() || version[0] == 'v') return false;
  return ParseSemVer("v" + std::string(version)).has_value();
}

int CompareSemVer(std::string_view a, std::string_view b) {
  const auto va = ParseSemVer(a), vb = ParseSemVer(b);
  // Text that does not parse ranks below any valid version, and two such texts are equal.
  if (!va || !vb) return va ? 1 : (vb ? -1 : 0);
  if (int c = compareNumbers(va->major, vb->major)) return c;
  if (int c = compareNumbers(va->minor, vb->minor)) return c;
  if (int c = compareNumbers(va->patch, vb->patch)) return c;
  return comparePrerelease(va->prerelease, vb->prerelease);
}

// Lays out the domain tag, a zero byte, the key id brought to 7 bytes, another zero byte and the
// payload. The signer must build the same bytes, so a change here makes existing signatures fail.
std::string SigningMessage(std::string_view payload) {
  std::string message(SigningDomainTag);
  message.push_back('\0');
  std::string key_id(SigningKeyID);
  key_id.resize(7, '\0');
  message += key_id;
  message.push_back('\0');
  message += payload;
  return message;
}

bool VerifyEd25519(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message goes in with one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // A result of 0 means the signature does not match and other values mean an error, so only 1
  // counts.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

namespace {

// An RFC 3339 time; nullopt when malformed. True in `zero` for 0001-01-01T00:00:00Z.
base::Result<bool> isZeroTime(std::string_view t) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(t.begin(), t.end(), m, pattern))
    return base::Failf("parsing time {} as RFC 3339 failed", base::text::Quote(t));
  const int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]),
            minute = std::stoi(m[5]), second = std::stoi(m[6]);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return base::Failf("parsing time {}: value out of range", base::text::Quote(t));
  bool zero_fraction = true;
  // Group 7 includes the dot, which substr(1) skips; ".000" still counts as zero.
  if (m[7].matched)
    for (char c : std::string(m[7]).substr(1)) zero_fraction = zero_fraction && c == '0';
  const std::string zone = m[8];
  const bool utc = zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00";
  return m[1] == "0001" && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
         zero_fraction && utc;
}

// Scheme https, a host, no user, query or fragment, a path in standard escaping.
std::optional<base::url::URL> parseTrustedURL(std::string_view raw) {
  auto parsed = base::url::Parse(raw);
  if (!parsed) return std::nullopt;
  const base::url::URL& u = *parsed;
  // The search for '#' in raw catches a URL that ends in a bare '#', where the parsed fragment is
  // empty.
  if (base::text::ToLowerASCII(u.scheme) != "https" || u.host.empty() || u.user ||
      !u.opaque.empty() || !u.raw_query.empty() || u.force_query || !u.fragment.empty() ||
      !u.raw_fragment.empty() || raw.find('#') != std::string_view::npos || !u.raw_path.empty())
    return std::nullopt;
  return u;
}

bool cleanSlashPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.size() == 1 || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// Goes from the fixed fields to the wanted identity, then versions, sizes and hashes, and last the
// URLs and notes. The path checks come after the others because they build on Environment, Channel
// and Version, which must already be well formed.
base::Result<> Validate(const Payload& p, const Identity& wanted, std::string_view manifest_url) {
  // An error means a malformed time and true the zero time; both are refused.
  const auto zero = isZeroTime(p.PublishedAt);
  if (p.Schema != 2 || p.KeyID != SigningKeyID || p.Platform != "windows" ||
      p.Architecture != "amd64" || p.Revision == 0 || !zero || *zero)
    return base::Failf("unsupported release identity or schema");
  const bool product_ok = (p.ProductID == "Lumrik" && p.BuildType == "stable") ||
                          (p.ProductID == "Lumrik-Test" && p.BuildType == "test");
  if (!product_ok || !ValidIdentifier(p.Environment) || !ValidIdentifier(p.Channel))
    return base::Failf("invalid release product, environment or channel");
  if (p.ProductID != wanted.ProductID || p.BuildType != wanted.BuildType ||
      p.Environment != wanted.Environment || p.Channel != wanted.Channel)
    return base::Failf("release does not match the subscribed identity");
  if (!ValidReleaseVersion(p.Version)) return base::Failf("invalid release version");
  // Optional, but when given it may not exceed Version; equal is allowed. The v is added because
  // CompareSemVer ranks text without it as invalid.
  if (!p.MinimumSupportedVersion.empty() &&
      (!ValidReleaseVersion(p.MinimumSupportedVersion) ||
       CompareSemVer("v" + p.MinimumSupportedVersion, "v" + p.Version) > 0))
    return base::Failf("invalid minimum supported release");
  if (p.Pkg.Size < 1 || p.Pkg.Size > MaxPackage || !ValidDigest(p.Pkg.SHA256) ||
      !ValidIdentifier(p.Pkg.Format))
    return base::Failf("invalid release package");
  if (p.Updater.Entry != "Updater.exe" || p.Updater.Protocol != BootstrapProtocol ||
      p.Updater.Size < 1 || p.Updater.Size > 268435455 || !ValidDigest(p.Updater.SHA256))
    return base::Failf("unsupported Updater bootstrap entry");
  if (p.InstallManifest &&
      (p.InstallManifest->Entry != "install-manifest.json" || p.InstallManifest->Size < 1 ||
       p.InstallManifest->Size > 8388608 || !ValidDigest(p.InstallManifest->SHA256)))
    return base::Failf("invalid installation manifest binding");
  const auto manifest = parseTrustedURL(manifest_url);
  if (!manifest) return base::Failf("invalid subscribed v2 URL");
  if (manifest->path != "/" + p.Environment + "/" + p.Channel + "/v2/latest.json")
    return base::Failf("v2 URL does not match the subscribed environment and channel");
  const auto pkg = parseTrustedURL(p.Pkg.URL);
  // With environment live and version 1.2.3 the package path must start with
  // "/live/packages/core/1.2.3/", on the same host as the manifest URL.
  const std::string prefix = "/" + p.Environment + "/packages/core/" + p.Version + "/";
  // The prefix alone would let a later ".." segment lead out of it again, so cleanSlashPath checks
  // the whole path.
  if (!pkg || !base::text::EqualFoldASCII(pkg->host, manifest->host) ||
      pkg->path.find('\\') != std::string::npos || !pkg->path.starts_with(prefix) ||
      !cleanSlashPath(pkg->path))
    return base::Failf("package URL is outside the trusted release origin");
  std::size_t runes = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
  // so the two bytes C3 A9 count once.
  for (std::size_t i = 0; i < p.ReleaseNotes.size(); ++i)
    if ((static_cast<unsigned char>(p.ReleaseNotes[i]) & 0xC0) != 0x80) ++runes;
  if (runes > 2000) return base::Failf("release notes exceed the supported size");
  return base::Ok();
}

// Sizes are limited before the decoding steps, and the payload is parsed only after its signature
// holds. No release is returned unless Validate also passes.
base::Result<VerifiedRelease> VerifyEnvelope(std::string_view raw, std::string_view public_key,
                                             const Identity& wanted,
                                             std::string_view manifest_url) {
  if (raw.empty() || raw.size() > MaxEnvelope || public_key.size() != 32)
    return base::Failf("invalid release envelope size or key");
  Envelope env;
  LUMRIK_TRY(StrictJSON(raw, env));
  if (env.Schema != 1 || env.KeyID != SigningKeyID || env.PayloadBase64.size() > MaxPayloadBase64)
    return base::Failf("unsupported release envelope");
  const base::base64::DecodeOptions exact{.strict = false, .skip_line_breaks = false};
  const auto payload = base::base64::Decode(env.PayloadBase64, exact);
  if (!payload || payload->empty() || payload->size() > MaxPayload)
    return base::Failf("invalid signed release payload");
  const auto signature = base::base64::Decode(env.SignatureBase64, exact);
  // The signature covers the decoded bytes, not their base64 text.
  if (!signature || !VerifyEd25519(public_key, *signature, SigningMessage(*payload)))
    return base::Failf("invalid v2 release signature");
  VerifiedRelease out;
  LUMRIK_TRY(StrictJSON(*payload, out.payload));
  LUMRIK_TRY(Validate(out.payload, wanted, manifest_url));
  // Keeps the signed bytes themselves, since encoding the parsed payload again could give
  // different text.
  out.payload_bytes = *payload;
  return out;
}

}  // namespace lumrik::updatewire
