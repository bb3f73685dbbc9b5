// Prepare against the cloud and object-storage stand-ins, and Finalize after every
// successful Prepare, with the browser stand-in taking the cookie import over between
// them.
#include "launcher/internal/profilesync/prepare.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/leftovers.hpp"
#include "launcher/internal/profilesync/synctest_support.hpp"

namespace lumrik::profilesync {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// These strings are request keys in the form "METHOD path", the form in which SyncWorld's Count
// and Calls report requests. A key has to match the recorded text exactly; with a wrong one a
// check for zero calls would pass without proving anything.
const std::string kStart = std::string("POST ") + kRoutes + "download/start";
const std::string kFinishDownload = std::string("POST ") + kRoutes + "download/finish";
const std::string kUploadStart = std::string("POST ") + kRoutes + "upload/start";
const std::string kCommit = std::string("POST ") + kRoutes + "upload/finish";
const std::string kCancel = std::string("POST ") + kRoutes + "cancel";
const std::string kGetCache = std::string("GET ") + kCachePath;
const std::string kPutCache = std::string("PUT ") + kCachePath;
const std::string kPutCookie = std::string("PUT ") + kCookiePath;

// Chosen to differ from what localProfile writes, so a test can tell whose copy is on disk. The
// leveldb log exists in both with different text, the IndexedDB file is in the cloud's archive
// alone, and "Default/Sessions" exists in the local profile alone.
const std::vector<std::pair<std::string, std::string>> kCloudFiles = {
    {"Default/Local Storage/leveldb/000003.log", "cloud local storage"},
    {"Default/IndexedDB/https_shop.test_0.indexeddb.leveldb/CURRENT", "cloud indexeddb"},
};

// Yields lowercase hex, the form in which verifyFinalize compares ETags. EVP_Digest sets n to the
// digest length, 16 for MD5, so the result has 32 characters.
std::string md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  // The zero padding keeps two digits per byte: 0x0a becomes "0a". Without it the string would
  // shrink and no longer equal the ETag.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A state that cannot be read is recorded as a failure without ending the test. The default state
// returned then lets the caller's own comparison run and fail visibly too.
LocalSyncState stateOf(const std::string& dir) {
  auto s = ReadLocalSyncState(dir);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : LocalSyncState{};
}

// The state Finalize leaves after a commit of this world's session.
LocalSyncState committedState(SyncWorld& w, std::string fingerprint) {
  // The dirty flag is left at its default, which is the clean state; scenarios that need a dirty
  // one set it afterwards. The ETags are stored bare, without the quotes that the seeded objects
  // carry.
  LocalSyncState s;
  s.version = 1;
  s.environmentID = kEnvironment;
  s.userID = kUser;
  s.syncPolicy = "user";
  // The scope is derived from this world's own base URL, so a state has to be built from the same
  // world whose manager will read it.
  s.scope = profile::CacheSyncScopeOf(w.BaseURL());
  s.cache = {true, "cache-v1"};
  s.cookie = {true, "cookie-v1"};
  s.fingerprint = std::move(fingerprint);
  return s;
}

// A local profile as a finished run leaves it: storage folders and a cookie database that
// the browser filled from an import of `cookies`.
void localProfile(SyncWorld& w, const std::string& cookies,
                  const std::string& mine = "local data") {
  // Returns void because the ASSERT macros need that. A fatal failure here leaves this helper, not
  // the calling test. Take a fingerprint after this call, not before: the browser run fills the
  // cookie database and so changes the profile.
  writeTree(w.Dir(), {{"Default/Local Storage/leveldb/000003.log", mine},
                      {"Default/Sessions/Session_1", "tabs"}});
  ASSERT_TRUE(PublishCookieImport(w.Dir(), cookies, Clock::now()));
  ASSERT_EQ(w.RunBrowser(), 0);
}

// The cloud's copy that committedState records: cache "cache-v1" and cookies "cookie-v1".
void seedCloudCopy(SyncWorld& w) {
  // The ETags are quoted here as HTTP sends them, while the local state holds cache-v1 and
  // cookie-v1 without quotes. Matching the two therefore depends on normalization in the code
  // under test.
  w.Seed(kCachePath, archiveOf(kCloudFiles), "\"cache-v1\"");
  w.Seed(kCookiePath, cloudCookies(), "\"cookie-v1\"");
}

// Useful between Prepare and the browser run, while the import is still pending. Once the browser
// has taken it over, the file is no longer there under this name.
std::string importedCookies(const std::string& dir) { return readFile(CookieImportPath(dir)); }

// The environment's one kept set, or an empty path (and a failure) when there is not
// exactly one.
fs::path onlyKeptSet(SyncWorld& w) {
  // Kept sets live in a directory beside the environments, with one subdirectory per environment.
  // The count check is not fatal, so callers test the returned path for emptiness before they
  // build on it.
  const fs::path root = fs::path(w.BrowserEnvs()) / kKeptProfileDataDirectory / kEnvironment;
  auto sets = namesIn(root);
  EXPECT_EQ(sets.size(), 1u) << root;
  return sets.size() == 1 ? root / sets[0] : fs::path();
}

// The cloud's copy installed, and the one kept set of the local data it replaced.
fs::path keptBesideTheCloudCopy(SyncWorld& w) {
  EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"), "cloud local storage");
  return onlyKeptSet(w);
}

// One row of the table in PrepareScenariosThenFinalize. A row with an error expects Prepare to
// fail, gets a default Session in verify and skips Finalize. An empty uploadedCookie matches any
// document, since an empty fragment is found at position 0, and empty stages are not compared.
struct Scenario {
  std::string name;
  std::function<void(SyncWorld&)> arrange;
  std::string error;  // a fragment of Prepare's failure; empty: success
  bool cancelled = false;
  std::function<void(SyncWorld&, const Session&)> verify;
  std::optional<std::chrono::milliseconds> deadline;
  std::string uploadedCookie;       // a fragment of the uploaded cookie document
  std::vector<std::string> stages;  // of profile_prepare, when given
};

// The order is part of the expectation: the state is marked dirty before the snapshot is
// installed, so an interruption during the install cannot leave a clean record over half-replaced
// data. There is no validate_local_fingerprint here because no clean state exists to be checked
// against a fingerprint.
const std::vector<std::string> kDownloadStages = {
    "validate",           "start_download_api", "local_state",         "resolve_cloud_snapshot",
    "download_and_stage", "mark_dirty",         "finish_download_api", "install_snapshot"};

void verifyFinalize(SyncWorld& w, const Session& session, const Scenario& c) {
  // Remembers where Prepare's requests end. The bodies collected below then belong to Finalize,
  // and a disabled session can be shown to add no request at all.
  const auto before = w.Requests().size();
  if (!session.enabled) {
    EXPECT_TRUE(w.manager->Finalize(base::Context::Background(), session, session.UserDataDir()));
    EXPECT_EQ(w.Requests().size(), before) << "a disabled session sends nothing";
    EXPECT_TRUE(namesWithPrefix(w.BrowserEnvs(), ".lumrik-profile-upload-").empty());
    return;
  }
  // Finalize exports cookies from the profile, so the browser has to take the import over first;
  // the next check confirms that it did.
  ASSERT_EQ(w.RunBrowser(), 0);
  EXPECT_EQ(*InspectCookieImportState(w.Dir() + "/Default/Network"), CookieImportState::Consumed);
  // The trailing "/." spells the same directory differently. Finalize has to compare cleaned
  // paths, or it would refuse its own session's directory.
  auto finalized =
      w.manager->Finalize(base::Context::Background(), session, session.UserDataDir() + "/.");
  ASSERT_TRUE(finalized) << finalized.error().Text();

  std::string cacheBody, cookieBody;
  json commit;
  auto requests = w.Requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.method == "PUT" && r.path == kCachePath) cacheBody = r.body;
    if (r.method == "PUT" && r.path == kCookiePath) cookieBody = r.body;
    if (r.path == std::string(kRoutes) + "upload/finish") commit = json::parse(r.body);
  }
  // The counts cover the whole world, Prepare included. Prepare uploads and commits nothing, so
  // one of each must come from Finalize, and zero cancels shows that neither step abandoned the
  // session.
  EXPECT_EQ(w.Count(kUploadStart), 1u);
  EXPECT_EQ(w.Count(kPutCache), 1u);
  EXPECT_EQ(w.Count(kPutCookie), 1u);
  EXPECT_EQ(w.Count(kCommit), 1u);
  EXPECT_EQ(w.Count(kCancel), 0u);
  EXPECT_TRUE(cacheBody.starts_with("PK")) << "the archive is uploaded";
  EXPECT_NE(cookieBody.find(c.uploadedCookie), std::string::npos) << cookieBody;
  ASSERT_TRUE(commit.is_object());
  EXPECT_EQ(commit["sync_token"], "tok-1");
  // The ETags in the commit must be the MD5 of the bytes that were really uploaded. A commit that
  // repeated the ETags of the download, such as cache-v1, would fail here.
  EXPECT_EQ(NormalizeETag(commit["cache_etag"].get<std::string>()), md5Hex(cacheBody));
  EXPECT_EQ(NormalizeETag(commit["cookie_etag"].get<std::string>()), md5Hex(cookieBody));

  // The fingerprint is computed anew after Finalize has returned and must equal the saved one.
  // Finalize therefore must not change fingerprinted data once it has recorded it, or the next
  // Prepare could not reuse this copy.
  LocalSyncState expected = committedState(w, *LocalProfileFingerprint(w.Dir()));
  expected.cache.etag = md5Hex(cacheBody);
  expected.cookie.etag = md5Hex(cookieBody);
  EXPECT_EQ(stateOf(w.Dir()), expected);
  EXPECT_TRUE(namesWithPrefix(w.BrowserEnvs(), ".lumrik-profile-upload-").empty());
  // The fingerprint is recorded before the upload and the clean state is saved after the commit.
  // If the upload fails, the profile thus stays dirty instead of claiming a snapshot the cloud
  // does not hold.
  EXPECT_EQ(w.Stages("profile_finalize"),
            (std::vector<std::string>{"validate", "export_cookies", "create_archive",
                                      "record_local_fingerprint", "upload_and_commit",
                                      "save_committed_state"}));
  EXPECT_TRUE(w.Logged("operation=profile_upload_cleanup event=end"));
}

