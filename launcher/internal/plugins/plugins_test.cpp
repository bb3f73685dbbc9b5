/*
 * Tests the digest, the three validators and the JSON form of the plugin records. Builders supply
 * a valid snapshot, manifest and load result, each derived from the one before. Table rows then
 * change a fresh copy and compare the error text, where "" means accepted. Because the validators
 * stop at the first failure, a row has to avoid tripping an earlier check than the one it is
 * about.
 */
#include "launcher/internal/plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace lumrik::plugins {
namespace {

// Has capitals in the first and last groups, so the row with the lower-case spelling shows that
// environments are matched without regard to case.
constexpr const char* kEnv = "E0000000-0000-4000-8000-00000000000A";
// The digest of an empty plugin list. It also serves as a well-formed digest that does not match
// the two-item fixtures.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds an item that passes every rule as long as uuid, revision and version_id do and ext lies
// in a to p.
SnapshotItem Item(const std::string& uuid, std::int64_t revision, const std::string& version_id,
                  char ext) {
  SnapshotItem i;
  i.UUID = uuid;
  // One letter repeated 32 times, so items with different letters have different extension IDs.
  i.ExtensionID = std::string(32, ext);
  i.Revision = revision;
  i.VersionID = version_id;
  i.Version = "1.2.3";
  i.Package = {.URL = "https://cdn.example.com/p.crx?sig=1",
               .ExpiresAt = 1700000000,
               .Format = "crx",
               .SHA256 = std::string(64, 'a'),
               .SizeBytes = 10};
  return i;
}

// Two items with distinct UUIDs, extension IDs and version IDs. Rows change the second and keep
// the first as the valid one to collide with.
Snapshot ValidSnapshot() {
  Snapshot s;
  s.EnvironmentUUID = kEnv;
  s.Complete = true;
  s.GeneratedAt = 1;
  s.Plugins = std::vector<SnapshotItem>{
      Item("a0000000-0000-4000-8000-000000000001", 3, "c0000000-0000-4000-8000-000000000001", 'a'),
      Item("b0000000-0000-4000-8000-000000000002", 7, "c0000000-0000-4000-8000-000000000002", 'b')};
  // Has to come after Plugins is filled, since the digest is computed from the list.
  s.SnapshotDigest = Digest(*s.Plugins);
  return s;
}

// Turns success into "", so a single EXPECT_EQ covers both accepted and refused cases and prints
// the actual error when it fails.
std::string ErrorText(const base::Result<>& r) { return r ? "" : r.error().Text(); }

// Uses a fixed value as well as comparisons, because a change to the line format would alter both
// sides of a comparison alike and go unnoticed.
TEST(PluginDigest, IsTheHashOfSortedLinesIndependentOfOrder) {
  auto s = ValidSnapshot();
  // Fixed value: sorted "uuid:revision:version_id" lines joined by line feeds.
  EXPECT_EQ(Digest(*s.Plugins), "9ad9c56d0c9def49f88084c1a0290868a330018c1ebad8d898ad56fc9a53d89c");
  auto reversed = *s.Plugins;
  std::swap(reversed[0], reversed[1]);
  EXPECT_EQ(Digest(reversed), Digest(*s.Plugins));
  // After the swap, index 0 holds the item with revision 7. Raising it to 8 must change the
  // digest, which shows that order is ignored but content is not.
  reversed[0].Revision++;
  EXPECT_NE(Digest(reversed), Digest(*s.Plugins));
  EXPECT_EQ(Digest({}), kEmptyDigest);
}

// Expected texts also pin the order of the checks: envelope, then each item's identity, duplicates
// and package, then the digest, and finally expiry and URL.
TEST(PluginSnapshot, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    const char* want;  // "" when valid
  };
  // Returns the second item by reference so that a row can edit it in place. It must not be called
  // once the list has been emptied or reset.
  auto item = [](Snapshot& s) -> SnapshotItem& { return (*s.Plugins)[1]; };
  // Needed in rows that change a UUID, revision or version ID, so that the digest stays right and
  // the intended rule is the only one broken.
  auto redigest = [](Snapshot& s) { s.SnapshotDigest = Digest(*s.Plugins); };
  // Version, size, format, hash and URL rows need no new digest, as those fields are not part of
  // it. The two long versions have parts worth 1 and 1 and differ only in length: 11 + 1 + 12 = 24
  // is refused and 10 + 1 + 12 = 23 accepted. "digest of other items" deliberately changes a
  // revision from 7 to 8 without recomputing.
  const std::vector<Case> cases = {
      {"valid", [](Snapshot&) {}, ""},
      {"empty list with empty digest",
       [](Snapshot& s) {
         // Empties the list but leaves the optional engaged, unlike reset() in the next row, which
         // is refused.
         s.Plugins->clear();
         s.SnapshotDigest = kEmptyDigest;
       },
       ""},
      {"plugins missing or null", [](Snapshot& s) { s.Plugins.reset(); },
       "invalid or incomplete plugin snapshot"},
      {"environment in other case",
       [](Snapshot& s) { s.EnvironmentUUID = "e0000000-0000-4000-8000-00000000000a"; }, ""},
      {"another environment",
       [](Snapshot& s) { s.EnvironmentUUID = "e0000000-0000-4000-8000-00000000000b"; },
       "invalid or incomplete plugin snapshot"},
      {"incomplete", [](Snapshot& s) { s.Complete = false; },
       "invalid or incomplete plugin snapshot"},
      {"generated_at zero", [](Snapshot& s) { s.GeneratedAt = 0; },
       "invalid or incomplete plugin snapshot"},
      {"201 plugins", [](Snapshot& s) { s.Plugins->resize(201, (*s.Plugins)[0]); },
       "invalid or incomplete plugin snapshot"},
      {"uuid differing only in case",
       [&](Snapshot& s) {
         // The first item's UUID with a capital A. As plain strings the two differ, so only the
         // case-folded duplicate check can catch it.
         item(s).UUID = "A0000000-0000-4000-8000-000000000001";
         redigest(s);
       },
       "duplicate plugin snapshot identity"},
      {"same extension",
       [&](Snapshot& s) {
         // Takes the first item's extension ID while the UUIDs stay different, so the second of
         // the two duplicate sets is the one that refuses it.
         item(s).ExtensionID = std::string(32, 'a');
         redigest(s);
       },
       "duplicate plugin snapshot identity"},
      {"extension outside a-p", [&](Snapshot& s) { item(s).ExtensionID = std::string(32, 'q'); },
       "invalid plugin snapshot identity or version"},
      {"revision zero",
       [&](Snapshot& s) {
         // The smallest accepted revision is 1, so this is the value just below the limit.
         item(s).Revision = 0;
         redigest(s);
       },
       "invalid plugin snapshot identity or version"},
      {"version four parts", [&](Snapshot& s) { item(s).Version = "1.2.3.4"; }, ""},
      {"version five parts", [&](Snapshot& s) { item(s).Version = "1.2.3.4.5"; },
       "invalid plugin snapshot identity or version"},
      {"version part 65536", [&](Snapshot& s) { item(s).Version = "65536"; },
       "invalid plugin snapshot identity or version"},
      {"version leading zeros", [&](Snapshot& s) { item(s).Version = "0001.00065535"; }, ""},
      {"version of 24 characters",
       [&](Snapshot& s) { item(s).Version = "00000000001.000000000001"; },
       "invalid plugin snapshot identity or version"},
      {"version of 23 characters",
       [&](Snapshot& s) { item(s).Version = "0000000001.000000000001"; }, ""},
      {"size at the limit", [&](Snapshot& s) { item(s).Package.SizeBytes = MaxPackageBytes; }, ""},
      {"size over the limit", [&](Snapshot& s) { item(s).Package.SizeBytes = MaxPackageBytes + 1; },
       "invalid plugin package descriptor"},
      {"size zero", [&](Snapshot& s) { item(s).Package.SizeBytes = 0; },
       "invalid plugin package descriptor"},
      {"format in capitals", [&](Snapshot& s) { item(s).Package.Format = "CRX"; },
       "invalid plugin package descriptor"},
      {"hash in capitals", [&](Snapshot& s) { item(s).Package.SHA256 = std::string(64, 'A'); },
       "invalid plugin package descriptor"},
      {"bad minimum version", [&](Snapshot& s) { item(s).Package.MinimumChromeVersion = "120."; },
       "invalid plugin package descriptor"},
      {"digest of other items", [&](Snapshot& s) { item(s).Revision = 8; },
       "plugin snapshot digest mismatch"},
      {"expiry zero", [&](Snapshot& s) { item(s).Package.ExpiresAt = 0; },
       "invalid plugin package expiry"},
      {"http to other host", [&](Snapshot& s) { item(s).Package.URL = "http://cdn.example.com/p"; },
       "unsafe plugin download URL"},
      {"ftp", [&](Snapshot& s) { item(s).Package.URL = "ftp://cdn.example.com/p"; },
       "unsafe plugin download URL"},
      {"http to localhost with dot",
       [&](Snapshot& s) { item(s).Package.URL = "http://LOCALHOST.:8080/p"; }, ""},
      {"http to loopback v4", [&](Snapshot& s) { item(s).Package.URL = "http://127.1.2.3/p"; }, ""},
      {"http to loopback v6", [&](Snapshot& s) { item(s).Package.URL = "http://[::1]:9/p"; }, ""},
      {"https with user",
       [&](Snapshot& s) { item(s).Package.URL = "https://u:p@cdn.example.com/p"; },
       "invalid plugin download URL"},
      {"fragment", [&](Snapshot& s) { item(s).Package.URL = "https://cdn.example.com/p#x"; },
       "invalid plugin download URL"},
      {"no host", [&](Snapshot& s) { item(s).Package.URL = "https:///p"; },
       "invalid plugin download URL"},
      {"opaque", [&](Snapshot& s) { item(s).Package.URL = "https:cdn.example.com"; },
       "invalid plugin download URL"},
      {"bad port", [&](Snapshot& s) { item(s).Package.URL = "https://cdn.example.com:8x/p"; },
       "invalid plugin download URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no change carries over into the next.
    Snapshot s = ValidSnapshot();
    c.change(s);
    EXPECT_EQ(ErrorText(s.Validate(kEnv)), c.want);
  }
}

// Initializes by position, so the values must follow the declaration order of ManifestItem and
// LocalPackage. The path is taken by value and moved in; URL and expiry have no place in a
// manifest.
ManifestItem ToManifestItem(const SnapshotItem& s, std::string path) {
  return {s.UUID,
          s.ExtensionID,
          s.Revision,
          s.VersionID,
          s.Version,
          {std::move(path), s.Package.Format, s.Package.SHA256, s.Package.SizeBytes,
           s.Package.MinimumChromeVersion}};
}

// Version and Complete keep their defaults, which are already the valid values. The paths are
// POSIX ones, so callers have to validate with that style or replace them.
Manifest ValidManifest() {
  auto s = ValidSnapshot();
  Manifest m;
  m.RequestID = std::string(32, 'f');
  m.EnvironmentUUID = kEnv;
  // Can be reused as it stands, because the conversion keeps UUID, revision and version ID and the
  // digest covers nothing else.
  m.SnapshotDigest = s.SnapshotDigest;
  m.Plugins = std::vector<ManifestItem>{ToManifestItem((*s.Plugins)[0], "/cache/a.crx"),
                                        ToManifestItem((*s.Plugins)[1], "/cache/b.crx")};
  return m;
}

// Runs both path styles on every platform by passing the style explicitly instead of relying on
// the default.
TEST(PluginManifest, PackagePathsFollowThePlatformRule) {
  struct Case {
    // A std::string rather than a C string, because one row contains a NUL that would otherwise
    // end the path early.
    std::string path;
    PathStyle style;
    bool ok;
  };
  // The NUL row gives its length explicitly: 8 characters, the NUL and 5 more make 14, of which
  // the first 13 are kept. Among the Windows rows, a path needs a drive and a backslash or a
  // server and share; "C:a.crx" and "\Users\a.crx" have only part of a root and are refused.
  const std::vector<Case> cases = {
      {"/cache/a.crx", PathStyle::kPosix, true},
      {"cache/a.crx", PathStyle::kPosix, false},
      {"/cache//a.crx", PathStyle::kPosix, false},
      {"/cache/./a.crx", PathStyle::kPosix, false},
      {"/cache/../a.crx", PathStyle::kPosix, false},
      {"/cache/", PathStyle::kPosix, false},
      {std::string("/cache/a\0.crx", 13), PathStyle::kPosix, false},
      {"C:\\Users\\u\\PluginCache\\a.crx", PathStyle::kWindows, true},
      {"c:\\a.crx", PathStyle::kWindows, true},
      {"\\\\server\\share\\a.crx", PathStyle::kWindows, true},
      {"C:/Users/u/a.crx", PathStyle::kWindows, false},
      {"C:\\Users/u\\a.crx", PathStyle::kWindows, false},
      {"C:a.crx", PathStyle::kWindows, false},
      {"\\Users\\a.crx", PathStyle::kWindows, false},
      {"C:\\Users\\\\a.crx", PathStyle::kWindows, false},
      {"C:\\Users\\..\\a.crx", PathStyle::kWindows, false},
      {"C:\\Users\\", PathStyle::kWindows, false},
      {"\\\\?\\C:\\a.crx", PathStyle::kWindows, false},
      {"\\\\.\\pipe\\a.crx", PathStyle::kWindows, false},
      {"\\\\server\\share", PathStyle::kWindows, true},
      {"\\\\server\\share\\..\\a.crx", PathStyle::kWindows, false},
      {"/cache/a.crx", PathStyle::kWindows, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The first item gets a path that is valid for the style, so the outcome depends on the second
    // item alone and shows that the loop looks past the first.
    Manifest m = ValidManifest();
    (*m.Plugins)[0].Package.Path =
        c.style == PathStyle::kWindows ? "D:\\cache\\a.crx" : "/cache/a.crx";
    (*m.Plugins)[1].Package.Path = c.path;
    EXPECT_EQ(ErrorText(m.Validate(c.style)),
              c.ok ? "" : "plugin package path must be absolute and clean");
  }
}

// Envelope faults share one message, so these rows break one envelope field at a time.
TEST(PluginManifest, EnvelopeAndItemRules) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    const char* want;
  };
  // The digest row shows that a well-formed digest is not enough; it has to match the listed
  // items.
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"version 2", [](Manifest& m) { m.Version = 2; }, "invalid plugin manifest"},
      {"request id upper case", [](Manifest& m) { m.RequestID = std::string(32, 'F'); },
       "invalid plugin manifest"},
      {"request id short", [](Manifest& m) { m.RequestID = std::string(31, 'f'); },
       "invalid plugin manifest"},
      {"incomplete", [](Manifest& m) { m.Complete = false; }, "invalid plugin manifest"},
      {"plugins absent", [](Manifest& m) { m.Plugins.reset(); }, "invalid plugin manifest"},
      // Paths are all checked before the items: a bad path wins over a bad identity.
      {"bad path after bad item",
       [](Manifest& m) {
         (*m.Plugins)[0].Revision = 0;
         (*m.Plugins)[1].Package.Path = "rel";
       },
       "plugin package path must be absolute and clean"},
      {"digest mismatch", [](Manifest& m) { m.SnapshotDigest = kEmptyDigest; },
       "plugin snapshot digest mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = ValidManifest();
    c.change(m);
    // The style is fixed to match the fixture's paths; with the default, the valid row would fail
    // on Windows.
    EXPECT_EQ(ErrorText(m.Validate(PathStyle::kPosix)), c.want);
  }
}

