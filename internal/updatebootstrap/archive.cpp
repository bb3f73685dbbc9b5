// The protocol 2 release archive: its central directory checked by hand, and the one
// signed "Updater.exe" taken out through that same directory, so no second parser ever
// decides where an entry lies.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"

namespace lumrik::updatebootstrap {

namespace fs = std::filesystem;

namespace {

// Signatures are compared as little-endian numbers, so 0x06054b50 matches the bytes 50 4b 05 06 on
// disk.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kEndSize = 22;
// The end record closes with a comment whose length is a 16-bit field, so the record can start at
// most 22 + 65535 = 65557 bytes before the end of the archive.
constexpr std::uint64_t kEndSearch = kEndSize + 65535;
constexpr std::uint64_t kHeaderSize = 46;
constexpr std::uint64_t kLocalSize = 30;

// Building the value byte by byte makes it independent of host byte order and alignment. The
// caller must guarantee two readable bytes here, and four for u32.
std::uint16_t u16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  // Each byte is widened before its shift; a plain int shifted by 24 could run into the sign bit.
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// Borrows the stream, which must outlive the reader. A short read is an error, so a caller never
// goes on with a partly filled buffer.
class fileReader final : public RandomReader {
 public:
  explicit fileReader(std::ifstream& in) : in_(in) {}
  base::Result<> ReadAt(std::uint64_t offset, char* out, std::size_t n) override {
    // An earlier short read leaves the stream in a failed state, in which seekg would do nothing.
    // Clearing it keeps each ReadAt independent of the one before.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out, static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in_.gcount()) != n)
      return base::Failf("read archive: unexpected EOF");
    return base::Ok();
  }

 private:
  std::ifstream& in_;
};

// Only the file's creator knows what its mode field means; Unix records the type bits.
bool regularFile(const ArchiveEntry& e) {
  if (e.name.ends_with('/')) return false;
  const unsigned host = e.made_by >> 8;
  if (host == 3) {
    // The Unix mode sits in the upper 16 bits. Zero means no mode was recorded and passes; 0100644
    // passes; a symbolic link's 0120777 masks to 0120000 and fails, as does a bare 0644 without
    // type bits.
    const std::uint32_t mode = e.external >> 16;
    return mode == 0 || (mode & 0170000) == 0100000;
  }
  return (e.external & 0x10) == 0;  // MS-DOS directory attribute
}

#ifdef _WIN32
// Acts on the descriptor only, so bytes still in the stdio buffer must be pushed out with fflush
// first.
int syncFile(std::FILE* f) { return _commit(_fileno(f)); }
#else
int syncFile(std::FILE* f) { return ::fsync(fileno(f)); }
#endif

}  // namespace

// Creates the file exclusively: if anything already exists at the path, it returns null with errno
// set and leaves that untouched. On success the caller owns the stream and must fclose it.
std::FILE* CreateNewFile(const fs::path& path, unsigned mode) {
#ifdef _WIN32
  (void)mode;  // the folder's access list decides
  // Without _O_BINARY each newline byte would be written as two, and the file would no longer
  // match its digest.
  const int fd =
      _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
#else
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  // fdopen takes over the descriptor only when it succeeds, so on failure it has to be closed
  // here.
  if (!f) ::close(fd);
  return f;
#endif
}

// Finds the end record in the tail, then walks the central directory it points to. Local headers
// are not read here; Copy looks at one when an entry is taken out.
base::Result<Archive> Inspect(RandomReader& reader, std::int64_t size_in) {
  // The comparison is made while the size is still signed, so a negative value is refused instead
  // of turning into a huge unsigned one.
  if (size_in < std::int64_t(kEndSize) || size_in > updatewire::MaxPackage)
    return base::Failf("invalid archive size");
  const auto size = std::uint64_t(size_in);
  const std::uint64_t tail_size = std::min(size, kEndSearch);
  const std::uint64_t tail_start = size - tail_size;
  std::string tail(tail_size, '\0');
  LUMRIK_TRY(reader.ReadAt(tail_start, tail.data(), tail.size()));
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::uint64_t> found;
  // Searches backwards from the last place where 22 bytes still fit. The test comes before the
  // decrement, so the unsigned index never wraps inside the body: a 22-byte archive starts at 1
  // and tries only index 0.
  for (std::uint64_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (u32(t + i) != kEndSignature) continue;
    // A signature counts only if its comment length reaches exactly to the end of the archive. One
    // stray byte after a record with no comment gives tail_size - 1, and the record is passed
    // over.
    if (i + kEndSize + u16(t + i + 20) == tail_size) {
      found = i;
      break;
    }
  }
  if (!found) return base::Failf("archive has no bounded end record");
  const unsigned char* end = t + *found;
  const std::uint64_t end_at = tail_start + *found;
  const std::uint16_t records = u16(end + 10);
  const std::uint32_t dir_size = u32(end + 12);
  const std::uint32_t dir_offset = u32(end + 16);
  // Only single-disk archives pass, and all-ones values are refused because they point to ZIP64
  // fields. The directory must end exactly where the end record starts, which leaves no
  // unexplained gap; the sum is made in 64 bits so it can't wrap.
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != records || records == 0xFFFF ||
      dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF ||
      std::uint64_t(dir_offset) + dir_size != end_at)
    return base::Failf("invalid or unsupported archive directory");

