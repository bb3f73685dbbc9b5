/*
 * Pins down the life of the cookie import file in temporary directories, along with the
 * preferences file that session restore needs. Publishing returns the identity of the file it
 * placed, and clearing takes that identity back to decide whether the file under the name may
 * still be removed. In between, the browser renames the file as it works, so the state tests
 * create files with a meaningless content and read progress from the names alone. The session
 * restore tests stand apart: they check when Default/Preferences is created and that an existing
 * one keeps its bytes.
 */
#include "launcher/internal/profilesync/cookieimport.hpp"

#include <gtest/gtest.h>

#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"

namespace lumrik::profilesync {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// A fixed clock keeps the expiry checks repeatable: expirations in the documents are absolute
// seconds, so they mean something only against this instant.
const Clock::time_point kNow = Clock::time_point(1767225600s);

// Builds one cookie object. An empty expiration gives a session cookie without expirationDate;
// otherwise the text goes in unquoted, so it must be a valid JSON number such as 1767225630.
std::string cookie(const std::string& name, const std::string& expiration = "") {
  std::string c = R"({"domain":"shop.test","name":")" + name +
                  R"(","path":"/","value":"v","hostOnly":true,"httpOnly":false,"secure":true,)";
  c += expiration.empty() ? R"("session":true,)"
                          : R"("session":false,"expirationDate":)" + expiration + ",";
  return c + R"("sameSite":"lax","storeId":"0"})";
}

// cookies must already be a JSON array. It is pasted in unchanged, so a comparison with the result
// covers the exact bytes, key order included.
std::string importOf(const std::string& cookies) {
  return R"({"version":1,"mode":"replace_all","cookies":)" + cookies + "}";
}

TEST(CookieImport, PublishesTheImportDocumentProtectedAndReplacesIt) {
  TempDir t;
  const fs::path network = t.path() / "Default/Network";
  // soon expires at 1767225630, 30 seconds after kNow, while keep is a session cookie and has no
  // expiry to compare.
  const std::string doc = "[" + cookie("keep") + "," + cookie("soon", "1767225630") + "]";
  auto first = PublishCookieImportFile(t.path().string(), doc, kNow);
  ASSERT_TRUE(first) << first.error().Text();
  const fs::path file = network / "Lumrik Cookies Sync";
  // The cookie that expires within a minute is not handed to the browser.
  EXPECT_EQ(testing::readFile(file),
            importOf(*cookiedoc::NormalizeForRead("[" + cookie("keep") + "]", kNow)));
  EXPECT_EQ(testing::modeOf(file), 0600u);
  // The exact list also shows that no temporary name stays beside the published file.
  EXPECT_EQ(testing::namesIn(network), std::vector<std::string>{"Lumrik Cookies Sync"});

  auto again = PublishCookieImportFile(t.path().string(), "[]", kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::readFile(file), importOf("[]"));
  // A second publish has to put a new file under the name instead of rewriting the old one,
  // because ClearOwnedCookieImport tells its own file from a later one by this identity.
  EXPECT_FALSE(again->SameFile(*first));
  // The returned info must describe the file that ended up under the final name, since a later
  // clear compares it with what is on disk.
  auto onDisk = base::file::InspectEntry(file.string());
  EXPECT_TRUE((*onDisk)->SameFile(*again));
  EXPECT_EQ((*onDisk)->size, again->size);
}

TEST(CookieImport, RefusalsLeaveTheDirectoryAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& udd)> setup;
    std::string document;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"bad document", [](const fs::path&) {}, "[{}]",
       "prepare Cookie import: invalid_cookie_json: cookie 0 field domain: is required"},
      {"directory in place of the file",
       [](const fs::path& u) { fs::create_directories(u / "Default/Network/Lumrik Cookies Sync"); },
       "[]", "Cookie import target is not a regular file"},
      {"network directory is a link",
       [](const fs::path& u) {
         fs::create_directories(u / "elsewhere");
         fs::create_directories(u / "Default");
         fs::create_directory_symlink(u / "elsewhere", u / "Default/Network");
       },
       "[]", "validate Cookie import path: cache synchronization path contains a reparse point: "},
  };
  for (const auto& c : cases) {
    TempDir t;
    c.setup(t.path());
    // Taken after setup, since the cases differ in what is there: nothing, a directory under the
    // import name, or a link whose listing shows the empty elsewhere.
    auto before = testing::namesIn(t.path() / "Default/Network");
    auto r = PublishCookieImportFile(t.path().string(), c.document, kNow);
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared, because the link case appends a path that changes with the
    // temporary directory.
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(testing::namesIn(t.path() / "Default/Network"), before) << c.name;
    // With Default/Network linked to elsewhere, a write that followed the link would show up here.
    EXPECT_TRUE(testing::namesIn(t.path() / "elsewhere").empty()) << c.name;
  }
  // The error kind has to survive the added "prepare Cookie import" text, so that callers can
  // still recognise a bad document. The document is also checked before Default is created.
  TempDir t;
  auto r = PublishCookieImportFile(t.path().string(), "[{}]", kNow);
  EXPECT_EQ(cookiedoc::ErrorKindOf(r.error()), cookiedoc::KindInvalidCookieJSON);
  EXPECT_FALSE(fs::exists(t.path() / "Default"));
}

