/*
 * Checks the fallback rule directly with a table of cases, then GetDisplays and GetCursorPosition
 * through a desktop description file. The second test steers them by the process environment, so
 * it clears the variable before and after use.
 */
#include "launcher/internal/monitorlayout/monitorlayout.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace lumrik::monitorlayout {
namespace {

TEST(Displays, MonitorsElseThePrimaryScreen) {
  const std::vector<Display> two = {{-1920, 0, 1920, 1080, false}, {0, 0, 2560, 1440, true}};
  struct Case {
    const char* what;
    std::optional<std::vector<Display>> monitors;
    Resolution screen;
    std::vector<Display> want;
  };
  // The first case gives a screen size that differs from both monitors, to show that it is ignored
  // once monitors are listed.
  const Case cases[] = {
      {"monitors in enumeration order", two, {800, 600}, two},
      {"enumeration failed", std::nullopt, {1920, 1080}, {{0, 0, 1920, 1080, true}}},
      {"no monitor listed", std::vector<Display>{}, {1280, 720}, {{0, 0, 1280, 720, true}}},
      {"nothing known", std::nullopt, {0, 1080}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::DisplaysOrPrimary(c.monitors, c.screen), c.want) << c.what;
}

TEST(Displays, TheDesktopStandInSuppliesDisplaysAndCursor) {
  ::unsetenv("LUMRIK_DESKTOP");
  EXPECT_EQ(GetDisplays(), (std::vector<Display>{{0, 0, 1920, 1080, true}}));
  EXPECT_FALSE(GetCursorPosition());

  // The process id in the name keeps test processes running at the same time apart.
  const auto path = std::filesystem::temp_directory_path() /
                    ("monitorlayout-test-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // it is read.
  std::ofstream(path) << R"({"displays":[{"x":-1280,"y":0,"width":1280,"height":1024},)"
                         R"({"x":0,"y":0,"width":1920,"height":1080,"primary":true}],)"
                         R"("cursor":{"x":-5,"y":7}})";
  ::setenv("LUMRIK_DESKTOP", path.c_str(), 1);
  EXPECT_EQ(GetDisplays(),
            (std::vector<Display>{{-1280, 0, 1280, 1024, false}, {0, 0, 1920, 1080, true}}));
  EXPECT_EQ(GetCursorPosition(), (Point{-5, 7}));
  ::unsetenv("LUMRIK_DESKTOP");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace lumrik::monitorlayout
