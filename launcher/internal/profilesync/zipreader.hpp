// A ZIP reader for the cache archive that keeps nothing per entry: the central directory
// is read header by header from the file whenever it is walked, and an entry's data goes
// through Inflate in pieces. It checks what a consistency-checking reader does: the end
// records agree (Zip64 included), the directory fills exactly its stated range, every
// local header matches its central one, data lies before the directory, and each
// entry's size and CRC hold at its end. Names are taken as their bytes (UTF-8 by the
// writers of this archive); no other code page is guessed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/result.hpp"

namespace lumrik::profilesync {

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint64_t localOffset = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t madeBy = 0;  // the high byte names the system of the attributes
  std::uint16_t versionNeeded = 0;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  std::uint32_t externalAttributes = 0;

  // Traditional or strong encryption.
  bool Encrypted() const { return (flags & 0x0041) != 0; }
};

class ZipEntryReader;

class ZipReader {
 public:
  // Reads and checks the end records of the archive in file, which must stay open and
  // unchanged while the reader is used.
  static base::Result<ZipReader> Open(const base::file::File& file);

  std::uint64_t Entries() const { return entries_; }

  // The central directory walk: Rewind, then Next until it gives nullopt.
  void Rewind();
  base::Result<std::optional<ZipEntryInfo>> Next();

  // The entry's data, after its local header has been checked against entry.
  base::Result<std::unique_ptr<ZipEntryReader>> OpenEntry(const ZipEntryInfo& entry) const;

 private:
  ZipReader(const base::file::File& file, std::uint64_t entries, std::uint64_t start,
            std::uint64_t size)
      : file_(&file), entries_(entries), directoryStart_(start), directorySize_(size) {}
  base::Result<> Fill(std::size_t need);

  const base::file::File* file_;
  std::uint64_t entries_;
  std::uint64_t directoryStart_;
  std::uint64_t directorySize_;
  // The walk: a window of the directory and how far it has gone.
  std::string window_;
  std::size_t windowPos_ = 0;
  std::uint64_t windowEnd_ = 0;  // file offset just past the window
  std::uint64_t walked_ = 0;     // entries given so far
};

// Reads one entry's data; the last read checks the size and the CRC.
class ZipEntryReader {
 public:
  ~ZipEntryReader();
  // Up to size bytes; 0 once the whole entry has been read and checked.
  base::Result<std::size_t> Read(char* buffer, std::size_t size);

 private:
  friend class ZipReader;
  ZipEntryReader(const base::file::File& file, const ZipEntryInfo& entry, std::uint64_t start);
  base::Result<std::size_t> ReadInput();
  base::Result<std::size_t> InflateSome(char* buffer, std::size_t size);

  struct Inflater;
  const base::file::File* file_;
  std::uint64_t next_;     // file offset of the next compressed byte
  std::uint64_t leftIn_;   // compressed bytes not yet read from the file
  std::uint64_t leftOut_;  // bytes still to give
  std::uint32_t crcWant_;
  std::uint32_t crc_ = 0;
  bool deflated_;
  bool ended_ = false;  // the Deflate stream reached its end
  std::unique_ptr<Inflater> inflate_;
};

}  // namespace lumrik::profilesync
