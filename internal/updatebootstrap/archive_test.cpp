/*
 * Builds small ZIP archives in memory and checks what the updater extraction and the directory
 * parser accept or refuse. zip() writes a well-formed archive by default, and the fields of Entry
 * and Shape bend single values of it. The Extract fixture saves such an archive in a scratch
 * folder and runs ExtractUpdater on it, with a binding computed from the expected bytes unless a
 * case passes its own. Most refusals are compared by their exact error text, so rewording a
 * message in archive.cpp means changing it here too.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"

namespace lumrik::updatebootstrap {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;

// A ZIP writer whose every field a case can bend.
struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint32_t mode = 0100644;  // Unix mode recorded by the creator
  std::string extra;             // central directory extra field
  // A negative value records the real size. An override goes into the central directory only; the
  // local header keeps the true size.
  std::int64_t recorded_size = -1;
  // Also changes the central directory alone; a negative value means the entry's real position.
  std::int64_t local_offset = -1;
};
struct Shape {
  std::string between;      // bytes between the directory and the end record
  std::string inside;       // bytes inside the directory after its headers
  std::string trailing;     // bytes after the end record
  // Written to both count fields of the end record, so an override doesn't trip the check that
  // they agree.
  std::uint16_t total = 0;  // 0: the entry count
};

// Writes the low byte first, mirroring u16 and u32 in archive.cpp.
void le16(std::string& o, std::uint32_t v) { o += char(v & 0xff), o += char((v >> 8) & 0xff); }
void le32(std::string& o, std::uint32_t v) { le16(o, v & 0xffff), le16(o, v >> 16); }

// Makes raw deflate data without a zlib header, as Copy expects for method 8.
std::string deflated(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH is enough;
  // the string is then cut to the bytes really produced.
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Lays out local headers with data, then the directory, then the end record. Offsets are positions
// in body, which starts the archive, so they are absolute as they stand.
std::string zip(const std::vector<Entry>& entries, const Shape& shape = {}) {
  std::string body, dir;
  for (const Entry& e : entries) {
    const std::string stored = e.deflate ? deflated(e.data) : e.data;
    const std::uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()));
    const auto offset = std::uint32_t(body.size());
    le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, e.deflate ? 8 : 0);
    le32(body, 0), le32(body, crc), le32(body, std::uint32_t(stored.size()));
    le32(body, std::uint32_t(e.data.size())), le16(body, std::uint32_t(e.name.size()));
    le16(body, 0);
    body += e.name + stored;
    // The 3 in the high byte names Unix as creator, which makes regularFile judge the entry by the
    // mode written below.
    le32(dir, 0x02014b50), le16(dir, (3 << 8) | 20), le16(dir, 20), le16(dir, 0);
    le16(dir, e.deflate ? 8 : 0), le32(dir, 0), le32(dir, crc);
    le32(dir, std::uint32_t(stored.size()));
    le32(dir, std::uint32_t(e.recorded_size >= 0 ? e.recorded_size : std::int64_t(e.data.size())));
    le16(dir, std::uint32_t(e.name.size())), le16(dir, std::uint32_t(e.extra.size()));
    le16(dir, 0), le16(dir, 0), le16(dir, 0), le32(dir, e.mode << 16);
    le32(dir, e.local_offset >= 0 ? std::uint32_t(e.local_offset) : offset);
    dir += e.name + e.extra;
  }
  // Added before the directory size is taken, so the size covers these bytes while the record
  // count doesn't.
  dir += shape.inside;
  // The bytes of between are counted nowhere: with "gap" the directory ends three bytes before the
  // end record.
  std::string out = body + dir + shape.between;
  std::string end;
  le32(end, 0x06054b50), le16(end, 0), le16(end, 0);
  const std::uint16_t total = shape.total ? shape.total : std::uint16_t(entries.size());
  le16(end, total), le16(end, total), le32(end, std::uint32_t(dir.size()));
  le32(end, std::uint32_t(body.size())), le16(end, 0);
  return out + end + shape.trailing;
}

class Extract : public ::testing::Test {
 protected:
  base::testsupport::ScratchDir dir{"archive"};
  // 5000 + 14 = 5014 bytes, the size that trusted() puts into the binding.
  const std::string updater = std::string(5000, 'u') + "signed updater";
  // Not created by the fixture, so a successful run shows that ExtractUpdater makes the nested
  // folders itself.
  fs::path dest() const { return dir.path / "staging" / "1.2.3"; }

  updatewire::UpdaterEntry trusted(const std::string& bytes) const {
    return {"Updater.exe", 1, std::int64_t(bytes.size()), base::Sha256Hex(bytes)};
  }
  base::Result<> run(const std::string& archive, std::optional<updatewire::UpdaterEntry> t = {}) {
    const fs::path path = dir.path / "release.zip";
    // The temporary stream is closed at the end of this statement, so the whole archive is on disk
    // before ExtractUpdater opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << archive;
    return ExtractUpdater(path.string(), dest().string(), t.value_or(trusted(updater)));
  }
};

TEST_F(Extract, TakesOnlyTheSignedRootUpdater) {
  // Covers both branches of Copy, stored and deflated. The folder is emptied each round because an
  // existing Updater.exe makes extraction fail.
  for (bool deflate : {false, true}) {
    fs::remove_all(dest());
    auto r = run(zip({{"payload/Launcher.exe", "l"}, {"Updater.exe", updater, deflate}}));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadFile(dest() / "Updater.exe"), updater);
    // Exactly one file shows that the Launcher entry was left in the archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest()), fs::directory_iterator()), 1);
  }
}

TEST_F(Extract, Refusals) {
  // The explicit length keeps the zero bytes, which would otherwise end the string. The block has
  // id 1 and length 0, so the id alone causes the refusal.
  const std::string zip64_extra = std::string("\x01\x00\x00\x00", 4);
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
  };
  const Entry good{"Updater.exe", updater};
  Entry wrong_size = good;
  // Records 5015 against the signed 5014, so the directory check refuses it before any file is
  // created.
  wrong_size.recorded_size = std::int64_t(updater.size()) + 1;
  Entry changed = good;
  // Flips one bit and keeps the length, so the size checks pass and only the digest can tell the
  // difference.
  changed.data.back() ^= 1;
  Entry zip64 = good;
  zip64.extra = zip64_extra;
  Entry cut_extra = good;
  // The string ends at its zero byte, which leaves one byte of extra field, less than the four a
  // block header needs.
  cut_extra.extra = "\x09\x00";
  Entry folder{"Updater.exe/", ""};
  Entry link = good;
  link.mode = 0120777;
  Entry beyond = good;
  beyond.local_offset = 0x7fffffff;
  // Each archive breaks one rule and expects that rule's message. 21 bytes is one short of an end
  // record; the 50 added directory bytes make its size 107 while the single record accounts for
  // 57.
  const std::vector<Case> cases = {
      {"21 bytes", std::string(21, '\0'), "invalid archive size"},
      {"trailing byte", zip({good}, {.trailing = "x"}), "archive has no bounded end record"},
      {"bytes before the end record", zip({good}, {.between = "gap"}),
       "invalid or unsupported archive directory"},
      {"ZIP64 record count", zip({good}, {.total = 0xFFFF}),
       "invalid or unsupported archive directory"},
      {"ZIP64 extra block", zip({zip64}), "invalid extra field or unsupported ZIP64 archive"},
      {"cut extra block", zip({cut_extra}), "truncated archive extra field"},
      {"directory larger than its headers", zip({good}, {.inside = std::string(50, '\0')}),
       "unexpected archive directory data"},
      {"local header beyond the directory", zip({beyond}), "invalid or unsupported archive record"},
      {"no root Updater", zip({{"app/Updater.exe", updater}, {"README", "r"}}),
       "signed Updater entry is missing or has changed"},
      {"lower-case name", zip({{"updater.exe", updater}}),
       "Updater entry must be a unique regular root file"},
      {"two spellings", zip({good, {"UPDATER.EXE", updater}}),
       "Updater entry must be a unique regular root file"},
      {"folder", zip({folder}), "Updater entry must be a unique regular root file"},
      {"link", zip({link}), "Updater entry must be a unique regular root file"},
      {"recorded size off by one", zip({wrong_size}),
       "signed Updater entry is missing or has changed"},
      {"changed bytes", zip({changed}), "extracted Updater SHA256 mismatch"},
      {"empty archive", zip({}), "signed Updater entry is missing or has changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    auto r = run(c.archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Matters most for the changed bytes, where the file has already been written in full and has
    // to be removed again.
    EXPECT_FALSE(fs::exists(dest() / "Updater.exe")) << "a refusal leaves no Updater behind";
  }
  // The archive itself is good, so the refusal can only come from the Protocol value.
  updatewire::UpdaterEntry bad_binding = trusted(updater);
  bad_binding.Protocol = 2;
  EXPECT_EQ(run(zip({good}), bad_binding).error().Text(), "invalid trusted Updater binding");
}

TEST_F(Extract, EntryInflatingPastItsSizeIsCutOff) {
  // The recorded sizes say 10 bytes; the deflated stream holds far more.
  Entry bomb{"Updater.exe", std::string(1 << 20, 'b'), true};
  // Matches the signed size of 10, so the entry passes the directory check and is really inflated.
  // Copy then stops at its limit of 11 bytes, which is not 10, instead of writing the full 1 MiB.
  bomb.recorded_size = 10;
  auto r = run(zip({bomb}), trusted(std::string(10, 'b')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "extracted Updater SHA256 mismatch");
}

TEST_F(Extract, ExistingUpdaterIsNeverOverwritten) {
  fs::create_directories(dest());
  std::ofstream(dest() / "Updater.exe") << "planted";
  // The failure comes before ExtractUpdater sets up its cleanup, so the planted file is neither
  // replaced nor deleted.
  EXPECT_FALSE(run(zip({{"Updater.exe", updater}})));
  EXPECT_EQ(ReadFile(dest() / "Updater.exe"), "planted");
}

TEST(Inspect, ListsEntriesFromItsOwnDirectory) {
  const std::string bytes = zip({{"a", "1"}, {"Updater.exe", "2", true}});
  // Serves ReadAt from memory, which tests Inspect without a file. It only refers to the string,
  // which must outlive it.
  struct MemoryReader final : RandomReader {
    const std::string& bytes;
    explicit MemoryReader(const std::string& b) : bytes(b) {}
    base::Result<> ReadAt(std::uint64_t offset, char* out, std::size_t n) override {
      if (offset + n > bytes.size()) return base::Failf("read past the end");
      std::memcpy(out, bytes.data() + offset, n);
      return base::Ok();
    }
  } reader(bytes);
  auto archive = Inspect(reader, std::int64_t(bytes.size()));
  ASSERT_TRUE(archive) << archive.error().Text();
  ASSERT_EQ(archive->entries.size(), 2u);
  EXPECT_EQ(archive->entries[1].name, "Updater.exe");
  EXPECT_EQ(archive->entries[1].method, 8);
  // The size is refused before the first read, so it doesn't matter that the reader holds far
  // fewer bytes.
  EXPECT_EQ(Inspect(reader, 536870913).error().Text(), "invalid archive size");
}

}  // namespace
}  // namespace lumrik::updatebootstrap
