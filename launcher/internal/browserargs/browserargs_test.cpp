/*
 * Table tests for reading an argument as a switch and for the lists the two validators accept or
 * refuse. In the validator tables an empty error means the list must pass; otherwise the complete
 * message has to match. Rewording a message in the validators therefore means changing the rows
 * here too.
 */
#include "launcher/internal/browserargs/browserargs.hpp"

#include <gtest/gtest.h>

#include "launcher/internal/browserargs/internal.hpp"

namespace lumrik::browserargs {
namespace {

using Args = std::vector<std::string>;

TEST(BrowserargsTest, ChromiumSwitchReading) {
  struct Case {
    std::string_view arg;
    std::optional<std::string_view> name, value;
  };
  // The "--" row pins the odd reading that callers rely on catching first: one dash is the prefix
  // and the other the name. "--lang= En" shows that the value keeps its space and capital while
  // names are lowered, and "-ep" that a missing value reads as empty.
  const Case cases[] = {
      {"--User-Data-Dir=C:\\X Y", "user-data-dir", "C:\\X Y"},
      {"-ep", "ep", ""},
      {"/user-data-dir=x=y", "user-data-dir", "x=y"},
      {"--", "-", ""},
      {"--lang= En", "lang", " En"},
      {"-", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"word", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto sw = ChromiumSwitch(c.arg);
    // Stops the test on a mismatch, so the expected name and value are dereferenced below only
    // when the row has them.
    ASSERT_EQ(sw.has_value(), c.name.has_value()) << c.arg;
    if (!sw) continue;
    EXPECT_EQ(sw->name, *c.name) << c.arg;
    EXPECT_EQ(sw->value, *c.value) << c.arg;
  }
}

TEST(BrowserargsTest, AdditionalArguments) {
  struct Case {
    Args args;
    std::string_view error;  // empty: passes
  };
  // The refused rows vary letter case, prefix and surrounding blanks, none of which may get an
  // owned switch through. Expected texts are raw strings because quoting escapes the argument: the
  // single backslash in C:\x appears doubled, and the tab appears as a backslash and a t.
  const Case cases[] = {
      {{}, ""},
      {{"--lang=de", "--proxy-server=socks5://127.0.0.1:1080", "word", "--no-first-run"}, ""},
      {{"--lang=de", "  --  "}, R"(Chromium switch terminator "  --  " is reserved by Launcher)"},
      {{"--User-Data-DIR=C:\\x"},
       R"(Chromium switch "--User-Data-DIR=C:\\x" is reserved by Launcher)"},
      {{"-ep=pipe"}, R"(Chromium switch "-ep=pipe" is reserved by Launcher)"},
      {{"/lumrik-launch=control"},
       R"(Chromium switch "/lumrik-launch=control" is reserved by Launcher)"},
      {{"\t--single-argument"}, R"(Chromium switch "\t--single-argument" is reserved by Launcher)"},
  };
  for (const auto& c : cases) {
    auto r = ValidateEnvironmentAdditional(c.args);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(BrowserargsTest, EnvironmentLaunchList) {
  const std::string mode = "--lumrik-launch=environment";
  const std::string dir = "--user-data-dir=/data/env";
  struct Case {
    Args args;
    std::string_view error;
  };
  // A blank after "environment" passes because the argument is trimmed as a whole, but one right
  // after "=" belongs to the value and fails. The row with only "--lang=de" lacks both required
  // switches and expects the launch mode message, which fixes the order of the two count checks.
  const Case cases[] = {
      {{mode, dir, "--lang=de"}, ""},
      {{"--lumrik-launch=environment ", dir}, ""},
      {{"--lumrik-launch=Environment", dir},
       R"(environment Chromium has invalid launch mode "--lumrik-launch=Environment")"},
      {{"--lumrik-launch= environment", dir},
       R"(environment Chromium has invalid launch mode "--lumrik-launch= environment")"},
      {{mode, "--user-data-dir=   "},
       R"(environment Chromium has empty user data directory switch "--user-data-dir=   ")"},
      {{mode, "--user-data-dir"},
       R"(environment Chromium has empty user data directory switch "--user-data-dir")"},
      {{mode, dir, " -- "},
       R"(Chromium switch terminator " -- " would hide Launcher-owned switches)"},
      {{mode, dir, "--ep"},
       R"(browser arguments already contain Launcher-owned endpoint switch "--ep")"},
      {{mode, dir, "--single-argument"},
       R"(Chromium switch "--single-argument" would hide Launcher-owned switches)"},
      {{mode, dir, "--user-data-dir=/other"},
       "environment Chromium requires exactly one user-data-dir switch, got 2"},
      {{"--lang=de"}, "environment Chromium requires exactly one lumrik-launch switch, got 0"},
      {{mode, mode, dir}, "environment Chromium requires exactly one lumrik-launch switch, got 2"},
      {{mode}, "environment Chromium requires exactly one user-data-dir switch, got 0"},
      // The first failing argument wins over later ones and over the counts.
      {{"--ep=x", "--lumrik-launch=control"},
       R"(browser arguments already contain Launcher-owned endpoint switch "--ep=x")"},
  };
  for (const auto& c : cases) {
    auto r = ValidateEnvironmentLaunch(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // Leaves the test if a list passes unexpectedly, before error() is read from a successful
      // result.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumrik::browserargs