  Archive out;
  out.directory_offset = dir_offset;
  // Stays at or below dir_size, because each record is checked against what is left before it is
  // added. That keeps the subtraction below from underflowing.
  std::uint64_t used = 0;
  for (std::uint32_t n = 0; n < records; ++n) {
    const std::uint64_t left = dir_size - used;
    if (left < kHeaderSize) return base::Failf("truncated archive directory");
    std::array<unsigned char, kHeaderSize> h{};
    LUMRIK_TRY(reader.ReadAt(dir_offset + used, reinterpret_cast<char*>(h.data()), h.size()));
    ArchiveEntry e;
    e.made_by = u16(&h[4]);
    e.flags = u16(&h[8]);
    e.method = u16(&h[10]);
    e.crc32 = u32(&h[16]);
    e.compressed = u32(&h[20]);
    e.uncompressed = u32(&h[24]);
    const std::uint16_t name_len = u16(&h[28]), extra_len = u16(&h[30]), comment_len = u16(&h[32]);
    e.external = u32(&h[38]);
    e.local_offset = u32(&h[42]);
    if (u32(&h[0]) != kDirectorySignature || u16(&h[34]) != 0 || e.compressed == 0xFFFFFFFF ||
        e.uncompressed == 0xFFFFFFFF || e.local_offset >= dir_offset)
      return base::Failf("invalid or unsupported archive record");
    // For "Updater.exe" without extra field or comment this is 46 + 11 = 57. It is checked before
    // the name and extra field are read, so neither can reach past the directory.
    const std::uint64_t whole = kHeaderSize + name_len + extra_len + comment_len;
    if (whole > left) return base::Failf("invalid archive directory length");
    e.name.resize(name_len);
    if (name_len)
      LUMRIK_TRY(reader.ReadAt(dir_offset + used + kHeaderSize, e.name.data(), name_len));
    std::string extra(extra_len, '\0');
    if (extra_len)
      LUMRIK_TRY(
          reader.ReadAt(dir_offset + used + kHeaderSize + name_len, extra.data(), extra_len));
    const auto* x = reinterpret_cast<const unsigned char*>(extra.data());
    for (std::size_t at = 0; at < extra.size();) {
      if (extra.size() - at < 4) return base::Failf("truncated archive extra field");
      const std::uint16_t id = u16(x + at), len = u16(x + at + 2);
      // Block id 1 carries ZIP64 sizes, which would override the 32-bit ones used here. The
      // subtraction can't underflow, since at least four bytes are known to remain.
      if (id == 1 || len > extra.size() - at - 4)
        return base::Failf("invalid extra field or unsupported ZIP64 archive");
      at += 4 + std::size_t(len);
    }
    used += whole;
    out.entries.push_back(std::move(e));
  }
  // The record count and the byte length must agree; bytes left over after the last record are
  // refused.
  if (used != dir_size) return base::Failf("unexpected archive directory data");
  return out;
}

