/*
 * Writes a ZIP archive through one output buffer, in a fixed order of calls: Begin, Write as often
 * as needed and End for each entry, then Finish once. Begin puts out a local header with blanks
 * for the CRC and sizes, and End patches them, in the buffer or in the file, wherever the header
 * is by then. What the central directory needs is kept in entries_ until Finish writes it with the
 * end records. Zip64 forms are used where a value reaches the limits given to the constructor.
 */
#include "launcher/internal/profilesync/zipwriter.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "launcher/internal/profilesync/archivefile.hpp"
#include "launcher/internal/profilesync/zipformat.hpp"

namespace lumrik::profilesync {
namespace {

constexpr std::size_t outputBufferSize = 1024 * 1024;
constexpr std::size_t deflateChunkSize = 64 * 1024;

using namespace zipformat;

// The high byte names the system and the low byte is left for the version: with version 20 the
// field becomes 0x0314.
constexpr std::uint16_t madeByUnix = kSystemUnix << 8;
// The Unix mode goes in the upper 16 bits of the external attributes: octal 100600, a regular file
// for its owner alone, gives 0x81800000.
constexpr std::uint32_t regularFileAttributes = (kUnixRegular | 0600u) << 16;
// Signature (4), version, flags, method, time and date (2 each) come before the CRC in a local
// header. The two sizes follow it directly.
constexpr std::size_t crcFieldOffset = 14;

// Appends numbers to out with the low byte first, so u16(0x0314) adds 14 03. Higher bits are
// dropped silently, so the caller must have put a marker in place of a value that is too large.
struct le {
  std::string& out;
  void u16(std::uint64_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
};

// Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
// ASCII.
bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// zlib's compressBound, in 64 bits: Deflate's output never exceeds it.
std::uint64_t deflateBound64(std::uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

}  // namespace

// Packs a local time into the two DOS fields, with years from 1980 in 7 bits and seconds in steps
// of two. 2024-03-05 13:45:31 gives the date 44<<9 | 3<<5 | 5 = 22629 and the time 13<<11 | 45<<5
// | 15 = 28079. Years after 2107 become the last moment that fits, and years before 1980 give the
// default DosTimestamp.
DosTimestamp DosTimeOf(const std::tm& local) {
  const int year = local.tm_year + 1900;
  if (year < 1980) return {};
  if (year > 2107)
    return {static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29),
            static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
  return {
      static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                 (std::min(local.tm_sec, 59) / 2)),
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

// One compressor serves all entries and is reset between them. ready tells whether deflateInit2
// has succeeded, and so whether there is something for deflateEnd to release.
struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  unsigned char out[deflateChunkSize];
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(base::file::File& out, int level, ZipLimits limits)
    : out_(out), level_(level), limits_(limits), deflate_(std::make_unique<Deflater>()) {}

// Doesn't flush: without Finish, whatever is still in the buffer is not written.
ZipWriter::~ZipWriter() = default;

// bufferStart_ is the file offset of the buffer's first byte, so bufferStart_ + buffer_.size() is
// the position in the archive. Both change together after a successful write.
base::Result<> ZipWriter::Flush() {
  if (buffer_.empty()) return {};
  if (auto r = out_.Write(buffer_); !r) return r;
  bufferStart_ += buffer_.size();
  buffer_.clear();
  return {};
}

base::Result<> ZipWriter::Put(std::string_view bytes) {
  if (buffer_.capacity() < outputBufferSize) buffer_.reserve(outputBufferSize);
  buffer_.append(bytes);
  if (buffer_.size() >= outputBufferSize) return Flush();
  return {};
}

// Expects the patched range to lie wholly in the buffer or wholly in the file. That holds because
// Begin hands over a local header in one Put, and Flush writes the buffer as a whole.
base::Result<> ZipWriter::Patch(std::uint64_t offset, std::string_view bytes) {
  if (offset >= bufferStart_) {
    std::memcpy(buffer_.data() + (offset - bufferStart_), bytes.data(), bytes.size());
    return {};
  }
  return WriteFileAt(out_, offset, bytes);
}

base::Result<> ZipWriter::Begin(std::string_view name, std::uint64_t expectedSize,
                                DosTimestamp when) {
  if (open_ || finished_) return base::Fail(base::Error("zip entry out of order"));
  // The header's length field has 16 bits, hence the limit of 65535.
  if (name.empty() || name.size() > 0xFFFF || !base::text::ValidUTF8(name))
    return base::Failf("zip entry name {} is not valid UTF-8 of at most 65535 bytes",
                       base::text::Quote(name));
  Entry e;
  e.name = name;
  e.offset = bufferStart_ + buffer_.size();
  e.size = expectedSize;
  e.when = when;
  // An empty entry is stored, because even an empty Deflate stream takes up some bytes.
  e.method = expectedSize == 0 ? kMethodStore : kMethodDeflate;
  // Decided before the data is seen, since the header can't grow once data follows it. The worst
  // case of Deflate therefore counts: with field32 at 64, an entry of 51 bytes gets Zip64 (51 + 13
  // = 64), one of 50 doesn't.
  e.zip64Local = expectedSize >= limits_.field32 || deflateBound64(expectedSize) >= limits_.field32;

  std::string header;
  header.reserve(kLocalHeaderSize + name.size() + 20);
  le w{header};
  w.u32(kLocalHeaderSignature);
  w.u16(e.zip64Local ? kVersionZip64 : kVersionDefault);
  w.u16(asciiOnly(name) ? 0 : kFlagUTF8Name);
  w.u16(e.method);
  w.u16(when.time);
  w.u16(when.date);
  w.u32(0);  // CRC and sizes are patched in by End
  // The markers send a reader to the Zip64 extra field, whose 20 bytes are a 4-byte head and two
  // 8-byte sizes.
  w.u32(e.zip64Local ? 0xFFFFFFFFu : 0);
  w.u32(e.zip64Local ? 0xFFFFFFFFu : 0);
  w.u16(name.size());
  w.u16(e.zip64Local ? 20 : 0);
  header.append(name);
  if (e.zip64Local) {
    w.u16(kZip64ExtraTag);
    w.u16(16);
    w.u64(0);
    w.u64(0);
  }
  // One Put for the whole header; Patch depends on it not being split.
  LUMRIK_TRY(Put(header));
  // From here entries_.back() is the open entry, which Write, DeflateInput and End keep up to
  // date.
  entries_.push_back(e);

  if (e.method == kMethodDeflate) {
    z_stream& s = deflate_->stream;
    if (!deflate_->ready) {
      // Raw Deflate (negative window bits): ZIP carries no zlib header.
      if (deflateInit2(&s, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return base::Fail(base::Error("zip: cannot start the compressor"));
      deflate_->ready = true;
    } else if (deflateReset(&s) != Z_OK) {
      return base::Fail(base::Error("zip: cannot reset the compressor"));
    }
  }
  // Set last, so a Begin that fails leaves no entry open.
  open_ = true;
  written_ = 0;
  expected_ = expectedSize;
  return {};
}

// Compresses data and passes on the output in 64 KiB pieces. The size must fit zlib's unsigned
// int, which Write ensures with pieces of at most 1 GiB. The const_cast is there for zlib's
// non-const next_in; deflate just reads from it.
base::Result<> ZipWriter::DeflateInput(std::string_view data, bool finish) {
  z_stream& s = deflate_->stream;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  while (true) {
    s.next_out = deflate_->out;
    s.avail_out = static_cast<uInt>(deflateChunkSize);
    int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return base::Fail(base::Error("zip: compressor failed"));
    const std::size_t made = deflateChunkSize - s.avail_out;
    entries_.back().compressed += made;
    LUMRIK_TRY(Put(std::string_view(reinterpret_cast<const char*>(deflate_->out), made)));
    // When finishing, zlib must report the end of the stream. Otherwise all input must be taken
    // and room be left in out: a full out may mean that more output is waiting, so the loop goes
    // round again.
    if (finish ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return {};
  }
}

base::Result<> ZipWriter::Write(std::string_view data) {
  if (!open_) return base::Fail(base::Error("zip entry out of order"));
  if (data.empty()) return {};
  written_ += data.size();
  // Checked before any of the data is added to the CRC or the archive.
  if (written_ > expected_)
    return base::Fail(base::Error("zip entry holds more than its declared size"));
  Entry& e = entries_.back();
  // zlib's lengths are 32-bit on some platforms.
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
    e.crc = static_cast<std::uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(n)));
    at += n;
  }
  if (e.method == kMethodStore) {
    e.compressed += data.size();
    return Put(data);
  }
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
    LUMRIK_TRY(DeflateInput(data.substr(at, n), false));
    at += n;
  }
  return {};
}

base::Result<> ZipWriter::End() {
  if (!open_) return base::Fail(base::Error("zip entry out of order"));
  // Cleared before the checks, so the entry counts as closed even if End fails.
  open_ = false;
  if (written_ != expected_)
    return base::Fail(base::Error("zip entry holds less than its declared size"));
  Entry& e = entries_.back();
  if (e.method == kMethodDeflate) LUMRIK_TRY(DeflateInput({}, true));
  // Must follow the final DeflateInput, as the compressed size isn't known before that. A header
  // without the Zip64 field has no room for larger values.
  if (!e.zip64Local && (e.compressed >= limits_.field32 || e.size >= limits_.field32))
    return base::Fail(base::Error("zip entry outgrew its header"));

  std::string fields;
  le w{fields};
  w.u32(e.crc);
  w.u32(e.zip64Local ? 0xFFFFFFFFu : e.compressed);
  w.u32(e.zip64Local ? 0xFFFFFFFFu : e.size);
  LUMRIK_TRY(Patch(e.offset + crcFieldOffset, fields));
  if (e.zip64Local) {
    fields.clear();
    // The extra field has the uncompressed size first, the reverse of the order in the header.
    w.u64(e.size);
    w.u64(e.compressed);
    // The 4 skips the tag and length of the extra field. For an entry at offset 0 with a 5-byte
    // name, the sizes go to 30 + 5 + 4 = 39.
    LUMRIK_TRY(Patch(e.offset + kLocalHeaderSize + e.name.size() + 4, fields));
  }
  return {};
}

base::Result<> ZipWriter::Finish() {
  if (open_ || finished_) return base::Fail(base::Error("zip entry out of order"));
  // Set before anything is written, so a Finish that failed midway can't be repeated and add a
  // second directory.
  finished_ = true;
  const std::uint64_t directoryStart = bufferStart_ + buffer_.size();
  const std::uint64_t marker32 = 0xFFFFFFFFu;
  std::string record;
  for (const Entry& e : entries_) {
    record.clear();
    le w{record};
    // Judged one by one from the final values, unlike the local header, which had to use an
    // estimate. An entry with a Zip64 local header may need no extra field here.
    const bool bigSize = e.size >= limits_.field32;
    const bool bigCompressed = e.compressed >= limits_.field32;
    const bool bigOffset = e.offset >= limits_.field32;
    // The length of the Zip64 values, 8 bytes for each one too large: 0, 8, 16 or 24. The 4 bytes
    // of tag and length are added where the whole area is counted.
    const std::uint16_t extra = 8 * (bigSize + bigCompressed + bigOffset);
    const bool zip64 = e.zip64Local || extra != 0;
    const std::uint16_t version = zip64 ? kVersionZip64 : kVersionDefault;
    w.u32(kCentralHeaderSignature);
    w.u16(madeByUnix | version);
    w.u16(version);
    w.u16(asciiOnly(e.name) ? 0 : kFlagUTF8Name);
    w.u16(e.method);
    w.u16(e.when.time);
    w.u16(e.when.date);
    w.u32(e.crc);
    w.u32(bigCompressed ? marker32 : e.compressed);
    w.u32(bigSize ? marker32 : e.size);
    w.u16(e.name.size());
    w.u16(extra ? extra + 4 : 0);
    w.u16(0);  // comment
    w.u16(0);  // disk
    w.u16(0);  // internal attributes
    w.u32(regularFileAttributes);
    w.u32(bigOffset ? marker32 : e.offset);
    record.append(e.name);
    if (extra) {
      w.u16(kZip64ExtraTag);
      w.u16(extra);
      // The order is fixed and values that fit are left out, which is just how applyZip64 in the
      // reader takes them.
      if (bigSize) w.u64(e.size);
      if (bigCompressed) w.u64(e.compressed);
      if (bigOffset) w.u64(e.offset);
    }
    LUMRIK_TRY(Put(record));
  }
  // Also the offset at which a Zip64 end record would start, which the locator below points to.
  const std::uint64_t directoryEnd = bufferStart_ + buffer_.size();
  const std::uint64_t directorySize = directoryEnd - directoryStart;
  const std::uint64_t count = entries_.size();
  const bool bigCount = count >= limits_.entryCount;
  const bool bigDirectorySize = directorySize >= limits_.field32;
  const bool bigDirectoryStart = directoryStart >= limits_.field32;

  record.clear();
  le w{record};
  // One value over its limit is enough to bring in both Zip64 records, and they then state all the
  // values in full.
  if (bigCount || bigDirectorySize || bigDirectoryStart) {
    w.u32(kZip64EndSignature);
    w.u64(44);  // the record's size after this field
    w.u16(madeByUnix | kVersionZip64);
    w.u16(kVersionZip64);
    w.u32(0);
    w.u32(0);
    w.u64(count);
    w.u64(count);
    w.u64(directorySize);
    w.u64(directoryStart);
    // Has to come directly before the end record, as that is where a reader looks for it.
    w.u32(kZip64LocatorSignature);
    w.u32(0);
    w.u64(directoryEnd);
    w.u32(1);
  }
  w.u32(kEndSignature);
  w.u16(0);
  w.u16(0);
  // Entries on this disk and in total, which are the same for an archive in one file.
  w.u16(bigCount ? 0xFFFF : count);
  w.u16(bigCount ? 0xFFFF : count);
  w.u32(bigDirectorySize ? marker32 : directorySize);
  w.u32(bigDirectoryStart ? marker32 : directoryStart);
  w.u16(0);
  LUMRIK_TRY(Put(record));
  // Writes out whatever is still buffered. The file itself stays open and remains the caller's to
  // close.
  return Flush();
}

}  // namespace lumrik::profilesync
