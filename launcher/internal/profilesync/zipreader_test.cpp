/*
 * Tests ZipReader on archives from two writers and on damaged copies of one archive. The helper
 * readAll takes the path a real caller would, Open, Next, OpenEntry and Read, and gives either all
 * contents or the first error. The first two tests compare those contents with one shared sample;
 * the last expects an exact error text for each change, which also pins down which check refuses
 * it.
 */
#include "launcher/internal/profilesync/zipreader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "base/context.hpp"
#include "base/process.hpp"
#include "launcher/internal/profilesync/archivefile.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"
#include "launcher/internal/profilesync/zipwriter.hpp"

namespace lumrik::profilesync {
namespace {

using namespace testing;
using Contents = std::map<std::string, std::string>;

// The fixed seed gives the same bytes on every run. They hardly compress, so 300000 of them, when
// deflated, need several refills of the reader's 64 KiB input buffer.
std::string noise(std::size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Every entry's name and data as the reader gives them, or the first error's text.
base::Result<Contents> readAll(const fs::path& path) {
  // The reader keeps a pointer to this file, so the file has to outlive zip and the entry readers.
  auto file = base::file::OpenNoFollow(path.string());
  if (!file) return base::Fail(file.error());
  auto zip = LUMRIK_TRY(ZipReader::Open(*file));
  Contents out;
  for (int pass = 0; pass < 2; ++pass) {  // a second walk sees the same
    zip.Rewind();
    while (true) {
      auto next = LUMRIK_TRY(zip.Next());
      if (!next) break;
      // Opened in the middle of the walk, which also shows that reading an entry leaves the
      // position of Next alone.
      auto data = LUMRIK_TRY(zip.OpenEntry(*next));
      std::string content;
      char buf[5000];  // smaller than the Inflater's pieces
      while (true) {
        // A result of 0 comes after the size and CRC have held, so content is complete when the
        // loop ends.
        std::size_t n = LUMRIK_TRY(data->Read(buf, sizeof buf));
        if (n == 0) break;
        content.append(buf, n);
      }
      if (pass == 0)
        out[next->name] = std::move(content);
      else if (out[next->name] != content)
        return base::Fail(base::Error("second walk differs"));
    }
  }
  return out;
}

// Chosen for different paths: an empty entry, which ZipWriter stores; a long run that inflates to
// far more than its input; data that hardly compresses; and a name outside ASCII, which needs the
// UTF-8 flag.
const Contents& sample() {
  static const Contents files = {
      {"empty", ""},
      {"dir/text.log", std::string(200000, 'a') + "tail"},
      {"dir/noise.bin", noise(300000)},
      {"名前.txt", "unicode"},
  };
  return files;
}

// Archives from Info-ZIP's zip, another writer: plain, with data descriptors (as
// streaming writers make them, with zero sizes in the local headers), and in Zip64 form.
TEST(ZipReader, ReadsWhatInfoZipWrites) {
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"-fd"}, {"-fz"}}) {
    SCOPED_TRACE(flags.empty() ? "plain" : flags[0]);
    TempDir tmp;
    const fs::path tree = tmp.path() / "tree";
    for (const auto& [name, data] : sample()) writeFile(tree / name, data);
    // -r descends into dir, and -D leaves out entries for directories, which sample doesn't have
    // and the comparison would reject.
    std::vector<std::string> args = {"-q", "-r", "-D"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back((tmp.path() / "a.zip").string());
    // Together with the working directory this makes the names relative to tree, such as
    // dir/text.log, so they match the keys of sample.
    args.push_back(".");
    base::RunOutput ran;
    // Needs the zip program at this path; the test fails where it isn't installed.
    ASSERT_TRUE(base::Run(base::Context::Background(),
                          {.path = "/usr/bin/zip", .args = args, .working_dir = tree.string()}, ran,
                          true));
    ASSERT_TRUE(ran.status.Success()) << ran.out;
    auto got = readAll(tmp.path() / "a.zip");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, sample());
  }
}

// Our writer's plain and Zip64 forms (forced by lowered limits) read back.
TEST(ZipReader, ReadsEveryFormOurWriterWrites) {
  // With field32 at 64 the long entries get Zip64 local headers, while "unicode" doesn't: its 7
  // bytes deflate to at most 20. With entryCount at 2 the four entries call for a Zip64 end record
  // through their count alone.
  for (ZipLimits limits : {ZipLimits{}, ZipLimits{.field32 = 64, .entryCount = 0xFFFF},
                           ZipLimits{.field32 = 0xFFFFFFFFu, .entryCount = 2}}) {
    SCOPED_TRACE(limits.field32);
    TempDir tmp;
    const fs::path path = tmp.path() / "a.zip";
    {
      // The inner block ends the lives of the writer and its file before readAll opens the archive
      // again.
      auto out = base::file::CreateNewFile(path.string());
      ASSERT_TRUE(out);
      ZipWriter zip(*out, 6, limits);
      for (const auto& [name, data] : sample()) {
        // The size is declared up front, and End fails if the data written doesn't match it.
        ASSERT_TRUE(zip.Begin(name, data.size(), {}));
        ASSERT_TRUE(zip.Write(data));
        ASSERT_TRUE(zip.End());
      }
      ASSERT_TRUE(zip.Finish());
    }
    auto got = readAll(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, sample());
  }
}

