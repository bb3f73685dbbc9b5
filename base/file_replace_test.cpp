/*
 * Exercises TempFile against a real scratch directory. One test feeds Create a scripted source of
 * numbers to force name clashes; the other follows a temporary file through abandonment, both
 * kinds of move and failing directories. Results are judged by listing the directory and reading
 * files back, so leftovers show up as well as wrong content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/file.hpp"
#include "base/scratch_dir_test.hpp"

namespace lumrik::base::file {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using base::testsupport::ScratchDir;

// Sorted because directory iteration has no fixed order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempFileTest, TakenNamesAreSkippedAndLeftAlone) {
  ScratchDir dir;
  std::ofstream(dir.path / "state.json.5.tmp") << "left by a killed writer";
  // The two draws of 5 hit the existing file and 7 is free, so exactly three numbers are used. A
  // fourth draw would run past the vector.
  std::vector<std::uint32_t> draws = {5, 5, 7};
  std::size_t next = 0;
  auto temp =
      TempFile::Create(dir.path.string(), "state.json.*.tmp", [&] { return draws[next++]; });
  ASSERT_TRUE(temp) << temp.error().Text();
  EXPECT_EQ(temp->Path(), (dir.path / "state.json.7.tmp").string());
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(ReadFile(dir.path / "state.json.5.tmp"), "left by a killed writer");

  // Without a star the number goes straight after the pattern.
  auto plain = TempFile::Create(dir.path.string(), "suffixless", [] { return 42u; });
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Path(), (dir.path / "suffixless42").string());
}

TEST(TempFileTest, RemovedUnlessMovedOverItsDestination) {
  ScratchDir dir;
  const fs::path target = dir.path / "target";
  {
    auto temp = TempFile::CreateBeside(target.string());
    ASSERT_TRUE(temp);
    EXPECT_EQ(fs::path(temp->Path()).parent_path(), dir.path);
    EXPECT_TRUE(fs::path(temp->Path()).filename().string().starts_with("target."));
    ASSERT_TRUE(temp->Write("abandoned"));
    // Both objects leave scope at the end of this block; the one remaining name shows that the
    // move itself removed nothing.
    TempFile moved = std::move(*temp);  // the moved-from object must not remove it
    EXPECT_EQ(Names(dir.path).size(), 1u);
  }
  EXPECT_TRUE(Names(dir.path).empty());

  // Both moves, the one that waits for the disk and the one that does not, replace the
  // target whole and leave nothing else; a temporary file left open is closed first.
  for (bool wait_for_disk : {true, false}) {
    // The second pass finds the target left by the first, so it covers replacing an existing file
    // as well as creating one.
    SCOPED_TRACE(wait_for_disk);
    auto temp = TempFile::CreateBeside(target.string());
    ASSERT_TRUE(temp);
    const std::string content = wait_for_disk ? "complete" : "complete, not yet on disk";
    ASSERT_TRUE(temp->Write(content));
    ASSERT_TRUE(wait_for_disk ? temp->ReplaceInto(target.string())
                              : temp->ReplaceIntoUnsynced(target.string()));
    EXPECT_EQ(Names(dir.path), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(target), content);
  }
  auto into_missing = TempFile::CreateBeside(target.string());
  ASSERT_TRUE(into_missing);
  // The rename fails because the destination's directory does not exist.
  EXPECT_FALSE(into_missing->ReplaceIntoUnsynced((dir.path / "missing" / "target").string()));

  // A missing directory is no name clash, so Create gives up on the first attempt with the
  // system's text in lower case.
  auto no_dir = TempFile::Create((dir.path / "missing").string(), "x*");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Text().ends_with(": no such file or directory"))
      << no_dir.error().Text();
}

}  // namespace
}  // namespace lumrik::base::file