// Streams the entry's content to sink in chunks and returns how many bytes it passed on, at most
// limit. It compares neither the recorded uncompressed size nor the CRC, so the caller must judge
// the count and the content. An error from sink ends the copy.
base::Result<std::uint64_t> Archive::Copy(
    RandomReader& reader, const ArchiveEntry& e, std::uint64_t limit,
    const std::function<base::Result<>(std::string_view)>& sink) const {
  if (e.flags & 0x1) return base::Failf("encrypted archive entries are not supported");
  std::array<unsigned char, kLocalSize> h{};
  LUMRIK_TRY(reader.ReadAt(e.local_offset, reinterpret_cast<char*>(h.data()), h.size()));
  if (u32(&h[0]) != kLocalSignature) return base::Failf("invalid archive entry header");
  // The local header has its own name and extra lengths, which may differ from the directory's, so
  // the data start comes from here: offset 0 with "Updater.exe" and no extra field gives 30 + 11 =
  // 41. The check below tests the start first, so its subtraction can't underflow.
  const std::uint64_t data = e.local_offset + kLocalSize + u16(&h[26]) + u16(&h[28]);
  // The data must lie in front of the directory that described it.
  if (data > directory_offset || e.compressed > directory_offset - data)
    return base::Failf("archive entry lies outside its data area");
  std::uint64_t written = 0;
  std::vector<char> in(1 << 16), out(1 << 16);
  if (e.method == 0) {
    const std::uint64_t want = std::min<std::uint64_t>(e.compressed, limit);
    for (std::uint64_t at = 0; at < want;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(in.size(), want - at));
      LUMRIK_TRY(reader.ReadAt(data + at, in.data(), n));
      LUMRIK_TRY(sink(std::string_view(in.data(), n)));
      at += n;
      written += n;
    }
    return written;
  }
  if (e.method != 8) return base::Failf("unsupported archive compression method {}", e.method);
  // Negative window bits select raw deflate, the form ZIP stores, with no zlib header or trailer.
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::Failf("inflate archive entry");
  // Releases the inflate state on every way out of the function, including the early returns
  // hidden in LUMRIK_TRY.
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};
  std::uint64_t read = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END && written < limit) {
    if (z.avail_in == 0) {
      if (read == e.compressed) return base::Failf("archive entry is truncated");
      const std::size_t n = std::size_t(std::min<std::uint64_t>(in.size(), e.compressed - read));
      LUMRIK_TRY(reader.ReadAt(data + read, in.data(), n));
      read += n;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = uInt(n);
    }
    // Output space is capped by what is left of the limit, so written can't pass it however far
    // the stream would expand.
    const std::size_t room = std::size_t(std::min<std::uint64_t>(out.size(), limit - written));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(room);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return base::Failf("inflate archive entry: {}", z.msg ? z.msg : "corrupt data");
    const std::size_t produced = room - z.avail_out;
    if (produced) LUMRIK_TRY(sink(std::string_view(out.data(), produced)));
    written += produced;
    // Input is waiting but nothing came out, so another round would repeat the same call forever.
    if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in != 0)
      return base::Failf("inflate archive entry: no progress");
  }
  return written;
}

