/*
 * Reads a ZIP archive straight from a file without holding a list of its entries. Open finds the
 * end record, follows the Zip64 locator if there is one, and fixes the range of the central
 * directory. Next then walks that range through a sliding window, and OpenEntry checks a local
 * header against the central entry before handing out a ZipEntryReader. That reader copies or
 * inflates the data and checks size and CRC at the end. It keeps its own file position, so reading
 * an entry doesn't disturb the walk. Offsets and lengths taken from the archive are compared with
 * known bounds before they are subtracted or used.
 */
#include "launcher/internal/profilesync/zipreader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "launcher/internal/profilesync/archivefile.hpp"
#include "launcher/internal/profilesync/zipformat.hpp"

namespace lumrik::profilesync {
namespace {

using namespace zipformat;

// How much of the directory Fill asks for at a time. It is not a limit on an entry: a header with
// a longer name, extra field or comment makes the window grow.
constexpr std::size_t windowSize = 64 * 1024;
constexpr std::size_t inputSize = 64 * 1024;

base::Error notZip() { return base::Error("not a zip archive"); }
base::Error inconsistent(std::string_view what) {
  return base::Errorf("zip archive is inconsistent: {}", what);
}

// ZIP numbers are little-endian. The casts to unsigned char matter because char may be signed: a
// byte of 0x80 or more would otherwise be sign-extended and set the upper bits.
std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
// The upper half is widened before the shift, since a promoted 16-bit value shifted by 16 could
// overflow int.
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Loops because one read may return less than was asked for. A read of 0 bytes before size is
// reached counts as the end of the file and is an error, so callers may index the whole result
// without checking its length.
base::Result<std::string> readExactly(const base::file::File& file, std::uint64_t offset,
                                      std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n =
        LUMRIK_TRY(ReadFileAt(file, offset + done, out.data() + done, size - done));
    if (n == 0) return base::Fail(inconsistent("data beyond the end of the file"));
    done += n;
  }
  return out;
}

// The Zip64 values of an extra field area for the fields that hold their markers, in the
// format's order. A marker without its value, or a malformed area, is an error.
struct zip64Fields {
  std::uint64_t* size = nullptr;
  std::uint64_t* compressed = nullptr;
  std::uint64_t* offset = nullptr;
};
// Walks the blocks of a 2-byte tag, a 2-byte length and the data. The first Zip64 block supplies 8
// bytes for each non-null pointer, in the order size, compressed, offset, with no gap for a null
// one: if just the offset is wanted, it is the block's first 8 bytes. Later blocks supply nothing,
// but their lengths are still checked.
base::Result<> applyZip64(std::string_view extra, zip64Fields want) {
  bool found = false;
  while (!extra.empty()) {
    if (extra.size() < 4) return base::Fail(inconsistent("malformed extra field"));
    const std::uint16_t tag = u16(extra.data());
    const std::uint16_t length = u16(extra.data() + 2);
    if (extra.size() - 4 < length) return base::Fail(inconsistent("malformed extra field"));
    std::string_view data = extra.substr(4, length);
    // Removed before the tag is looked at, so that the continue below goes on to the next block.
    extra.remove_prefix(4 + std::size_t{length});
    if (tag != kZip64ExtraTag || found) continue;
    found = true;
    for (std::uint64_t* field : {want.size, want.compressed, want.offset}) {
      if (!field) continue;
      if (data.size() < 8) return base::Fail(inconsistent("short Zip64 extra field"));
      *field = u64(data.data());
      data.remove_prefix(8);
    }
  }
  // An area without a Zip64 block is fine as long as no field held its marker.
  if (!found && (want.size || want.compressed || want.offset))
    return base::Fail(inconsistent("missing Zip64 extra field"));
  return {};
}

}  // namespace