// Builds the answer to a given manifest: each plugin loaded, plus one successful removal. The
// manifest's list must be present, since it is dereferenced.
LoadResult ValidResult(const Manifest& m) {
  LoadResult r;
  r.Version = 1;
  r.RequestID = m.RequestID;
  r.EnvironmentUUID = m.EnvironmentUUID;
  r.SnapshotDigest = m.SnapshotDigest;
  r.State = "applied";
  // An engaged but empty list is needed before push_back can be called through the optional.
  r.Plugins = std::vector<PluginResult>{};
  for (const auto& i : *m.Plugins) r.Plugins->push_back({i.ExtensionID, i.VersionID, "loaded", ""});
  // The manifest uses the letters a and b, so c names an extension it does not list, as a removal
  // must.
  r.Removed = std::vector<RemovalResult>{{std::string(32, 'c'), "removed", ""}};
  return r;
}

// The three groups of messages follow the order of checking: envelope, plugin items, then
// removals, with the overall state compared last.
TEST(PluginLoadResult, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(LoadResult&)> change;
    const char* want;
  };
  // Rows that drop an item or exceed 200 removals stop at the envelope, before any single item is
  // examined. "extension listed twice" keeps the count at two, so it gets past the size check and
  // is caught as a repeat.
  const std::vector<Case> cases = {
      {"valid", [](LoadResult&) {}, ""},
      {"failed item and failed state",
       [](LoadResult& r) {
         (*r.Plugins)[0] = {(*r.Plugins)[0].ExtensionID, (*r.Plugins)[0].VersionID, "failed",
                            "install_failed"};
         // The overall state has to follow the failed item, or the final comparison would refuse
         // the result.
         r.State = "failed";
       },
       ""},
      {"other request id", [](LoadResult& r) { r.RequestID = std::string(32, 'e'); },
       "invalid plugin load result envelope"},
      {"digest differs", [](LoadResult& r) { r.SnapshotDigest = kEmptyDigest; },
       "invalid plugin load result envelope"},
      {"state unknown", [](LoadResult& r) { r.State = "done"; },
       "invalid plugin load result envelope"},
      {"removed absent", [](LoadResult& r) { r.Removed.reset(); },
       "invalid plugin load result envelope"},
      {"one item missing", [](LoadResult& r) { r.Plugins->pop_back(); },
       "invalid plugin load result envelope"},
      {"201 removals", [](LoadResult& r) { r.Removed->resize(201, (*r.Removed)[0]); },
       "invalid plugin load result envelope"},
      {"extension listed twice", [](LoadResult& r) { (*r.Plugins)[1] = (*r.Plugins)[0]; },
       "invalid plugin load result item"},
      {"loaded with error code", [](LoadResult& r) { (*r.Plugins)[0].ErrorCode = "load_failed"; },
       "invalid plugin load result item"},
      {"failed without code",
       [](LoadResult& r) {
         (*r.Plugins)[0].State = "failed";
         // Set along with the item's state so that the missing error code is the only fault left.
         r.State = "failed";
       },
       "invalid plugin load result item"},
      {"unknown error code",
       [](LoadResult& r) {
         (*r.Plugins)[0] = {(*r.Plugins)[0].ExtensionID, (*r.Plugins)[0].VersionID, "failed",
                            "oops"};
         // Keeps the overall state consistent, leaving the unlisted code "oops" as the only reason
         // to refuse.
         r.State = "failed";
       },
       "invalid plugin load result item"},
      {"wrong version id",
       [](LoadResult& r) { (*r.Plugins)[0].VersionID = (*r.Plugins)[1].VersionID; },
       "invalid plugin load result item"},
      {"removal names a manifest item",
       [](LoadResult& r) { (*r.Removed)[0].ExtensionID = std::string(32, 'a'); },
       "invalid plugin removal result"},
      {"removal listed twice", [](LoadResult& r) { r.Removed->push_back((*r.Removed)[0]); },
       "invalid plugin removal result"},
      {"removal bad extension", [](LoadResult& r) { (*r.Removed)[0].ExtensionID = "x"; },
       "invalid plugin removal result"},
      {"applied with failed removal",
       [](LoadResult& r) {
         (*r.Removed)[0] = {std::string(32, 'c'), "failed", "remove_failed"};
       },
       "plugin result state contradicts item outcomes"},
      {"failed with nothing failed", [](LoadResult& r) { r.State = "failed"; },
       "plugin result state contradicts item outcomes"},
  };
  // One manifest serves all rows: ValidateResult is const and the rows change only the result.
  const Manifest m = ValidManifest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Derived from the manifest for each row, so the echoed IDs and digest agree until the row
    // changes them.
    LoadResult r = ValidResult(m);
    c.change(r);
    EXPECT_EQ(ErrorText(m.ValidateResult(r)), c.want);
  }
}

}  // namespace
}  // namespace lumrik::plugins

