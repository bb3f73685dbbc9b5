#include "launcher/internal/plugins/manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "launcher/internal/plugins/cache.hpp"
#include "launcher/internal/profile/test_support.hpp"

namespace lumrik::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using profile::testsupport::Data;
using profile::testsupport::ServiceFor;
using standin::Route;
using standin::Script;
using standin::StartForTest;

constexpr const char* kEnv = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kEnv2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Already in normalized form; Prepare would refuse it otherwise.
constexpr const char* kUser = "user_1";
constexpr const char* kSnapshotRoute = "/api/v1/plugins/snapshot";

// A fresh account root for one test, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "plugins-XXXXXX").string();
    // mkdtemp fills in the X characters in place, hence the mutable string. The canonical form
    // matters because SafePath refuses a link in any component, and on some systems the temporary
    // folder itself is reached through one.
    if (::mkdtemp(pattern.data())) path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of the destructor. Links
    // are removed without following them, so a linked outside folder keeps its contents.
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  // An empty rel gives the directory itself, which the emptiness checks use.
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string. DownloadOutcomes relies on this when it compares a path
// that should still have no file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is closed before the function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Packs three bytes into 24 bits and writes them as four symbols of six bits: "Man" becomes
// "TWFu". The casts to unsigned char keep bytes from 0x80 up from being sign-extended into their
// neighbours' bits.
std::string Base64(std::string_view bytes) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition because size() - 2 would wrap round for inputs of fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kTable[(v >> s) & 63]);
  }
  // One byte left gives two symbols and two signs of padding: "M" becomes "TQ==". Two bytes left
  // give three symbols and one: "Ma" becomes "TWE=". An empty or evenly divided input takes
  // neither branch.
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], '='};
  }
  return out;
}

// A plugin of the snapshot with its package bytes.
struct Plugin {
  std::string uuid;
  std::string extension_id;
  std::string bytes;
  std::string format = "crx";

  // Computed from the bytes each time, so the digest, the cache file name and the download path
  // cannot drift apart.
  std::string sha256() const { return base::Sha256Hex(bytes); }
  std::string file_name() const { return sha256() + "." + format; }
  std::string path() const { return "/packages/" + file_name(); }
};

// The two differ in size and format, so both file extensions occur. DownloadOutcomes keeps A in
// the cache and varies only B.
const Plugin kA{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", std::string(32, 'a'), "package A bytes"};
const Plugin kB{"6ba7b811-9dad-11d1-80b4-00c04fd430c8", std::string(32, 'b'),
                std::string(200000, 'B'), "zip"};

// The data of a snapshot answer: each plugin's address on base with the signature sig,
// expiring at expires (default: an hour from now).
json SnapshotData(const std::string& env, const std::vector<Plugin>& plugins,
                  const std::string& base, const std::string& sig,
                  std::optional<std::int64_t> expires = std::nullopt) {
  json items = json::array();
  // The digest is taken over the same items that the answer lists. Their Package is left unset
  // here, so address, signature and expiry play no part in it.
  std::vector<SnapshotItem> records;
  for (const Plugin& p : plugins) {
    SnapshotItem item{.UUID = p.uuid,
                      .ExtensionID = p.extension_id,
                      .Revision = 3,
                      .VersionID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                      .Version = "1.2.3"};
    records.push_back(item);
    items.push_back({{"uuid", item.UUID},
                     {"extension_id", item.ExtensionID},
                     {"revision", item.Revision},
                     {"version_id", item.VersionID},
                     {"version", item.Version},
                     {"package",
                      {{"url", base + p.path() + "?sig=" + sig},
                       {"expires_at", expires.value_or(Now() + 3600)},
                       {"format", p.format},
                       {"sha256", p.sha256()},
                       {"size_bytes", p.bytes.size()},
                       {"minimum_chrome_version", ""}}}});
  }
  return {{"environment_uuid", env},
          {"complete", true},
          {"snapshot_digest", Digest(records)},
          {"generated_at", Now()},
          {"plugins", items}};
}

// Keyed by request path, the same path that SnapshotData puts into the addresses.
json Packages(const std::vector<Plugin>& plugins) {
  json out = json::object();
  for (const Plugin& p : plugins) out[p.path()] = {{"body_base64", Base64(p.bytes)}};
  return out;
}

// Keys in extra are added to the route and replace those of the same name.
json PackageRoute(json packages, json extra = json::object()) {
  json route = {{"method", "GET"},
                {"path_prefix", "/packages/"},
                {"handler", "plugin_packages"},
                {"packages", std::move(packages)}};
  route.update(extra);
  return route;
}

// Matches by prefix, so "/packages/" counts the requests for every package and a full path those
// for one.
std::size_t CountRequests(const standin::CloudStandIn& s, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : s.Requests()) n += r.path.starts_with(prefix);
  return n;
}

