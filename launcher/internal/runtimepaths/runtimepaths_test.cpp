/*
 * Checks how the launcher's paths are derived, which inputs are refused and with what exact text,
 * how directory containment is decided, and which environment variable supplies the local
 * application data folder. The path tests work on names alone, so directories such as
 * "/opt/lumrik" need not exist. The last test changes the process environment, which the others do
 * not read through LocalAppData because they pass their directories explicitly.
 */
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumrik::runtimepaths {
namespace {

namespace fs = std::filesystem;

TEST(RuntimepathsTest, ResolvesEveryPathForEachChannel) {
  // Covers the clean-up in one call: outer blanks and the tab are trimmed, "/./" collapses and
  // trailing slashes go.
  auto p = ResolveForChannel("  /opt/lumrik/./bin/  ", "\t/home/me/.local/share//", "test");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->InstallDir, "/opt/lumrik/bin");
  EXPECT_EQ(p->ConfigFile, "/opt/lumrik/bin/config.json");
  EXPECT_EQ(p->GatewayExecutable, "/opt/lumrik/bin/" + ExecutableName("Portvane"));
  EXPECT_EQ(p->UserRoot, "/home/me/.local/share/Lumrik-Test");
  EXPECT_EQ(p->ChromiumExecutable,
            "/home/me/.local/share/Lumrik-Test/Chrome-bin/" + ExecutableName("chrome"));
  const std::vector<fs::path> want{"/home/me/.local/share/Lumrik-Test/MainBrowser/UserData",
                                   "/home/me/.local/share/Lumrik-Test/Accounts",
                                   "/home/me/.local/share/Lumrik-Test/Launcher/Logs",
                                   "/home/me/.local/share/Lumrik-Test/Gateway/Config",
                                   "/home/me/.local/share/Lumrik-Test/Gateway/Logs",
                                   "/home/me/.local/share/Lumrik-Test/Gateway/Runtime",
                                   "/home/me/.local/share/Lumrik-Test/Update"};
  // Compares order as well as content, so reordering the list in WritableDirectories fails here.
  EXPECT_EQ(p->WritableDirectories(), want);
  EXPECT_EQ(p->MainBrowserUserDataDir, want[0]);
  EXPECT_EQ(p->UpdateDir, want[6]);

  auto stable = ResolveForChannel("/opt/lumrik", "/data", "stable");
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->UserRoot, "/data/Lumrik");

  // A relative directory is resolved against the current one, and "inst/.." cancels out without
  // "inst" having to exist.
  auto relative = ResolveForChannel("inst/../inst2", "data", "stable");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->InstallDir, (fs::current_path() / "inst2").lexically_normal());
  EXPECT_TRUE(relative->UserRoot.is_absolute());
}

TEST(RuntimepathsTest, Refusals) {
  struct Case {
    std::string_view install, app_data, channel, error;
  };
  // The first row shows that channel names are case-sensitive, unlike the path comparison in the
  // overlap rows. The blank rows show that whitespace alone counts as missing. In the last row the
  // install directory "/" contains every absolute path, so it overlaps any per-user root.
  const Case cases[] = {
      {"/opt/x", "/data", "Stable", R"(unknown release channel "Stable")"},
      {" \t", "/data", "stable", "install directory is required"},
      {"/opt/x", "  ", "stable", "LOCALAPPDATA is required"},
      {"/opt/x", "", "test", "LOCALAPPDATA is required"},
      // Overlap in either direction or equality, in any letter case.
      {"/data/Lumrik/bin", "/data", "stable",
       "install directory and per-user root must not overlap"},
      {"/data/LUMRIK", "/data", "stable", "install directory and per-user root must not overlap"},
      {"/data", "/data", "stable", "install directory and per-user root must not overlap"},
      {"/", "/data", "test", "install directory and per-user root must not overlap"},
  };
  for (const auto& c : cases) {
    auto p = ResolveForChannel(c.install, c.app_data, c.channel);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(p) << c.install << " / " << c.app_data;
    EXPECT_EQ(p.error().Text(), c.error);
  }
  // A sibling whose name merely begins with the product ID does not overlap.
  EXPECT_TRUE(ResolveForChannel("/data/Lumrik-Test", "/data", "stable"));
  // "Lumrik2" and "Lumrik" differ as whole components, though a plain string prefix test would
  // call this an overlap.
  EXPECT_TRUE(ResolveForChannel("/data/Lumrik2/bin", "/data", "stable"));
}

TEST(RuntimepathsTest, SameOrChildWorksOnWholeComponents) {
  EXPECT_TRUE(SameOrChild("/a/b", "/a/b"));
  // The trailing slash leaves an empty last component in the parent, which must be skipped rather
  // than matched against "c".
  EXPECT_TRUE(SameOrChild("/a/b/", "/A/B/c"));
  // The root has no components below it, so the comparison loop never runs and every absolute path
  // counts as inside.
  EXPECT_TRUE(SameOrChild("/", "/a"));
  EXPECT_FALSE(SameOrChild("/a/b", "/a/bc"));
  EXPECT_FALSE(SameOrChild("/a/b/c", "/a/b"));
  // Normalizing turns the candidate into "/a/c" before comparing, so the spelled-out "/a/b" prefix
  // does not count.
  EXPECT_FALSE(SameOrChild("/a/b", "/a/b/../c"));
}

TEST(RuntimepathsTest, LocalAppDataStandIn) {
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, because changing the environment may invalidate the pointer
  // getenv returned.
  const std::string home = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/me", 1);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty XDG_DATA_HOME is treated as unset and falls through to HOME, whereas an empty
  // LOCALAPPDATA below is returned as it is.
  EXPECT_EQ(LocalAppData(), "/home/me/.local/share");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(LocalAppData(), "/xdg");
  ::setenv("LOCALAPPDATA", "/lad", 1);
  // XDG_DATA_HOME is still "/xdg" at this point, so this proves precedence and not just a
  // fallback.
  EXPECT_EQ(LocalAppData(), "/lad");
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(LocalAppData(), "") << "an empty LOCALAPPDATA must surface as missing";
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With all three variables gone the result is empty, which ResolveForChannel refuses as a
  // missing LOCALAPPDATA.
  EXPECT_EQ(LocalAppData(), "");
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace lumrik::runtimepaths