base::Result<ZipReader> ZipReader::Open(const base::file::File& file) {
  auto info = file.Info();
  if (!info) return base::Fail(info.error());
  const auto fileSize = static_cast<std::uint64_t>(info->size);
  if (fileSize < kEndSize) return base::Fail(notZip());
  // The end record is the last 22 bytes before a comment of at most 65535.
  const std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + 0xFFFF));
  const std::uint64_t tailStart = fileSize - tailSize;
  const std::string tail = LUMRIK_TRY(readExactly(file, tailStart, tailSize));
  std::optional<std::size_t> end;
  // Searches backwards, starting where an end record without a comment would be. In a 100-byte
  // file the first position tried is 78, and 78 + 22 + 0 = 100 fits. Requiring the comment to
  // reach exactly the end of the file passes over signature bytes that merely occur inside a
  // comment, and refuses an archive with bytes after it.
  for (std::size_t at = tailSize - kEndSize + 1; at-- > 0;)
    if (u32(tail.data() + at) == kEndSignature &&
        at + kEndSize + u16(tail.data() + at + 20) == tailSize) {
      end = at;
      break;
    }
  if (!end) return base::Fail(notZip());
  const char* e = tail.data() + *end;
  const std::uint64_t endOffset = tailStart + *end;
  // Held in 64 bits because the Zip64 record may replace these values below.
  std::uint64_t entries = u16(e + 10);
  std::uint64_t directorySize = u32(e + 12);
  std::uint64_t directoryStart = u32(e + 16);
  // Disk number, disk of the directory, and entries on this disk against entries in total. In a
  // Zip64 archive both counts may be 0xFFFF, which passes here as equal.
  if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != entries)
    return base::Fail(base::Error("multi-disk zip archives are not supported"));

  std::uint64_t directoryLimit = endOffset;  // where the directory must end by
  // The locator sits directly before the end record. If its signature isn't there, the archive is
  // a plain one and the values read so far stand.
  if (endOffset >= kZip64LocatorSize) {
    const std::string locator =
        LUMRIK_TRY(readExactly(file, endOffset - kZip64LocatorSize, kZip64LocatorSize));
    if (u32(locator.data()) == kZip64LocatorSignature) {
      const std::uint64_t zip64Offset = u64(locator.data() + 8);
      if (u32(locator.data() + 4) != 0 || u32(locator.data() + 16) > 1)
        return base::Fail(base::Error("multi-disk zip archives are not supported"));
      // The first comparison keeps the subtraction in the second from wrapping. Together they make
      // the 56-byte record end at or before the locator.
      if (zip64Offset > endOffset - kZip64LocatorSize ||
          endOffset - kZip64LocatorSize - zip64Offset < kZip64EndSize)
        return base::Fail(inconsistent("Zip64 end record out of place"));
      const std::string z = LUMRIK_TRY(readExactly(file, zip64Offset, kZip64EndSize));
      if (u32(z.data()) != kZip64EndSignature)
        return base::Fail(inconsistent("Zip64 end record missing"));
      const std::uint64_t entries64 = u64(z.data() + 32);
      // The two disk numbers, then the entries on this disk, which must equal the total at offset
      // 32.
      if (u32(z.data() + 16) != 0 || u32(z.data() + 20) != 0 || u64(z.data() + 24) != entries64)
        return base::Fail(base::Error("multi-disk zip archives are not supported"));
      // A field of the end record is either its marker or the Zip64 record's value.
      auto agree = [](std::uint64_t field, std::uint64_t marker, std::uint64_t value) {
        return field == marker || field == value;
      };
      // Compared field by field, since a writer may use the marker just for the values that need
      // it. An archive can have 0xFFFF as its count and still state the real directory size and
      // start here.
      if (!agree(entries, 0xFFFF, entries64) ||
          !agree(directorySize, 0xFFFFFFFFu, u64(z.data() + 40)) ||
          !agree(directoryStart, 0xFFFFFFFFu, u64(z.data() + 48)))
        return base::Fail(inconsistent("end records disagree"));
      entries = entries64;
      directorySize = u64(z.data() + 40);
      directoryStart = u64(z.data() + 48);
      // The Zip64 record now follows the directory, so the directory has to end there and not at
      // the end record.
      directoryLimit = zip64Offset;
    }
  }
  // The size must match exactly, so no gap is accepted between the directory and the record after
  // it. With a start of 1000 and a limit of 1100, the size has to be 100.
  if (directoryStart > directoryLimit || directoryLimit - directoryStart != directorySize)
    return base::Fail(inconsistent("central directory out of place"));
  // An entry takes at least 46 bytes, so a directory of 94 bytes can hold 2 at the most. Dividing
  // avoids the overflow that multiplying a huge count by 46 could cause.
  if (entries > directorySize / kCentralHeaderSize)
    return base::Fail(inconsistent("more entries than the central directory holds"));
  // The constructor leaves windowEnd_ at 0; Rewind puts it at the start of the directory, which
  // Next relies on.
  ZipReader reader(file, entries, directoryStart, directorySize);
  reader.Rewind();
  return reader;
}

