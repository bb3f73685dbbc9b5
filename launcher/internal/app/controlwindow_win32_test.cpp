// Windows: the browser's version comes from its file version resource, read through
// version.dll from the system directory; its runtime folder's access list is read and,
// when the user lacks the modify right there, extended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/scratch_dir_test.hpp"
#include "base/wine_test.hpp"
#include "launcher/internal/app/controlwindow.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;

// The expected string is the version of the chrome.exe in LUMRIK_BIN_DIR, so replacing that binary
// means changing it here too.
TEST(ChromiumFileVersionWin32, ReadsTheVersionResourceAndNamesAFileWithout) {
  const fs::path chrome = fs::path(LUMRIK_BIN_DIR) / "chrome.exe";
  auto version = ChromiumFileVersion(chrome);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, "126.0.6478.127");

  base::testsupport::ScratchDir tmp;
  const fs::path bare = tmp.path / "chrome.exe";
  // The file exists and opens with the letters MZ, so the failure comes from the missing resource
  // and not from a missing file.
  std::ofstream(bare, std::ios::binary) << "MZ no resource";
  auto none = ChromiumFileVersion(bare);
  EXPECT_FALSE(none) << "a file without a version resource has no browser version";
}

TEST(PrepareChromiumWin32, ChecksAndGrantsModifyOnTheRuntimeFolder) {
  base::testsupport::ScratchDir tmp;
  const fs::path bin = tmp.path / "Chrome-bin";
  fs::create_directories(bin);
  // The folder is there but the executable is not, so the call must fail and name the full path it
  // looked for.
  auto missing = PrepareChromium(bin / "chrome.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "chromium executable not found: " + (bin / "chrome.exe").string());

  std::ofstream(bin / "chrome.exe", std::ios::binary) << "MZ";
  auto sid = platform::CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().Text();
  // The read gives a result around an optional: the first check catches a failed read, the second
  // a folder without a list.
  auto before = platform::ReadDirectoryDACL(bin);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_TRUE(*before) << "a folder of ours has an access list";
  ASSERT_TRUE(PrepareChromium(bin / "chrome.exe"));
  auto after = platform::ReadDirectoryDACL(bin);
  ASSERT_TRUE(after && *after) << after.error().Text();
  // Only under Wine may the entry be absent; elsewhere its absence fails the test.
  if (!AclHasChromiumModifyAccess(**after, *sid)) {
    ASSERT_TRUE(base::testsupport::UnderWine()) << "the grant is missing";
    GTEST_SKIP() << "Wine keeps no access list set on a folder";
  }
}

}  // namespace
}  // namespace lumrik::app