// A folder that does not exist gives an empty list, since the error code overload then yields the
// end iterator.
std::vector<std::string> TemporaryFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".plugin-"))
      out.push_back(e.path().filename().string());
  return out;
}

// The null source gives the manager a client with default options, apart from the timeout and
// redirect rules NewManager sets.
std::shared_ptr<Manager> ManagerFor(const standin::CloudStandIn& s, ManagerLimits limits = {}) {
  return NewManager(std::make_shared<profile::Service>(ServiceFor(s)), nullptr, limits);
}

fs::path CacheRoot(const TempDir& root) { return root / (std::string(kUser) + "/PluginCache"); }

// The first run has to download both packages, the second none, so the package count must stay at
// 2 throughout.
TEST(PluginManager, PreparesManifestAndReusesVerifiedPackagesWithoutRequests) {
  TempDir root;
  auto s = StartForTest();
  ASSERT_TRUE(s);
  // The second snapshot's addresses have expired: the verified cache must serve anyway.
  s->SetScript(Script({Route("GET", kSnapshotRoute,
                             {Data(SnapshotData(kEnv, {kA, kB}, s->BaseURL(), "s")),
                              Data(SnapshotData(kEnv, {kA, kB}, s->BaseURL(), "s", Now() - 10))}),
                       PackageRoute(Packages({kA, kB}))}));
  auto manager = ManagerFor(*s);

  auto first = manager->Prepare(base::Context::Background(), kEnv, kUser, root.str());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Plugins->size(), 2u);
  const fs::path packages = CacheRoot(root) / "packages";
  EXPECT_EQ((*first->Plugins)[0].Package.Path, (packages / kA.file_name()).string());
  EXPECT_EQ((*first->Plugins)[1].Package.Path, (packages / kB.file_name()).string());
  EXPECT_EQ((*first->Plugins)[1].Package.SizeBytes, 200000);
  EXPECT_EQ(ReadFile(packages / kB.file_name()), kB.bytes);
  EXPECT_TRUE(TemporaryFiles(packages).empty());
  EXPECT_EQ(CountRequests(*s, "/packages/"), 2u);
  // The last request is a package download: the snapshot comes before the packages, and writing
  // the manifest sends nothing.
  auto ua = s->Requests().back().Header("User-Agent");
  ASSERT_TRUE(ua);
  EXPECT_TRUE(ua->starts_with("Lumrik-Launcher/")) << *ua;

  const fs::path manifest_file = CacheRoot(root) / "profiles" / kEnv / "manifest.json";
  // Parsing without exceptions turns a damaged file into a discarded value, which then fails the
  // comparison instead of ending the test with a throw.
  auto stored = base::json::Json::parse(ReadFile(manifest_file), nullptr, false);
  EXPECT_EQ(stored, base::json::ToJson(*first));

  auto second = manager->Prepare(base::Context::Background(), kEnv, kUser, root.str());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(CountRequests(*s, "/packages/"), 2u) << "a verified package was fetched again";
  // Each preparation draws its own request ID, which lets the check below tell that the stored
  // manifest was written anew although the packages are the same.
  EXPECT_NE(second->RequestID, first->RequestID);
  EXPECT_EQ((*second->Plugins)[0].Package.Path, (*first->Plugins)[0].Package.Path);
  stored = base::json::Json::parse(ReadFile(manifest_file), nullptr, false);
  EXPECT_EQ(stored["request_id"], second->RequestID);
}

// No package route is scripted, as an empty snapshot needs none. The list must be present and
// empty, both in the result and as [] in the file.
TEST(PluginManager, EmptySnapshotStillWritesTheManifest) {
  TempDir root;
  auto s = StartForTest();
  ASSERT_TRUE(s);
  s->SetScript(
      Script({Route("GET", kSnapshotRoute, {Data(SnapshotData(kEnv, {}, s->BaseURL(), "s"))})}));
  auto m = ManagerFor(*s)->Prepare(base::Context::Background(), kEnv, kUser, root.str());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Plugins && m->Plugins->empty());
  auto stored = base::json::Json::parse(
      ReadFile(CacheRoot(root) / "profiles" / kEnv / "manifest.json"), nullptr, false);
  EXPECT_EQ(stored["plugins"], json::array());
  EXPECT_EQ(stored["request_id"], m->RequestID);
}