namespace lumrik::plugins {
namespace {

// The members as the browser and the cloud write them; a misnamed field loses data silently.
TEST(PluginRecords, WireForm) {
  // Encoding does not validate, so the records here may hold values the validators would refuse.
  Manifest m = ValidManifest();
  // Shortens the expected text to one item. The digest still belongs to two items, which does not
  // matter as it is only copied through.
  m.Plugins->resize(1);
  (*m.Plugins)[0].Package.MinimumChromeVersion = "120.0";
  // Compares the complete text, so a renamed, missing or reordered field fails, not just a wrong
  // value.
  EXPECT_EQ(
      base::json::EncodeRecord(m),
      R"({"version":1,"request_id":"ffffffffffffffffffffffffffffffff","environment_uuid":")" +
          std::string(kEnv) + R"(","snapshot_digest":")" + m.SnapshotDigest +
          R"(","complete":true,"plugins":[{"uuid":"a0000000-0000-4000-8000-000000000001","extension_id":")" +
          std::string(32, 'a') +
          R"(","revision":3,"version_id":"c0000000-0000-4000-8000-000000000001","version":"1.2.3","package":{"path":"/cache/a.crx","format":"crx","sha256":")" +
          std::string(64, 'a') + R"(","size_bytes":10,"minimum_chrome_version":"120.0"}}]})");

