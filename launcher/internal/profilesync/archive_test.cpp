/*
 * Drives the archive code through its whole cycle on real folders: a source profile is packed by
 * CreateArchive, checked and unpacked by StageArchive, then moved into a target profile by
 * InstallProfileSnapshot, and the resulting tree is compared as a whole. Archives that
 * CreateArchive would not write are built with libzip and a matching manifest, each spoiled in one
 * respect. Refusals are checked by their message, which tells which check stopped the archive, and
 * by what is left on disk afterwards. Further tests call the path rule, the size and count
 * reservations, the manifest writer and the rollback of an install directly. StageArchive leaves
 * its staging directory to the caller, so the tests remove it before they look for leftovers.
 */
#include "launcher/internal/profilesync/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/text.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"

namespace lumrik::profilesync {
namespace {

using namespace testing;
using nlohmann::ordered_json;

// Gives the digest as 64 lower-case digits: two for each of the 32 bytes, padded so that a byte
// 0x0a becomes "0a". EVP_Digest sets len to the digest's length, which bounds the loop.
std::string sha256Hex(const std::string& data) {
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

// The seed fixes the bytes, so a failing run can be repeated with the same data. Each character
// takes the low eight bits of one generator value, which gives content that hardly compresses.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A file tree below dir, as relative path -> content ("/" at the end: a directory).
using Tree = std::map<std::string, std::string>;

// Directories are listed as well as files, so that comparing two trees also notices an empty
// folder that appeared or vanished. The root itself is not listed, and a missing root gives the
// same empty tree as an empty one.
Tree readTree(const fs::path& dir) {
  Tree tree;
  if (!fs::exists(dir)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (e.is_directory())
      tree[rel + "/"] = "";
    else
      tree[rel] = readFile(e.path());
  }
  return tree;
}

// Adds to what is already below dir and removes nothing. A tree need not name the folders above
// its files, but readTree will list them, so a tree written here and read back gains an entry for
// each such folder.
void writeTree(const fs::path& dir, const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    if (rel.ends_with("/"))
      fs::create_directories(dir / rel);
    else
      writeFile(dir / rel, content);
  }
}

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<zip_uint32_t> unixMode;  // file type and permission bits
  // When set, data is ignored and libzip adds the closing "/" to the name, so "dir" is stored as
  // "dir/".
  bool directory = false;
};

// Writes a ZIP file the way a hostile or foreign writer might, with libzip directly.
void writeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE drops whatever is at the path, so a loop can write one case after another to the
  // same file without entries of the previous case remaining.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller, and libzip reads it when the
      // archive is closed. The entries must therefore stay alive and unchanged until zip_close
      // below.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    // A Unix mode is kept in the upper 16 bits of the external attributes, and ZIP_OPSYS_UNIX
    // tells a reader to look for it there. A link with S_IFLNK | 0777 is 0xA1FF and is stored as
    // 0xA1FF0000; its data is then the link's target. Without a mode libzip's default attributes
    // stay.
    if (e.unixMode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *e.unixMode << 16);
  }
  // libzip writes the file at this point; until then the entries are merely queued. A failure here
  // would leave the test without its archive, so it is asserted.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Lists the names in the order of the archive's directory, which lets a test check the order in
// which entries were written. A file that cannot be opened as a ZIP gives an empty list, which
// fails a comparison with expected names. The archive is discarded rather than closed since
// nothing was changed.
std::vector<std::string> zipNames(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  std::vector<std::string> names;
  if (!za) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    names.emplace_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return names;
}