// Our writer's archive with one field changed at a time: each must be refused.
TEST(ZipReader, RefusesInconsistentArchives) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good.zip";
  {
    auto out = base::file::CreateNewFile(good.string());
    ASSERT_TRUE(out);
    ZipWriter zip(*out, 6);
    // The map is sorted, so "a" is written first and its local header is at offset 0. The fixed
    // offsets below count on that: 14 is its CRC, 18 its compressed size and 30 its name.
    const std::map<std::string, std::string> entries = {{"a", std::string(5000, 'x')},
                                                        {"b", "deflated too"}};
    for (const auto& [name, data] : entries) {
      ASSERT_TRUE(zip.Begin(name, data.size(), {}));
      ASSERT_TRUE(zip.Write(data));
      ASSERT_TRUE(zip.End());
    }
    ASSERT_TRUE(zip.Finish());
  }
  const std::string bytes = readFile(good);
  // The unchanged archive must read well, or the refusals below would prove nothing about the
  // changes.
  ASSERT_TRUE(readAll(good));
  // The first central header, the end record, and the local header of "b"; the search for the last
  // starts at 4 to get past the signature at offset 0.
  const std::size_t central = bytes.find("PK\x01\x02");
  const std::size_t end = bytes.rfind("PK\x05\x06");
  const std::size_t secondLocal = bytes.find("PK\x03\x04", 4);
  // Both helpers copy in the machine's byte order, which is the file's order on a little-endian
  // machine. get32 reads from the unchanged bytes, not from the copy being edited.
  auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(&s[at], &v, 4); };
  auto get32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The error is compared in full, so reordering the reader's checks can break a case. "entry
  // count" changes both counts together to get past the multi-disk check; the two 47-byte headers
  // make 94 bytes, room for 2 entries but not 3.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    std::string error;
  } cases[] = {
      {"truncated end record", [](std::string& s) { s.resize(s.size() - 1); }, "not a zip archive"},
      {"garbage after the end record", [](std::string& s) { s += "x"; }, "not a zip archive"},
      {"entry count", [&](std::string& s) { s[end + 8] = s[end + 10] = 3; },
       "zip archive is inconsistent: more entries than the central directory holds"},
      {"directory start", [&](std::string& s) { put32(s, end + 16, get32(end + 16) - 1); },
       "zip archive is inconsistent: central directory out of place"},
      {"central signature", [&](std::string& s) { s[central + 1] = 'X'; },
       "zip archive is inconsistent: bad central header"},
      {"local offset", [&](std::string& s) { put32(s, central + 42, 1); },
       "zip archive is inconsistent: bad local header"},
      {"local name", [&](std::string& s) { s[30] = 'z'; },
       "zip archive is inconsistent: local and central headers differ"},
      {"local CRC", [&](std::string& s) { s[14] ^= 1; },
       "zip archive is inconsistent: local and central headers differ"},
      {"compressed size past the directory",
       [&](std::string& s) {
         // The data of "a" starts at 31, after the 30-byte header and a 1-byte name, so a size
         // equal to the directory's offset reaches 31 bytes too far.
         put32(s, central + 20, static_cast<std::uint32_t>(central));
         put32(s, 18, static_cast<std::uint32_t>(central));
       },
       "zip archive is inconsistent: entry data out of place"},
      {"CRC of the data",
       [&](std::string& s) {
         // Changed alike in both headers, so that they still agree and the mismatch shows up when
         // the data has been read.
         put32(s, 14, get32(14) ^ 1);
         put32(s, central + 16, get32(central + 16) ^ 1);
       },
       "zip: CRC error"},
      // The last bytes of the first entry's Deflate stream (22 bytes for 5000 'x').
      {"invalid code in the data", [&](std::string& s) { s[secondLocal - 8] ^= 0x55; },
       "zip: compressed data is invalid"},
      {"data that inflates past its size", [&](std::string& s) { s[secondLocal - 1] ^= 0x55; },
       "zip: entry holds more than its declared size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes don't add up.
    std::string changed = bytes;
    c.change(changed);
    const fs::path path = tmp.path() / "bad.zip";
    fs::remove(path);
    writeFile(path, changed);
    auto got = readAll(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace lumrik::profilesync