  // With no result set, the "result" member must be absent, not null.
  RuntimeStatus status{"prepared", m.SnapshotDigest, std::nullopt};
  EXPECT_EQ(base::json::EncodeRecord(status),
            R"({"state":"prepared","snapshot_digest":")" + m.SnapshotDigest + R"("})");
  // Short placeholder values are enough here. The failed item shows "error_code" written, the
  // loaded one shows it dropped when empty, and the empty removal list must still appear as [].
  status.Result = LoadResult{
      1,
      "r",
      "e",
      "d",
      "failed",
      std::vector<PluginResult>{{"x", "v", "failed", "load_failed"}, {"y", "w", "loaded", ""}},
      std::vector<RemovalResult>{}};
  EXPECT_EQ(
      base::json::EncodeRecord(status),
      R"({"state":"prepared","snapshot_digest":")" + m.SnapshotDigest +
          R"(","result":{"version":1,"request_id":"r","environment_uuid":"e","snapshot_digest":"d","state":"failed","plugins":[{"extension_id":"x","version_id":"v","state":"failed","error_code":"load_failed"},{"extension_id":"y","version_id":"w","state":"loaded"}],"removed":[]}})");

  // The other direction: the snapshot is read from JSON, with a different number for each numeric
  // field so that swapped names would show up.
  Snapshot s;
  ASSERT_TRUE(base::json::DecodeLenient(
      R"({"environment_uuid":"e","complete":true,"snapshot_digest":"d","generated_at":9,"plugins":[{"uuid":"u","extension_id":"x","revision":2,"version_id":"v","version":"1","package":{"url":"https://h/p","expires_at":5,"format":"zip","sha256":"h","size_bytes":7,"minimum_chrome_version":"100"}}]})",
      s));
  // Asserted, not just expected, because the lines below dereference the list and its first
  // element.
  ASSERT_TRUE(s.Plugins);
  ASSERT_EQ(s.Plugins->size(), 1u);
  const SnapshotItem& i = (*s.Plugins)[0];
  EXPECT_EQ(s.GeneratedAt, 9);
  EXPECT_EQ(i.Revision, 2);
  EXPECT_EQ(i.VersionID, "v");
  EXPECT_EQ(i.Package.URL, "https://h/p");
  EXPECT_EQ(i.Package.ExpiresAt, 5);
  EXPECT_EQ(i.Package.SizeBytes, 7);
  EXPECT_EQ(i.Package.MinimumChromeVersion, "100");
  // Decoding accepts a null list and leaves it absent; it is Snapshot::Validate that refuses it
  // later.
  Snapshot null_plugins;
  ASSERT_TRUE(base::json::DecodeLenient(R"({"plugins":null})", null_plugins));
  EXPECT_FALSE(null_plugins.Plugins);
}

}  // namespace
}  // namespace lumrik::plugins