// Reads the entry in pieces of up to 4096 bytes until libzip reports the end (0) or an error
// (negative). A name that is not in the archive gives an empty string, which a JSON parse in the
// caller then rejects.
std::string zipEntryText(const fs::path& path, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  zip_file_t* f = zip_fopen(za, name.c_str(), 0);
  std::string out;
  char buf[4096];
  zip_int64_t n;
  while (f && (n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  if (f) zip_fclose(f);
  zip_discard(za);
  return out;
}

const char* kStorage = "profiles/Default/Local Storage/";

// The manifest a sound writer would give for these file entries.
ordered_json manifestFor(const std::vector<ZipEntry>& files, int version = 2,
                         bool allPresent = true) {
  ordered_json m;
  m["version"] = version;
  m["profile"] = "Default";
  ordered_json components = ordered_json::object();
  // Version 2 names all seven components, any other version the first five, which are the ones a
  // version 1 archive knows.
  std::size_t count = version == 2 ? kStorageComponents.size() : kLegacyArchiveComponentCount;
  std::vector<std::pair<std::string, bool>> names;
  for (std::size_t i = 0; i < count; ++i)
    names.emplace_back(kStorageComponents[i].Name, allPresent);
  // ordered_json keeps the order of insertion, whereas ArchiveManifest holds its components in a
  // sorted map. Sorting here gives the same member order as encoding that map.
  std::sort(names.begin(), names.end());
  for (auto& [n, v] : names) components[n] = v;
  m["components"] = components;
  ordered_json records = ordered_json::array();
  for (const auto& f : files)
    records.push_back({{"path", f.name}, {"size", f.data.size()}, {"sha256", sha256Hex(f.data)}});
  // A manifest without files carries null and not an empty array, as the unset list in
  // ArchiveManifest does.
  m["files"] = records.empty() ? ordered_json(nullptr) : records;
  return m;
}

// Two spaces of indentation and a closing newline are the layout that the streamed manifest is
// compared with further down. Tests that need another form pass the text of m.dump() instead.
ZipEntry manifestEntry(const ordered_json& m) { return {"manifest.json", m.dump(2) + "\n"}; }

// Each test gets a new temporary directory with two empty profiles below one parent, and the
// archive in a folder of its own. Keeping the archive apart means that the parent holds nothing
// but the profiles and whatever staging or installing puts beside them. The paths are built from
// tmp, so tmp must stay the first member.
class ArchiveTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path envs = tmp.path() / "BrowserEnvs";
  fs::path source = envs / "source";
  fs::path target = envs / "target";
  fs::path archive = tmp.path() / "upload" / "cache.zip";

  void SetUp() override {
    fs::create_directories(source / "Default");
    fs::create_directories(target / "Default");
    fs::create_directories(archive.parent_path());
  }

  // Names beside the user data directories other than the two profiles.
  std::vector<std::string> leftovers() {
    // Staging directories are created beside the profile, and so are the backups of an install, so
    // any that were not removed show up here. An empty result means that the step under test
    // cleaned up after itself.
    std::vector<std::string> out;
    for (const auto& n : namesIn(envs))
      if (n != "source" && n != "target") out.push_back(n);
    return out;
  }
};

TEST_F(ArchiveTest, RoundTripKeepsComponentsOrderAndContent) {
  // 3 MiB and 17 bytes are 3145745 bytes, an odd number, so a copy in blocks of 4096 bytes or
  // another power of two ends with a partly filled block.
  const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
  // The names are chosen for the order check below: "Z-upper" comes before "a" because the byte
  // 0x5A is less than 0x61, which an ordering that ignores case would turn round. The rest covers
  // an empty file, an empty folder, nesting and names outside ASCII.
  const Tree storage = {
      {"Local Storage/leveldb/000003.log", "log"},
      {"Local Storage/leveldb/CURRENT", "MANIFEST-000001\n"},
      {"Local Storage/a/b/c/deep.bin", big},
      {"Local Storage/Z-upper", "z"},
      {"Local Storage/empty-file", ""},
      {"IndexedDB/https_example.org_0.indexeddb.leveldb/LOG", "idb"},
      {"IndexedDB/Ünïcödé 名前.txt", "unicode"},
      {"Sessions/", ""},  // present but empty
      {"Session Storage/000001.ldb", randomBytes(5000, 2)},
  };
  writeTree(source / "Default", storage);
  writeFile(source / "Default" / "Preferences", "{}");  // never archived

  ASSERT_TRUE(CreateArchive(source.string(), archive.string()));

  // Components in table order; names within a directory in byte order, depth first;
  // the manifest last.
  EXPECT_EQ(zipNames(archive),
            (std::vector<std::string>{
                "profiles/Default/Local Storage/Z-upper",
                "profiles/Default/Local Storage/a/b/c/deep.bin",
                "profiles/Default/Local Storage/empty-file",
                "profiles/Default/Local Storage/leveldb/000003.log",
                "profiles/Default/Local Storage/leveldb/CURRENT",
                "profiles/Default/IndexedDB/https_example.org_0.indexeddb.leveldb/LOG",
                "profiles/Default/IndexedDB/Ünïcödé 名前.txt",
                "profiles/Default/Session Storage/000001.ldb",
                "manifest.json",
            }));
  auto manifest = nlohmann::json::parse(zipEntryText(archive, "manifest.json"));
  EXPECT_EQ(manifest["version"], 2);
  // "Sessions" has no entry in the ZIP because it holds no file, yet its component is true. This
  // flag is what tells an empty folder from a missing one, and the install below recreates the
  // folder from it.
  EXPECT_EQ(manifest["components"], nlohmann::json({{"browser_sessions", true},
                                                    {"indexed_db", true},
                                                    {"local_extension_settings", false},
                                                    {"local_storage", true},
                                                    {"managed_extension_settings", false},
                                                    {"session_storage", true},
                                                    {"sync_extension_settings", false}}));
  // Nine items were written, one of them the folder "Sessions/", which leaves eight files.
  ASSERT_EQ(manifest["files"].size(), 8u);
  // Records sorted by path; each with the file's size and digest.
  EXPECT_EQ(manifest["files"][0]["path"],
            "profiles/Default/IndexedDB/https_example.org_0.indexeddb.leveldb/LOG");
  // The records are in path order, not in entry order: the two IndexedDB files come first although
  // Local Storage was archived first. Then follow "Z-upper" at index 2 and "a/b/c/deep.bin" at
  // index 3.
  EXPECT_EQ(manifest["files"][3]["path"], "profiles/Default/Local Storage/a/b/c/deep.bin");
  EXPECT_EQ(manifest["files"][3]["size"], big.size());
  EXPECT_EQ(manifest["files"][3]["sha256"], sha256Hex(big));
  // The archive holds a user's stored site data and sessions, so its mode must give access to the
  // owner alone.
  EXPECT_EQ(modeOf(archive), 0600u);
  EXPECT_EQ(namesIn(archive.parent_path()),
            std::vector<std::string>{"cache.zip"});  // no temporary left

  // The target has its own storage, some of which the archive does not carry.
  writeTree(target / "Default", {{"Local Extension Settings/ext/000001.log", "old"},
                                 {"Local Storage/leveldb/OLD", "old"},
                                 {"Network/Cookies", "db"},
                                 {"Preferences", "prefs"}});
  auto staged = StageArchive(target.string(), archive.string());
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_TRUE(fs::path(staged->staging).filename().string().starts_with(".lumrik-cache-restore-"));
  // The staged folders are moved into the profile by renaming, which works within one file system.
  // A staging directory with the same parent as the profile normally meets that condition.
  EXPECT_EQ(fs::path(staged->staging).parent_path(), envs);
  // StageArchive delivers storage folders and no cookie import. The caller puts the import file
  // into the staging directory before the install, and the last argument, true, makes the install
  // move it along with the folders.
  writeFile(CookieImportPath(staged->staging), "[]");
  ASSERT_TRUE(InstallProfileSnapshot(target.string(), staged->staging, staged->manifest, true));
  fs::remove_all(staged->staging);

  Tree got = readTree(target / "Default");
  // The expected tree is the source's storage with the parent folders added that readTree reports.
  // "Local Extension Settings" is missing since its component is false, and "leveldb/OLD" is
  // missing since a folder is replaced as a whole and not merged. "Network/Cookies" and
  // "Preferences" belong to no component and stay as they were.
  Tree want = storage;
  want["Local Storage/"] = want["Local Storage/leveldb/"] = want["Local Storage/a/"] =
      want["Local Storage/a/b/"] = want["Local Storage/a/b/c/"] = want["IndexedDB/"] =
          want["IndexedDB/https_example.org_0.indexeddb.leveldb/"] = want["Session Storage/"] = "";
  want["Network/"] = "";
  want["Network/Cookies"] = "db";
  want["Network/Lumrik Cookies Sync"] = "[]";
  want["Preferences"] = "prefs";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(leftovers().empty());
}

// A component that the manifest marks false is an instruction to remove the target's folder, not
// to leave it alone. The source has none of the seven, so the target loses both "IndexedDB" and
// "Sessions" and keeps just the newly installed import file.
TEST_F(ArchiveTest, ProfileWithoutComponentsGivesManifestOnlyAndClearsTarget) {
  ASSERT_TRUE(CreateArchive(source.string(), archive.string()));
  EXPECT_EQ(zipNames(archive), std::vector<std::string>{"manifest.json"});
  auto manifest = nlohmann::json::parse(zipEntryText(archive, "manifest.json"));
  EXPECT_TRUE(manifest["files"].is_null());
  for (const auto& [name, present] : manifest["components"].items()) EXPECT_FALSE(present) << name;

  writeTree(target / "Default", {{"IndexedDB/x", "1"}, {"Sessions/y", "2"}});
  auto staged = StageArchive(target.string(), archive.string());
  ASSERT_TRUE(staged) << staged.error().Text();
  // With no component present there is nothing to extract, so the staging directory has no
  // "Default" folder. The folder for the import file is therefore created before the file is
  // written.
  EXPECT_FALSE(fs::exists(fs::path(staged->staging) / "Default"));
  fs::create_directories(fs::path(CookieImportPath(staged->staging)).parent_path());
  writeFile(CookieImportPath(staged->staging), "[]");
  ASSERT_TRUE(InstallProfileSnapshot(target.string(), staged->staging, staged->manifest, true));
  fs::remove_all(staged->staging);
  EXPECT_EQ(readTree(target / "Default"),
            (Tree{{"Network/", ""}, {"Network/Lumrik Cookies Sync", "[]"}}));
}

// A version 1 manifest does not name the two session components, so Has gives false for them and
// the install removes the target's folders. The five that it names are all true: "Local Storage"
// receives its file and the other four become empty folders.
TEST_F(ArchiveTest, LegacyArchiveRestoresFiveComponentsAndUpperCaseDigest) {
  std::vector<ZipEntry> files = {{std::string(kStorage) + "f", "data"}};
  ordered_json m = manifestFor(files, 1);
  std::string sha = m["files"][0]["sha256"];
  // Changes the digits a to f and leaves 0 to 9 alone. The digest computed while extracting must
  // match the record whatever the case of its letters.
  std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
  m["files"][0]["sha256"] = sha;
  auto entries = files;
  entries.push_back(manifestEntry(m));
  writeZip(archive, entries);
  writeTree(target / "Default", {{"Sessions/s", "1"}, {"Session Storage/t", "2"}});

  auto staged = StageArchive(target.string(), archive.string());
  ASSERT_TRUE(staged) << staged.error().Text();
  ASSERT_TRUE(InstallProfileSnapshot(target.string(), staged->staging, staged->manifest, false));
  fs::remove_all(staged->staging);
  EXPECT_EQ(readTree(target / "Default"), (Tree{{"IndexedDB/", ""},
                                                {"Local Extension Settings/", ""},
                                                {"Local Storage/", ""},
                                                {"Local Storage/f", "data"},
                                                {"Managed Extension Settings/", ""},
                                                {"Sync Extension Settings/", ""}}));
}

// A browser that still writes would leave an archive whose content and recorded size disagree. The
// archive must then fail as a whole, with the earlier file at the destination unchanged and no
// partial file beside it.
TEST_F(ArchiveTest, FileGrowingWhileArchivedFailsAndKeepsDestination) {
  writeFile(archive, "previous");
  // "0" sorts before "f", so in byte order this file is reached before the 2000 others, and the
  // writer has the length of the remaining walk to change it.
  const fs::path growing = source / "Default" / "Local Storage" / "0-growing.log";
  writeFile(growing, std::string(4096, 'g'));
  // Many later entries, so that the walk ends well after the growing file was sized.
  for (int i = 0; i < 2000; ++i)
    writeFile(source / "Default" / "Local Storage" / fmt::format("f{:05}", i), "x");
  // Shared by the two threads, hence atomic. The writer appends four bytes at a time and flushes
  // each time, so that the growth is visible in the file's size at once.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(growing, std::ios::app | std::ios::binary);
    while (!stop) out.write("more", 4).flush();
  });
  auto r = CreateArchive(source.string(), archive.string());
  // The thread is stopped and joined before the first assertion. A failing ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the whole process.
  stop = true;
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cache file changed while archiving: " + growing.string());
  EXPECT_EQ(readFile(archive), "previous");
  EXPECT_EQ(namesIn(archive.parent_path()), std::vector<std::string>{"cache.zip"});
}