// Table-driven: a row arranges a world, the loop runs Prepare and the checks common to all rows,
// then the row's verify, and after a successful Prepare also Finalize. Finalize is included so
// that the files and state Prepare leaves are proven usable by the step that follows it.
TEST(Synchronizer, PrepareScenariosThenFinalize) {
  const std::vector<Scenario> scenarios = {
      {.name = "disabled, clean state",
       .arrange =
           [](SyncWorld& w) {
             w.start = SyncWorld::disabledStart();
             // Sixty-four times the same letter stands for a fingerprint that does not belong to
             // this directory. The disabled path has to carry it over unchanged.
             ASSERT_TRUE(WriteLocalSyncState(w.Dir(), committedState(w, std::string(64, 'a'))));
           },
       .verify =
           [](SyncWorld& w, const Session& s) {
             EXPECT_FALSE(s.enabled);
             auto expected = committedState(w, std::string(64, 'a'));
             // The browser may change the profile although nothing will be uploaded, so the record
             // loses its clean status. Unlike an enabled Prepare, which empties the fingerprint,
             // this path leaves the rest of the state as it was.
             expected.dirty = true;
             EXPECT_EQ(stateOf(w.Dir()), expected);
             EXPECT_EQ(w.Calls(), std::vector<std::string>{kStart});
             EXPECT_FALSE(fs::exists(CookieImportPath(w.Dir())));
           },
       .stages = {"validate", "start_download_api", "local_state"}},
      {.name = "disabled, no state",
       .arrange = [](SyncWorld& w) { w.start = SyncWorld::disabledStart(); },
       .verify =
           [](SyncWorld& w, const Session& s) {
             EXPECT_FALSE(s.enabled);
             EXPECT_TRUE(fs::is_directory(w.Dir()));
             // Without an earlier state there is nothing to mark dirty, and a disabled Prepare
             // creates no record of its own.
             EXPECT_FALSE(fs::exists(w.Dir() + "/.lumrik-profile-sync.json"));
           }},
      {.name = "reuse: both objects unchanged",
       .arrange =
           [](SyncWorld& w) {
             // The local cookie has the value "local" and the cloud's has "cloud". The ETags still
             // match, so the value alone shows which side the import came from.
             localProfile(w, cloudCookies("local"));
             ASSERT_TRUE(WriteLocalSyncState(w.Dir(),
                                             committedState(w, *LocalProfileFingerprint(w.Dir()))));
             seedCloudCopy(w);
           },
       .verify =
           [](SyncWorld& w, const Session&) {
             // Zero bytes for both objects means that the conditional requests were answered
             // without a body: the ETags matched and nothing was downloaded.
             EXPECT_TRUE(
                 w.Logged("reuse=true local_dirty=false metadata_match=true remote_exists=true "
                          "cache_bytes=0 cookie_bytes=0"));
             for (const auto& r : w.Requests())
               if (r.method == "GET") {
                 EXPECT_TRUE(r.Header("If-None-Match")) << r.path;
               }
             EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"),
                       "local data");
             EXPECT_FALSE(fs::exists(w.Dir() + "/Default/IndexedDB"));
             // Even a reused copy gets an import, exported from its own cookie database. That
             // keeps the browser's start the same on both paths.
             EXPECT_NE(importedCookies(w.Dir()).find("\"value\":\"local\""), std::string::npos);
             // The ETags stay while the fingerprint is emptied and dirty is set. From here until a
             // successful Finalize the copy does not count as reusable, because the browser is
             // about to change it.
             auto dirty = committedState(w, "");
             dirty.dirty = true;
             EXPECT_EQ(stateOf(w.Dir()), dirty);
           },
       .uploadedCookie = "\"value\":\"local\"",
       .stages = {"validate", "start_download_api", "local_state", "validate_local_fingerprint",
                  "resolve_cloud_snapshot", "export_reused_cookies", "mark_dirty",
                  "finish_download_api", "install_snapshot"}},
      {.name = "download and install over a stale clean copy",
       .arrange =
           [](SyncWorld& w) {
             localProfile(w, cloudCookies("old"), "stale");
             auto stale = committedState(w, *LocalProfileFingerprint(w.Dir()));
             // One differing object is enough to rule out reuse: the cookie ETag still matches,
             // but cache-v0 against the cloud's cache-v1 does not.
             stale.cache.etag = "cache-v0";
             ASSERT_TRUE(WriteLocalSyncState(w.Dir(), stale));
             // A weak ETag. The state checked in verify holds plain cache-v1, so both the W/
             // prefix and the quotes have to be stripped before it is compared or stored.
             w.Seed(kCachePath, archiveOf(kCloudFiles), "W/\"cache-v1\"");
             w.Seed(kCookiePath, cloudCookies(), "\"cookie-v1\"");
           },
       .verify =
           [](SyncWorld& w, const Session&) {
             EXPECT_TRUE(
                 w.Logged("reuse=false local_dirty=false metadata_match=false remote_exists=true"));
             EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"),
                       "cloud local storage");
             // The install replaces the profile's data rather than merging into it. A session file
             // left over from the old copy would mix two states of the same profile.
             EXPECT_FALSE(fs::exists(w.Dir() + "/Default/Sessions"))
                 << "absent from the cloud's copy";
             EXPECT_NE(importedCookies(w.Dir()).find("\"value\":\"cloud\""), std::string::npos);
             auto dirty = committedState(w, "");
             dirty.dirty = true;
             EXPECT_EQ(stateOf(w.Dir()), dirty);
             EXPECT_FALSE(
                 fs::exists(w.BrowserEnvs() + "/" + std::string(kKeptProfileDataDirectory)))
                 << "a clean copy is what the cloud had before: nothing to keep";
           },
       .uploadedCookie = "\"value\":\"cloud\"",
       .stages = {"validate", "start_download_api", "local_state", "validate_local_fingerprint",
                  "resolve_cloud_snapshot", "download_and_stage", "mark_dirty",
                  "finish_download_api", "install_snapshot"}},
      {.name = "dirty local copy replaced by the cloud's, kept beside the profile",
       .arrange =
           [](SyncWorld& w) {
             localProfile(w, cloudCookies("unsynced"), "unsynced work");
             // The ETags equal the cloud's, so metadata alone would allow reuse. The dirty flag
             // has to prevent it, since this data may hold work that was never uploaded.
             auto dirty = committedState(w, "");
             dirty.dirty = true;
             ASSERT_TRUE(WriteLocalSyncState(w.Dir(), dirty));
             seedCloudCopy(w);
           },
       .verify =
           [](SyncWorld& w, const Session&) {
             const fs::path kept = keptBesideTheCloudCopy(w);
             ASSERT_FALSE(kept.empty());
             EXPECT_NE(kept.filename().string().find("replaced-local-copy"), std::string::npos);
             EXPECT_EQ(readFile(kept / "Default/Local Storage/leveldb/000003.log"),
                       "unsynced work");
             EXPECT_EQ(readFile(kept / "Default/Sessions/Session_1"), "tabs");
             // The cookie database is kept along with the storage folders, and with mode 0600,
             // because it holds the user's sessions.
             EXPECT_TRUE(fs::is_regular_file(kept / "Default/Network/Cookies"));
             EXPECT_EQ(modeOf(kept / "Default/Network/Cookies"), 0600u);
             EXPECT_TRUE(
                 w.Logged("profile synchronization kept replaced local data environment_id=\"" +
                          std::string(kEnvironment) + "\" path=\"" + kept.string() + "\""));
           },
       .uploadedCookie = "\"value\":\"cloud\""},
      {.name = "local data without a sync state replaced by the cloud's, kept as well",
       .arrange =
           [](SyncWorld& w) {
             // No state is written on purpose. Data whose origin is unknown has to be treated like
             // unsynced work and kept, not like a clean copy that may be dropped.
             localProfile(w, cloudCookies("unrecorded"), "work of unknown state");
             seedCloudCopy(w);
           },
       .verify =
           [](SyncWorld& w, const Session&) {
             const fs::path kept = keptBesideTheCloudCopy(w);
             ASSERT_FALSE(kept.empty());
             EXPECT_EQ(readFile(kept / "Default/Local Storage/leveldb/000003.log"),
                       "work of unknown state");
           },
       .uploadedCookie = "\"value\":\"cloud\""},
      {.name = "cloud has no snapshot yet",
       .verify =
           [](SyncWorld& w, const Session&) {
             EXPECT_TRUE(
                 w.Logged("reuse=false local_dirty=false metadata_match=false remote_exists=false "
                          "cache_bytes=0 cookie_bytes=0"));
             // An import is published even when there are no cookies, and it holds an empty list.
             // The browser then takes it over as usual and verifyFinalize can expect it to be
             // consumed.
             EXPECT_NE(importedCookies(w.Dir()).find("\"cookies\":[]"), std::string::npos);
             auto s = stateOf(w.Dir());
             EXPECT_TRUE(s.dirty);
             // Both objects are recorded as absent. That differs from a state that recorded them:
             // if such a profile later finds the cloud empty, Prepare fails, as the scenario of
             // the lost snapshot shows.
             EXPECT_EQ(s.cache, (LocalSyncObject{false, ""}));
             EXPECT_EQ(s.cookie, (LocalSyncObject{false, ""}));
           },
       .uploadedCookie = "[]",
       .stages = kDownloadStages},
      {.name = "leftover imports of an earlier run: ours withdrawn, refused one kept",
       .arrange =
           [](SyncWorld& w) {
             // Builds three leftovers side by side: a half-processed import, a pending one and a
             // refused one. The order matters, since the held browser run has to take the first
             // import before the second is published under the same name.
             ASSERT_TRUE(PublishCookieImport(w.Dir(), cloudCookies("half"), Clock::now()));
             ASSERT_EQ(w.RunBrowser({"--hold"}), 0);  // ".processing" left behind
             ASSERT_TRUE(PublishCookieImport(w.Dir(), cloudCookies("pending"), Clock::now()));
             writeFile(w.Dir() + "/Default/Network/Lumrik Cookies Sync.rejected.import-failed",
                       "refused");
             // The lock of a browser that is gone does not hold the profile.
             pid_t gone = ::fork();
             // _exit ends the child at once, without running the exit handlers or flushing the
             // output buffers it inherited from the test process.
             if (gone == 0) ::_exit(0);
             // The child has to be reaped before its ID is used. Until then it remains as a
             // zombie, and a check whether the process exists would still find it.
             ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
             // The zeroed buffer and the length of one less guarantee a terminated string even if
             // the host name is cut off.
             char host[256] = {};
             ::gethostname(host, sizeof host - 1);
             // The lock is a symbolic link whose target is "host-pid", for example "box-4242", and
             // points to no real file. Prepare has to read the link itself to learn that its owner
             // is gone.
             fs::create_symlink(fmt::format("{}-{}", host, gone), w.Dir() + "/SingletonLock");
           },
       .verify =
           [](SyncWorld& w, const Session&) {
             EXPECT_TRUE(w.Logged("withdrew a leftover Cookie import environment_id=\"" +
                                  std::string(kEnvironment) +
                                  "\" file=\"Lumrik Cookies Sync.processing\""));
             EXPECT_TRUE(w.Logged("file=\"Lumrik Cookies Sync\""));
             EXPECT_TRUE(w.Logged("kept a refused Cookie import"));
             // The new import is all that remains in the directory: both earlier imports were
             // withdrawn and the refused one was moved into a kept set, as checked below.
             EXPECT_EQ(namesIn(w.Dir() + "/Default/Network"),
                       std::vector<std::string>{"Lumrik Cookies Sync"});
             EXPECT_NE(importedCookies(w.Dir()).find("\"cookies\":[]"), std::string::npos);
             const fs::path kept = onlyKeptSet(w);
             ASSERT_FALSE(kept.empty());
             EXPECT_EQ(readFile(kept / "Lumrik Cookies Sync.rejected.import-failed"), "refused");
           },
       .uploadedCookie = "[]"},
      {.name = "leftover import while a browser holds the profile",
       .arrange =
           [](SyncWorld& w) {
             ASSERT_TRUE(PublishCookieImport(w.Dir(), cloudCookies("pending"), Clock::now()));
             char host[256] = {};
             ::gethostname(host, sizeof host - 1);
             // The lock names the test process itself, which is certainly alive during Prepare.
             // This is the opposite of the scenario above, so the import must not be withdrawn
             // from under its reader.
             fs::create_symlink(fmt::format("{}-{}", host, ::getpid()), w.Dir() + "/SingletonLock");
           },
       .error = "previous Cookie import is not fully consumed",
       .cancelled = true,
       .verify =
           [](SyncWorld& w, const Session&) {
             EXPECT_NE(importedCookies(w.Dir()).find("pending"), std::string::npos) << "left alone";
           }},
      {.name = "leftover import that is not ours",
       .arrange = [](SyncWorld& w) { writeFile(CookieImportPath(w.Dir()), "{\"version\":1}"); },
       .error = "previous Cookie import is not fully consumed",
       .cancelled = true,
       .verify = [](SyncWorld& w,
                    const Session&) { EXPECT_EQ(importedCookies(w.Dir()), "{\"version\":1}"); }},
      {.name = "object storage lost the snapshot this profile recorded",
       .arrange =
           [](SyncWorld& w) {
             localProfile(w, cloudCookies("local"), "precious");
             // The state records both objects, but nothing is seeded in object storage. Going on
             // would treat the cloud as empty and replace the local data with an empty snapshot,
             // so Prepare has to fail instead.
             ASSERT_TRUE(WriteLocalSyncState(w.Dir(), committedState(w, std::string(64, 'b'))));
           },
       .error = "object storage has no Cache and Cookie although this profile recorded both",
       .cancelled = true,
       .verify =
           [](SyncWorld& w, const Session&) {
             EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"), "precious");
             // The state is still clean and unchanged, which shows that the failure came before
             // the step that marks it dirty.
             EXPECT_EQ(stateOf(w.Dir()), committedState(w, std::string(64, 'b')));
             EXPECT_FALSE(fs::exists(CookieImportPath(w.Dir())));
             EXPECT_EQ(w.Count(kFinishDownload), 0u);
           }},
      {.name = "snapshot error in the download start",
       .arrange = [](SyncWorld& w) { w.start.erase("cookie"); },
       .error = "download session is missing a Cookie descriptor",
       .cancelled = true,
       .verify = [](SyncWorld& w, const Session&) { EXPECT_EQ(w.Count(kGetCache), 0u); }},
      {.name = "cache object beyond the size cap",
       .arrange =
           [](SyncWorld& w) {
             localProfile(w, cloudCookies("local"), "kept as it was");
             w.Seed(kCachePath, "PK", "\"cache-v1\"");
             // The body is just "PK", two bytes. The declared length, one byte above the cap, is
             // what must cause the refusal, before a large body is read.
             w.seeds[kCachePath]["declared_length"] = kMaximumCacheObjectSize + 1;
             w.Seed(kCookiePath, cloudCookies(), "\"cookie-v1\"");
           },
       .error = "download Cache snapshot",
       .cancelled = true,
       .verify =
           [](SyncWorld& w, const Session&) {
             EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"),
                       "kept as it was");
             // The arrangement wrote no state and the failed download must not add one, since
             // nothing was installed.
             EXPECT_FALSE(fs::exists(w.Dir() + "/.lumrik-profile-sync.json"));
           }},
      {.name = "request dropped mid-download",
       .arrange =
           [](SyncWorld& w) {
             w.Seed(kCachePath, std::string(1 << 20, 'z'), "\"cache-v1\"");
             w.seeds[kCachePath]["trickle_ms"] = 20;  // about 20 s for the whole body
             w.Seed(kCookiePath, cloudCookies(), "\"cookie-v1\"");
           },
       .error = "context deadline exceeded",
       .cancelled = true,
       .verify =
           [](SyncWorld& w, const Session&) {
             // The download session is cancelled although the caller's deadline has passed, so the
             // cancel request cannot run under that expired context. The finish request must not
             // be sent for a snapshot that did not arrive.
             EXPECT_EQ(w.Count(kFinishDownload), 0u);
             EXPECT_TRUE(
                 w.Logged("operation=profile_prepare stage=resolve_cloud_snapshot event=end"));
             EXPECT_TRUE(w.Logged("operation=profile_prepare event=end"));
             // The space after profile_prepare keeps the lines of profile_prepare_cleanup out. The
             // loop would pass if no line matched, which is why the check above first requires the
             // stage's end event to be present.
             for (const auto& l : w.Lines())
               if (l.find("operation=profile_prepare ") != std::string::npos &&
                   l.find("event=end") != std::string::npos &&
                   l.find("stage=resolve_cloud_snapshot") != std::string::npos) {
                 EXPECT_TRUE(l.ends_with("ok=false")) << l;
               }
           },
       .deadline = 700ms},
  };

  for (const auto& c : scenarios) {
    SCOPED_TRACE(c.name);
    // A fresh world per row keeps request counts, logs and files apart. The ASSERT macros leave
    // the whole test, though, so a fatal failure in the loop also skips the rows after it.
    SyncWorld w;
    fs::create_directories(w.Dir());
    // The directory has to exist before the arrangement writes into it, and the world is published
    // after it, so that changes to the start answer and the seeds take effect.
    if (c.arrange) c.arrange(w);
    w.Publish();
    base::Context ctx = base::Context::Background();
    base::Canceler cancel;
    // The timeout starts after the arrangement, so its 700 ms cover Prepare alone and not the
    // slower setup with browser runs.
    if (c.deadline) std::tie(ctx, cancel) = base::WithTimeout(ctx, *c.deadline);

    auto prepared = w.manager->Prepare(ctx, kEnvironment, kUser, w.root.path().string());

    // Checked before the outcome is looked at: the working directories beside the profile have to
    // be gone after a failure as well as after success.
    for (const char* prefix :
         {".lumrik-profile-download-", ".lumrik-cache-restore-", ".lumrik-cache-backup-"})
      EXPECT_TRUE(namesWithPrefix(w.BrowserEnvs(), prefix).empty()) << prefix;
    EXPECT_EQ(w.Count(kCancel), c.cancelled ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared);
      EXPECT_NE(prepared.error().Text().find(c.error), std::string::npos)
          << prepared.error().Text();
      EXPECT_TRUE(w.Logged("profile synchronization failed environment_id=\"" +
                           std::string(kEnvironment) + "\" stage=prepare error="));
      if (c.verify) c.verify(w, Session{});
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().Text();
    EXPECT_EQ(prepared->UserDataDir(), w.Dir());
    if (prepared->enabled) {
      EXPECT_EQ(w.Count(kFinishDownload), 1u);
      EXPECT_TRUE(prepared->cookieImportInfo);
      EXPECT_EQ(modeOf(CookieImportPath(w.Dir())), 0600u);
    }
    if (!c.stages.empty()) {
      EXPECT_EQ(w.Stages("profile_prepare"), c.stages);
      // Compares two booleans: the cleanup trace must appear exactly when the expected stages
      // contain download_and_stage. Reuse and disabled sessions have no staging directory of this
      // kind to remove.
      EXPECT_EQ(w.Logged("operation=profile_prepare_cleanup event=end"),
                std::find(c.stages.begin(), c.stages.end(), "download_and_stage") != c.stages.end())
          << "the staging directory goes under a trace of its own";
    }
    if (c.verify) c.verify(w, *prepared);
    verifyFinalize(w, *prepared, c);
  }
}

