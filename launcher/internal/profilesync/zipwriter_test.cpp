#include "launcher/internal/profilesync/zipwriter.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>

#include "base/context.hpp"
#include "base/process.hpp"
#include "launcher/internal/profilesync/archivefile.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"

namespace lumrik::profilesync {
namespace {

using namespace testing;

struct fileEntry {
  std::string name;
  std::string data;
};

std::string noise(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Empty, compressible, incompressible (deflate grows it) and larger than the output
// buffer, so that a header is patched after it has gone to disk; names with UTF-8 and
// characters a shell or JSON would treat specially.
const std::vector<fileEntry>& sampleEntries() {
  static const std::vector<fileEntry> entries = {
      {"empty", ""},
      {"dir/text.log", std::string(100000, 'a') + "tail"},
      {"dir/sub/noise.bin", noise(3 * 1024 * 1024 + 5)},
      {"Ünïcödé/名前 <&>.txt", "unicode"},
      {"last", "x"},
  };
  return entries;
}

void writeArchive(const fs::path& path, const std::vector<fileEntry>& entries, ZipLimits limits) {
  auto created = base::file::CreateNewFile(path.string());
  ASSERT_TRUE(created) << created.error().Text();
  ZipWriter zip(*created, 6, limits);
  for (const auto& e : entries) {
    ASSERT_TRUE(zip.Begin(e.name, e.data.size(), DosTimestamp{0x6000, 0x58A6}));
    // In uneven pieces, as files are read.
    for (std::size_t at = 0; at < e.data.size(); at += 70001)
      ASSERT_TRUE(zip.Write(std::string_view(e.data).substr(at, 70001)));
    ASSERT_TRUE(zip.End());
  }
  ASSERT_TRUE(zip.Finish());
  ASSERT_TRUE(created->Close());
}

// What libzip reads back with its consistency checks on: each entry's name, content,
// method and mode, the local headers checked against the central directory.
void expectLibzipReads(const fs::path& path, const std::vector<fileEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << "libzip error " << err;
  ASSERT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.name, entries[i].name);
    EXPECT_EQ(st.size, entries[i].data.size());
    EXPECT_EQ(st.comp_method, entries[i].data.empty() ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(attributes >> 16, 0100600u);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    ASSERT_NE(f, nullptr) << zip_strerror(za);
    std::string got(entries[i].data.size() + 1, '\0');
    zip_int64_t n = 0, total = 0;
    while ((n = zip_fread(f, got.data() + total, got.size() - total)) > 0) total += n;
    EXPECT_GE(n, 0) << zip_file_strerror(f);
    zip_fclose(f);
    got.resize(static_cast<std::size_t>(total));
    EXPECT_TRUE(got == entries[i].data) << entries[i].name;
  }
  zip_discard(za);
}

// What Info-ZIP's unzip, an independent reader, makes of the archive.
void expectUnzipReads(const fs::path& path, const fs::path& out,
                      const std::vector<fileEntry>& entries) {
  base::RunOutput ran;
  ASSERT_TRUE(base::Run(
      base::Context::Background(),
      {.path = "/usr/bin/unzip", .args = {"-q", path.string(), "-d", out.string()}}, ran, true));
  ASSERT_TRUE(ran.status.Success()) << ran.out;
  for (const auto& e : entries) EXPECT_TRUE(readFile(out / e.name) == e.data) << e.name;
  base::RunOutput listed;
  ASSERT_TRUE(base::Run(base::Context::Background(),
                        {.path = "/usr/bin/unzip", .args = {"-Z", "-l", path.string()}}, listed));
  // The stamp the entries were given: 2024-05-06 12:00.
  EXPECT_NE(listed.out.find("24-May-06 12:00"), std::string::npos) << listed.out;
}

// The plain form, every Zip64 form forced by lowered limits (sizes, offsets, directory
// and count), and the count alone.
TEST(ZipWriter, ArchivesReadBackInLibzipAndUnzip) {
  struct Case {
    const char* name;
    ZipLimits limits;
  } cases[] = {
      {"plain", {}},
      {"zip64 sizes and offsets", {.field32 = 64, .entryCount = 0xFFFF}},
      {"zip64 count only", {.field32 = 0xFFFFFFFFu, .entryCount = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path zip = tmp.path() / "a.zip";
    writeArchive(zip, sampleEntries(), c.limits);
    expectLibzipReads(zip, sampleEntries());
    expectUnzipReads(zip, tmp.path() / "out", sampleEntries());
  }
}

TEST(ZipWriter, RefusesWhatTheFormatOrTheDeclaredSizeRules) {
  TempDir tmp;
  auto out = base::file::CreateNewFile(tmp / "a.zip");
  ASSERT_TRUE(out);
  ZipWriter zip(*out, 6);
  EXPECT_FALSE(zip.Begin("bad\xff", 0, {}));
  EXPECT_FALSE(zip.Begin(std::string(65536, 'n'), 0, {}));
  EXPECT_FALSE(zip.Write("x")) << "no entry is open";

  ASSERT_TRUE(zip.Begin("short", 4, {}));
  ASSERT_TRUE(zip.Write("abc"));
  EXPECT_EQ(zip.End().error().Text(), "zip entry holds less than its declared size");

  ASSERT_TRUE(zip.Begin("long", 2, {}));
  EXPECT_EQ(zip.Write("abc").error().Text(), "zip entry holds more than its declared size");
}

TEST(ZipWriter, DosTimestamps) {
  auto local = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
  };
  struct Case {
    std::tm when;
    DosTimestamp want;
  } cases[] = {
      {local(2024, 5, 6, 12, 0, 0), {0x6000, 0x58A6}},
      {local(1980, 1, 1, 0, 0, 1), {0x0000, 0x0021}},       // odd seconds round down
      {local(2107, 12, 31, 23, 59, 60), {0xBF7D, 0xFF9F}},  // leap second held at 58
      {local(1979, 12, 31, 23, 59, 59), {0x0000, 0x0021}},
      {local(2108, 1, 1, 0, 0, 0), {0xBF7D, 0xFF9F}},
  };
  for (const auto& c : cases) {
    const DosTimestamp got = DosTimeOf(c.when);
    EXPECT_EQ(got, c.want) << c.when.tm_year + 1900 << ": " << std::hex << got.time << " "
                           << got.date;
  }
}

}  // namespace
}  // namespace lumrik::profilesync
