/*
 * Runs the token store against real files in a scratch directory, with the platform's own data
 * protection. Tests put a plain or sealed file in place or call Set and Clear, then compare
 * memory, file contents and often a second store opened on the same path, which stands for the
 * next start of the program. Together they check that bad files are left alone, plain records
 * become sealed, and failed writes or deletions have the intended effect on the identity.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/credential/credential.hpp"

namespace lumrik::credential {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using base::testsupport::ScratchDir;

// A per-user root with its protection and the control window's token file inside it.
struct TokenFixture {
  // Declared first because the protection and the file path are initialized from it, in
  // declaration order.
  ScratchDir root;
  std::shared_ptr<const UserDataProtection> protection = NewUserDataProtection(root.path.string());
  fs::path file = root.path / "MainBrowser/UserData/launcher_token";

  std::unique_ptr<TokenStore> Open() const { return NewTokenStore(file.string(), protection); }
  // Builds what the store itself writes: the header, then a blob with the same header as entropy.
  // Passing another protection gives a file this fixture's store cannot open.
  std::string Sealed(std::string_view text, const UserDataProtection& by) const {
    return std::string(detail::kSealedHeader) + *by.Protect(text, detail::kSealedHeader);
  }
  void Put(std::string_view content) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
};

// Takes the token in its normalized form, without the prefix.
void ExpectSignedIn(const TokenStore& store, std::string_view token, std::string_view user) {
  EXPECT_TRUE(store.HasToken());
  EXPECT_EQ(store.AuthorizationHeader(), "Bearer " + std::string(token));
  EXPECT_EQ(store.UserID(), user);
}

void ExpectSignedOut(const TokenStore& store) {
  EXPECT_FALSE(store.HasToken());
  EXPECT_EQ(store.AuthorizationHeader(), "");
  EXPECT_EQ(store.UserID(), "");
}

TEST(TokenStoreTest, FileContentsThatDoNotSignInAreLeftAsTheyAre) {
  TokenFixture fx;
  ScratchDir elsewhere;
  // A second root has its own key on POSIX, so what it seals fails to open under the fixture's
  // key.
  auto foreign = NewUserDataProtection(elsewhere.path.string());
  const std::string header(detail::kSealedHeader);
  const std::string valid = R"({"token":"tok","user_id":"user_01"})";
  struct Case {
    const char* name;
    std::string content;
  };
  // Each case stops Load at a different point. The record cut short keeps 20 bytes after the
  // header, fewer than the 28 a POSIX blob needs, while 64 bytes of garbage are long enough and
  // fail only in decryption. The 129-character ID is one over the limit.
  std::vector<Case> cases = {
      {"empty file", ""},
      {"not JSON", "garbage"},
      {"truncated record", R"({"token":"tok","user_)"},
      {"array", R"(["tok","user_01"])"},
      {"token only", R"({"token":"tok"})"},
      {"user ID only", R"({"user_id":"user_01"})"},
      {"device name as user ID", R"({"token":"tok","user_id":"CON"})"},
      {"129-character user ID", R"({"token":"tok","user_id":")" + std::string(129, 'u') + "\"}"},
      {"token of the wrong type", R"({"token":7,"user_id":"user_01"})"},
      {"blank token", R"({"token":" \t ","user_id":"user_01"})"},
      {"invalidated record", fx.Sealed(R"({"token":"","user_id":""})", *fx.protection)},
      {"sealed record cut short", fx.Sealed(valid, *fx.protection).substr(0, header.size() + 20)},
      {"header without blob", header},
      {"sealed garbage", header + std::string(64, 'x')},
  };
#ifndef _WIN32
  // The POSIX stand-in's key belongs to a per-user root; DPAPI has one key per user.
  cases.push_back({"sealed under another key", fx.Sealed(valid, *foreign)});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.Put(c.content);
    ExpectSignedOut(*fx.Open());
    EXPECT_EQ(ReadFile(fx.file), c.content) << "nothing rewritten or deleted";
  }
  // With no file at all, opening the store must not create one either.
  fs::remove(fx.file);
  ExpectSignedOut(*fx.Open());
  EXPECT_FALSE(fs::exists(fx.file));
}

TEST(TokenStoreTest, PlainRecordIsReadAndWrittenBackSealed) {
  struct Case {
    const char* name;
    std::string content;
    const char* token;
    const char* user;
  };
  // The second record shows what the lenient decoder accepts: keys in other letter case and an
  // unknown field. The normalizers then strip the spaces and the prefix.
  const Case cases[] = {
      {"as written before sealing", "{\n  \"token\": \"tok-1\",\n  \"user_id\": \"user_01\"\n}\n",
       "tok-1", "user_01"},
      {"prefix, spaces and other letter case",
       R"({"Token":" Bearer tok-2 ","USER_ID":" u2 ","x":[1]})", "tok-2", "u2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenFixture fx;
    fx.Put(c.content);
    ExpectSignedIn(*fx.Open(), c.token, c.user);
    const std::string stored = ReadFile(fx.file);
    EXPECT_TRUE(stored.starts_with(detail::kSealedHeader)) << stored;
    EXPECT_EQ(stored.find(c.token), std::string::npos) << "the token stays in the clear";
    // This second store reads the sealed file the first one wrote, so the rewrite is proved
    // readable.
    ExpectSignedIn(*fx.Open(), c.token, c.user);
  }
}

TEST(TokenStoreTest, SetAndClearKeepFileAndMemoryInStep) {
  TokenFixture fx;
  auto store = fx.Open();
  ExpectSignedOut(*store);
  ASSERT_TRUE(store->Set("Bearer abc.def", " user_01 "));
  ExpectSignedIn(*store, "abc.def", "user_01");
  const std::string sealed = ReadFile(fx.file);
  EXPECT_TRUE(sealed.starts_with(detail::kSealedHeader));
  EXPECT_EQ(sealed.find("abc.def"), std::string::npos);
  ExpectSignedIn(*fx.Open(), "abc.def", "user_01");

  // The first pair fails on the user ID, the second on the token. Set checks both before it
  // writes, so memory and file stay as they were.
  for (auto [token, user] : {std::pair{"xyz", "CON"}, std::pair{" \t ", "user_02"}}) {
    auto refused = store->Set(token, user);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "token identity is invalid");
    ExpectSignedIn(*store, "abc.def", "user_01");
    // Comparing bytes is a strict check: on POSIX, sealing even the same identity again would draw
    // a new nonce and change the file.
    EXPECT_EQ(ReadFile(fx.file), sealed);
  }

  ASSERT_TRUE(store->Clear());
  ExpectSignedOut(*store);
  EXPECT_FALSE(fs::exists(fx.file));
  // Clear first writes an empty record and then removes it, so the missing file is no obstacle.
  EXPECT_TRUE(store->Clear()) << "a missing file is already cleared";
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(fx.file.parent_path()), {}),
            std::vector<fs::path>{})
      << "no temporary file is left";
}

TEST(TokenStoreTest, FileFailuresKeepOrDropTheIdentityAsEachOperationPromises) {
  TokenFixture fx;
  auto store = fx.Open();
  ASSERT_TRUE(store->Set("first", "user_01"));

  // The token file's place is taken by a directory: neither write can replace it.
  fs::remove(fx.file);
  // The entry inside matters: an empty directory could be removed, and Clear would then succeed.
  fs::create_directories(fx.file / "kept");
  auto persisted = store->Set("second", "user_02");
  ASSERT_FALSE(persisted);
  EXPECT_THAT(persisted.error().Text(),
              ::testing::StartsWith("persist token identity: replace state: "));
  // Set changes memory only after the write has succeeded, so the first identity stays in use.
  ExpectSignedIn(*store, "first", "user_01");

  // Neither the overwrite nor the deletion (of a directory that is not empty) works.
  auto cleared = store->Clear();
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().Text(),
              ::testing::StartsWith("invalidate token identity: replace state: "));
  EXPECT_THAT(cleared.error().Text(), ::testing::HasSubstr("\nremove token identity: remove "));
  // Clear empties memory even when it returns an error; only the file may still hold the old
  // identity.
  ExpectSignedOut(*store);
  EXPECT_TRUE(fs::exists(fx.file / "kept"));

  // Without protection Set fails at sealing, before any file is written.
  auto unprotected = NewTokenStore((fx.root.path / "plain_token").string(), nullptr);
  auto refused = unprotected->Set("tok", "user_01");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              ::testing::StartsWith("persist token identity: seal token identity: "));
  EXPECT_FALSE(fs::exists(fx.root.path / "plain_token")) << "never stored in the clear";
}

// A sign-out whose overwrite fails still deletes the file, so the next start is signed out.
TEST(TokenStoreTest, ClearDeletesTheFileWhenTheOverwriteFails) {
  TokenFixture fx;
  fx.Put(R"({"token":"old","user_id":"user_01"})");       // the plain record, still read
  auto store = NewTokenStore(fx.file.string(), nullptr);  // no sealing: every write fails
  ExpectSignedIn(*store, "old", "user_01");
  // Succeeds although the overwrite failed, because Clear reports an error only when the removal
  // fails as well.
  ASSERT_TRUE(store->Clear());
  ExpectSignedOut(*store);
  EXPECT_FALSE(fs::exists(fx.file));
  // Opened with protection, so being signed out here comes from the missing file and not from an
  // inability to unseal.
  ExpectSignedOut(*fx.Open());
}

// An empty path makes Load, Set and Clear skip the file. The root stays empty, without even a key
// file, because Protect is never called.
TEST(TokenStoreTest, StoreWithoutPathLivesInMemoryOnly) {
  TokenFixture fx;
  auto store = NewTokenStore("", fx.protection);
  ASSERT_TRUE(store->Set("tok", "user_01"));
  ExpectSignedIn(*store, "tok", "user_01");
  ASSERT_TRUE(store->Clear());
  ExpectSignedOut(*store);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(fx.root.path), {}),
            std::vector<fs::path>{});
}

}  // namespace
}  // namespace lumrik::credential