TEST(CookieImport, StateFromTheBrowsersProgressNames) {
  struct Case {
    std::vector<std::string> entries;
    CookieImportState want;
  };
  using enum CookieImportState;
  // The import name and the import name plus .processing count as pending, whatever their letter
  // case; the .tmp name and .processing.old do not. A .rejected. name wins over a pending import,
  // as the last row, which has both, shows.
  const std::vector<Case> cases = {
      {{}, Consumed},
      {{"Cookies", "Lumrik Cookies Sync.1234.tmp", "Lumrik Cookies Sync.processing.old"}, Consumed},
      {{"LUMRIK COOKIES SYNC"}, Retryable},
      {{"lumrik cookies sync.PROCESSING"}, Retryable},
      {{"Lumrik Cookies Sync.rejected.bad-json"}, Rejected},
      {{"Lumrik Cookies Sync", "LUMRIK Cookies Sync.Rejected.x"}, Rejected},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Created even for the first row, which therefore tests an empty directory; the missing
    // directory has its own check after the loop.
    fs::create_directories(t.path() / "Network");
    for (const auto& e : c.entries) testing::writeFile(t.path() / "Network" / e, "x");
    auto state = InspectCookieImportState(t / "Network");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want) << ::testing::PrintToString(c.entries);
  }
  TempDir t;
  EXPECT_EQ(*InspectCookieImportState(t / "Network"), Consumed);  // missing directory

  testing::writeFile(t.path() / "Network/Lumrik Cookies Sync.processing", "x");
  EXPECT_EQ(EnsureCookieImportConsumed(t / "Network").error().Text(),
            "browser did not finish importing restored cookies");
  // The .processing file from the step before is still there, so this also shows that rejection
  // takes precedence in the error.
  testing::writeFile(t.path() / "Network/Lumrik Cookies Sync.rejected.1", "x");
  EXPECT_EQ(EnsureCookieImportConsumed(t / "Network").error().Text(),
            "browser rejected restored cookies");
}

TEST(CookieImport, ClearRemovesOnlyTheFileThisSessionPublished) {
  TempDir t;
  const std::string udd = t.path().string();
  const fs::path file = t.path() / "Default/Network/Lumrik Cookies Sync";
  EXPECT_TRUE(ClearOwnedCookieImport(udd, std::nullopt));            // nothing published
  EXPECT_TRUE(ClearOwnedCookieImport(udd, base::file::FileInfo{}));  // no directory

  auto published = PublishCookieImportFile(udd, "[]", kNow);
  ASSERT_TRUE(published);
  ASSERT_TRUE(ClearOwnedCookieImport(udd, *published));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(ClearOwnedCookieImport(udd, *published));  // already gone

  // Taken over by the browser: left alone.
  published = PublishCookieImportFile(udd, "[]", kNow);
  fs::rename(file, file.string() + ".processing");
  // The import name itself is gone here, as in the step above, but the .processing name beside it
  // turns success into an error.
  EXPECT_EQ(ClearOwnedCookieImport(udd, *published).error().Text(),
            "Cookie import requires recovery during cancel");
  EXPECT_TRUE(fs::exists(file.string() + ".processing"));
  fs::remove(file.string() + ".processing");

  // Replaced by another file of the same size, or the same file grown.
  published = PublishCookieImportFile(udd, "[]", kNow);
  // The copy has the same bytes and size, so identity is the one thing left that tells it from the
  // published file.
  testing::writeFile(file.string() + ".other", testing::readFile(file));
  fs::rename(file.string() + ".other", file);
  EXPECT_EQ(ClearOwnedCookieImport(udd, *published).error().Text(),
            "Cookie import ownership changed during cancel");
  EXPECT_TRUE(fs::exists(file));

  published = PublishCookieImportFile(udd, "[]", kNow);
  // Appending keeps the identity and makes the file one byte longer, so the size has to be
  // compared too. The stream is a temporary that closes at the end of the statement, before the
  // clear looks at the file.
  std::ofstream(file, std::ios::app) << " ";
  EXPECT_EQ(ClearOwnedCookieImport(udd, *published).error().Text(),
            "Cookie import ownership changed during cancel");
  EXPECT_TRUE(fs::exists(file));
}

