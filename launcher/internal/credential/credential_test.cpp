/*
 * Pins the normalising of user IDs and bearer tokens through tables of input and expected text,
 * then exercises sealing and unsealing against real scratch directories. An empty result stands
 * for refusal in the tables, while the protection calls report failure through their result.
 * Objects opened on one directory share nothing but its key file, so the order of calls that
 * create, read or damage that file matters.
 */
#include "launcher/internal/credential/credential.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/scratch_dir_test.hpp"
#include "base/wine_test.hpp"

namespace lumrik::credential {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ScratchDir;

TEST(UserIDTest, Rule) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string id128(128, 'a');
  // Both edges of each rule are here: 128 characters pass and 129 do not; "com1" is refused as a
  // whole name, while "COM0" and "COM10" fall outside the device range.
  const Case cases[] = {
      {"  user_01 \t", "user_01"},
      {"\u00a0A-b_9\u3000", "A-b_9"},  // Unicode white space is trimmed too
      {id128, id128},
      {id128 + "a", ""},
      {"", ""},
      {"   ", ""},
      {"user 01", ""},
      {"user.01", ""},
      {"user/01", ""},
      {"usér", ""},
      {"con", ""},
      {"Lpt9", ""},
      {"AUX", ""},
      {"nUl", ""},
      {"prn", ""},
      {"com1", ""},
      {"COM0", "COM0"},
      {"LPT0", "LPT0"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeUserID(c.in), c.want) << "input: " << c.in;
}

TEST(BearerTokenTest, PrefixIsRemovedOnce) {
  struct Case {
    std::string in;
    std::string token;
  };
  // White space goes before the prefix is looked for: "Bearer    " shrinks to "Bearer", which has
  // no space left to match, so the word itself is the token.
  const Case cases[] = {
      {"  BEARER    abc.def  ", "abc.def"},
      {"bearer xyz", "xyz"},
      {"Bearer Bearer xyz", "Bearer xyz"},
      {"Bearer", "Bearer"},
      {"Bearerxyz", "Bearerxyz"},
      {"Bearer\txyz", "Bearer\txyz"},
      {"Bearer    ", "Bearer"},
      {"\t\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::NormalizeBearerToken(c.in), c.token) << "input: " << c.in;
    // With no token the header is empty too, never a bare "Bearer ".
    EXPECT_EQ(BearerAuthorizationHeader(c.in), c.token.empty() ? "" : "Bearer " + c.token);
  }
}

TEST(UserDataProtectionTest, OnlyTheSameKeyAndEntropyUnprotect) {
  ScratchDir mine, other;
  auto protection = NewUserDataProtection(mine.path.string());
  auto blob = protection->Protect("secret", "purpose");
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_EQ(blob->find("secret"), std::string::npos);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((mine.path / "data-protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  EXPECT_EQ(NewUserDataProtection(mine.path.string())->Unprotect(*blob, "purpose"), "secret")
      << "a second process reads the key that the first created";
  EXPECT_FALSE(protection->Unprotect(*blob, "other purpose"));
  // Wine's DPAPI keeps no integrity check; Windows' refuses a changed blob.
  if (!base::testsupport::UnderWine()) {
    // Changes one bit in a copy, because the intact blob is still needed below.
    std::string flipped = *blob;
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_FALSE(protection->Unprotect(flipped, "purpose"));
  }
  EXPECT_FALSE(protection->Unprotect("short", "purpose"));

#ifndef _WIN32
  // The POSIX stand-in's key lives in the per-user root; DPAPI's key is the user's own.
  auto stranger = NewUserDataProtection(other.path.string());
  // Must run before the stranger's first Protect, which creates a key and would spoil the check
  // for its absence.
  auto refused = stranger->Unprotect(*blob, "purpose");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(other.path / "data-protection.key")) << "reading creates no key";
  ASSERT_TRUE(stranger->Protect("x", ""));
  EXPECT_FALSE(stranger->Unprotect(*blob, "purpose")) << "another key cannot read it";
#endif
}

#ifndef _WIN32
TEST(UserDataProtectionTest, KeyThatOthersCanReadIsRefused) {
  ScratchDir root;
  const fs::path key = root.path / "data-protection.key";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // mode changes.
  std::ofstream(key) << std::string(32, 'k');
  ::chmod(key.c_str(), 0644);
  auto protected_blob = NewUserDataProtection(root.path.string())->Protect("secret", "");
  ASSERT_FALSE(protected_blob);
  EXPECT_THAT(protected_blob.error().Text(), ::testing::HasSubstr("is not private"));
  ::chmod(key.c_str(), 0600);
  // Truncating keeps mode 0600, so this refusal comes from the content and not from the
  // permissions.
  std::ofstream(key, std::ios::trunc) << "short";
  EXPECT_FALSE(NewUserDataProtection(root.path.string())->Protect("secret", ""));
  std::ifstream in(key);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "short") << "a bad key is never replaced behind its owner's back";
}
#endif

}  // namespace
}  // namespace lumrik::credential