// Every file below dir (links not followed) with its content, and every directory.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  // Two of these maps are equal when paths and file contents agree; modes and times are not
  // compared. Directories get a marker entry so that an empty one that appears or vanishes shows
  // as well.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_regular_file() ? readFile(it->path()) : std::string("<dir>");
  }
  return out;
}

// The cycle that lost data: open (Prepare, the browser run, the user's own change) and
// close (Finalize), five times. Without the key every open is refused before anything
// moves; with it the user's latest data survives every cycle.
TEST(Synchronizer, FiveOpenAndCloseCycles) {
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "a build with the key" : "a build without the key");
    SyncWorld w;
    // Replaces the manager's key source with one that has no key, which gives the behaviour of a
    // build without it.
    if (!withKey) w.manager->cookieValueKey = [] { return std::optional<CookieValueKey>(); };
    localProfile(w, cloudCookies("mine"), "my data 0");
    seedCloudCopy(w);
    // Without the key the state is dirty, as every failed close used to leave it.
    auto state = committedState(w, *LocalProfileFingerprint(w.Dir()));
    state.dirty = !withKey;
    ASSERT_TRUE(WriteLocalSyncState(w.Dir(), state));
    w.Publish();
    // Covers the whole BrowserEnvs directory, not just the environment, so a kept set or a
    // forgotten staging directory would show up too.
    const auto before = treeOf(w.BrowserEnvs());

    // Nothing is seeded again between cycles: what Finalize uploads is the cloud's copy for the
    // next Prepare. Cycle 1 reads "my data 0" and writes "my data 1", cycle 2 reads that and
    // writes "my data 2", and so on up to "my data 5".
    for (int cycle = 1; cycle <= 5; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      auto session = w.manager->Prepare(base::Context::Background(), kEnvironment, kUser,
                                        w.root.path().string());
      if (!withKey) {
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().Text(),
                  "cookie synchronization is unavailable: this launcher was built without the "
                  "cookie value key (build setting LUMRIK_COOKIE_VALUE_KEY)");
        EXPECT_TRUE(session.error().Is(ErrCookieSyncUnavailable));
        EXPECT_EQ(treeOf(w.BrowserEnvs()), before) << "nothing local moved";
        continue;
      }
      ASSERT_TRUE(session) << session.error().Text();
      ASSERT_EQ(w.RunBrowser(), 0);
      // Read before the user's change is written, so it shows what Prepare handed to the browser:
      // the data the previous cycle closed with.
      EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"),
                "my data " + std::to_string(cycle - 1));
      writeFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log",
                "my data " + std::to_string(cycle));
      auto closed =
          w.manager->Finalize(base::Context::Background(), *session, session->UserDataDir());
      ASSERT_TRUE(closed) << closed.error().Text();
    }
    if (!withKey) {
      EXPECT_EQ(w.Count(kGetCache), 0u) << "nothing downloaded";
      EXPECT_EQ(w.Count(kCancel), 5u) << "each cloud session abandoned";
      continue;
    }
    EXPECT_EQ(readFile(w.Dir() + "/Default/Local Storage/leveldb/000003.log"), "my data 5");
    EXPECT_FALSE(stateOf(w.Dir()).dirty);
    // Each open reused a clean copy, so no local data was replaced and no kept set was needed.
    EXPECT_FALSE(fs::exists(w.BrowserEnvs() + "/" + std::string(kKeptProfileDataDirectory)));
    EXPECT_EQ(namesIn(w.BrowserEnvs()), (std::vector<std::string>{kEnvironment}));
    // Overwritten by each cookie upload in turn, so it ends with the fifth. The value "mine" comes
    // from the local profile; "cloud" here would mean that the seeded copy had won.
    std::string lastCookies;
    for (const auto& r : w.Requests())
      if (r.method == "PUT" && r.path == kCookiePath) lastCookies = r.body;
    EXPECT_NE(lastCookies.find("\"value\":\"mine\""), std::string::npos)
        << "the user's cookies went up with the last upload";
  }
}