// Drops the window, so the next walk reads the directory from the file again.
void ZipReader::Rewind() {
  window_.clear();
  windowPos_ = 0;
  windowEnd_ = directoryStart_;
  walked_ = 0;
}

// Makes `need` bytes of the directory available at windowPos_.
base::Result<> ZipReader::Fill(std::size_t need) {
  // Bytes already in the window but not yet consumed by the walk.
  const std::size_t have = window_.size() - windowPos_;
  if (have >= need) return {};
  const std::uint64_t directoryEnd = directoryStart_ + directorySize_;
  // windowEnd_ doesn't pass directoryEnd, so the left side can't wrap. A header whose lengths
  // reach beyond the directory stops here, before its bytes are read.
  if (directoryEnd - windowEnd_ < need - have)
    return base::Fail(inconsistent("central directory entry beyond its end"));
  // Reads at least what is missing and otherwise a full window, but nothing beyond the directory.
  // With 10 bytes left over, 46 needed and 200 still unread, it reads all 200.
  const std::size_t more = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(need - have, windowSize), directoryEnd - windowEnd_));
  // Moves the unread bytes to the front. Pointers taken into the window before a call to Fill are
  // no longer valid after it.
  window_.erase(0, windowPos_);
  windowPos_ = 0;
  window_ += LUMRIK_TRY(readExactly(*file_, windowEnd_, more));
  // Advanced after the read has succeeded, so a failed read leaves the window and its file offset
  // in step.
  windowEnd_ += more;
  return {};
}

base::Result<std::optional<ZipEntryInfo>> ZipReader::Next() {
  // Tested first, so an empty archive gives nullopt at once and further calls after the end give
  // it again.
  if (walked_ == entries_) {
    // The file offset the walk has reached: the end of the window less its unread bytes.
    if (windowEnd_ - (window_.size() - windowPos_) != directoryStart_ + directorySize_)
      return base::Fail(inconsistent("central directory holds more than its entries"));
    return std::optional<ZipEntryInfo>{};
  }
  // Filled in two steps: the fixed 46 bytes give the lengths of the variable part, and then the
  // whole entry is made available.
  LUMRIK_TRY(Fill(kCentralHeaderSize));
  const char* h = window_.data() + windowPos_;
  if (u32(h) != kCentralHeaderSignature) return base::Fail(inconsistent("bad central header"));
  ZipEntryInfo e;
  e.madeBy = u16(h + 4);
  e.versionNeeded = u16(h + 6);
  e.flags = u16(h + 8);
  e.method = u16(h + 10);
  e.dosTime = u16(h + 12);
  e.dosDate = u16(h + 14);
  e.crc = u32(h + 16);
  e.compressed = u32(h + 20);
  e.size = u32(h + 24);
  const std::size_t nameLength = u16(h + 28);
  const std::size_t extraLength = u16(h + 30);
  const std::size_t commentLength = u16(h + 32);
  const std::uint16_t disk = u16(h + 34);
  e.externalAttributes = u32(h + 38);
  e.localOffset = u32(h + 42);
  LUMRIK_TRY(Fill(kCentralHeaderSize + nameLength + extraLength + commentLength));
  // Taken again because the second Fill may have moved the window's bytes.
  h = window_.data() + windowPos_;
  e.name.assign(h + kCentralHeaderSize, nameLength);
  // Just the fields that hold 0xFFFFFFFF are looked up in the extra field; the others keep the
  // header's values.
  zip64Fields want;
  if (e.size == 0xFFFFFFFFu) want.size = &e.size;
  if (e.compressed == 0xFFFFFFFFu) want.compressed = &e.compressed;
  if (e.localOffset == 0xFFFFFFFFu) want.offset = &e.localOffset;
  LUMRIK_TRY(applyZip64(std::string_view(h + kCentralHeaderSize + nameLength, extraLength), want));
  // 0xFFFF is the marker for a disk number kept in the Zip64 field, so it is accepted like 0.
  if (disk != 0 && disk != 0xFFFF)
    return base::Fail(base::Error("multi-disk zip archives are not supported"));
  // The walk moves on after every check has passed, so a refused entry leaves it in front of the
  // same header.
  windowPos_ += kCentralHeaderSize + nameLength + extraLength + commentLength;
  ++walked_;
  return std::optional<ZipEntryInfo>{std::move(e)};
}