TEST(SessionRestore, CreatesMissingPreferencesOnlyWhenAsked) {
  const std::string on = R"({"pub_fp_items":{},"internal_fp_items":{"restore_session":true}})";
  struct Case {
    std::string name;
    std::string config;
    std::optional<std::string> preferences;  // content before, nullopt for a missing file
    std::string want;                        // "ok" or the error text
  };
  // Rows that do not ask for a restore succeed even beside a broken preferences file. The setting
  // must be a real JSON boolean or null: the string "true" is refused rather than read as on. The
  // oversized row holds 2 + 16777216 - 1 = 16777217 bytes, one above the limit, and would
  // otherwise be a valid object.
  const std::vector<Case> cases = {
      {"off: missing file stays missing", R"({"internal_fp_items":{"restore_session":false}})",
       std::nullopt, "ok"},
      {"absent: broken file untouched", R"({"internal_fp_items":{}})", "not json", "ok"},
      {"null", R"({"internal_fp_items":{"restore_session":null}})", std::nullopt, "ok"},
      {"no items", R"({"pub_fp_items":{}})", std::nullopt, "ok"},
      {"quoted true", R"({"internal_fp_items":{"restore_session":"true"}})", std::nullopt,
       "invalid runtime session restore configuration"},
      {"array", "[]", std::nullopt, "invalid runtime session restore configuration"},
      {"existing object kept", on, "{\"profile\":{\"exit_type\":\"Crashed\"}}", "ok"},
      {"array preferences", on, "[]", "session restore preferences are not a JSON object"},
      {"null preferences", on, "null", "session restore preferences are not a JSON object"},
      {"oversized", on, "{}" + std::string(kMaximumSessionPreferencesSize - 1, ' '),
       "session restore preferences exceed the supported size"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path prefs = t.path() / "Default/Preferences";
    if (c.preferences) testing::writeFile(prefs, *c.preferences);
    auto r = PrepareSessionRestore(t.path().string(), c.config);
    EXPECT_EQ(r ? "ok" : r.error().Text(), c.want) << c.name;
    // No row may change the disk, whether the call succeeds or fails; creating the file is tested
    // on its own below.
    if (c.preferences)
      EXPECT_EQ(testing::readFile(prefs), *c.preferences) << c.name;
    else
      EXPECT_FALSE(fs::exists(prefs)) << c.name;
  }

  // The temporary directory starts without Default, so the call has to create both the directory
  // and the file.
  TempDir t;
  ASSERT_TRUE(PrepareSessionRestore(t.path().string(), on));
  const fs::path prefs = t.path() / "Default/Preferences";
  // The explicit length makes this a comparison of exactly four bytes, line ending included.
  EXPECT_EQ(testing::readFile(prefs), std::string("{}\r\n", 4));
  EXPECT_EQ(testing::modeOf(prefs), 0600u);
  EXPECT_EQ(testing::namesIn(t.path() / "Default"), std::vector<std::string>{"Preferences"});

  TempDir u;
  fs::create_directories(u.path() / "real");
  fs::create_directory_symlink(u.path() / "real", u.path() / "Default");
  // The error names the link itself, not the directory it leads to.
  EXPECT_EQ(PrepareSessionRestore(u.path().string(), on).error().Text(),
            "validate session restore preferences: cache synchronization path contains a reparse "
            "point: " +
                (u / "Default"));
  EXPECT_TRUE(testing::namesIn(u.path() / "real").empty());
}

}  // namespace
}  // namespace lumrik::profilesync
