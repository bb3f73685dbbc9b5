/*
 * Compares the User-Agent texts with whole literal strings, so a changed space, order or token
 * fails. Versions and channels are passed in explicitly, which keeps the results independent of
 * the build's own values.
 */
#include "launcher/internal/useragent/useragent.hpp"

#include <gtest/gtest.h>

namespace lumrik::useragent {
namespace {

TEST(UserAgentTest, TextsPerChannel) {
  struct Case {
    const char* channel;
    const char* launcher;
    const char* updater;
  };
  const Case cases[] = {
      {"stable", "Lumrik-Launcher/1.4.2 (channel=stable)",
       "Lumrik-Launcher/1.4.2 (channel=stable) Lumrik-Updater/1.4.0"},
      {"test", "Lumrik-Launcher/1.4.2 (channel=test)",
       "Lumrik-Launcher/1.4.2 (channel=test) Lumrik-Updater/1.4.0"},
  };
  for (const Case& c : cases) {
    // Both channels share the checks below; the trace names the one that failed.
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(Launcher("1.4.2", c.channel), c.launcher);
    // The two versions differ, so swapping them would show.
    EXPECT_EQ(Updater("1.4.2", c.channel, "1.4.0"), c.updater);
  }
}

TEST(UserAgentTest, ControlCarriesChromeTokenOnlyWithAVersion) {
  EXPECT_EQ(Control("126.0.6478.127", "1.4.2", "stable"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/126.0.6478.127 Safari/537.36 Lumrik-Control/1.4.2 (channel=stable)");
  EXPECT_EQ(Control("", "1.4.2", "test"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Safari/537.36 Lumrik-Control/1.4.2 (channel=test)");
}

}  // namespace
}  // namespace lumrik::useragent