base::Result<std::unique_ptr<ZipEntryReader>> ZipReader::OpenEntry(
    const ZipEntryInfo& entry) const {
  // The 30 fixed bytes must lie before the directory. The first comparison guards the subtraction.
  if (entry.localOffset > directoryStart_ || directoryStart_ - entry.localOffset < kLocalHeaderSize)
    return base::Fail(inconsistent("local header out of place"));
  const std::string h = LUMRIK_TRY(readExactly(*file_, entry.localOffset, kLocalHeaderSize));
  if (u32(h.data()) != kLocalHeaderSignature) return base::Fail(inconsistent("bad local header"));
  const std::size_t nameLength = u16(h.data() + 26);
  const std::size_t extraLength = u16(h.data() + 28);
  const std::uint64_t dataStart = entry.localOffset + kLocalHeaderSize + nameLength + extraLength;
  // The data must end at or before the directory. If the directory starts at 1000 and the data at
  // 900, at most 100 compressed bytes are accepted.
  if (dataStart > directoryStart_ || directoryStart_ - dataStart < entry.compressed)
    return base::Fail(inconsistent("entry data out of place"));
  const std::string rest = LUMRIK_TRY(
      readExactly(*file_, entry.localOffset + kLocalHeaderSize, nameLength + extraLength));
  std::uint32_t crc = u32(h.data() + 14);
  std::uint64_t compressed = u32(h.data() + 18);
  std::uint64_t size = u32(h.data() + 22);
  zip64Fields want;
  if (size == 0xFFFFFFFFu) want.size = &size;
  if (compressed == 0xFFFFFFFFu) want.compressed = &compressed;
  LUMRIK_TRY(applyZip64(std::string_view(rest).substr(nameLength), want));
  const std::uint16_t flags = u16(h.data() + 6);
  // The local version may be lower than the central one, but not higher. ZipWriter makes such a
  // pair when just the entry's offset needs Zip64: 20 in the local header, 45 in the central one.
  // The other fields must be equal.
  if (u16(h.data() + 4) > entry.versionNeeded || u16(h.data() + 8) != entry.method ||
      u16(h.data() + 10) != entry.dosTime || u16(h.data() + 12) != entry.dosDate ||
      std::string_view(rest).substr(0, nameLength) != entry.name)
    return base::Fail(inconsistent("local and central headers differ"));
  // With a data descriptor the local values may be left zero.
  auto agrees = [&](std::uint64_t local, std::uint64_t central) {
    return local == central || ((flags & kFlagDataDescriptor) && local == 0);
  };
  // The zero exception hangs on the flag in the local header. A local value that is neither zero
  // nor the central one is refused with or without a descriptor.
  if (!agrees(crc, entry.crc) || !agrees(compressed, entry.compressed) || !agrees(size, entry.size))
    return base::Fail(inconsistent("local and central headers differ"));
  if (entry.method == kMethodStore && entry.compressed != entry.size)
    return base::Fail(inconsistent("stored entry with two sizes"));
  // Plain new because the constructor is private: ZipReader is a friend, std::make_unique is not.
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(*file_, entry, dataStart));
}

// The zlib state and its input buffer, kept on the heap behind a pointer. ready records that
// inflateInit2 succeeded, so that inflateEnd runs just for a started stream.
struct ZipEntryReader::Inflater {
  z_stream stream{};
  bool ready = false;
  char input[inputSize];
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

ZipEntryReader::ZipEntryReader(const base::file::File& file, const ZipEntryInfo& entry,
                               std::uint64_t start)
    : file_(&file),
      next_(start),
      leftIn_(entry.compressed),
      leftOut_(entry.size),
      crcWant_(entry.crc),
      deflated_(entry.method == kMethodDeflate) {
  // For other entries inflate_ stays null, so ReadInput and InflateSome may be called for a
  // deflated entry only.
  if (deflated_) inflate_ = std::make_unique<Inflater>();
}

// Defined here because destroying inflate_ needs the complete Inflater type, which the header just
// declares.
ZipEntryReader::~ZipEntryReader() = default;

// Refills the input buffer from its start, so it may be called only once zlib has taken all
// earlier input. Stopping at leftIn_ keeps it from reading on into the bytes after the entry.
base::Result<std::size_t> ZipEntryReader::ReadInput() {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(leftIn_, inputSize));
  std::size_t done = 0;
  while (done < want) {
    const std::size_t n =
        LUMRIK_TRY(ReadFileAt(*file_, next_ + done, inflate_->input + done, want - done));
    if (n == 0) return base::Fail(inconsistent("data beyond the end of the file"));
    done += n;
  }
  next_ += done;
  leftIn_ -= done;
  return done;
}

