/*
 * Checks plugin data at three hops: the snapshot received, the manifest passed on, and the load
 * result that comes back. Snapshot and manifest items are reduced to a common view, so both go
 * through the same identity, package and digest rules. A load result is instead compared with the
 * manifest it answers, and its items must add up to its overall state. Checks stop at the first
 * failure, so their order decides which error text the caller sees.
 */
#include "launcher/internal/plugins/plugins.hpp"

#include <algorithm>
#include <set>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/transfer_url.hpp"
#include "base/winpath.hpp"

namespace lumrik::plugins {

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsAnyHex(char c) { return IsLowerHex(c) || (c >= 'A' && c <= 'F'); }

bool IsUUID(std::string_view s) { return MatchesUUIDPattern(s); }

bool IsLowerHexOfLength(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), IsLowerHex);
}

// A SHA-256 value is 32 bytes, hence 64 digits. Capitals are refused, which lets digests be
// compared as plain strings.
bool IsHash(std::string_view s) { return IsLowerHexOfLength(s, 64); }

// Capitals are refused here, so extension IDs can be compared and put in sets without case
// folding, unlike UUIDs.
bool IsExtensionID(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// One to four dot-separated decimal parts, each at most 65535, at most 23 characters.
bool ValidVersion(std::string_view s) {
  // The length limit is four parts of five digits plus three dots, 4 * 5 + 3 = 23. Leading zeros
  // are allowed but count towards it.
  if (s.empty() || s.size() > 23) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part catches a leading, doubled or trailing dot: "120." yields "120" and then "".
    if (part.empty() || ++parts > 4) return false;
    unsigned long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps value at or below 655359 before the test, so a long run of
      // digits cannot overflow it.
      if (value > 65535) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

using base::text::ToLowerASCII;

// Takes the lines by value because it sorts them. Sorting makes the digest independent of item
// order; the line feed goes between lines only, with none after the last. An empty list hashes
// zero bytes.
std::string DigestOfLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return base::Sha256Hex(joined);
}

// The UUID and version ID go in with the case they were given, so the same UUID in another case
// gives another digest.
std::string DigestLine(const std::string& uuid, std::int64_t revision,
                       const std::string& version_id) {
  return uuid + ":" + std::to_string(revision) + ":" + version_id;
}

base::Result<> Refuse(const char* text) { return base::Fail(base::Error(text)); }

// The fields that snapshot and manifest items share.
struct ItemView {
  const std::string* uuid;
  const std::string* extension_id;
  std::int64_t revision;
  const std::string* version_id;
  const std::string* version;
  const std::string* format;
  const std::string* sha256;
  std::int64_t size_bytes;
  const std::string* minimum_chrome_version;
};

ItemView View(const SnapshotItem& i) {
  return {&i.UUID,           &i.ExtensionID,      i.Revision,
          &i.VersionID,      &i.Version,          &i.Package.Format,
          &i.Package.SHA256, i.Package.SizeBytes, &i.Package.MinimumChromeVersion};
}
ItemView View(const ManifestItem& i) {
  return {&i.UUID,           &i.ExtensionID,      i.Revision,
          &i.VersionID,      &i.Version,          &i.Package.Format,
          &i.Package.SHA256, i.Package.SizeBytes, &i.Package.MinimumChromeVersion};
}

// Rules common to both item kinds. The number of items is not limited here; both callers check
// MaxPlugins first.
base::Result<> ValidateItems(const std::vector<ItemView>& items, std::string_view digest) {
  std::set<std::string> uuids, extensions;
  std::vector<std::string> lines;
  for (const ItemView& it : items) {
    if (!IsUUID(*it.uuid) || !IsUUID(*it.version_id) || !IsExtensionID(*it.extension_id) ||
        it.revision <= 0 || !ValidVersion(*it.version))
      return Refuse("invalid plugin snapshot identity or version");
    // UUIDs are accepted in either case, so they are folded before the duplicate check: "A0..."
    // and "a0..." count as one identity.
    if (!uuids.insert(ToLowerASCII(*it.uuid)).second || !extensions.insert(*it.extension_id).second)
      return Refuse("duplicate plugin snapshot identity");
    if ((*it.format != "crx" && *it.format != "zip") || !IsHash(*it.sha256) || it.size_bytes < 1 ||
        it.size_bytes > MaxPackageBytes ||
        (!it.minimum_chrome_version->empty() && !ValidVersion(*it.minimum_chrome_version)))
      return Refuse("invalid plugin package descriptor");
    // The digest line uses the original spelling, not the folded one, to agree with what Digest
    // computes.
    lines.push_back(DigestLine(*it.uuid, it.revision, *it.version_id));
  }
  // Compared last, once every item has passed, so a malformed item is reported as such and not as
  // a digest mismatch.
  if (!IsHash(digest) || digest != DigestOfLines(std::move(lines)))
    return Refuse("plugin snapshot digest mismatch");
  return {};
}

template <class Item>
std::vector<ItemView> Views(const std::vector<Item>& items) {
  std::vector<ItemView> out;
  out.reserve(items.size());
  // The loop must bind by reference: View takes addresses, and a copied item would leave them
  // dangling after each turn.
  for (const auto& i : items) out.push_back(View(i));
  return out;
}

// Path elements after the root: none empty, none "." or "..".
bool CleanElements(std::string_view rest, char sep) {
  if (rest.empty()) return true;
  std::size_t start = 0;
  while (true) {
    auto next = rest.find(sep, start);
    auto elem =
        rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // An empty element means a repeated or trailing separator: "cache/" splits into "cache" and
    // "".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (next == std::string_view::npos) return true;
    start = next + 1;
  }
}

bool IsAbsoluteCleanWindows(std::string_view p) {
  // Device forms (\\?\, \\.\) are not package files.
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) return false;
  // A path that cleaning would change is refused, not repaired, so the text that was checked is
  // the text that gets used.
  return base::winpath::IsAbs(p) && base::winpath::Clean(p) == p;
}

