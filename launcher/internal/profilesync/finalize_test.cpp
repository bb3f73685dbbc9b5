// Finalize's refusals and failures after a successful Prepare, and Cancel of a prepared
// session, against the cloud, object-storage and browser stand-ins.
#include "launcher/internal/profilesync/finalize.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/synctest_support.hpp"

namespace lumrik::profilesync {
namespace {

using namespace testing;

// Keys of the form "METHOD path", as passed to Count, for the requests whose numbers the tests
// compare.
const std::string kUploadStart = std::string("POST ") + kRoutes + "upload/start";
const std::string kCommit = std::string("POST ") + kRoutes + "upload/finish";
const std::string kCancel = std::string("POST ") + kRoutes + "cancel";
const std::string kPutCache = std::string("PUT ") + kCachePath;
const std::string kPutCookie = std::string("PUT ") + kCookiePath;

// An object storage error reply in XML. The code and the request ID placed in the body turn up
// again in the error text that the cookie upload row expects.
json storageRefusal(int status, const std::string& code) {
  return {{"status", status},
          {"body", "<?xml version=\"1.0\"?><Error><Code>" + code +
                       "</Code><RequestId>req-1</RequestId></Error>"},
          {"headers", {{"Content-Type", "application/xml"}}}};
}

// Prepares the environment from an empty cloud and lets the browser take the import over.
Session prepared(SyncWorld& w) {
  w.Publish();
  auto s =
      w.manager->Prepare(base::Context::Background(), kEnvironment, kUser, w.root.path().string());
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed Prepare is recorded
  // here and yields an empty Session; the callers check enabled before they go on.
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(w.RunBrowser(), 0);
  return s ? *s : Session{};
}

// Each row breaks Finalize at one point. The request counts tell how far the run got: zero upload
// starts means that it stopped before the cloud was asked for an upload, and a cancel count of
// zero that the session was refused outright.
TEST(Finalize, FailuresKeepTheDirtyStateAndAbandonTheSession) {
  struct Case {
    std::string name;
    std::function<void(SyncWorld&)> arrange;  // before Prepare (the cloud's answers)
    std::function<void(SyncWorld&)> spoil;    // after the browser run
    std::string error;                        // the failure's text begins with this
    std::vector<std::size_t> calls;           // upload start, PUT cache, PUT cookie, commit, cancel
    // False only for the row that swaps the state file for a directory, where no state is left to
    // read.
    bool stateDirty = true;
    std::string otherDir;  // Finalize asked for another directory
    // The failing cookie upload cancels the cache upload of its attempt, which may then
    // never reach the storage: up to calls[1] cache uploads arrive.
    bool cacheUploadsMayBeCut = false;
  };
  const std::vector<Case> cases = {
      {.name = "cookie database that cannot be exported",
       .spoil =
           [](SyncWorld& w) { writeFile(w.Dir() + "/Default/Network/Cookies", "not a database"); },
       .error = "export Cookie snapshot: ",
       .calls = {0, 0, 0, 0, 1}},
      {.name = "cookie database gone after a run that was given the cloud's cookies",
       .arrange =
           [](SyncWorld& w) {
             // With cookies in the cloud, Prepare hands them to the browser and the session has
             // cookiesRestored set. Without this seed the deleted database would pass for an
             // environment without cookies, and "[]" would be uploaded.
             w.Seed(kCachePath, archiveOf({{"Default/Sessions/Session_1", "tabs"}}), "\"c1\"");
             w.Seed(kCookiePath, cloudCookies(), "\"k1\"");
           },
       .spoil = [](SyncWorld& w) { fs::remove(w.Dir() + "/Default/Network/Cookies"); },
       .error = "export Cookie snapshot: the browser's cookie database is missing after a run "
                "that was given the environment's cookies; nothing is uploaded, so the cloud "
                "keeps its cookies",
       .calls = {0, 0, 0, 0, 1}},
      {.name = "cloud refuses the commit",
       .arrange = [](SyncWorld& w) { w.commitAnswer = refusal(30022, "upload session expired"); },
       .error = "finish profile sync upload: environment service returned error code 30022",
       .calls = {1, 1, 1, 1, 1}},
      {.name = "commit answered without committing",
       .arrange =
           [](SyncWorld& w) {
             // A well-formed answer that says committed false does not count as success. The
             // commit is then sent three times while each object is uploaded once; the refusal
             // with code 30022 in the row above ends after a single commit.
             w.commitAnswer = envelope({{"committed", false},
                                        {"state", "uploading"},
                                        {"cache_etag", "x"},
                                        {"cookie_etag", "y"}});
           },
       .error = "finish profile sync upload: ",
       .calls = {1, 1, 1, 3, 1}},
      {.name = "cookie upload refused in every attempt",
       .arrange =
           [](SyncWorld& w) {
             // The three faults match the three attempts. Each attempt asks for a new upload
             // start, which gives three starts and no commit; with one fault fewer the last cookie
             // upload would not be refused.
             w.storageFaults.push_back({{"method", "PUT"},
                                        {"path", kCookiePath},
                                        {"count", 3},
                                        {"response", storageRefusal(500, "InternalError")}});
           },
       .error = "upload Cookie snapshot: object storage returned 500 code=\"InternalError\" "
                "reason=\"object storage "
                "internal error\" request_id=\"req-1\"",
       .calls = {3, 3, 3, 0, 1},
       .cacheUploadsMayBeCut = true},
      {.name = "committed, but the clean state cannot be recorded",
       .spoil =
           [](SyncWorld& w) {
             // A directory under the name of the state file makes the write fail after the commit
             // went through, so this row counts a commit as well as a cancel.
             fs::remove(w.Dir() + "/.lumrik-profile-sync.json");
             fs::create_directory(w.Dir() + "/.lumrik-profile-sync.json");
           },
       .error = "record committed profile synchronization: ",
       .calls = {1, 1, 1, 1, 1},
       .stateDirty = false},
      {.name = "another user data directory",
       .error = "profile sync session user data dir does not match",
       .calls = {0, 0, 0, 0, 0},
       .otherDir = "elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorld w;
    // arrange has to run before Prepare, which already talks to the cloud. spoil runs after the
    // browser, so that it damages what Finalize is about to read.
    if (c.arrange) c.arrange(w);
    Session session = prepared(w);
    ASSERT_TRUE(session.enabled);
    if (c.spoil) c.spoil(w);
    // Read after spoil and directly before Finalize, so that a later difference can be put down to
    // Finalize.
    const auto before = readFile(w.Dir() + "/.lumrik-profile-sync.json");

    // The other directory need not exist: Finalize compares the two paths as text before it looks
    // at the disk.
    const std::string dir =
        c.otherDir.empty() ? session.UserDataDir() : w.BrowserEnvs() + "/" + c.otherDir;
    auto done = w.manager->Finalize(base::Context::Background(), session, dir);
    ASSERT_FALSE(done);
    // A cache upload that the cookie's failure cut joins its own error in front of it.
    const std::string text = done.error().Text();
    // When the cookie failure cuts the cache upload, the two errors are joined with a line break,
    // so the expected text may begin on a later line.
    EXPECT_TRUE(text.starts_with(c.error) ||
                (c.cacheUploadsMayBeCut && text.starts_with("upload Cache snapshot: ") &&
                 text.find("\n" + c.error) != std::string::npos))
        << text;
    std::size_t cacheUploads = w.Count(kPutCache);
    // A cut upload may not arrive, so its count is held to an upper bound and then set to the
    // expected number. The comparison below can then still check the other four counts exactly.
    if (c.cacheUploadsMayBeCut) {
      EXPECT_LE(cacheUploads, c.calls[1]);
      cacheUploads = c.calls[1];
    }
    EXPECT_EQ((std::vector<std::size_t>{w.Count(kUploadStart), cacheUploads, w.Count(kPutCookie),
                                        w.Count(kCommit), w.Count(kCancel)}),
              c.calls);
    if (c.stateDirty) {
      EXPECT_EQ(readFile(w.Dir() + "/.lumrik-profile-sync.json"), before)
          << "the local state stays as it was";
      // Unchanged bytes alone would also fit a state that was clean from the start, so the flag is
      // read as well.
      auto state = ReadLocalSyncState(w.Dir());
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->dirty);
    }
    // The upload directory is created beside the profile, so the parent is searched for leftovers.
    EXPECT_TRUE(namesWithPrefix(w.BrowserEnvs(), std::string(kUploadDirectoryPrefix)).empty());
    EXPECT_TRUE(w.Logged("profile synchronization failed environment_id=\"" +
                         std::string(kEnvironment) + "\" stage=upload error="));
  }
}

// An environment that never had cookies uploads "[]" whether or not its browser left a
// cookie database.
TEST(Finalize, NoCookiesAndNoDatabaseUploadsAnEmptyDocument) {
  SyncWorld w;
  Session session = prepared(w);
  ASSERT_TRUE(session.enabled);
  // This flag separates the run from the row with the deleted database above: while it is false,
  // finalizeSteps accepts an export that found no database.
  EXPECT_FALSE(session.cookiesRestored);
  fs::remove(w.Dir() + "/Default/Network/Cookies");
  auto done = w.manager->Finalize(base::Context::Background(), session, session.UserDataDir());
  ASSERT_TRUE(done) << done.error().Text();
  // Stays empty if no cookie upload arrives, which differs from the expected "[]" and so fails the
  // test.
  std::string uploaded;
  for (const auto& r : w.Requests())
    if (r.method == "PUT" && r.path == kCookiePath) uploaded = r.body;
  EXPECT_EQ(uploaded, "[]");
}

TEST(Finalize, CancelOfAPreparedSessionWithdrawsItsImport) {
  SyncWorld w;
  w.Publish();
  auto session =
      w.manager->Prepare(base::Context::Background(), kEnvironment, kUser, w.root.path().string());
  ASSERT_TRUE(session) << session.error().Text();
  // An import is published even from an empty cloud, so there is a file for Cancel to withdraw.
  ASSERT_TRUE(fs::exists(CookieImportPath(w.Dir())));
  // The same context, and so one deadline, serves both cancels in this test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCacheSyncCancelTimeout);
  EXPECT_TRUE(w.manager->Cancel(ctx, *session));
  EXPECT_FALSE(fs::exists(CookieImportPath(w.Dir())));
  EXPECT_EQ(w.Count(kCancel), 1u);
  // The browser came up meanwhile and took the file over: the launcher leaves it alone.
  auto again =
      w.manager->Prepare(base::Context::Background(), kEnvironment, kUser, w.root.path().string());
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(w.RunBrowser({"--hold"}), 0);
  auto refused = w.manager->Cancel(ctx, *again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Cookie import requires recovery during cancel");
  // The cloud session is cancelled even though the local import could not be withdrawn.
  EXPECT_EQ(w.Count(kCancel), 2u);
}

TEST(Finalize, CookieSnapshotFile) {
  TempDir t;
  // up does not exist yet, so the first write also has to create the directory.
  const std::string target = t / "up/cookie.json";
  const std::string doc = cloudCookies();
  ASSERT_TRUE(WriteCookieSnapshot(target, doc, Clock::now()));
  EXPECT_EQ(readFile(target), *cookiedoc::NormalizeForWrite(doc, Clock::now()));
  EXPECT_EQ(modeOf(target), 0600u);
  ASSERT_TRUE(WriteCookieSnapshot(target, "[]", Clock::now()))
      << "an existing snapshot is replaced";
  EXPECT_EQ(readFile(target), "[]");

  // The broken document is sent to a target that already holds "[]", which must still be there
  // afterwards.
  auto bad = WriteCookieSnapshot(target, "[{]", Clock::now());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("normalize Cookie snapshot: ")) << bad.error().Text();
  EXPECT_EQ(readFile(target), "[]");
  fs::create_directory_symlink(t.path() / "up", t.path() / "link");
  // The link leads to the directory of the snapshot written above, so a write that followed it
  // would have replaced a real file.
  auto linked = WriteCookieSnapshot(t / "link/cookie.json", "[]", Clock::now());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Text().starts_with("validate Cookie path: ")) << linked.error().Text();
  EXPECT_EQ(namesIn(t.path() / "up"), std::vector<std::string>{"cookie.json"})
      << "no temporary file survives";

  struct Case {
    std::string name;
    // Called inside the loop and not while the table is built, so the oversized file is written
    // only when its row runs.
    std::function<std::string()> make;  // gives the path to test
    std::string want;                   // "yes", "no" or the error
  };
  const std::vector<Case> cases = {
      {"plain file", [&] { return target; }, "yes"},
      {"missing", [&] { return t / "up/none.json"; }, "no"},
      {"directory", [&] { return t / "up"; }, "state path is not a regular file"},
      {"too large",
       [&] {
         // 17 bytes is one more than the limit of 16 passed in the loop.
         writeFile(t / "big", std::string(17, 'x'));
         return t / "big";
       },
       "state file is larger than supported"},
  };
  for (const auto& c : cases) {
    auto got = RegularCacheSyncStateFileExists(c.make(), 16);
    // got tells success from error and *got carries the answer. Testing got alone would make the
    // missing file look like "yes".
    EXPECT_EQ(got ? (*got ? "yes" : "no") : got.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumrik::profilesync
