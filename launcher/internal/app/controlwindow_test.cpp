/*
 * Exercises the browser preparation against real scratch directories, except for the access-list
 * and argument tests, which work on values in memory. Folder rights are set up as permission bits
 * and read back the same way, and a version resource is a text file beside the executable.
 * Table-driven tests name the failing case in their messages. Failures are checked by error text,
 * and where a file or folder must stay untouched, by its state afterwards.
 */
#include "launcher/internal/app/controlwindow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::app {
namespace {

namespace fs = std::filesystem;

// Restores the owner's rights first, so a test that took them away still cleans up.
class TempDir {
 public:
  ~TempDir() {
    // This body runs before dir_ is destroyed, so the owner's rights are back before the scratch
    // directory goes. The error code overload keeps a failure from throwing out of the destructor.
    std::error_code ec;
    fs::permissions(dir_.path, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  const fs::path& path() const { return dir_.path; }

 private:
  base::testsupport::ScratchDir dir_{"controlwindow"};
};

void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the code under test opens it.
  std::ofstream(p, std::ios::binary) << content;
}

using base::testsupport::ReadFile;

fs::perms Perms(const fs::path& p) { return fs::status(p).permissions(); }

TEST(AclHasChromiumModifyAccess, Entries) {
  constexpr std::uint8_t inherit = kObjectInheritAce | kContainerInheritAce;
  const std::string me = "S-me";
  struct Case {
    const char* what;
    AccessList dacl;
    bool expected;
  };
  // Each rejected entry spoils one property of the accepted one: a flag, a mask bit, the SID or
  // the type. The case that is a bit short clears 0x10000, turning 0x1301BF into 0x1201BF, which
  // shows that a partial match is not enough.
  const Case cases[] = {
      {"explicit entry", {AccessEntry{0, inherit, kRequiredChromiumModifyMask, me}}, true},
      {"inherited entry counts",
       {AccessEntry{0, inherit | kInheritedAce, 0x1F01FF /* full control */, me}},
       true},
      {"no container inheritance",
       {AccessEntry{0, kObjectInheritAce, kRequiredChromiumModifyMask, me}},
       false},
      {"inherit-only",
       {AccessEntry{0, inherit | kInheritOnlyAce, kRequiredChromiumModifyMask, me}},
       false},
      {"no-propagate",
       {AccessEntry{0, inherit | kNoPropagateInheritAce, kRequiredChromiumModifyMask, me}},
       false},
      {"a bit short",
       {AccessEntry{0, inherit, kRequiredChromiumModifyMask & ~0x10000u, me}},
       false},
      {"a group's entry", {AccessEntry{0, inherit, kRequiredChromiumModifyMask, "S-users"}}, false},
      {"a deny entry", {AccessEntry{1, inherit, kRequiredChromiumModifyMask, me}}, false},
      {"unreadable entries are skipped",
       {std::nullopt, AccessEntry{0, inherit, kRequiredChromiumModifyMask, me}},
       true},
      {"empty list", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AclHasChromiumModifyAccess(c.dacl, me), c.expected) << c.what;
}

TEST(PrepareChromium, MissingExecutableNamesThePathAndTouchesNoPermission) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "Chrome-bin";
  fs::create_directories(bin);
  // Without the owner's write bit this folder would qualify for a grant, so unchanged permissions
  // at the end prove that the missing executable stopped the call earlier.
  fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = PrepareChromium(bin / "chrome");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "chromium executable not found: " + (bin / "chrome").string());
  EXPECT_EQ(Perms(bin), fs::perms::owner_read | fs::perms::owner_exec);
}

TEST(PrepareChromium, GrantsTheUserModifyOnTheRuntimeFolderWhenMissing) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "Chrome-bin";
  WriteFile(bin / "chrome", "");
  // The user's right only through the group and others' bits: an explicit grant follows.
  fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_all |
                           fs::perms::others_all);
  // The folder starts at 0577. The owner's entry lacks the write rights, and the group's and
  // others' entries carry different SIDs, so none matches. The grant adds 0700, giving 0777.
  ASSERT_TRUE(PrepareChromium(bin / "chrome"));
  EXPECT_EQ(Perms(bin), fs::perms::all);

  // Sufficient already: left as it is.
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read);
  // Mode 0740 already gives the owner's entry the full mask. A needless grant would not show in
  // these bits, but a change to the group's or others' bits would.
  ASSERT_TRUE(PrepareChromium(bin / "chrome"));
  EXPECT_EQ(Perms(bin), fs::perms::owner_all | fs::perms::group_read);
}

