/*
 * Runs RemoveTree on real trees in a scratch directory and checks the disk afterwards. Each test
 * builds its layout with write, calls RemoveTree, then looks for the removed path and reads back
 * the files that had to stay.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "base/scratch_dir_test.hpp"

namespace lumrik::base::file {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // RemoveTree sees it.
  std::ofstream(p, std::ios::binary) << text;
}

// Links at every depth of the tree, to directories and files outside it, plus a dangling
// one and one to the tree's own parent: the tree goes, every target stays whole.
TEST(RemoveTree, RemovesLinksAtEveryDepthAndNeverTheirTargets) {
  ScratchDir t;
  const fs::path outside = t.path / "outside", tree = t.path / "tree";
  write(outside / "keep.txt", "keep");
  write(outside / "sub/deep.txt", "deep");
  write(tree / "a/b/c/file.txt", "x");
  write(tree / "a/plain.txt", "y");
  fs::create_directory_symlink(outside, tree / "0-link-to-dir");  // sorts before its siblings
  fs::create_symlink(outside / "keep.txt", tree / "a/link-to-file");
  fs::create_directory_symlink(outside / "sub", tree / "a/b/link-to-sub");
  fs::create_directory_symlink(t.path, tree / "a/b/c/link-to-parent");
  fs::create_symlink(t.path / "nowhere", tree / "a/b/c/dangling");
  ::mkfifo((tree / "a/fifo").c_str(), 0600);
  fs::permissions(tree / "a/plain.txt", fs::perms::owner_read);

  ASSERT_TRUE(RemoveTree(tree.string()));
  // symlink_status does not follow links, so a link left behind at this path would still be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testsupport::ReadFile(outside / "keep.txt"), "keep");
  EXPECT_EQ(testsupport::ReadFile(outside / "sub/deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(t.path));
}

TEST(RemoveTree, PathThatIsALinkOrMissing) {
  ScratchDir t;
  write(t.path / "target/file.txt", "stays");
  const fs::path link = t.path / "link";
  fs::create_directory_symlink(t.path / "target", link);
  // With a trailing slash POSIX resolves the name through the link to its target, so this spelling
  // would reach the target's files if it were used as it stands.
  for (const std::string& name : {link.string(), link.string() + "/"}) {
    // The first round removed the link, so the second needs a new one.
    if (!fs::exists(fs::symlink_status(link)))
      fs::create_directory_symlink(t.path / "target", link);
    ASSERT_TRUE(RemoveTree(name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << name;
    EXPECT_EQ(testsupport::ReadFile(t.path / "target/file.txt"), "stays") << name;
  }
  // A path that does not exist counts as removed.
  EXPECT_TRUE(RemoveTree((t.path / "missing").string()));
  write(t.path / "single.txt", "x");
  ASSERT_TRUE(RemoveTree((t.path / "single.txt").string()));
  EXPECT_FALSE(fs::exists(t.path / "single.txt"));
}

}  // namespace
}  // namespace lumrik::base::file
