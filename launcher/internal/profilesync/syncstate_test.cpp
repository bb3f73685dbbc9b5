/*
 * Checks the stored sync record and the profile fingerprint against real files in temporary
 * directories. The record tests compare exact bytes, modes and error texts, and plant unusable
 * content directly on disk. The fingerprint tests rebuild the expected byte stream with record,
 * hash it with OpenSSL through sha256Hex and compare the digests. A change of the record layout or
 * of the visiting order therefore has to be made here as well.
 */
#include "launcher/internal/profilesync/syncstate.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "launcher/internal/profilesync/testsupport.hpp"

namespace lumrik::profilesync {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The cookie has no etag on purpose, so the expected text shows that an empty one is left out of
// the JSON.
LocalSyncState fullState() {
  LocalSyncState s;
  s.version = 1;
  s.environmentID = "5d3c9a1e-0000-4000-8000-000000000001";
  s.userID = "user_1";
  s.syncPolicy = "team";
  s.scope = "https://api.example.test";
  s.cache = {true, "\"abc\""};
  s.cookie = {false, ""};
  s.dirty = false;
  s.fingerprint = std::string(64, 'a');
  return s;
}

TEST(LocalSyncState, WritesTheCompactRecordAndReadsItBack) {
  TempDir t;
  const std::string udd = t / "env";
  // "env" does not exist yet, so this call also creates the directory whose mode is checked below.
  ASSERT_TRUE(WriteLocalSyncState(udd, fullState()));
  const fs::path file = t.path() / "env/.lumrik-profile-sync.json";
  EXPECT_EQ(
      testing::readFile(file),
      R"({"version":1,"environment_id":"5d3c9a1e-0000-4000-8000-000000000001","user_id":"user_1",)"
      R"("sync_policy":"team","scope":"https://api.example.test","cache":{"exists":true,"etag":"\"abc\""},)"
      R"("cookie":{"exists":false},"dirty":false,"fingerprint":")" +
          std::string(64, 'a') + "\"}\r\n");
  EXPECT_EQ(testing::modeOf(file), 0600u);
  EXPECT_EQ(testing::modeOf(t.path() / "env"), 0700u);
  EXPECT_EQ(*ReadLocalSyncState(udd), fullState());
  // The state file stands alone, so no temporary file was left behind.
  EXPECT_EQ(testing::namesIn(t.path() / "env"),
            std::vector<std::string>{".lumrik-profile-sync.json"});

  // Exactly the size limit is written; one byte more is refused and the old file stays.
  LocalSyncState big = fullState();
  big.fingerprint.clear();
  big.scope.clear();
  // The encoded size with an empty scope, plus 2 for CR LF. Each "s" needs no escaping and adds
  // one byte: were this 200, a scope of 7992 would reach 8192 exactly.
  std::size_t base = base::json::EncodeRecord(big).size() + 2;
  big.scope = std::string(kMaximumLocalSyncStateSize - base, 's');
  ASSERT_TRUE(WriteLocalSyncState(udd, big));
  EXPECT_EQ(fs::file_size(file), kMaximumLocalSyncStateSize);
  std::string before = testing::readFile(file);
  big.scope += "s";
  EXPECT_EQ(WriteLocalSyncState(udd, big).error().Text(),
            "local sync state exceeds the supported size");
  LocalSyncState zero;
  EXPECT_EQ(WriteLocalSyncState(udd, zero).error().Text(),
            "local sync state version is unsupported");
  // Neither refused write, the oversized one or the one with version 0, may change the stored
  // file.
  EXPECT_EQ(testing::readFile(file), before);
  EXPECT_EQ(testing::namesIn(t.path() / "env"),
            std::vector<std::string>{".lumrik-profile-sync.json"});
}