// Compares whole files byte for byte, so member order, indentation, escaping and the final newline
// are all part of what is checked.
TEST(DisableMainPasswordSaving, Preferences) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // empty: an error is expected
    // Decides the branch in the loop below: an empty text means the call must succeed and after is
    // compared.
    std::string error;
  };
  const Case cases[] = {
      {"no file yet", std::nullopt, "{\n  \"credentials_enable_service\": false\n}\n", ""},
      {"already false is rewritten all the same", "{\"credentials_enable_service\":false}",
       "{\n  \"credentials_enable_service\": false\n}\n", ""},
      {"other members kept, every object sorted, numbers exact",
       R"({"zeta":{"b":1.0,"a":[{"y":2,"x":12345678901234567890}]},"credentials_enable_service":true,"alpha":"<&>"})",
       "{\n  \"alpha\": \"\\u003c\\u0026\\u003e\",\n  \"credentials_enable_service\": false,\n"
       "  \"zeta\": {\n    \"a\": [\n      {\n        \"x\": 12345678901234567890,\n"
       "        \"y\": 2\n      }\n    ],\n    \"b\": 1.0\n  }\n}\n",
       ""},
      {"a literal null is read as an empty profile", "null",
       "{\n  \"credentials_enable_service\": false\n}\n", ""},
      {"an array", "[1]", "",
       "parse Chromium preferences: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"not JSON", "{", "", "parse Chromium preferences: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's Preferences file from becoming the next
    // one's input.
    TempDir tmp;
    const fs::path prefs = tmp.path() / "Default" / "Preferences";
    if (c.before) WriteFile(prefs, *c.before);
    auto r = DisableMainPasswordSaving(tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(ReadFile(prefs), c.after) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
      // A refused file must keep its exact bytes. Dereferencing before is valid here because each
      // error case in the table supplies a file.
      EXPECT_EQ(ReadFile(prefs), *c.before) << c.what;
    }
  }
}

TEST(DisableMainPasswordSaving, UnwritableProfileFails) {
  TempDir tmp;
  // With a plain file named Default, opening Default/Preferences fails for a reason other than
  // absence, so the call must report a read error instead of starting an empty profile.
  WriteFile(tmp.path() / "Default", "a file where the folder should be");
  auto r = DisableMainPasswordSaving(tmp.path());
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest of the message is the system's own wording.
  EXPECT_EQ(r.error().Text().rfind("read Chromium preferences: ", 0), 0u) << r.error().Text();
}

TEST(ChromiumFileVersion, VersionResource) {
  struct Case {
    const char* what;
    std::optional<std::string> resource;
    std::string expected;  // "error:" prefix for a failure text
  };
  // The text is 7 characters long, so padding it with 1048576 - 7 spaces lands exactly on the size
  // limit. The spaces are trimmed before parsing, and one more byte must be refused by size alone.
  const std::string max_size = "1.2.3.4" + std::string((1u << 20) - 7, ' ');
  // The two error texts tell the stages apart: a bad size is refused before reading, a bad format
  // after it. 65536 is the first value that no longer fits a 16-bit part.
  const Case cases[] = {
      {"four parts", "126.0.6478.127\n", "126.0.6478.127"},
      {"zeros print as 0", "0.00.0.1", "0.0.0.1"},
      {"largest accepted size", max_size, "1.2.3.4"},
      {"one byte more", max_size + " ", "error:invalid Chromium version resource size"},
      {"empty resource", "", "error:invalid Chromium version resource size"},
      {"three parts", "1.2.3", "error:invalid Chromium version resource"},
      {"part above 16 bits", "1.65536.0.0", "error:invalid Chromium version resource"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path exe = tmp.path() / "chrome";
    WriteFile(exe, "");
    if (c.resource) WriteFile(tmp.path() / "chrome.version", *c.resource);
    auto r = ChromiumFileVersion(exe);
    if (c.expected.starts_with("error:")) {
      ASSERT_FALSE(r) << c.what;
      // Skips the six characters of "error:" to leave the expected message.
      EXPECT_EQ(r.error().Text(), c.expected.substr(6)) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(*r, c.expected) << c.what;
    }
  }
  // No version file is written here, so the size query itself fails and its wrapping prefix is
  // what the test looks for.
  TempDir tmp;
  auto none = ChromiumFileVersion(tmp.path() / "chrome");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("read Chromium version size: ", 0), 0u);
}

TEST(MainChromiumArgs, FixedOrder) {
  const auto args = MainChromiumArgs("https://app.example/x", "/u/MainBrowser/UserData", "1.2.3.4");
  const std::vector<std::string> expected = {
      "--app=https://app.example/x",
      "--lumrik-launch=control",
      "--user-data-dir=/u/MainBrowser/UserData",
      "--no-first-run",
      "--user-agent=" + useragent::Control("1.2.3.4"),
      "--disable-features=Translate,BlockInsecurePrivateNetworkRequests,"
      "PrivateNetworkAccessSendPreflights,LocalNetworkAccessChecks",
      "--test-type",
      "--window-size=1400,800",
  };
  // Comparing whole vectors catches an added, missing or moved argument as well as a changed one.
  EXPECT_EQ(args, expected);
  // The user agent is the fifth argument, index 4, and an empty version must not drop it or shift
  // its place.
  EXPECT_EQ(MainChromiumArgs("u", "d", "")[4], "--user-agent=" + useragent::Control(""));
}

}  // namespace
}  // namespace lumrik::app