// Everything that can be refused from the binding and the directory is refused before the
// destination is touched. After that the bytes are hashed as they are written, and the file stays
// only if every later check passes.
base::Result<> ExtractUpdater(const std::string& archive, const std::string& destination,
                              const updatewire::UpdaterEntry& trusted) {
  if (trusted.Entry != "Updater.exe" || trusted.Protocol != 1 || trusted.Size < 1 ||
      trusted.Size > 268435455 || !updatewire::ValidDigest(trusted.SHA256))
    return base::Failf("invalid trusted Updater binding");
  std::ifstream in(base::PathFromUTF8(archive), std::ios::binary);
  if (!in) return base::Failf("open update archive {}: cannot read", archive);
  std::error_code ec;
  const auto size = fs::file_size(base::PathFromUTF8(archive), ec);
  if (ec) return base::Failf("stat update archive {}: {}", archive, ec.message());
  fileReader reader(in);
  const Archive zip = LUMRIK_TRY(Inspect(reader, std::int64_t(size)));
  const ArchiveEntry* match = nullptr;
  // The loop doesn't stop at the first match, so a second spelling such as "UPDATER.EXE" or a
  // folder "Updater.exe/" is caught wherever it stands. A nested "app/Updater.exe" doesn't match
  // and is ignored.
  for (const ArchiveEntry& e : zip.entries) {
    std::string_view name = e.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!base::text::EqualFoldASCII(name, "Updater.exe")) continue;
    if (match || e.name != "Updater.exe" || !regularFile(e))
      return base::Failf("Updater entry must be a unique regular root file");
    match = &e;
  }
  if (!match || match->uncompressed != std::uint64_t(trusted.Size))
    return base::Failf("signed Updater entry is missing or has changed");

  // Declared before cleanup and so destroyed after it: a failed file is removed while this is
  // still held.
  installstate::Release pins = LUMRIK_TRY(installstate::EnsurePinnedDirectory(destination, 0700));
  const fs::path target = base::PathFromUTF8(destination) / "Updater.exe";
  // Cleanup is set up only after this succeeds, so a file that already existed is not deleted by a
  // failed run.
  std::FILE* out = CreateNewFile(target, 0700);
  if (!out) return base::Failf("create {}: {}", target.string(), std::strerror(errno));
  bool keep = false;
  struct Cleanup {
    const fs::path& path;
    bool& keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } cleanup{target, keep};
  base::Sha256 hash;
  // The limit is one byte above the signed size, enough to expose an overlong entry: a signed size
  // of 10 yields 11. The result is kept instead of returned at once, so that the file is closed
  // before cleanup removes it.
  auto copied =
      zip.Copy(reader, *match, std::uint64_t(trusted.Size) + 1,
               [&](std::string_view chunk) -> base::Result<> {
                 hash.Update(chunk);
                 if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size())
                   return base::Failf("write {}: {}", target.string(), std::strerror(errno));
                 return base::Ok();
               });
  std::optional<base::Error> failure;
  if (!copied) failure = copied.error();
  // The order matters: fflush hands the stdio buffer to the system, then syncFile forces it to
  // disk.
  if (std::fflush(out) != 0 || syncFile(out) != 0)
    failure =
        base::Join(failure, base::Errorf("flush {}: {}", target.string(), std::strerror(errno)));
  if (std::fclose(out) != 0)
    failure =
        base::Join(failure, base::Errorf("close {}: {}", target.string(), std::strerror(errno)));
  if (failure) return base::Fail(*failure);
  // Hex digits are compared without regard to case. Reading *copied is valid because a failed copy
  // has already returned above.
  if (*copied != std::uint64_t(trusted.Size) ||
      !base::text::EqualFoldASCII(hash.HexDigest(), trusted.SHA256))
    return base::Failf("extracted Updater SHA256 mismatch");
  LUMRIK_TRY(installstate::VerifyFile(target.string(), trusted.Size, trusted.SHA256));
  // Set only after the last check, so any earlier return removes the file.
  keep = true;
  return base::Ok();
}

}  // namespace lumrik::updatebootstrap
