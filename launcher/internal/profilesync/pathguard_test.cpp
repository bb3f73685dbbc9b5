/*
 * Checks how profile synchronization refuses paths and files that are not what their names
 * suggest. Real links, a FIFO and swapped files are built in a temporary directory, so the answers
 * come from the file system. The checks build on each other: opening a state file reports a link
 * with the same error as the path check. The Windows prefix test works on strings alone and needs
 * no such paths to exist.
 */
#include "launcher/internal/profilesync/pathguard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "launcher/internal/profilesync/testsupport.hpp"

namespace lumrik::profilesync {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Folds the result into one string, so a table row can expect either "ok" or the exact error text.
std::string guard(const std::string& path) {
  auto r = rejectPathReparsePoints(path);
  return r ? "ok" : r.error().Text();
}

TEST(PathGuard, RefusesLinksOnEveryComponentAndFileAncestors) {
  TempDir t;
  fs::create_directories(t.path() / "real/a");
  testing::writeFile(t.path() / "real/file", "x");
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  // The target is never created. A check that followed the link would see a missing path, which is
  // allowed, so the link itself has to be examined.
  fs::create_symlink(t.path() / "nowhere", t.path() / "real/dangling");
  const std::string reparse = "cache synchronization path contains a reparse point: ";

  struct Case {
    std::string path;
    std::string want;
  };
  // The error names the offending component, not the whole path: link/a/b is refused at link.
  // Missing trailing parts are fine, since the folder may not exist yet. A file is accepted as the
  // last component but not as an ancestor, and blanks alone count as empty.
  const std::vector<Case> cases = {
      {t / "real/a/not/yet/there", "ok"},
      {t / "real/file", "ok"},
      {t / "real/a/", "ok"},
      {t / "link/a/b", reparse + (t / "link")},
      {t / "link", reparse + (t / "link")},
      {t / "real/dangling/x", reparse + (t / "real/dangling")},
      {t / "real/file/x",
       "cache synchronization path ancestor is not a directory: " + (t / "real/file")},
      {" \t", "cache synchronization path is empty"},
      {"", "cache synchronization path is empty"},
      // Judged by its absolute form against the current directory.
      {(t.path() / "link/a").lexically_relative(fs::current_path()).string(),
       reparse + (t / "link")},
  };
  for (const auto& c : cases) EXPECT_EQ(guard(c.path), c.want) << c.path;

  auto refused = rejectPathReparsePoints(t / "link/a");
  ASSERT_FALSE(refused);
  // Callers can recognise this refusal by its identity and need not compare the text, which varies
  // with the path.
  EXPECT_TRUE(refused.error().Is(errCacheSyncReparsePoint));
}

TEST(PathGuard, FinalWindowsPathsLoseTheirExtendedPrefix) {
  struct Case {
    std::string in, want;
  };
  // The UNC marker is matched in either case and becomes a leading double backslash; dot parts and
  // a trailing separator go too. In the third row a\..\b shrinks to b, while the last row is
  // already plain and stays as it is.
  const std::vector<Case> cases = {
      {R"(\\?\C:\Users\A\Profile)", R"(C:\Users\A\Profile)"},
      {R"(\\?\unc\server\share\dir\)", R"(\\server\share\dir)"},
      {R"(\\?\UNC\server\share\a\..\b)", R"(\\server\share\b)"},
      {R"(C:\a\\.\b\)", R"(C:\a\b)"},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeFinalWindowsPath(c.in), c.want) << c.in;
}

TEST(ProtectedFile, AppliesOwnerOnlyModeAndChecksIdentity) {
  TempDir t;
  auto file = createTemporaryFile(t.path().string(), "state.", ".tmp");
  ASSERT_TRUE(file) << file.error().Text();
  // Opens the mode up first, so the 0600 below can only come from the call under test.
  ASSERT_EQ(::fchmod(file->Handle(), 0666), 0);
  ASSERT_TRUE(protectProfileSyncFile(*file));
  EXPECT_EQ(testing::modeOf(file->Path()), 0600u);

  // The name now leads to another file: the protection must not go to the wrong one.
  auto moved = createTemporaryFile(t.path().string(), "other.", ".tmp");
  ASSERT_TRUE(moved);
  // The open handle follows the renamed file to "aside", while the old name gets a new file.
  // Handle and name now disagree.
  fs::rename(moved->Path(), t.path() / "aside");
  testing::writeFile(moved->Path(), "planted");
  auto r = protectProfileSyncFile(*moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "profile sync file identity changed");

  // A link planted at the name is not followed.
  auto linked = createTemporaryFile(t.path().string(), "linked.", ".tmp");
  ASSERT_TRUE(linked);
  fs::remove(linked->Path());
  fs::create_symlink(t.path() / "aside", linked->Path());
  r = protectProfileSyncFile(*linked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "profile sync file identity changed");

  SyncFile closed;
  EXPECT_EQ(protectProfileSyncFile(closed).error().Text(), "profile sync file is unavailable");
}

// With a limit of 8 the accepted sizes are 1 to 8 bytes: 0 and 9 are both refused.
TEST(StateFileOpener, AcceptsOnlyPlainFilesWithinTheSizeRange) {
  TempDir t;
  testing::writeFile(t.path() / "empty", "");
  testing::writeFile(t.path() / "exact", std::string(8, 'x'));
  testing::writeFile(t.path() / "over", std::string(9, 'x'));
  fs::create_directory(t.path() / "dir");
  fs::create_symlink(t.path() / "exact", t.path() / "link");
  ::mkfifo((t / "fifo").c_str(), 0600);

  auto open = [](const std::string& p) {
    auto r = openProfileSyncStateFile(p, 8);
    return r ? "ok" : r.error().Text();
  };
  EXPECT_EQ(open(t / "exact"), "ok");
  EXPECT_EQ(open(t / "empty"), "state file is not a supported regular file");
  EXPECT_EQ(open(t / "over"), "state file is not a supported regular file");
  // Nothing ever writes to this FIFO, so an opener that used an ordinary blocking open would hang
  // here instead of failing.
  EXPECT_EQ(open(t / "fifo"), "state file is not a supported regular file");
  EXPECT_EQ(open(t / "dir"), "state path is not a regular file");
  EXPECT_EQ(open(t / "link"),
            "cache synchronization path contains a reparse point: " + (t / "link"));
  // A missing file stays distinguishable from a refused one.
  EXPECT_TRUE(IsNotFound(openProfileSyncStateFile(t / "missing", 8).error()));

  auto opened = openProfileSyncStateFile(t / "exact", 8);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.size, 8);
  // Asking for 100 bytes returns the 8 that exist, from the start of the file: the checks made
  // while opening consumed nothing.
  EXPECT_EQ(*opened->file.ReadUpTo(100), std::string(8, 'x'));
}

}  // namespace
}  // namespace lumrik::profilesync
