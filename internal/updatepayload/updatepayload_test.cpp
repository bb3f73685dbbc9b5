/*
 * Exercises the path rule, the manifest rules, the link check and the way from ZIP archive to
 * verified folder. The tests compare exact error texts, with an empty text standing for success,
 * so rewording a message in updatepayload.cpp breaks them. The JSON helpers build manifests around
 * a dummy digest; the PayloadFiles fixture adds real archives in a scratch directory, and
 * manifests whose sizes and hashes come from the test data.
 */
#include "internal/updatepayload/updatepayload.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"

namespace lumrik::updatepayload {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string errorText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST(ValidatePath, PayloadPathRule) {
  // COM0, COM10 and console show that a device name must match the whole stem; con.txt and
  // aux.tar.gz show that an extension does not free it.
  const std::pair<const char*, const char*> cases[] = {
      {"Chrome-bin/chrome.exe", ""},
      {"Chrome-bin/COM0", ""},
      {"Chrome-bin/COM10", ""},
      {"Chrome-bin/console", ""},
      {"Chrome-bin//a", "unsafe payload path: \"Chrome-bin//a\""},
      {"Chrome-bin/./a", "unsafe payload path: \"Chrome-bin/./a\""},
      {"Chrome-bin/a/", "unsafe payload path: \"Chrome-bin/a/\""},
      {"Chrome-bin/a.", "unsafe payload path: \"Chrome-bin/a.\""},
      {"Chrome-bin/a ", "unsafe payload path: \"Chrome-bin/a \""},
      {"Chrome-bin/a\tb", "unsafe payload path: \"Chrome-bin/a\\tb\""},
      {"C:x", "unsafe payload path: \"C:x\""},
      {"Chrome-bin\\a", "unsafe payload path: \"Chrome-bin\\\\a\""},
      {"/Chrome-bin/a", "unsafe payload path: \"/Chrome-bin/a\""},
      {"", "unsafe payload path: \"\""},
      {"Chrome-bin/con.txt", "reserved payload path: \"Chrome-bin/con.txt\""},
      {"Chrome-bin/Lpt9", "reserved payload path: \"Chrome-bin/Lpt9\""},
      {"Chrome-bin/aux.tar.gz", "reserved payload path: \"Chrome-bin/aux.tar.gz\""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(errorText(ValidatePath(path)), want) << path;
}

// Well formed as a digest, which is all Validate asks; it is not computed from any content.
const std::string kDigest(64, 'b');

// The text in extra lands after the files array, so it must begin with a comma. Everything but the
// two arguments is valid, so a refusal comes from what the caller passed.
std::string manifestJSON(const std::string& files, const std::string& extra = "") {
  return R"({"schema":1,"channel":"test","client_version":"v0.2.0","browser":{"version":"1.2.3.4",)"
         R"("fingerprint_ipc_version":1,"cookie_import_version":1},"files":[)" +
         files + "]" + extra + "}";
}
std::string file(const std::string& path, long long size = 1) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
         kDigest + R"("})";
}