// Shows the order of the rule: blanks around the root are trimmed, while a user ID with a blank is
// refused rather than repaired. With root "/data", the environment "../.." cleans to "/data"
// itself, which already counts as outside, as does "../../../etc", which cleans to "/etc".
TEST(Synchronizer, UserDataDirectoryRule) {
  struct Case {
    std::string root, user, environment, want;  // want: the directory, or "!" + error
  };
  const std::vector<Case> cases = {
      {"/data/root/", "u1", "env", "/data/root/u1/BrowserEnvs/env"},
      {"  /data/./root  ", "u1", "env", "/data/root/u1/BrowserEnvs/env"},
      {"   ", "u1", "env", "!cache synchronization user data root is required"},
      {"/data", " u1", "env", "!cache synchronization received an invalid user id"},
      {"/data", "", "env", "!cache synchronization received an invalid user id"},
      {"/data", "u1", "../../../etc", "!cache synchronization user data dir escapes its root"},
      {"/data", "u1", "../..", "!cache synchronization user data dir escapes its root"},
      {"/data", "u1", "../../u2x", "/data/u2x"},
  };
  for (const auto& c : cases) {
    auto got = CacheSyncUserDataDir(c.root, c.user, c.environment);
    EXPECT_EQ(got ? *got : "!" + got.error().Text(), c.want)
        << c.root << "|" << c.user << "|" << c.environment;
  }
}