bool IsAbsoluteCleanPosix(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  return CleanElements(p.substr(1), '/');
}

// Success must carry no error code and failure must carry one from the list. Any other state is
// refused, including the success word of the other result kind.
bool ValidOutcome(const std::string& state, const std::string& code, std::string_view success) {
  static const std::set<std::string, std::less<>> codes = {
      "load_failed",       "remove_failed",     "install_failed",
      "package_invalid",   "package_missing",   "version_mismatch",
      "identity_mismatch", "permission_denied", "incompatible_kernel"};
  if (state == success) return code.empty();
  return state == "failed" && codes.contains(code);
}

}  // namespace

bool MatchesUUIDPattern(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes follow groups of 8, 4, 4 and 4 digits, giving indexes 8, 13, 18 and 23; twelve more
    // digits make 36.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsAnyHex(s[i])) return false;
  }
  return true;
}

std::string Digest(const std::vector<SnapshotItem>& items) {
  std::vector<std::string> lines;
  for (const auto& i : items) lines.push_back(DigestLine(i.UUID, i.Revision, i.VersionID));
  return DigestOfLines(std::move(lines));
}

bool IsAbsoluteCleanPath(std::string_view path, PathStyle style) {
  // A view can hold a NUL, but C-style file calls stop at it and would open a shorter path than
  // the one checked.
  if (path.find('\0') != std::string_view::npos) return false;
  return style == PathStyle::kWindows ? IsAbsoluteCleanWindows(path) : IsAbsoluteCleanPosix(path);
}