TEST(Manifest, Rules) {
  const std::string chrome = file("Chrome-bin/chrome.exe");
  struct Case {
    std::string json;
    std::string want;
  };
  // The size row lists four files of 536870912 bytes, exactly the total limit of 2147483648, so
  // Chrome-bin/d with 1 byte is the one refused. The overlap row expects lower case because
  // Validate reports the folded key there.
  const Case cases[] = {
      {manifestJSON(chrome), ""},
      {manifestJSON(file("Chrome-bin/CHROME.EXE")), ""},
      {manifestJSON(file("Chrome-bin/chrome.exe", 0)), ""},
      {manifestJSON(chrome + "," + file("Chrome-bin/CHROME.EXE")),
       "duplicate browser file: \"Chrome-bin/CHROME.EXE\""},
      {manifestJSON(chrome + "," + file("Chrome-bin/locales") + "," +
                    file("Chrome-bin/locales/en-US.pak")),
       "browser file overlaps directory: \"chrome-bin/locales/en-us.pak\""},
      {manifestJSON(file("Chrome-bin/chrome.exe", 536870912) + "," +
                    file("Chrome-bin/a", 536870912) + "," + file("Chrome-bin/b", 536870912) + "," +
                    file("Chrome-bin/c", 536870912) + "," + file("Chrome-bin/d", 1)),
       "invalid browser file metadata: \"Chrome-bin/d\""},
      {manifestJSON(file("Chrome-bin/a")), "browser manifest is missing Chrome-bin/chrome.exe"},
      {manifestJSON(file("chrome-bin/chrome.exe")),
       "browser file outside Chrome-bin: \"chrome-bin/chrome.exe\""},
      {manifestJSON(chrome, R"(,"archive_size":5)"), "invalid browser archive metadata"},
      {manifestJSON(chrome, R"(,"archive_size":5,"archive_sha256":"xyz")"),
       "invalid browser archive hash"},
      {manifestJSON(chrome, R"(,"unknown_member":5)"), ""},
      // Two readers must not disagree on which value of a member counts.
      {manifestJSON(chrome, R"(,"Schema":1)"), "parse browser manifest: duplicate JSON field"},
      {R"({"Schema":1,"channel":"test","client_version":"v0.2.0","browser":{"version":"1.2.3.4",)"
       R"("fingerprint_ipc_version":1,"cookie_import_version":1},"files":[)" +
           chrome + "]}",
       "parse browser manifest: JSON field casing is invalid"},
      {std::string(MaxManifestSize + 1, ' '), "browser manifest is too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(Parse(c.json)), c.want) << c.json.substr(0, 300);

  // The manifest says v0.2.0 and the caller 0.2.0, so this also covers the dropped v.
  const Manifest m = Parse(manifestJSON(chrome)).value();
  EXPECT_EQ(errorText(m.ValidateIdentity("test", "0.2.0")), "");
  EXPECT_EQ(errorText(m.ValidateIdentity("stable", "0.2.0")),
            "browser payload channel or client version does not match update");
}

class PayloadFiles : public ::testing::Test {
 protected:
  base::testsupport::ScratchDir dir;
  std::string root() { return dir.path.string(); }

  // Parsing a minimal manifest supplies valid header fields; only Files is then replaced. The
  // result is not validated here, so files must include Chrome-bin/chrome.exe for Extract to
  // accept it.
  Manifest manifestFor(const std::vector<std::pair<std::string, std::string>>& files) {
    Manifest m = Parse(manifestJSON(file("Chrome-bin/chrome.exe"))).value();
    m.Files.clear();
    for (const auto& [path, data] : files)
      m.Files.push_back({path, static_cast<std::int64_t>(data.size()), base::Sha256Hex(data)});
    return m;
  }
  // Each call writes the same payload.zip and replaces the one before, so a path returned earlier
  // then names the new archive.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = root() + "/payload.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : entries) {
      if (name.ends_with("/")) {
        zip_dir_add(za, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        continue;
      }
      // The last argument 0 leaves the buffer with the caller. libzip reads it during zip_close,
      // so entries must live until then.
      zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
      zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_EQ(zip_close(za), 0);
    return path;
  }
};

// The scratch directory must have no link above it, since the walk goes up to the root and the
// last two cases expect success.
TEST_F(PayloadFiles, CheckPlainPathRefusesLinksOnTheWay) {
  fs::create_directories(root() + "/real/sub");
  fs::create_directory_symlink(root() + "/real", root() + "/link");
  // Nothing exists at missing, yet the walk upward still meets link.
  EXPECT_EQ(errorText(CheckPlainPath(root() + "/link/sub/missing")),
            "payload path is a link: " + root() + "/link");
  EXPECT_EQ(errorText(CheckPlainPath(root() + "/real/sub/missing/more")), "");
  EXPECT_EQ(errorText(CheckPlainPath(root() + "/none/of/these")), "");
}

// The steps build on each other: an added file, changed content and a removed file are tried in
// turn on the tree that Extract wrote.
TEST_F(PayloadFiles, ExtractAndVerify) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Chrome-bin/chrome.exe", "browser"}, {"Chrome-bin/locales/en-US.pak", "strings"}};
  const Manifest m = manifestFor(files);
  const std::string good = zipOf({{"Chrome-bin/", ""}, files[0], files[1]});
  const std::string dest = root() + "/staging";
  fs::create_directories(dest);
  ASSERT_EQ(errorText(Extract(good, dest, m)), "");
  EXPECT_EQ(errorText(VerifyDirectory(dest, m)), "");

  std::ofstream(dest + "/Chrome-bin/extra.dll") << "x";
  EXPECT_EQ(errorText(VerifyDirectory(dest, m)),
            "unexpected staged browser file: Chrome-bin\\extra.dll");
  fs::remove(dest + "/Chrome-bin/extra.dll");
  // BROWSER is 7 bytes long like browser, so the size check passes and only the hash differs.
  std::ofstream(dest + "/Chrome-bin/chrome.exe", std::ios::trunc) << "BROWSER";
  EXPECT_EQ(errorText(VerifyDirectory(dest, m)),
            "staged browser hash mismatch: Chrome-bin\\chrome.exe");
  fs::remove(dest + "/Chrome-bin/chrome.exe");
  EXPECT_EQ(errorText(VerifyDirectory(dest, m)), "staged browser files are incomplete");
}

TEST_F(PayloadFiles, ExtractRefusesWhatTheManifestDoesNotList) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Chrome-bin/chrome.exe", "browser"}};
  const Manifest m = manifestFor(files);
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  };
  // In the last row browsex is as long as browser, so it passes the comparison of names and sizes
  // and fails only on the hash of the copied data.
  const Case cases[] = {
      {{files[0], {"Chrome-bin/extra.dll", "x"}},
       "unexpected browser archive file or size: \"Chrome-bin/extra.dll\""},
      {{{"Other/", ""}, files[0]}, "unexpected browser directory: \"Other/\""},
      {{{"Chrome-bin/", ""}}, "browser archive is missing required files"},
      {{{"Chrome-bin/chrome.exe", "browsex"}},
       "browser file hash or size mismatch: Chrome-bin/chrome.exe"},
  };
  for (const Case& c : cases) {
    // The pointer difference is the row's index, giving d0 to d3, so a file written by one row
    // cannot meet the next.
    const std::string dest = root() + "/d" + std::to_string(&c - cases);
    fs::create_directories(dest);
    EXPECT_EQ(errorText(Extract(zipOf(c.entries), dest, m)), c.want);
  }
}

}  // namespace
}  // namespace lumrik::updatepayload