TEST(LocalSyncState, UnusableContentReadsAsNoState) {
  // The "too large" text is valid JSON of 13 characters padded with 8180 spaces to 8193 bytes, so
  // its size alone disqualifies it. "not JSON" lacks its closing brace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"too large", "{\"version\":1}" + std::string(8193 - 13, ' ')},
      {"version 2", R"({"version":2})"},
      {"not JSON", R"({"version":1)"},
      {"array", "[1]"},
      {"wrong type", R"({"version":1,"dirty":"yes"})"},
      {"trailing data", R"({"version":1} {})"},
      {"fraction", R"({"version":1.5})"},
  };
  for (const auto& [name, content] : cases) {
    TempDir t;
    // Written directly, since WriteLocalSyncState would not produce such content.
    testing::writeFile(t.path() / ".lumrik-profile-sync.json", content);
    auto state = ReadLocalSyncState(t.path().string());
    // The read must succeed: bad content is "no state", not an error for the caller.
    ASSERT_TRUE(state) << name << ": " << state.error().Text();
    EXPECT_EQ(state->version, 0) << name;
  }
  TempDir t;
  EXPECT_EQ(ReadLocalSyncState(t.path().string())->version, 0);  // missing
  // Keys match whatever their letter case, and an unknown key does not spoil the record.
  testing::writeFile(t.path() / ".lumrik-profile-sync.json",
                     R"({"VERSION":1,"Dirty":true,"extra":[]})");
  auto lenient = ReadLocalSyncState(t.path().string());
  EXPECT_EQ(lenient->version, 1);
  EXPECT_TRUE(lenient->dirty);

  fs::remove(t.path() / ".lumrik-profile-sync.json");
  // A directory under the state file's name is an error in both directions, unlike unusable
  // content.
  fs::create_directory(t.path() / ".lumrik-profile-sync.json");
  EXPECT_EQ(ReadLocalSyncState(t.path().string()).error().Text(),
            "local sync state is not a regular file");
  EXPECT_EQ(WriteLocalSyncState(t.path().string(), fullState()).error().Text(),
            "local sync state target is not a regular file");
}

TEST(LocalSyncState, LinkedDirectoryIsRefusedBothWays) {
  TempDir t;
  fs::create_directory(t.path() / "real");
  // The user data directory itself is the link here, not the state file.
  fs::create_directory_symlink(t.path() / "real", t.path() / "env");
  const std::string prefix = "cache synchronization path contains a reparse point: " + (t / "env");
  EXPECT_EQ(WriteLocalSyncState(t / "env", fullState()).error().Text(),
            "validate local sync state: " + prefix);
  EXPECT_EQ(ReadLocalSyncState(t / "env").error().Text(), "validate local sync state: " + prefix);
  // The refusal came before anything was created through the link.
  EXPECT_TRUE(testing::namesIn(t.path() / "real").empty());
}

// The fingerprint's records built independently of the code under test.
std::string record(char kind, const std::string& rel, const std::string& content = "") {
  // Same layout as the real records: kind, two eight-byte lengths, path, content. record('f', "a",
  // "12") has 1 + 8 + 8 + 1 + 2 = 20 bytes.
  std::string r(1, kind);
  auto be = [&r](std::uint64_t v) {
    // The cast keeps the low eight bits of each shifted value, giving the most significant byte
    // first.
    for (int s = 56; s >= 0; s -= 8) r += static_cast<char>(v >> s);
  };
  be(rel.size());
  be(content.size());
  return r + rel + content;
}
// Calls OpenSSL directly, so a fault in the package's digest class would show up as a mismatch.
std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(ProfileFingerprint, RecordFormatOverTheCoveredPaths) {
  TempDir t;
  // In an empty directory each covered path still adds a record: "Default", seven components,
  // "Network" and four cookie files make 13.
  std::string missing = record('m', "Default");
  for (const char* c :
       {"Local Storage", "IndexedDB", "Local Extension Settings", "Managed Extension Settings",
        "Sync Extension Settings", "Sessions", "Session Storage"})
    missing += record('m', std::string("Default/") + c);
  missing += record('m', "Default/Network");
  for (const char* f : {"Cookies", "Cookies-wal", "Cookies-shm", "Cookies-journal"})
    missing += record('m', std::string("Default/Network/") + f);
  EXPECT_EQ(*LocalProfileFingerprint(t.path().string()), sha256Hex(missing));

  // A walked folder: depth first, names in byte order, a directory before its contents.
  testing::writeFile(t.path() / "Default/IndexedDB/b/x", "12");
  // Created after "b" but expected before it, because "B" is 0x42 and "b" is 0x62; this shows that
  // sorting, not creation order, decides.
  testing::writeFile(t.path() / "Default/IndexedDB/B", "");
  testing::writeFile(t.path() / "Default/Network/Cookies", "db");
  std::string want = record('d', "Default") + record('m', "Default/Local Storage") +
                     record('d', "Default/IndexedDB") + record('f', "Default/IndexedDB/B") +
                     record('d', "Default/IndexedDB/b") +
                     record('f', "Default/IndexedDB/b/x", "12");
  for (const char* c : {"Local Extension Settings", "Managed Extension Settings",
                        "Sync Extension Settings", "Sessions", "Session Storage"})
    want += record('m', std::string("Default/") + c);
  want += record('d', "Default/Network") + record('f', "Default/Network/Cookies", "db");
  for (const char* f : {"Cookies-wal", "Cookies-shm", "Cookies-journal"})
    want += record('m', std::string("Default/Network/") + f);
  EXPECT_EQ(*LocalProfileFingerprint(t.path().string()), sha256Hex(want));
  // A trailing slash on the root must not alter the relative paths in the records.
  EXPECT_EQ(*LocalProfileFingerprint(t.path().string() + "/"), sha256Hex(want));
}