// What a crashed preparation left goes at the next preparation of the cache; a download
// that this process is still writing, another environment's files and names of another
// shape stay.
TEST(PluginManager, PreparationSweepsCrashLeftovers) {
  TempDir root;
  auto s = StartForTest();
  ASSERT_TRUE(s);
  s->SetScript(
      Script({Route("GET", kSnapshotRoute, {Data(SnapshotData(kEnv, {}, s->BaseURL(), "s"))})}));
  const fs::path cache = CacheRoot(root), packages = cache / "packages";
  const std::vector<fs::path> leftovers = {packages / ".plugin-0123456789abcdef.tmp",
                                           cache / "profiles" / kEnv / "manifest.json.4711.tmp"};
  // Each name misses one condition of the sweep: the part after the prefix is not of the random
  // shape, the prefix is absent, or the file belongs to another environment.
  const std::vector<fs::path> kept = {packages / ".plugin-notrandom.tmp",
                                      packages / "0123456789abcdef.tmp",
                                      cache / "profiles" / kEnv2 / "manifest.json.4711.tmp"};
  for (const auto& p : leftovers) WriteFile(p, "partial");
  for (const auto& p : kept) WriteFile(p, "partial");
  // Held in an optional so that the test can destroy it, and thereby release the name, while the
  // file itself still exists.
  std::optional<DownloadName> writing(std::in_place);
  auto in_progress = DownloadName::Create(packages.string(), *writing);
  ASSERT_TRUE(in_progress);

  // The snapshot is empty, so no download takes place and the files that vanish can only have gone
  // through the sweep.
  auto m = ManagerFor(*s)->Prepare(base::Context::Background(), kEnv, kUser, root.str());
  ASSERT_TRUE(m) << m.error().Text();
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(in_progress->Path())) << "still being written";

  writing.reset();  // the process lost track of it, as after a crash
  // The same file that survived the sweep above must go now; the only thing that changed is that
  // its name was released.
  SweepCacheLeftovers(cache.string(), kEnv);
  EXPECT_FALSE(fs::exists(in_progress->Path()));
}

