// Windows: the browser's version comes from its file version resource, read through
// version.dll from the system directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/app/controlwindow.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;

TEST(ChromiumFileVersionWin32, ReadsTheVersionResourceAndNamesAFileWithout) {
  const fs::path chrome = fs::path(LUMRIK_BIN_DIR) / "chrome.exe";
  auto version = chromiumFileVersion(chrome);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, "126.0.6478.127");

  base::testsupport::ScratchDir tmp;
  const fs::path bare = tmp.path / "chrome.exe";
  std::ofstream(bare, std::ios::binary) << "MZ no resource";
  auto none = chromiumFileVersion(bare);
  EXPECT_FALSE(none) << "a file without a version resource has no browser version";
}

}  // namespace
}  // namespace lumrik::app
