#include "base/utf8path.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/scratch_dir_test.hpp"

namespace lumrik::base {
namespace {

// Names outside ASCII (and outside every ANSI code page at once) keep their letters both
// ways and reach the file system as they are.
TEST(UTF8Path, NonAsciiNamesRoundTripAndOpen) {
  const std::string name = "Lumrik 测试 Данные é";
  EXPECT_EQ(PathToUTF8(PathFromUTF8(name)), name);
#ifdef _WIN32
  EXPECT_EQ(PathFromUTF8(name).wstring(),
            L"Lumrik \u6d4b\u8bd5 \u0414\u0430\u043d\u043d\u044b\u0435 \u00e9");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(PathFromUTF8("a\xff").wstring(), L"a\ufffd");
#endif
  testsupport::ScratchDir dir;
  const std::filesystem::path file = dir.path / PathFromUTF8(name);
  std::FILE* out = OpenFile(file, "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("x", out);
  std::fclose(out);
  bool listed = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    listed |= PathToUTF8(e.path().filename()) == name;
  EXPECT_TRUE(listed);
  EXPECT_EQ(testsupport::ReadFile(file), "x");
}

}  // namespace
}  // namespace lumrik::base