// One step of Inflate into buffer: what it made (0 when it only took input). zlib can
// hold output back after taking all of its input, so the input counts as truncated only
// when a step with none left makes no progress.
base::Result<std::size_t> ZipEntryReader::InflateSome(char* buffer, std::size_t size) {
  z_stream& s = inflate_->stream;
  if (s.avail_in == 0 && leftIn_ > 0) {
    const std::size_t n = LUMRIK_TRY(ReadInput());
    s.next_in = reinterpret_cast<Bytef*>(inflate_->input);
    s.avail_in = static_cast<uInt>(n);
  }
  s.next_out = reinterpret_cast<Bytef*>(buffer);
  s.avail_out = static_cast<uInt>(size);
  const int rc = inflate(&s, Z_NO_FLUSH);
  // A Z_BUF_ERROR means that this step could make no progress, not that the stream is broken, so
  // it is an error just in the truncated case.
  const std::size_t made = size - s.avail_out;
  if (rc == Z_STREAM_END)
    ended_ = true;
  else if (rc == Z_BUF_ERROR && made == 0 && s.avail_in == 0 && leftIn_ == 0)
    return base::Fail(base::Error("zip: compressed data is truncated"));
  else if (rc != Z_OK && rc != Z_BUF_ERROR)
    return base::Fail(base::Error("zip: compressed data is invalid"));
  return made;
}

base::Result<std::size_t> ZipEntryReader::Read(char* buffer, std::size_t size) {
  if (size == 0) return std::size_t{0};
  std::size_t got = 0;
  if (!deflated_) {
    // Stored data is copied as it is. leftOut_ is the limit here, and OpenEntry has checked that
    // both sizes of a stored entry agree.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(leftOut_, size));
    while (got < want) {
      const std::size_t n = LUMRIK_TRY(ReadFileAt(*file_, next_, buffer + got, want - got));
      if (n == 0) return base::Fail(inconsistent("data beyond the end of the file"));
      got += n;
      next_ += n;
    }
    leftIn_ -= got;
  } else {
    // Started on the first read. The -15 means raw Deflate, without a zlib header, and the largest
    // window, 32 KiB.
    if (!inflate_->ready) {
      z_stream& s = inflate_->stream;
      if (inflateInit2(&s, -15) != Z_OK)
        return base::Fail(base::Error("zip: cannot start the decompressor"));
      inflate_->ready = true;
    }
    // One byte past the declared size shows an entry that holds more than it says.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size, leftOut_ + 1));
    // Capped because zlib's avail_out is an unsigned int. The loop after it is needed since a step
    // may take input and give nothing, and returning 0 then would look like the end of the entry.
    const std::size_t space = std::min<std::size_t>(room, 1u << 30);
    while (got == 0 && !ended_) got = LUMRIK_TRY(InflateSome(buffer, space));
    // Must come before leftOut_ is reduced, which would wrap around otherwise.
    if (got > leftOut_)
      return base::Fail(base::Error("zip: entry holds more than its declared size"));
  }
  leftOut_ -= got;
  for (std::size_t at = 0; at < got;) {
    const std::size_t n = std::min<std::size_t>(got - at, 1u << 30);
    crc_ = static_cast<std::uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(buffer + at), static_cast<uInt>(n)));
    at += n;
  }
  // Reached with the read that gives the last bytes, so a CRC error is returned in place of that
  // piece. A caller that stops earlier gets no such check.
  if (got == 0 || leftOut_ == 0) {
    // The end: whatever the stream still says must be nothing, and the CRC must hold.
    if (deflated_ && leftOut_ == 0 && !ended_) {
      // When the output exactly fills the declared size, zlib may not have seen the end of the
      // stream yet. Inflating into this one byte drives it there, and any byte it gives is one too
      // many.
      char probe;
      while (!ended_)
        if (LUMRIK_TRY(InflateSome(&probe, 1)) != 0)
          return base::Fail(base::Error("zip: entry holds more than its declared size"));
    }
    // Reached when the Deflate stream ended early: no more output, yet bytes are still owed.
    if (leftOut_ != 0)
      return base::Fail(base::Error("zip: entry holds less than its declared size"));
    if (crc_ != crcWant_) return base::Fail(base::Error("zip: CRC error"));
  }
  return got;
}

}  // namespace lumrik::profilesync