TEST_F(ArchiveTest, CreateRefusesLinksAndSpecialFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& defaultDir)> make;
    std::string error;  // with {} for the default directory
  };
  const std::vector<Case> cases = {
      {"link in component",
       [](const fs::path& d) {
         fs::create_directories(d / "IndexedDB");
         fs::create_symlink("/etc/passwd", d / "IndexedDB" / "link");
       },
       "validate cache component path: cache synchronization path contains a reparse point: "
       "{}/IndexedDB/link"},
      {"component is a link",
       [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "Sessions"); },
       "validate Sessions: cache synchronization path contains a reparse point: {}/Sessions"},
      {"component is a file", [](const fs::path& d) { writeFile(d / "Sessions", "x"); },
       "Sessions is not a regular directory"},
      {"fifo in component",
       [](const fs::path& d) {
         // Opening a pipe for reading waits until some process opens it for writing. The refusal
         // has to come from the file's type, since an attempt to read this one would hang the
         // test.
         fs::create_directories(d / "Local Storage");
         ::mkfifo((d / "Local Storage" / "pipe").c_str(), 0600);
       },
       "cache component contains non-regular file: {}/Local Storage/pipe"},
      {"Windows device name",
       [](const fs::path& d) { writeFile(d / "Local Storage" / "nul.txt", "x"); },
       "invalid cache archive path \"profiles/Default/Local Storage/nul.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty "Default", or the link or pipe of the previous case would be
    // reported again. remove_all deletes a link itself and does not follow it, so "/tmp" is not
    // touched.
    fs::remove_all(source / "Default");
    fs::create_directories(source / "Default");
    c.make(source / "Default");
    auto r = CreateArchive(source.string(), archive.string());
    ASSERT_FALSE(r);
    // The expected text is not known at compile time, which is why fmt::runtime is needed. Texts
    // without {} ignore the argument, for example "Sessions is not a regular directory".
    EXPECT_EQ(r.error().Text(), fmt::format(fmt::runtime(c.error), (source / "Default").string()));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(namesIn(archive.parent_path()).empty());
  }
}

