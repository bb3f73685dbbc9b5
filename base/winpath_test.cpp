#include "base/winpath.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::winpath {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(WinpathTest, Clean) {
  const PathCase cases[] = {
      {"", "."},
      {"abc/def/../ghi", R"(abc\ghi)"},
      {"abc/./../def", "def"},
      {"../../abc", R"(..\..\abc)"},
      {"/../abc", R"(\abc)"},
      {"/", R"(\)"},
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {"//abc//", R"(\\abc\\)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      // A relative path must not turn into a drive or a device path.
      {"a/../c:", R"(.\c:)"},
      {"a/../c:/a", R"(.\c:\a)"},
      {"a/../../c:", R"(..\c:)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {"foo:bar", "foo:bar"},
      {R"(\a\..\??\c:\x)", R"(\.\??\c:\x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(WinpathTest, Join) {
  EXPECT_EQ(Join({"directory", "file"}), R"(directory\file)");
  EXPECT_EQ(Join({R"(C:\Windows\)", "System32"}), R"(C:\Windows\System32)");
  EXPECT_EQ(Join({R"(C:\Windows\)", ""}), R"(C:\Windows)");
  EXPECT_EQ(Join({"C:", "a", "b"}), R"(C:a\b)") << "a bare drive stays drive-relative";
  EXPECT_EQ(Join({"C:", "", R"(\a)"}), R"(C:\a)");
  EXPECT_EQ(Join({"C:", ""}), "C:.");
  EXPECT_EQ(Join({R"(\\host\share)", "foo"}), R"(\\host\share\foo)");
  EXPECT_EQ(Join({"//host/share", "foo/bar"}), R"(\\host\share\foo\bar)");
  EXPECT_EQ(Join({R"(\)", R"(\\a)"}), R"(\a)")
      << "separators of later elements never form a UNC prefix";
  EXPECT_EQ(Join({R"(\)", "??"}), R"(\.\??)");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join(std::vector<std::string>{R"(C:\Users\me)", "Lumrik", "..", "Lumrik-Test"}),
            R"(C:\Users\me\Lumrik-Test)");
}

TEST(WinpathTest, IsAbsAndVolume) {
  for (std::string_view p :
       {R"(C:\)", R"(c:\a\b)", "c:/a/b", R"(\\host\share)", R"(\\host\share\foo)",
        "//host/share/foo/bar", R"(\\?\a\b\c)", R"(\??\a\b\c)"})
    EXPECT_TRUE(IsAbs(p)) << p;
  for (std::string_view p : {"", "c:", R"(c:a\b)", R"(\)", "/", R"(\Windows)", R"(c\)", "c::"})
    EXPECT_FALSE(IsAbs(p)) << p;
  EXPECT_EQ(VolumeName(R"(\\host\share\x)"), R"(\\host\share)");
  EXPECT_EQ(VolumeName(R"(\\.\UNC\host\share\x)"), R"(\\.\UNC\host\share)");
  EXPECT_EQ(VolumeName(R"(C:\x)"), "C:");
  EXPECT_EQ(VolumeName(R"(\x)"), "");
}

TEST(WinpathTest, Rel) {
  struct Case {
    std::string_view base, target, want;  // "err": no relative path
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"ab/cd", "ab/cde", R"(..\cde)"},
      {"a/b", "a/b/../c", R"(..\c)"},
      {"a/b/c", "a/c/d", R"(..\..\c\d)"},
      {"a/b/c/d/", "a/b", R"(..\..)"},
      {"../../a/b", "../../a/b/c/d", R"(c\d)"},
      {"/", "/a/b", R"(a\b)"},
      {".", "..", ".."},
      {R"(C:a\b\c)", "C:a/b/d", R"(..\d)"},
      {R"(C:\Projects)", R"(c:\projects\src)", "src"},
      {R"(C:\Projects\a\..)", R"(c:\projects)", "."},
      {R"(\\host\share)", R"(\\host\share\file.txt)", "file.txt"},
      {"..", ".", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {R"(C:\)", R"(D:\)", "err"},
      {R"(\\host\share\a)", R"(\\other\share\a)", "err"},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == "err") {
      ASSERT_FALSE(got) << c.base << " -> " << c.target << " gave " << *got;
      EXPECT_EQ(got.error().Text(),
                fmt::format("Rel: can't make {} relative to {}", c.target, c.base));
    } else {
      ASSERT_TRUE(got) << c.base << " -> " << c.target << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(WinpathTest, CaseInsensitiveComparisonAndContainment) {
  EXPECT_TRUE(EqualFold("Lumrik-Test", "LUMRIK-test"));
  EXPECT_TRUE(EqualFold("Ärger", "äRGER")) << "non-ASCII letters fold too";
  EXPECT_FALSE(EqualFold("straße", "STRASSE")) << "simple folding only, like Windows names";
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
  EXPECT_FALSE(EqualFold("abc", "ab"));

  EXPECT_TRUE(SamePath(R"(C:\Users\Me\AppData\..\AppData)", "c:/users/me/appdata/"));
  EXPECT_FALSE(SamePath(R"(C:\a)", R"(D:\a)"));

  struct Case {
    std::string_view parent, candidate;
    bool inside;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Lumrik)", R"(C:\Program Files\Lumrik)", true},
      {R"(C:\Program Files\Lumrik)", R"(c:\program files\lumrik\bin)", true},
      {R"(C:\Users\me\Lumrik)", R"(C:\Users\me\Lumrik-Test)", false},
      {R"(C:\Users\me\Lumrik\bin)", R"(C:\Users\me\Lumrik)", false},
      {R"(C:\a)", R"(D:\a\b)", false},
      {R"(C:\a)", R"(C:\a\..b)", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameOrChild(c.parent, c.candidate), c.inside) << c.parent << " / " << c.candidate;
}

TEST(WinpathTest, SplitBaseDir) {
  EXPECT_EQ(Split(R"(C:\a\\b/c\)"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split(R"(\\host\share\x)"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(Base(R"(C:\a\b\)"), "b");
  EXPECT_EQ(Base(R"(C:\)"), R"(\)");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir(R"(C:\a\b)"), R"(C:\a)");
  EXPECT_EQ(Dir(R"(\\host\share\x)"), R"(\\host\share\)");
  EXPECT_EQ(Dir("file"), ".");
}

}  // namespace
}  // namespace lumrik::base::winpath