base::Result<> Snapshot::Validate(std::string_view environment_id) const {
  // The test for Plugins has to come before its size is read. EnvironmentUUID needs no pattern
  // check of its own, since it must equal an ID that passed one, apart from case.
  if (!IsUUID(environment_id) || !base::text::EqualFoldASCII(EnvironmentUUID, environment_id) ||
      !Complete || GeneratedAt <= 0 || !Plugins || Plugins->size() > MaxPlugins)
    return Refuse("invalid or incomplete plugin snapshot");
  LUMRIK_TRY(ValidateItems(Views(*Plugins), SnapshotDigest));
  for (const auto& item : *Plugins) {
    // Only a missing or non-positive expiry is refused; the value is not compared with the current
    // time.
    if (item.Package.ExpiresAt <= 0) return Refuse("invalid plugin package expiry");
    switch (base::url::CheckTransferURL(item.Package.URL)) {
      case base::url::TransferURLVerdict::kOK:
        break;
      case base::url::TransferURLVerdict::kInvalid:
        return Refuse("invalid plugin download URL");
      case base::url::TransferURLVerdict::kUnsafe:
        return Refuse("unsafe plugin download URL");
    }
  }
  return {};
}

base::Result<> Manifest::Validate(PathStyle style) const {
  if (Version != ProtocolVersion || !IsLowerHexOfLength(RequestID, 32) || !Complete ||
      !IsUUID(EnvironmentUUID) || !Plugins || Plugins->size() > MaxPlugins)
    return Refuse("invalid plugin manifest");
  // The envelope test above has already established that Plugins is present, which this loop
  // relies on.
  for (const auto& item : *Plugins)
    if (!IsAbsoluteCleanPath(item.Package.Path, style))
      return Refuse("plugin package path must be absolute and clean");
  return ValidateItems(Views(*Plugins), SnapshotDigest);
}

base::Result<> Manifest::ValidateResult(const LoadResult& r) const {
  // With no manifest list the expected count is 0, so the envelope check lets through only an
  // empty result list and the first loop never dereferences Plugins.
  const std::size_t items = Plugins ? Plugins->size() : 0;
  if (r.Version != ProtocolVersion || r.RequestID != RequestID ||
      r.EnvironmentUUID != EnvironmentUUID || r.SnapshotDigest != SnapshotDigest ||
      (r.State != "applied" && r.State != "failed") || !r.Plugins || !r.Removed ||
      r.Plugins->size() != items || r.Removed->size() > MaxPlugins)
    return Refuse("invalid plugin load result envelope");
  // Shared by both loops, so an extension ID may appear once in the whole result. With equal
  // counts and no repeats, a manifest with distinct IDs has each item reported exactly once.
  std::set<std::string> reported;
  bool any_failed = false;
  for (const auto& p : *r.Plugins) {
    const ManifestItem* item = nullptr;
    for (const auto& m : *Plugins)
      if (m.ExtensionID == p.ExtensionID) item = &m;
    if (!item || item->VersionID != p.VersionID || !reported.insert(p.ExtensionID).second ||
        !ValidOutcome(p.State, p.ErrorCode, "loaded"))
      return Refuse("invalid plugin load result item");
    any_failed |= p.State == "failed";
  }
  for (const auto& rm : *r.Removed) {
    bool in_manifest = false;
    if (Plugins)
      for (const auto& m : *Plugins) in_manifest |= m.ExtensionID == rm.ExtensionID;
    // A removal may only name an extension the manifest does not list; one that is listed has to
    // be reported as loaded or failed.
    if (!IsExtensionID(rm.ExtensionID) || in_manifest || !reported.insert(rm.ExtensionID).second ||
        !ValidOutcome(rm.State, rm.ErrorCode, "removed"))
      return Refuse("invalid plugin removal result");
    any_failed |= rm.State == "failed";
  }
  // Works both ways: one failed item or removal requires "failed", and "failed" requires at least
  // one of them.
  if ((r.State == "failed") != any_failed)
    return Refuse("plugin result state contradicts item outcomes");
  return {};
}

}  // namespace lumrik::plugins