TEST(ProfileFingerprint, ChangesWithContentOnly) {
  // The change is applied to the user data directory, and the flag says whether the fingerprint
  // must differ afterwards.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"empty file in a component",
       [](const fs::path& u) { testing::writeFile(u / "Default/Sessions/new", ""); }, true},
      {"empty subdirectory",
       [](const fs::path& u) { fs::create_directory(u / "Default/Local Storage/leveldb/sub"); },
       true},
      {"one byte",
       [](const fs::path& u) {
         // As long as the "hello" it replaces, so the size in the header stays 5 and the content
         // alone makes the difference.
         testing::writeFile(u / "Default/Local Storage/leveldb/000003.log", "hellp");
       },
       true},
      {"cookie journal",
       [](const fs::path& u) { testing::writeFile(u / "Default/Network/Cookies-journal", ""); },
       true},
      {"touched time",
       [](const fs::path& u) {
         // Times are not part of a record, so a file that was merely touched keeps the local copy
         // usable.
         fs::last_write_time(u / "Default/Local Storage/leveldb/000003.log",
                             fs::file_time_type::clock::now() - std::chrono::hours(5));
       },
       false},
      {"preferences",
       [](const fs::path& u) { testing::writeFile(u / "Default/Preferences", "{\"x\":1}"); },
       false},
      {"network contents",
       [](const fs::path& u) { testing::writeFile(u / "Default/Network/Trust Tokens", "x"); },
       false},
  };
  for (const auto& c : cases) {
    TempDir t;
    // The same starting tree is built anew for each case, so no case sees another's change.
    testing::writeFile(t.path() / "Default/Local Storage/leveldb/000003.log", "hello");
    testing::writeFile(t.path() / "Default/Network/Cookies", "db");
    std::string before = *LocalProfileFingerprint(t.path().string());
    c.change(t.path());
    EXPECT_EQ(*LocalProfileFingerprint(t.path().string()) != before, c.changes) << c.name;
  }
}

TEST(ProfileFingerprint, RefusesLinksAndWrongKinds) {
  TempDir t;
  fs::create_directories(t.path() / "Default/IndexedDB/site");
  fs::create_directories(t.path() / "elsewhere");
  // The link lies below a component, so the recursive walk finds it and the error carries the
  // component's name in front.
  fs::create_directory_symlink(t.path() / "elsewhere",
                               t.path() / "Default/IndexedDB/site/junction");
  EXPECT_EQ(LocalProfileFingerprint(t.path().string()).error().Text(),
            "fingerprint IndexedDB: cache synchronization path contains a reparse point: " +
                (t / "Default/IndexedDB/site/junction"));

  TempDir u;
  // A component that is a file fails in the direct FingerprintDirectory call, before the walk,
  // hence no component prefix in the text.
  testing::writeFile(u.path() / "Default/Sessions", "not a folder");
  EXPECT_EQ(LocalProfileFingerprint(u.path().string()).error().Text(),
            "local sync directory is not a directory: " + (u / "Default/Sessions"));
  TempDir w;
  // The reverse case: a directory where a cookie database file belongs.
  fs::create_directories(w.path() / "Default/Network/Cookies");
  EXPECT_EQ(LocalProfileFingerprint(w.path().string()).error().Text(),
            "local sync file is not a regular file: " + (w / "Default/Network/Cookies"));
}

}  // namespace
}  // namespace lumrik::profilesync