// Two refusals at different points. The user ID with a leading blank fails before any request, and
// the blank root fails after the start, whose session then has to be cancelled. One start and one
// cancel in total prove both at once.
TEST(Synchronizer, PrepareRefusesBeforeAnyCloudCall) {
  SyncWorld w;
  w.Publish();
  auto bad = w.manager->Prepare(base::Context::Background(), kEnvironment, " user-7",
                                w.root.path().string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "profile synchronization user id is invalid");
  auto blank = w.manager->Prepare(base::Context::Background(), kEnvironment, kUser, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "cache synchronization user data root is required");
  EXPECT_EQ(w.Count(kStart), 1u) << "the root is checked after the start";
  EXPECT_EQ(w.Count(kCancel), 1u);
}

// Kept sets are named by their creation time in UTC whatever the time zone, pruned by that
// time per kind, and the set just made always stays, even when the clock went back.
TEST(Synchronizer, KeptSetsAreBoundedPerKindByTheirUTCTime) {
  const char* zone = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  // Later the pointer is just tested for null, to tell an unset variable from an empty one.
  const std::string previousZone = zone ? zone : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  TempDir t;
  const std::string dir = t / "u/BrowserEnvs/env";
  fs::create_directories(dir);
  // Offsets are microseconds from 2026-01-01 00:00:00 UTC. In New York that is still the evening
  // before, so a name built from local time would begin with 20251231 and fail the checks below.
  const auto at = [](std::int64_t micros) {
    return Clock::time_point(std::chrono::microseconds(1767225600000000LL + micros));
  };
  // Returns the folder's name without its path, because the kept sets are compared by name.
  // Pruning happens inside CreateKeptFolder, so the order of these calls matters.
  auto make = [&](std::string_view what, std::int64_t micros) {
    auto folder = CreateKeptFolder(dir, what, at(micros));
    EXPECT_TRUE(folder) << folder.error().Text();
    return folder ? fs::path(*folder).filename().string() : std::string();
  };
  // Out of order, and two within one second: only the times decide.
  const std::string b = make(kKeptReplacedLocalCopy, 2000000);
  const std::string a = make(kKeptReplacedLocalCopy, 1000000);
  const std::string refused = make(kKeptRefusedCookieImport, 0);
  const std::string c = make(kKeptReplacedLocalCopy, 2500000);
  // The fourth replaced copy exceeds the limit of three. Of 1, 2, 2.5 and 3 seconds the set at 1
  // second goes, although it was created second.
  const std::string d = make(kKeptReplacedLocalCopy, 3000000);
  EXPECT_TRUE(a.starts_with("20260101T000001.000000Z-replaced-local-copy-")) << a;
  EXPECT_TRUE(c.starts_with("20260101T000002.500000Z-replaced-local-copy-")) << c;
  EXPECT_EQ(KeptSetTime(c, kKeptReplacedLocalCopy), at(2500000));
  EXPECT_EQ(
      KeptSetTime("20260101T000002Z-replaced-local-copy-0123456789abcdef", kKeptReplacedLocalCopy),
      at(2000000))
      << "a set of an older launcher, in whole seconds";
  // A name yields no time for another kind. Pruning by kind rests on this, and it is why the
  // refused import at time 0, the oldest of all, survives.
  EXPECT_EQ(KeptSetTime(c, kKeptRefusedCookieImport), std::nullopt);

  const fs::path kept = t / "u/BrowserEnvs/.lumrik-profile-kept/env";
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(namesIn(kept), sorted({b, refused, c, d})) << "the oldest replaced copy went alone";
  // A clock set back: the new set stays, the oldest of the others go.
  const std::string early = make(kKeptReplacedLocalCopy, -3600000000LL);
  // The new set is dated one hour before the base time and so is the oldest, yet it stays because
  // it was just made. Of the others the one at 2 seconds goes, which leaves 2.5 and 3 seconds.
  EXPECT_EQ(namesIn(kept), sorted({refused, c, d, early}));
  // Refused imports never push out replaced data, however many there are.
  for (int i = 0; i < 4; ++i) make(kKeptRefusedCookieImport, 10000000 + i);
  std::size_t replaced = 0;
  for (const auto& name : namesIn(kept))
    replaced += KeptSetTime(name, kKeptReplacedLocalCopy) ? 1 : 0;
  // Five refused imports were made in all and three remain, next to the three replaced copies: six
  // names. The two limits are counted separately.
  EXPECT_EQ(replaced, 3u);
  EXPECT_EQ(namesIn(kept).size(), 6u);

  // The time zone belongs to the whole process, so later tests would inherit it. This test uses no
  // ASSERT macros, because a fatal failure would return before the zone is restored.
  if (zone)
    ::setenv("TZ", previousZone.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace lumrik::profilesync
