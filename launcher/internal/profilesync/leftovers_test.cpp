// What a crashed run leaves beside and inside an environment's profile, and the next
// Prepare of that environment, against the cloud and browser stand-ins.
#include "launcher/internal/profilesync/leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/finalize.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/synctest_support.hpp"

namespace lumrik::profilesync {
namespace {

using namespace testing;

// Checks what one Prepare does with the debris of an earlier run. In the first test each case
// seeds a fresh SyncWorld through leave, Prepare runs once against it, and verify reads the disk
// and the captured log. The second test blocks the recovery of a backup and expects Prepare to
// fail with that backup intact. The helpers build each leftover's path from the same fixed random
// part, so seeding and checking reach the same file without passing state between them.
constexpr const char* kRandom = "0123456789abcdef";
// Differs from kEnvironment, so a leftover can match in prefix and random part and still belong to
// another environment.
const std::string kOtherEnvironment = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// "<prefix><environment>-<random><suffix>" beside the profile.
fs::path beside(SyncWorld& w, std::string_view prefix, std::string_view suffix = "",
                const std::string& environment = kEnvironment) {
  // With kDownloadFilePrefix and kDownloadFileSuffix this gives
  // ".lumrik-profile-download-<kEnvironment>-0123456789abcdef.part" in the BrowserEnvs directory;
  // directories take the default empty suffix.
  return fs::path(w.BrowserEnvs()) /
         (std::string(prefix) + environment + "-" + kRandom + std::string(suffix));
}

fs::path backupDir(SyncWorld& w) { return beside(w, kCacheBackupPrefix); }

// The profile as the user left it before the interrupted install began.
void userProfile(SyncWorld& w) {
  // "my data" and "my tabs" are markers: later checks read them back to prove that the user's
  // files, and not the cloud's, survived.
  writeTree(w.Dir(), {{"Default/Local Storage/leveldb/000003.log", "my data"},
                      {"Default/Sessions/Session_1", "my tabs"}});
}

// An install cut short after it had moved the user's folders into its backup and put
// the cloud's IndexedDB and import file in place (neither existed before).
void interruptedInstall(SyncWorld& w) {
  // The profile has to be filled first, because the renames below need both folders to exist.
  userProfile(w);
  const fs::path backup = backupDir(w), profile = fs::path(w.Dir()) / "Default";
  // A rename does not create missing parents, so "components" must exist before the folders move
  // into it.
  fs::create_directories(backup / "components");
  // The folders are moved, not copied, so from here on the backup holds the only copy of the
  // user's data.
  for (const char* folder : {"Local Storage", "Sessions"})
    fs::rename(profile / folder, backup / "components" / folder);
  // There was no IndexedDB to back up, so an empty ".absent" file records that; undoing the
  // install then means deleting the folder rather than restoring one.
  writeFile(backup / "components/IndexedDB.absent", "");
  writeFile(profile / "IndexedDB/CURRENT", "cloud indexeddb");
  // The same kind of record for the import file. No kInstallCommittedMarker is written in this
  // backup, and that is what makes the install count as interrupted.
  writeFile(backup / "cookie-import.absent", "");
  writeFile(CookieImportPath(w.Dir()), R"({"version":1,"mode":"replace_all","cookies":[]})");
}

// The one kept set of the local data that the next Prepare replaced.
fs::path keptSet(SyncWorld& w) {
  // Kept sets are grouped by environment under one shared directory. An empty path is returned
  // unless there is exactly one set, so a caller that needs a set also fails when there are two.
  const fs::path root = fs::path(w.BrowserEnvs()) / kKeptProfileDataDirectory / kEnvironment;
  auto sets = namesIn(root);
  return sets.size() == 1 ? root / sets[0] : fs::path();
}

TEST(CrashLeftovers, TheNextPrepareClearsOrRestoresEachKind) {
  struct Case {
    std::string name;
    // Runs once the profile directory exists and before Prepare, so it may write both inside the
    // profile and beside it.
    std::function<void(SyncWorld&)> leave;
    std::function<void(SyncWorld&)> verify;  // after the next Prepare
  };
  const std::vector<Case> cases = {
      {"partial download",
       [](SyncWorld& w) { writeFile(beside(w, kDownloadFilePrefix, kDownloadFileSuffix), "PK"); },
       [](SyncWorld& w) {
         EXPECT_FALSE(fs::exists(beside(w, kDownloadFilePrefix, kDownloadFileSuffix)));
       }},
      {"upload directory with cookies in the clear",
       [](SyncWorld& w) {
         // The directory is given contents so that clearing it has to remove a whole tree; left in
         // place, it would keep readable cookies on disk.
         writeFile(beside(w, kUploadDirectoryPrefix) / "cookie.json", cloudCookies("secret"));
         writeFile(beside(w, kUploadDirectoryPrefix) / "cache.zip.0123456789abcdef.tmp", "PK");
       },
       [](SyncWorld& w) { EXPECT_FALSE(fs::exists(beside(w, kUploadDirectoryPrefix))); }},
      {"staging directory",
       [](SyncWorld& w) {
         writeFile(beside(w, kCacheRestorePrefix) / "Default/IndexedDB/CURRENT", "staged");
       },
       [](SyncWorld& w) { EXPECT_FALSE(fs::exists(beside(w, kCacheRestorePrefix))); }},
      {"temporary files inside the profile",
       [](SyncWorld& w) {
         // The three names cover three places, the profile root, Default/Network and Default, and
         // the last of them has no ".tmp" ending.
         writeFile(w.Dir() + "/.lumrik-profile-sync.json." + kRandom + ".tmp", "{");
         writeFile(w.Dir() + "/Default/Network/Lumrik Cookies Sync." + kRandom + ".tmp", "{");
         writeFile(w.Dir() + "/Default/.lumrik-session-preferences-" + kRandom, "{");
       },
       [](SyncWorld& w) {
         EXPECT_FALSE(fs::exists(w.Dir() + "/.lumrik-profile-sync.json." + kRandom + ".tmp"));
         EXPECT_FALSE(
             fs::exists(w.Dir() + "/Default/Network/Lumrik Cookies Sync." + kRandom + ".tmp"));
         EXPECT_FALSE(fs::exists(w.Dir() + "/Default/.lumrik-session-preferences-" + kRandom));
       }},
      {"install that never committed: the user's data is put back first", interruptedInstall,
       [](SyncWorld& w) {
         EXPECT_FALSE(fs::exists(backupDir(w)));
         // The log line is checked as well as the files, because the recovered data is moved on
         // again during the same Prepare and the disk alone would not show that it was put back.
         EXPECT_TRUE(
             w.Logged("profile synchronization put back the local data of an "
                      "interrupted install environment_id=\"" +
                      std::string(kEnvironment) + "\""));
         // Put back, it is local data of unknown state, so the cloud's copy that replaces
         // it keeps it beside the profile; what the cut-short install had added is gone.
         const fs::path kept = keptSet(w);
         ASSERT_FALSE(kept.empty());
         EXPECT_EQ(readFile(kept / "Default/Local Storage/leveldb/000003.log"), "my data");
         EXPECT_EQ(readFile(kept / "Default/Sessions/Session_1"), "my tabs");
         // The kept set is the profile as it stood after recovery. An IndexedDB here would mean
         // that the ".absent" record was ignored and cloud data was taken for the user's.
         EXPECT_FALSE(fs::exists(kept / "Default/IndexedDB"));
       }},
      {"install that had committed: its backups are discarded",
       [](SyncWorld& w) {
         writeFile(backupDir(w) / "components/Sessions/Session_1", "replaced tabs");
         // The marker alone turns the backup from data to restore into data to discard.
         writeFile(backupDir(w) / kInstallCommittedMarker, "");
       },
       [](SyncWorld& w) {
         EXPECT_FALSE(fs::exists(backupDir(w)));
         // Had the backup been put back, "replaced tabs" would have become local data and been
         // kept beside the profile, as in the case before.
         EXPECT_TRUE(keptSet(w).empty());
       }},
      {"what is not this environment's own stays",
       [](SyncWorld& w) {
         writeFile(beside(w, kUploadDirectoryPrefix, "", kOtherEnvironment) / "cookie.json", "[]");
         // "notrandom" stands where the other names carry 16 hexadecimal digits, so a match on
         // prefix and environment alone is not enough to delete.
         writeFile(fs::path(w.BrowserEnvs()) /
                       (std::string(kUploadDirectoryPrefix) + kEnvironment + "-notrandom") /
                       "cookie.json",
                   "[]");
         // The name is right but the kind is wrong: a staging leftover is a directory, and this is
         // a regular file.
         writeFile(beside(w, kCacheRestorePrefix), "a file where a directory belongs");
         writeFile(w.root.path() / "elsewhere/precious", "precious");
         // The link bears the name of an upload directory but leads outside BrowserEnvs. A removal
         // that followed it would destroy "precious".
         fs::create_directory_symlink(w.root.path() / "elsewhere",
                                      beside(w, kUploadDirectoryPrefix));
         writeFile(beside(w, kDownloadFilePrefix, kDownloadFileSuffix), "someone else's");
         // Giving a file to another user needs privilege on POSIX, so this assertion fails when
         // the test runs as an ordinary user.
         ASSERT_EQ(
             ::chown(beside(w, kDownloadFilePrefix, kDownloadFileSuffix).c_str(), 65534, 65534), 0);
       },
       [](SyncWorld& w) {
         EXPECT_TRUE(fs::exists(beside(w, kUploadDirectoryPrefix, "", kOtherEnvironment)));
         EXPECT_TRUE(fs::exists(fs::path(w.BrowserEnvs()) / (std::string(kUploadDirectoryPrefix) +
                                                             kEnvironment + "-notrandom")));
         EXPECT_TRUE(fs::is_regular_file(beside(w, kCacheRestorePrefix)));
         // is_symlink looks at the link itself, so this shows that the link stayed, while the next
         // check shows that its target's contents did too.
         EXPECT_TRUE(fs::is_symlink(beside(w, kUploadDirectoryPrefix)));
         EXPECT_EQ(readFile(w.root.path() / "elsewhere/precious"), "precious");
         EXPECT_TRUE(fs::exists(beside(w, kDownloadFilePrefix, kDownloadFileSuffix)))
             << "owned by another user";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps one case's leftovers and log lines out of the next.
    SyncWorld w;
    fs::create_directories(w.Dir());
    c.leave(w);
    w.Publish();
    auto prepared = w.manager->Prepare(base::Context::Background(), kEnvironment, kUser,
                                       w.root.path().string());
    // This stands in the test body itself, so a failed Prepare ends the whole test and the
    // remaining cases do not run.
    ASSERT_TRUE(prepared) << prepared.error().Text();
    c.verify(w);
  }
}

// A backup that cannot be put back stops the open before anything is installed over it.
TEST(CrashLeftovers, ABackupThatCannotBePutBackStopsTheOpen) {
  SyncWorld w;
  fs::create_directories(w.Dir());
  // This moves Default/Sessions into the backup, which leaves the name free for the link below.
  interruptedInstall(w);
  // Something that is not the install's own now stands where a folder must go back.
  fs::create_directory_symlink(w.root.path(), w.Dir() + "/Default/Sessions");
  w.Publish();
  auto prepared =
      w.manager->Prepare(base::Context::Background(), kEnvironment, kUser, w.root.path().string());
  ASSERT_FALSE(prepared);
  // Only the beginning is compared, since the rest of the text depends on the backup and the
  // failure met.
  EXPECT_TRUE(prepared.error().Text().starts_with(
      "clear what an interrupted synchronization left: recover interrupted profile install "))
      << prepared.error().Text();
  // The obstacle stands at Sessions, yet Local Storage is checked: the folder with nothing in its
  // way must also still be in the backup.
  EXPECT_EQ(readFile(backupDir(w) / "components/Local Storage/leveldb/000003.log"), "my data")
      << "the backup stays";
  // No request for the cache archive may have been made, which shows that recovery comes before
  // the download and not just before the install.
  EXPECT_EQ(w.Count(std::string("GET ") + kCachePath), 0u);
}

}  // namespace
}  // namespace lumrik::profilesync