// Every hostile or broken archive is refused with its message; nothing is written
// outside the staging directory, which is gone afterwards, and the profile is untouched.
TEST_F(ArchiveTest, StageRefusesHostileArchives) {
  const std::string good = std::string(kStorage) + "ok";
  // The manifest describes files but not extra, so an entry given as extra is the one departure
  // from a sound archive. Most path cases use it with no files at all, so the manifest's list is
  // null and the message must come from the entry's own name or type.
  auto withManifest = [](std::vector<ZipEntry> files, std::vector<ZipEntry> extra = {}) {
    auto entries = files;
    entries.insert(entries.end(), extra.begin(), extra.end());
    entries.push_back(manifestEntry(manifestFor(files)));
    return entries;
  };
  auto manifestText = [](std::string text) {
    return std::vector<ZipEntry>{{"manifest.json", std::move(text)}};
  };
  ordered_json base = manifestFor({});
  // Works on a copy of base, so that a change made for one case does not carry over to the next.
  // The base is a valid version 2 manifest with all seven components and no files.
  auto mutated = [&](const std::function<void(ordered_json&)>& f) {
    ordered_json m = base;
    f(m);
    return manifestText(m.dump());
  };

  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  std::vector<Case> cases = {
      {"absolute path", withManifest({}, {{"/etc/evil", "x"}}),
       "cache archive contains unexpected path \"/etc/evil\""},
      {"climbs out", withManifest({}, {{std::string(kStorage) + "../../../../evil", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local "
       "Storage/../../../../evil\""},
      {"dot segment", withManifest({}, {{std::string(kStorage) + "./x", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/./x\""},
      {"backslash", withManifest({}, {{"profiles\\Default\\Local Storage\\x", "x"}}),
       "cache archive contains unexpected path \"profiles\\\\Default\\\\Local Storage\\\\x\""},
      {"drive letter", withManifest({}, {{"C:/Windows/x", "x"}}),
       "cache archive contains unexpected path \"C:/Windows/x\""},
      {"device CON", withManifest({}, {{std::string(kStorage) + "CON", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/CON\""},
      {"device with extension", withManifest({}, {{std::string(kStorage) + "sub/com7.log", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/sub/com7.log\""},
      {"device CONOUT$", withManifest({}, {{std::string(kStorage) + "conout$", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/conout$\""},
      {"device LPT1 with spaces", withManifest({}, {{std::string(kStorage) + "LPT1 .txt", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/LPT1 .txt\""},
      {"trailing dot", withManifest({}, {{std::string(kStorage) + "name.", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/name.\""},
      {"trailing space", withManifest({}, {{std::string(kStorage) + "dir /x", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Local Storage/dir /x\""},
      {"lower-case profile", withManifest({}, {{"profiles/default/Local Storage/x", "x"}}),
       "cache archive contains unexpected path \"profiles/default/Local Storage/x\""},
      {"unknown folder", withManifest({}, {{"profiles/Default/Cache/x", "x"}}),
       "cache archive contains unexpected path \"profiles/Default/Cache/x\""},
      {"symbolic link",
       withManifest({}, {{std::string(kStorage) + "link", "/etc/passwd", S_IFLNK | 0777}}),
       "cache archive contains unsupported entry \"profiles/Default/Local Storage/link\""},
      {"directory entry",
       withManifest({}, {{std::string(kStorage) + "dir", "", std::nullopt, true}}),
       "cache archive contains unsupported entry \"profiles/Default/Local Storage/dir/\""},
      {"device file", withManifest({}, {{std::string(kStorage) + "dev", "", S_IFCHR | 0600}}),
       "cache archive contains unsupported entry \"profiles/Default/Local Storage/dev\""},
      {"second manifest in other case", withManifest({}, {{"Manifest.json", "{}"}}),
       "cache archive has an invalid or duplicate manifest"},
      {"no manifest", {{good, "x"}}, "cache archive is missing manifest.json"},
      {"manifest is a link",
       {{"manifest.json", "x", S_IFLNK | 0777}},
       "cache archive manifest is invalid"},
      {"manifest too large", manifestText(std::string(kMaximumManifestSize + 1, ' ')),
       "cache archive manifest is invalid"},
      {"names differ in case only",
       withManifest({{good, "x"}}, {{std::string(kStorage) + "OK", "y"}}),
       "duplicate cache archive path \"profiles/Default/Local Storage/OK\""},
      {"entry without record", withManifest({}, {{good, "x"}}),
       "cache archive entry \"profiles/Default/Local Storage/ok\" does not match its manifest"},
      {"record without entry",
       [&] {
         // The manifest is the archive's sole entry, yet it lists one file. No entry can be at
         // fault here; the mismatch shows when the records are compared with the entries found.
         auto m = manifestFor({{good, "x"}});
         return manifestText(m.dump());
       }(),
       "cache archive files do not match its manifest"},
      {"size differs from record",
       [&] {
         // The record says 2 bytes for "xy" while the entry holds 1, so the sizes alone give the
         // refusal. The next case records "y" for the entry "x": both are 1 byte long, and the
         // difference shows in the digest, with a different message.
         auto m = manifestFor({{good, "xy"}});
         return std::vector<ZipEntry>{{good, "x"}, manifestEntry(m)};
       }(),
       "cache archive entry \"profiles/Default/Local Storage/ok\" does not match its manifest"},
      {"digest differs from record",
       [&] {
         auto m = manifestFor({{good, "y"}});
         return std::vector<ZipEntry>{{good, "x"}, manifestEntry(m)};
       }(),
       "cache archive entry profiles/Default/Local Storage/ok failed integrity validation"},
      {"data for absent component",
       [&] {
         // Entry and record agree with each other here. What conflicts is the component flag,
         // which would tell the install to remove the very folder that the archive has data for.
         auto m = manifestFor({{good, "x"}});
         m["components"]["local_storage"] = false;
         return std::vector<ZipEntry>{{good, "x"}, manifestEntry(m)};
       }(),
       "cache archive contains data for absent component local_storage"},
      {"unknown manifest member", mutated([](ordered_json& m) { m["extra"] = 1; }),
       "parse cache archive manifest: json: unknown field \"extra\""},
      {"trailing data", manifestText(base.dump() + " {}"),
       "cache archive manifest has trailing data"},
      {"not JSON", manifestText("nope"),
       "parse cache archive manifest: invalid character 'o' in literal null (expecting 'u')"},
      {"version 3", mutated([](ordered_json& m) { m["version"] = 3; }),
       "cache archive version or profile is unsupported"},
      {"other profile", mutated([](ordered_json& m) { m["profile"] = "Profile 1"; }),
       "cache archive version or profile is unsupported"},
      {"eight components", mutated([](ordered_json& m) { m["components"]["extra"] = true; }),
       "cache archive component set is invalid"},
      {"component renamed", mutated([](ordered_json& m) {
         // Taking one name out and adding another keeps the count at seven, so the check on the
         // size of the set passes and the missing name itself has to be noticed. The case before
         // it has eight names and fails on the count.
         m["components"].erase("session_storage");
         m["components"]["session_storag"] = true;
       }),
       "cache archive is missing component session_storage"},
      {"short digest record", mutated([&](ordered_json& m) {
         m["files"] =
             ordered_json::array({{{"path", good}, {"size", 1}, {"sha256", std::string(63, 'a')}}});
       }),
       "invalid file record \"profiles/Default/Local Storage/ok\" in cache archive manifest"},
      {"record for the manifest", mutated([&](ordered_json& m) {
         // Size and digest are well formed, so the path is the reason for the refusal: the
         // manifest cannot list itself as an archived file.
         m["files"] = ordered_json::array(
             {{{"path", "manifest.json"}, {"size", 1}, {"sha256", std::string(64, 'a')}}});
       }),
       "invalid file record \"manifest.json\" in cache archive manifest"},
      {"hostile record path", mutated([&](ordered_json& m) {
         m["files"] = ordered_json::array(
             {{{"path", "../x"}, {"size", 1}, {"sha256", std::string(64, 'a')}}});
       }),
       "invalid file record \"../x\" in cache archive manifest"},
      {"duplicate records", mutated([&](ordered_json& m) {
         // The two records differ in "ok" and "OK" alone. Such names count as duplicates because a
         // file system that ignores case would put both into one file.
         ordered_json r = {{"path", good}, {"size", 1}, {"sha256", std::string(64, 'a')}};
         ordered_json r2 = r;
         r2["path"] = std::string(kStorage) + "OK";
         m["files"] = ordered_json::array({r, r2});
       }),
       "duplicate file record \"profiles/Default/Local Storage/OK\" in cache archive manifest"},
  };

  writeTree(target / "Default", {{"Local Storage/keep", "mine"}});
  // Taken after the file "keep" is in place and compared after every case, so that a refused
  // archive that changed, added or removed anything in the profile is noticed.
  const Tree before = readTree(target);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeZip(archive.parent_path() / "case.zip", c.entries);
    auto r = StageArchive(target.string(), (archive.parent_path() / "case.zip").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(readTree(target), before);
    // Catches a path that climbs out of the staging directory. Staged content lies in
    // "Default/Local Storage", so four times ".." leads through "Default", the staging directory
    // and "BrowserEnvs" up to the temporary root, where a file "evil" would appear in this list.
    EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"BrowserEnvs", "upload"}));
  }
}

// Manifests outside the plain form take the strict decoder's path; the outcome must be
// the one that decoder gives (member names in any case, the last of repeated members, a
// byte order mark refused, a float size refused).
TEST_F(ArchiveTest, ManifestFormsOutsideThePlainOneDecodeStrictly) {
  const std::string name = std::string(kStorage) + "f";
  const std::vector<ZipEntry> files = {{name, "data"}};
  const std::string plain = manifestFor(files).dump();
  // Replaces the first occurrence, and the text to replace must occur in the plain manifest. In
  // the first case below the record gains a "size" before its "path" and keeps the later one; both
  // are 4, the length of "data", so either gives the same result.
  auto replaced = [&](std::string from, std::string to) {
    std::string text = plain;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string manifest;
    std::string error;  // empty: staged
  } cases[] = {
      {"plain, members reordered", replaced("{\"path\"", "{\"size\":4,\"path\""), ""},
      {"names in other case", replaced("\"files\"", "\"FILES\""), ""},
      {"repeated member, last wins",
       replaced("\"profile\":\"Default\"", "\"profile\":\"Other\",\"profile\":\"Default\""), ""},
      {"byte order mark", "\xEF\xBB\xBF" + plain,
       "parse cache archive manifest: invalid character 'ï' looking for beginning of value"},
      {"float size", replaced("\"size\":4", "\"size\":4.0"),
       "parse cache archive manifest: json: cannot unmarshal number 4.0 into field files.size of "
       "type int64"},
      {"empty file list", replaced(plain.substr(plain.find("[")), "[]}"),
       "cache archive entry \"profiles/Default/Local Storage/f\" does not match its manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeZip(archive, {{name, "data"}, {"manifest.json", c.manifest}});
    auto staged = StageArchive(target.string(), archive.string());
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << staged.error().Text();
      EXPECT_EQ(readFile(fs::path(staged->staging) / "Default" / "Local Storage" / "f"), "data");
      // A successful StageArchive hands its directory to the caller. Removing it here lets the
      // check for leftovers below serve both outcomes.
      fs::remove_all(staged->staging);
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().Text(), c.error);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// Patches the uncompressed size of the only file entry in both its headers, so that the
// entry claims fewer bytes than it holds.
void patchDeclaredSize(const fs::path& zip, std::uint32_t from, std::uint32_t to) {
  std::string bytes = readFile(zip);
  // The old value is compared first, so a wrong offset fails the test instead of damaging some
  // other field. memcpy is used because the field may lie at an unaligned position; ZIP stores
  // numbers in little-endian order, so the plain copy fits a little-endian machine.
  auto patch = [&](std::size_t sigPos, std::size_t sizeOffset) {
    ASSERT_NE(sigPos, std::string::npos);
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + sigPos + sizeOffset, 4);
    ASSERT_EQ(v, from);
    std::memcpy(bytes.data() + sigPos + sizeOffset, &to, 4);
  };
  // The local header has the uncompressed size at offset 22. The central header has one more
  // 2-byte field near its start, which puts the size at 24. The first match of each signature
  // belongs to the first entry, so the data entry has to be written before the manifest.
  patch(bytes.find("PK\x03\x04"), 22);
  patch(bytes.find("PK\x01\x02"), 24);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ArchiveTest, StageRefusesBrokenContainers) {
  const std::string name = std::string(kStorage) + "data";
  const std::string content(1000, 'a');
  {
    SCOPED_TRACE("entry claims fewer bytes than it holds");
    // The manifest is made for the first 10 bytes, so it agrees with the size that the patched
    // headers claim. The comparison of sizes passes, and the refusal must come from reading the
    // 1000 bytes that are really there.
    std::vector<ZipEntry> files = {{name, content.substr(0, 10)}};
    auto entries = std::vector<ZipEntry>{{name, content}, manifestEntry(manifestFor(files))};
    writeZip(archive, entries);
    patchDeclaredSize(archive, 1000, 10);
    auto r = StageArchive(target.string(), archive.string());
    ASSERT_FALSE(r);
    // The reader stops at the declared size; the CRC or the digest then refuses it.
    EXPECT_TRUE(r.error().Text().starts_with("extract cache archive entry " + name + ": ") ||
                r.error().Text() == "cache archive entry " + name + " failed integrity validation")
        << r.error().Text();
    EXPECT_TRUE(leftovers().empty());
  }
  {
    SCOPED_TRACE("truncated");
    ASSERT_TRUE(CreateArchive(target.string(), archive.string()));
    // A ZIP without a comment ends with a 22-byte record that leads to its directory. Cutting 10
    // bytes off leaves that record incomplete, so the archive cannot be opened.
    fs::resize_file(archive, fs::file_size(archive) - 10);
    auto r = StageArchive(target.string(), archive.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("open cache archive: ")) << r.error().Text();
    EXPECT_TRUE(leftovers().empty());
  }
  {
    SCOPED_TRACE("size limit applies before opening");
    // One byte above 5 GiB gives the size message although the content is no readable ZIP either,
    // which shows that the size is tested first. At exactly 5 GiB the limit no longer applies, and
    // the same file fails on opening instead.
    fs::resize_file(archive, kMaximumArchiveSize + 1);  // sparse
    auto r = StageArchive(target.string(), archive.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "cache archive is larger than supported");
    fs::resize_file(archive, kMaximumArchiveSize);
    r = StageArchive(target.string(), archive.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("open cache archive: ")) << r.error().Text();
  }
  {
    SCOPED_TRACE("archive is a link");
    // The link leads to the file that could not be opened just before. The message names the path
    // and not the ZIP, so the link is refused before the content is looked at.
    fs::create_symlink(archive, archive.parent_path() / "link.zip");
    auto r = StageArchive(target.string(), (archive.parent_path() / "link.zip").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(
        "validate cache archive path: cache synchronization path contains a "
        "reparse point"));
  }
  {
    SCOPED_TRACE("restore target is a link");
    // The source has no storage folders, so the archive has nothing to put into "IndexedDB". The
    // target folder is still checked, since installing an absent component removes what is there
    // and must not act through a link.
    fs::remove_all(target / "Default" / "IndexedDB");
    fs::create_directory_symlink(tmp.path(), target / "Default" / "IndexedDB");
    ASSERT_TRUE(CreateArchive(source.string(), archive.string()));
    auto r = StageArchive(target.string(), archive.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("validate restore target IndexedDB: "))
        << r.error().Text();
  }
}

TEST(ArchiveRules, PathRuleAndReservations) {
  // The rule looks at the form of a path, not at its folder, so "a/b.c/d e" passes here though
  // StageArchive would refuse it as an entry. A reserved name counts when it is the whole part
  // before the first dot: "Nul.tar.gz" is refused and "CONSOLE" is not. The string with a zero
  // byte needs its length given, or it would end after "a".
  const std::vector<std::pair<std::string, bool>> paths = {
      {"profiles/Default/Local Storage/a", true},
      {"a/b.c/d e", true},
      {"名前/ü", true},
      {"CONSOLE/x", true},
      {"COM0", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../a", false},
      {"a/../b", false},
      {"a//b", false},
      {"a/", false},
      {"/a", false},
      {"a\\b", false},
      {"c:x", false},
      {std::string("a\0b", 3), false},
      {"aux", false},
      {"Nul.tar.gz", false},
      {"com9", false},
      {"a.", false},
      {"a ", false},
      {"conin$.x", false},
  };
  for (const auto& [p, ok] : paths) EXPECT_EQ(ValidArchivePath(p), ok) << base::text::Quote(p);

  ArchiveReservations r;
  // Takes 8 GiB, the most that one file may have. The next call shows that names are compared
  // without regard to case beyond ASCII too, since "Ä" and "ä" collide.
  ASSERT_TRUE(ReserveArchiveEntry("a/Ä", kMaximumArchiveFileSize, r));
  EXPECT_EQ(ReserveArchiveEntry("A/ä", 1, r).error().Text(),
            "duplicate cache archive path \"A/ä\"");
  EXPECT_EQ(ReserveArchiveEntry("b", kMaximumArchiveFileSize + 1, r).error().Text(),
            "cache archive exceeds the supported size");
  for (const char* name : {"c", "d", "e"})
    ASSERT_TRUE(ReserveArchiveEntry(name, kMaximumArchiveFileSize, r));
  // The first entry and c, d and e make four times 8 GiB, which is exactly the 32 GiB limit. The
  // two refused calls in between added nothing to the total. From here one more byte is too much,
  // while an empty file still fits.
  EXPECT_EQ(r.total, kMaximumArchiveContentSize);
  EXPECT_EQ(ReserveArchiveEntry("f", 1, r).error().Text(),
            "cache archive exceeds the supported size");
  EXPECT_TRUE(ReserveArchiveEntry("g", 0, r));

  // Empty files keep the total at 0, so the count is the limit that is reached: 200000 names are
  // accepted and the next one is refused.
  ArchiveReservations many;
  for (int i = 0; i < kMaximumArchiveFiles; ++i)
    ASSERT_TRUE(ReserveArchiveEntry(fmt::format("f{}", i), 0, many));
  EXPECT_EQ(ReserveArchiveEntry("one-more", 0, many).error().Text(),
            "cache archive contains too many files");
}

// The manifest is written in pieces without a JSON document; its text must stay what the
// encoder gives for the record, escapes included, with files and without.
TEST(ArchiveRules, StreamedManifestIsTheEncodersText) {
  ArchiveManifest head;
  head.version = kArchiveVersion;
  head.profile = "Default";
  // The parity of the name's length gives a mixture of flags: "local_storage" has 13 letters and
  // becomes true, "indexed_db" has 10 and becomes false. Both values are thus compared in the
  // text.
  for (const auto& c : kStorageComponents) head.components[std::string(c.Name)] = c.Name.size() % 2;
  // The paths hold characters that an encoder may escape: angle brackets, an ampersand, quotes,
  // U+2028 and a control character. The size 12345678901 does not fit into 32 bits, so a narrower
  // number on the way would change the text.
  const std::vector<ArchiveManifestFile> files = {
      {"profiles/Default/IndexedDB/a<b>&c", 0, std::string(64, 'a')},
      {"profiles/Default/Local Storage/\"quoted\" \u2028 \x01", 12345678901, std::string(64, 'f')},
      {"profiles/Default/Sessions/名前", 7, std::string(64, '0')},
  };
  // With n = 0 the list in whole stays unset and must appear as null; with n = 3 it must appear as
  // an array.
  for (std::size_t n : {std::size_t{0}, files.size()}) {
    ArchiveManifest whole = head;
    if (n) whole.files = files;
    std::string streamed;
    // The head supplies everything but the files. These are fetched by index from the first
    // callback, and the text leaves through the second, piece by piece. Joined together, the
    // pieces must equal the encoder's output plus a final newline, which the encoder does not add.
    ASSERT_TRUE(WriteArchiveManifest(
        head, n,
        [&](std::size_t i) {
          return ManifestFileRef{files[i].path, files[i].size, files[i].sha256};
        },
        [&](std::string_view piece) {
          streamed += piece;
          return base::Result<>{};
        }));
    auto encoded = base::json::EncodeChecked(base::json::ToJson(whole), {.indent = "  "});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(streamed, *encoded + "\n");
  }
}

class InstallTest : public ArchiveTest {};

TEST_F(InstallTest, FailurePartWayRestoresEverything) {
  // The previous profile: all seven folders and an import file.
  Tree previous;
  for (const auto& c : kStorageComponents)
    previous[std::string(c.Directory) + "/old"] = "old " + std::string(c.Name);
  previous["Network/Lumrik Cookies Sync"] = "old import";
  previous["Network/Cookies"] = "db";
  writeTree(target / "Default", previous);
  // Covers the whole user data directory, so the comparison after the failed install also notices
  // a change outside the storage folders.
  const Tree before = readTree(target);

  // A staged snapshot whose third component cannot be moved into place.
  auto staging = CreateSiblingDirectory(envs.string(), kCacheRestorePrefix);
  ASSERT_TRUE(staging);
  ArchiveManifest manifest{2, "Default", {}, std::nullopt};
  for (const auto& c : kStorageComponents) {
    manifest.components[std::string(c.Name)] = true;
    writeFile(fs::path(*staging) / "Default" / c.Directory / "new", "new");
  }
  // The manifest still says that this component is present, so moving its folder fails. It is
  // third in the table, after "Local Storage" and "IndexedDB", so two folders have already been
  // replaced by then and must be put back. The later components and the import file must be as
  // they were, too.
  fs::remove_all(fs::path(*staging) / "Default" / "Local Extension Settings");
  writeFile(CookieImportPath(*staging), "new import");

  auto r = InstallProfileSnapshot(target.string(), *staging, manifest, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("install Local Extension Settings: rename "))
      << r.error().Text();
  EXPECT_EQ(readTree(target), before);
  // The caller removes the staging directory after a failure as well. Whatever remains after that
  // would come from the install itself.
  fs::remove_all(*staging);
  EXPECT_TRUE(leftovers().empty());  // the backup directory is gone
}

// The last argument asks for a cookie import, but no such file was staged. The import is installed
// after the components, so the failure comes when "IndexedDB" already has its new content, and the
// old folder with the file "old" must return.
TEST_F(InstallTest, MissingStagedImportRollsBackComponents) {
  writeTree(target / "Default", {{"IndexedDB/old", "1"}, {"Network/Cookies", "db"}});
  const Tree before = readTree(target);
  auto staging = CreateSiblingDirectory(envs.string(), kCacheRestorePrefix);
  ASSERT_TRUE(staging);
  // One component is enough here: for a name that is not in the map Has gives false, the same as
  // for a folder marked absent. The rule that a manifest must name the full set applies when an
  // archive is staged.
  ArchiveManifest manifest{2, "Default", {{"indexed_db", true}}, std::nullopt};
  writeFile(fs::path(*staging) / "Default" / "IndexedDB" / "new", "2");
  auto r = InstallProfileSnapshot(target.string(), *staging, manifest, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("install Cookie import: ")) << r.error().Text();
  EXPECT_EQ(readTree(target), before);
  fs::remove_all(*staging);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace lumrik::profilesync
