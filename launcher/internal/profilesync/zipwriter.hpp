// A sequential ZIP writer for the cache archive. Entries go out one after another: the
// local header, the data through raw Deflate (or stored when empty), then the header's
// CRC and sizes patched in place. Only a compact record per entry stays until Finish
// writes the central directory, so memory grows by tens of bytes per entry, not by a
// library's per-entry state. Zip64 forms are used exactly where a size, an offset or the
// entry count needs them.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/result.hpp"

namespace lumrik::profilesync {

// Where the 32- and 16-bit fields of the format run out; tests lower them to reach the
// Zip64 forms with small archives.
struct ZipLimits {
  std::uint64_t field32 = 0xFFFFFFFFu;
  std::uint64_t entryCount = 0xFFFFu;
};

struct DosTimestamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0x21;  // 1980-01-01, the earliest the format holds
  friend bool operator==(const DosTimestamp&, const DosTimestamp&) = default;
};
// The fields of a broken-down local time in the format's two-second steps; years outside
// 1980-2107 are clamped to its range.
DosTimestamp DosTimeOf(const std::tm& local);

class ZipWriter {
 public:
  // Writes at out's current position, which must be its start.
  explicit ZipWriter(base::file::File& out, int level, ZipLimits limits = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a regular file entry (mode 0600) of expectedSize bytes; the size picks the
  // local header's form, and End refuses a different count. The name must be valid UTF-8
  // and stay where it is until Finish: the writer keeps only the view (callers hold
  // their names once already).
  base::Result<> Begin(std::string_view name, std::uint64_t expectedSize, DosTimestamp when);
  base::Result<> Write(std::string_view data);
  base::Result<> End();
  // The central directory and the end records; the writer takes no entry afterwards.
  base::Result<> Finish();

 private:
  struct Entry {
    std::string_view name;  // the caller's
    std::uint64_t offset = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    DosTimestamp when;
    std::uint16_t method = 0;
    bool zip64Local = false;  // the local header carries the Zip64 sizes
  };

  base::Result<> Put(std::string_view bytes);
  base::Result<> Flush();
  base::Result<> DeflateInput(std::string_view data, bool finish);
  base::Result<> Patch(std::uint64_t offset, std::string_view bytes);

  base::file::File& out_;
  const int level_;
  const ZipLimits limits_;
  struct Deflater;
  std::unique_ptr<Deflater> deflate_;
  std::string buffer_;  // output not yet written, starting at bufferStart_
  std::uint64_t bufferStart_ = 0;
  std::deque<Entry> entries_;  // a deque grows without copying what it holds
  bool open_ = false;          // between Begin and End
  bool finished_ = false;
  std::uint64_t written_ = 0;  // bytes of the current entry's input
  std::uint64_t expected_ = 0;
};

}  // namespace lumrik::profilesync