// Each case: the package host's behaviour for plugin B (A is already cached and verified)
// and how the preparation must end.
TEST(PluginManager, DownloadOutcomes) {
  struct Case {
    std::string name;
    json b_answer;                  // the package host's entry for B
    json host = json::object();     // extra keys of the package route
    // One entry per scripted answer. A second entry where one fetch is expected does no harm, as
    // the snapshot count still has to match.
    std::vector<std::string> sigs;  // signature of B's address in each snapshot answer
    std::string want;               // error text; empty: success
    std::size_t snapshots;          // snapshot fetches
    std::size_t downloads;          // requests for B
    std::int64_t first_expiry = 0;  // B's expiry in the first snapshot; 0: in an hour
    // After a failure this is also what must still be there; empty then means no file at all.
    std::string cached_b;           // bytes already at B's cache path
    ManagerLimits limits = {};
  };
  const json good = {{"body_base64", Base64(kB.bytes)}};
  // Has the right length, so only the digest can tell it from B's real bytes.
  const std::string wrong_same_size(kB.bytes.size(), 'X');
  // The first four cases concern expired addresses: up to two snapshots, and no request for B when
  // its time has already passed. The next three are refused by status or declared length. Then
  // come bodies that fail on count or digest: undeclared, 200001 bytes hit the limit in the sink,
  // while 199999 are caught by the count after the transfer. The last two cover a wrong file in
  // the cache and a download that takes too long.
  std::vector<Case> cases = {
      {.name = "403 leads to one fresh snapshot",
       .b_answer = good,
       .host = {{"signatures", {"new"}}},
       .sigs = {"old", "new"},
       .snapshots = 2,
       .downloads = 2},
      {.name = "401 likewise",
       .b_answer = good,
       .host = {{"signatures", {"new"}}, {"denied_status", 401}},
       .sigs = {"old", "new"},
       .snapshots = 2,
       .downloads = 2},
      {.name = "expired twice",
       .b_answer = good,
       .host = {{"signatures", {"new"}}},
       .sigs = {"old", "old"},
       .want = "plugin download URL expired",
       .snapshots = 2,
       .downloads = 2},
      {.name = "expiry time passed: no request, fresh snapshot",
       .b_answer = good,
       .sigs = {"s", "s"},
       .snapshots = 2,
       .downloads = 1,
       .first_expiry = Now() - 1},
      {.name = "redirect is not followed",
       .b_answer = good,
       .host = {{"redirects", {{kB.path(), kA.path()}}}},
       .sigs = {"s", "s"},
       .want = "plugin package download response invalid",
       .snapshots = 1,
       .downloads = 1},
      {.name = "not found",
       .b_answer = nullptr,
       .sigs = {"s"},
       .want = "plugin package download response invalid",
       .snapshots = 1,
       .downloads = 1},
      {.name = "declared length one too many",
       .b_answer = {{"body_base64", Base64(kB.bytes + "x")}},
       .sigs = {"s"},
       .want = "plugin package download response invalid",
       .snapshots = 1,
       .downloads = 1},
      {.name = "one byte too many, undeclared",
       .b_answer = {{"body_base64", Base64(kB.bytes + "x")}, {"chunked", true}},
       .sigs = {"s"},
       .want = "plugin package size or SHA-256 mismatch",
       .snapshots = 1,
       .downloads = 1},
      {.name = "one byte short, undeclared",
       .b_answer = {{"body_base64", Base64(kB.bytes.substr(1))}, {"chunked", true}},
       .sigs = {"s"},
       .want = "plugin package size or SHA-256 mismatch",
       .snapshots = 1,
       .downloads = 1},
      {.name = "digest mismatch",
       .b_answer = {{"body_base64", Base64(wrong_same_size)}},
       .sigs = {"s"},
       .want = "plugin package size or SHA-256 mismatch",
       .snapshots = 1,
       .downloads = 1},
      {.name = "body breaks off before its declared length",
       .b_answer = {{"body_base64", Base64(kB.bytes.substr(10))},
                    {"declared_length", kB.bytes.size()}},
       .sigs = {"s"},
       .want = "plugin package size or SHA-256 mismatch",
       .snapshots = 1,
       .downloads = 1},
      {.name = "stale cached copy of the right size is replaced",
       .b_answer = good,
       .sigs = {"s"},
       .snapshots = 1,
       .downloads = 1,
       .cached_b = wrong_same_size},
      {.name = "download deadline before the answer",
       .b_answer = {{"body_base64", Base64(kB.bytes)}, {"delay_ms", 3000}},
       .sigs = {"s"},
       .want = "plugin package download failed",
       .snapshots = 1,
       .downloads = 1,
       .limits = {.download = std::chrono::milliseconds(200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path packages = CacheRoot(root) / "packages";
    WriteFile(packages / kA.file_name(), kA.bytes);
    // Compared at the end, so that even rewriting A with identical bytes would be noticed.
    const auto a_time = fs::last_write_time(packages / kA.file_name());
    if (!c.cached_b.empty()) WriteFile(packages / kB.file_name(), c.cached_b);

    auto s = StartForTest();
    ASSERT_TRUE(s);
    std::vector<json> answers;
    // The early expiry applies to the first answer only, and there to A as well; A is still
    // served, because the cache is checked before the expiry.
    for (std::size_t i = 0; i < c.sigs.size(); ++i)
      answers.push_back(Data(
          SnapshotData(kEnv, {kA, kB}, s->BaseURL(), c.sigs[i],
                       i == 0 && c.first_expiry ? std::optional(c.first_expiry) : std::nullopt)));
    json hosted = json::object();
    // A null entry leaves B unknown to the package host, which gives the "not found" case.
    if (!c.b_answer.is_null()) hosted[kB.path()] = c.b_answer;
    s->SetScript(Script({Route("GET", kSnapshotRoute, answers), PackageRoute(hosted, c.host)}));

    // In the deadline case only the 200 ms for the package run out, while the preparation keeps
    // its ten minutes. That is why the expected text is the failed download and not the context's
    // error.
    auto m =
        ManagerFor(*s, c.limits)->Prepare(base::Context::Background(), kEnv, kUser, root.str());
    const fs::path manifest_file = CacheRoot(root) / "profiles" / kEnv / "manifest.json";
    if (c.want.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(ReadFile(packages / kB.file_name()), kB.bytes);
      EXPECT_TRUE(fs::exists(manifest_file));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.want);
      // Either no file or the earlier content: a failed download must not touch B's final path.
      EXPECT_EQ(ReadFile(packages / kB.file_name()), c.cached_b)
          << "an unverified package was published";
      // The manifest is written only after all packages succeeded, so a failure on B leaves none,
      // although A was ready.
      EXPECT_FALSE(fs::exists(manifest_file));
    }
    EXPECT_EQ(CountRequests(*s, kSnapshotRoute), c.snapshots);
    EXPECT_EQ(CountRequests(*s, kB.path()), c.downloads);
    EXPECT_EQ(CountRequests(*s, kA.path()), 0u) << "the cached package was fetched";
    EXPECT_EQ(ReadFile(packages / kA.file_name()), kA.bytes);
    EXPECT_EQ(fs::last_write_time(packages / kA.file_name()), a_time);
    // Holds for successes and failures alike: the download file is either moved into place or
    // removed.
    EXPECT_TRUE(TemporaryFiles(packages).empty());
  }
}

// Two managers prepare two environments of one user, whose snapshots name the same package. The
// lock belongs to the process and not to a manager, so one of them downloads and the other finds
// the verified file. Should the threads not overlap, the later one finds it in the cache, and the
// count is 1 all the same.
TEST(PluginManager, ConcurrentPreparationsShareOneDownload) {
  TempDir root;
  auto s = StartForTest();
  ASSERT_TRUE(s);
  json slow = Packages({kB});
  slow[kB.path()]["delay_ms"] = 300;  // widens the overlap; the outcome does not depend on it
  s->SetScript(
      Script({Route("GET", kSnapshotRoute, {Data(SnapshotData(kEnv, {kB}, s->BaseURL(), "s"))}),
              Route("GET", "/api/v1/local/plugins/snapshot",
                    {Data(SnapshotData(kEnv2, {kB}, s->BaseURL(), "s"))}),
              PackageRoute(slow)}));
  auto local = std::make_shared<profile::Service>(ServiceFor(*s));
  // Sends this service to the local snapshot route, the only one scripted with the second
  // environment's data.
  local->CacheSyncLocal = true;
  auto web = NewManager(std::make_shared<profile::Service>(ServiceFor(*s)));
  auto api = NewManager(local);

  // Both start as errors, so a thread that did not store its result would fail the test. Each
  // thread writes only its own variable, and both are read after the joins.
  base::Result<Manifest> one = base::Fail(base::Error("not run")), two = one;
  std::thread t1([&] { one = web->Prepare(base::Context::Background(), kEnv, kUser, root.str()); });
  std::thread t2(
      [&] { two = api->Prepare(base::Context::Background(), kEnv2, kUser, root.str()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(CountRequests(*s, kB.path()), 1u);
  EXPECT_EQ((*one->Plugins)[0].Package.Path, (*two->Plugins)[0].Package.Path);
  EXPECT_TRUE(fs::exists(CacheRoot(root) / "profiles" / kEnv2 / "manifest.json"));
}

TEST(PluginManager, WaitingForAPackageLockEndsWithTheContext) {
  TempDir root;
  auto s = StartForTest();
  ASSERT_TRUE(s);
  s->SetScript(
      Script({Route("GET", kSnapshotRoute, {Data(SnapshotData(kEnv, {kA}, s->BaseURL(), "s"))}),
              PackageRoute(Packages({kA}))}));
  // The test itself holds the lock on the path that EnsurePackage builds for A, so the preparation
  // has to wait there.
  auto release = LockCachePath(base::Context::Background(),
                               (CacheRoot(root) / "packages" / kA.file_name()).string());
  ASSERT_TRUE(release);

  // Much shorter than the default ten minutes for a preparation, so it is the caller's deadline
  // that ends the wait.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(),
                        std::chrono::milliseconds(1500));  // far beyond the snapshot fetch
  auto m = ManagerFor(*s)->Prepare(ctx, kEnv, kUser, root.str());
  ASSERT_FALSE(m);
  // The context's own error comes through unchanged, without a text about packages around it.
  EXPECT_EQ(m.error().Text(), "context deadline exceeded");
  // The lock comes before the download, so giving up there must not have cost a request.
  EXPECT_EQ(CountRequests(*s, "/packages/"), 0u);

  // The abandoned wait left the lock usable: after release the next holder gets it.
  (*release)();
  // This context has no deadline: a lock that was still held would block here rather than return
  // an error.
  auto again = LockCachePath(base::Context::Background(),
                             (CacheRoot(root) / "packages" / kA.file_name()).string());
  ASSERT_TRUE(again);
  (*again)();
}

TEST(PluginManager, RefusesBadIdentityAndUnavailableControl) {
  TempDir root;
  auto s = StartForTest();
  ASSERT_TRUE(s);
  auto manager = ManagerFor(*s);
  struct Case {
    std::string env, user, root;
  };
  // Each row spoils one argument. Spaces around an ID are refused and not trimmed, "../x" would
  // lead out of the account root once joined, and a root must be absolute and not empty.
  for (const Case& c : std::vector<Case>{{std::string(" ") + kEnv, kUser, root.str()},
                                         {"not-a-uuid", kUser, root.str()},
                                         {kEnv, "user_1 ", root.str()},
                                         {kEnv, "", root.str()},
                                         {kEnv, "../x", root.str()},
                                         {kEnv, kUser, "relative/root"},
                                         {kEnv, kUser, ""}}) {
    SCOPED_TRACE(c.env + "|" + c.user + "|" + c.root);
    auto m = manager->Prepare(base::Context::Background(), c.env, c.user, c.root);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "invalid plugin cache identity or account root");
  }
  EXPECT_TRUE(s->Requests().empty());
  EXPECT_TRUE(fs::is_empty(root / ""));

  // The identity is valid here, so the error can only come from the missing control service.
  // NewManager accepts the null pointer; Prepare reports it.
  auto none = NewManager(nullptr)->Prepare(base::Context::Background(), kEnv, kUser, root.str());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "plugin control service is unavailable");
}

// A link or a file in the cache path stops the preparation before anything is written
// through it; the outside directory stays empty.
TEST(PluginManager, RefusesLinksAndFilesInTheCachePath) {
  struct Case {
    std::string name;
    std::string link;  // relative to the account root; a link to the outside directory
    std::string file;  // relative to the account root; a plain file
    std::string want;
    // Stays 0 where the bad component lies on the package's path, since that path is checked
    // before a request is sent. With profiles as the link, A has been downloaded by then, hence 1.
    std::size_t downloads = 0;  // the manifest's folder is checked only after the packages
    std::string directory;      // relative to the account root; an empty directory
  };
  const std::string kLink = "plugin cache path contains a link or reparse point";
  // A row normally sets one of link, file and directory; the empty ones are skipped in the setup
  // below.
  for (const Case& c : std::vector<Case>{
           {"user folder is a link", kUser, "", kLink},
           {"cache root is a link", std::string(kUser) + "/PluginCache", "", kLink},
           {"packages folder is a link", std::string(kUser) + "/PluginCache/packages", "", kLink},
           {"package file is a link",
            std::string(kUser) + "/PluginCache/packages/" + kA.file_name(), "", kLink},
           {"profiles folder is a link", std::string(kUser) + "/PluginCache/profiles", "", kLink,
            1},
           {"user folder is a file", "", kUser, "plugin cache ancestor is not a directory"},
           {"packages folder is a file", "", std::string(kUser) + "/PluginCache/packages",
            "plugin cache ancestor is not a directory"},
           {"package path is a directory", "", "", "invalid plugin cache file", 0,
            std::string(kUser) + "/PluginCache/packages/" + kA.file_name()},
       }) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    if (!c.link.empty()) {
      // Only the parents are made, because the link itself must take the place of the last
      // component.
      fs::create_directories((root / c.link).parent_path());
      fs::create_directory_symlink(outside / "", root / c.link);
    }
    if (!c.file.empty()) WriteFile(root / c.file, "x");
    if (!c.directory.empty()) fs::create_directories(root / c.directory);
    auto s = StartForTest();
    ASSERT_TRUE(s);
    s->SetScript(
        Script({Route("GET", kSnapshotRoute, {Data(SnapshotData(kEnv, {kA}, s->BaseURL(), "s"))}),
                PackageRoute(Packages({kA}))}));
    auto m = ManagerFor(*s)->Prepare(base::Context::Background(), kEnv, kUser, root.str());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), c.want);
    // Also covers the folders Prepare would create: making one through the link would leave it in
    // the outside directory.
    EXPECT_TRUE(fs::is_empty(outside / "")) << "written through the link";
    EXPECT_EQ(CountRequests(*s, "/packages/"), c.downloads);
  }
}

}  // namespace
}  // namespace lumrik::plugins
