// Writing and reading the cache archive with the package's own sequential ZIP writer and
// reader. Both directions stream: a file goes from disk through the compressor and the
// digest at once, an entry from the decompressor into its staged file and the digest at
// once. The writer keeps a few dozen bytes per file besides its name, and writes the
// manifest in pieces.
#include "launcher/internal/profilesync/archive.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>  // ENOENT tells libzip there is no archive to read back
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/profilesync/archivefile.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/zipformat.hpp"
#include "launcher/internal/profilesync/zipreader.hpp"
#include "launcher/internal/profilesync/zipwriter.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

// zlib's level 6 is what "zip -6" and most writers use; archives stay comparable in size.
constexpr int archiveCompressionLevel = 6;
constexpr std::size_t copyBufferSize = 256 * 1024;

using namespace zipformat;

std::string quote(std::string_view s) { return base::text::Quote(s); }

// ---- digest -------------------------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void Add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::array<unsigned char, 32> Raw() {
    std::array<unsigned char, 32> sum{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, sum.data(), &len);
    return sum;
  }
  std::string Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, sum, &len);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// ---- path rules ---------------------------------------------------------------------

bool isWindowsDeviceName(std::string_view segment) {
  // The device is named by the part before the first dot, trailing spaces ignored.
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9')
    return true;
  return false;
}

}  // namespace

bool ValidArchivePath(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos)
    return false;
  if (name.front() == '/' || name.starts_with("../")) return false;
  // Splitting on "/" and refusing empty, "." and ".." segments is the lexical-cleaning
  // rule: a cleaned path has none of them and no trailing "/".
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    std::string_view segment =
        name.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows would turn these into a device, or drop the final dot or space.
    if (isWindowsDeviceName(segment) || segment.back() == '.' || segment.back() == ' ')
      return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string LowerArchivePath(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {  // not UTF-8: the byte stands for itself
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, u_tolower(c), error);
    (void)error;  // four bytes always hold one code point
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::string_view NameArena::Keep(std::string_view name) {
  constexpr std::size_t blockSize = 64 * 1024;
  if (blocks_.empty() || size_ - used_ < name.size()) {
    size_ = std::max(blockSize, name.size());
    blocks_.push_back(std::make_unique<char[]>(size_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  used_ += name.size();
  return {at, name.size()};
}

base::Result<std::string_view> ReserveArchiveEntry(std::string_view name, std::int64_t size,
                                                   ArchiveReservations& reserved) {
  if (!ValidArchivePath(name)) return base::Failf("invalid cache archive path {}", quote(name));
  const std::string lowered = LowerArchivePath(name);
  const std::size_t hash = std::hash<std::string_view>{}(lowered);
  for (auto [it, end] = reserved.seen.equal_range(hash); it != end; ++it)
    if (LowerArchivePath(it->second) == lowered)
      return base::Failf("duplicate cache archive path {}", quote(name));
  if (static_cast<std::int64_t>(reserved.seen.size()) >= kMaximumArchiveFiles)
    return base::Fail(base::Error("cache archive contains too many files"));
  if (size < 0 || size > kMaximumArchiveFileSize ||
      reserved.total > kMaximumArchiveContentSize - size)
    return base::Fail(base::Error("cache archive exceeds the supported size"));
  std::string_view kept = reserved.names.Keep(name);
  reserved.seen.emplace(hash, kept);
  reserved.total += size;
  return kept;
}

std::optional<StorageComponent> ArchiveComponentForPath(std::string_view name) {
  if (!ValidArchivePath(name)) return std::nullopt;
  for (const auto& component : kStorageComponents) {
    std::string prefix = fmt::format("{}{}/", kArchiveEntryRoot, component.Directory);
    if (name.starts_with(prefix) && name.size() > prefix.size()) return component;
  }
  return std::nullopt;
}

base::Result<> EnsurePathWithin(const std::string& root, const std::string& target) {
  fs::path rel = base::PathFromUTF8(target).lexically_normal().lexically_relative(
      base::PathFromUTF8(root).lexically_normal());
  std::string text = rel.generic_string();
  if (text.empty() || text == "." || text == ".." || rel.is_absolute() || text.starts_with("../"))
    return base::Fail(base::Error("cache archive path escapes its staging directory"));
  return {};
}

base::Result<> ValidateArchiveRestoreTargets(const std::string& userDataDir) {
  auto check = [](const std::string& path, std::string_view name) -> base::Result<> {
    if (auto r = base::file::RejectPathReparsePoints(path); !r)
      return base::Fail(base::WrapF(r.error(), "validate restore target {}", name));
    return {};
  };
  LUMRIK_TRY(check(userDataDir, "browser user data directory"));
  const fs::path profile = base::PathFromUTF8(userDataDir) / "Default";
  LUMRIK_TRY(check(profile.string(), "browser profile directory"));
  for (const auto& component : kStorageComponents)
    LUMRIK_TRY(
        check((profile / base::PathFromUTF8(component.Directory)).string(), component.Directory));
  return {};
}

std::string ParentDirectory(const std::string& path) {
  fs::path p = base::PathFromUTF8(path).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.parent_path().string();
}

std::string EnvironmentSiblingPrefix(std::string_view prefix, const std::string& userDataDir) {
  fs::path p = base::PathFromUTF8(userDataDir).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return std::string(prefix) + p.filename().string() + "-";
}

base::Result<std::string> CreateSiblingDirectory(const std::string& parent,
                                                 std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    const fs::path path =
        base::PathFromUTF8(parent) / base::PathFromUTF8(base::file::TemporaryFileName(prefix, ""));
    std::error_code ec;
    if (fs::create_directory(path, ec)) {
      fs::permissions(path, fs::perms::owner_all, ec);
      if (!ec) return path.string();
    }
    if (ec || attempt >= 100) {
      std::string why = ec ? ec.message() : "file exists";
      return base::Fail(base::Error(fmt::format("mkdir {}: {}", path.string(), why))
                            .WithDetail(base::file::SystemError{ec, "mkdir", path.string()}));
    }
  }
}

// ===== writing ==========================================================================

namespace {

using digestBytes = std::array<unsigned char, 32>;

std::string hexDigest(const digestBytes& sum) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < sum.size(); ++i) {
    out[2 * i] = digits[sum[i] >> 4];
    out[2 * i + 1] = digits[sum[i] & 0xF];
  }
  return out;
}

// What the walk learns of a file; it is read only after the walk, by its entry name.
struct plannedFile {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

struct archiveWalk {
  ArchiveReservations reserved;
  std::deque<plannedFile> planned;  // in the order of reserved's names
  std::vector<std::string_view> names;
};

base::Result<> addArchiveDirectory(archiveWalk& walk, const std::string& entryPrefix,
                                   const fs::path& dir, const std::string& relative) {
  auto names = base::file::ListDirectoryNames(dir.string());
  if (!names) return base::Fail(names.error());
  if (!*names) return base::Fail(NotFoundError("open", dir.string()));
  std::sort((*names)->begin(), (*names)->end());
  for (const std::string& name : **names) {
    const fs::path full = dir / base::PathFromUTF8(name);
    const std::string fullText = full.string();
    if (auto r = base::file::RejectPathReparsePoints(fullText); !r)
      return base::Fail(base::Wrap(r.error(), "validate cache component path"));
    auto info = base::file::InspectEntry(fullText);
    if (!info) return base::Fail(info.error());
    if (!*info) return base::Fail(NotFoundError("lstat", fullText));
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    switch ((*info)->kind) {
      case base::file::EntryKind::Link:
        return base::Failf("cache component contains symbolic link: {}", fullText);
      case base::file::EntryKind::Directory:
        LUMRIK_TRY(addArchiveDirectory(walk, entryPrefix, full, rel));
        continue;
      case base::file::EntryKind::Other:
        return base::Failf("cache component contains non-regular file: {}", fullText);
      case base::file::EntryKind::Regular:
        break;
    }
    const std::string entry = entryPrefix + "/" + rel;
    if (!base::text::ValidUTF8(entry))
      return base::Failf("create cache archive entry {}: name is not valid UTF-8", quote(entry));
    walk.names.push_back(LUMRIK_TRY(ReserveArchiveEntry(entry, (*info)->size, walk.reserved)));
    walk.planned.push_back({(*info)->size, ModificationTime(fullText).value_or(0)});
  }
  return {};
}

// The file behind an entry name, built segment by segment as the walk built it.
fs::path entryFilePath(const fs::path& profile, std::string_view entry) {
  fs::path out = profile;
  std::string_view rest = entry.substr(kArchiveEntryRoot.size());
  while (true) {
    const std::size_t slash = rest.find('/');
    out /= base::PathFromUTF8(std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// Reads one file once, into the compressor and the digest at once.
base::Result<digestBytes> archiveFile(ZipWriter& zip, const fs::path& profile,
                                      std::string_view entry, const plannedFile& plan,
                                      std::vector<char>& buffer) {
  const fs::path path = entryFilePath(profile, entry);
  const std::string pathText = path.string();
  const std::string_view relative = entry.substr(entry.find('/', kArchiveEntryRoot.size()) + 1);
  auto opened = base::file::OpenNoFollow(pathText);
  if (!opened) return base::Fail(base::WrapF(opened.error(), "open cache file {}", relative));
  base::file::File file = std::move(*opened);
  if (auto r = zip.Begin(entry, static_cast<std::uint64_t>(plan.size), LocalDosTime(plan.mtime));
      !r)
    return base::Fail(base::WrapF(r.error(), "create cache archive entry {}", entry));
  Sha256 digest;
  std::int64_t count = 0;
  while (true) {
    auto got = ReadFileSome(file, buffer.data(), buffer.size());
    if (!got) return base::Fail(base::WrapF(got.error(), "archive cache file {}", relative));
    const auto n = static_cast<std::int64_t>(*got);
    count += n;
    if (count > plan.size || (n == 0 && count != plan.size))
      return base::Failf("cache file changed while archiving: {}", pathText);
    if (n == 0) break;
    digest.Add(buffer.data(), *got);
    if (auto r = zip.Write(std::string_view(buffer.data(), *got)); !r)
      return base::Fail(base::Wrap(r.error(), "write cache archive"));
  }
  if (auto r = file.Close(); !r)
    return base::Fail(base::WrapF(r.error(), "close cache file {}", relative));
  if (auto r = zip.End(); !r) return base::Fail(base::Wrap(r.error(), "write cache archive"));
  return digest.Raw();
}

base::Result<> guard(const std::string& path, std::string_view doing) {
  if (auto r = base::file::RejectPathReparsePoints(path); !r)
    return base::Fail(base::Wrap(r.error(), doing));
  return {};
}

}  // namespace

base::Result<> WriteArchiveManifest(const ArchiveManifest& head, std::size_t files,
                                    const std::function<ManifestFileRef(std::size_t)>& file,
                                    const std::function<base::Result<>(std::string_view)>& sink) {
  auto string = [](std::string_view s) { return base::json::Encode(base::json::Json(s)); };
  std::string text =
      fmt::format("{{\n  \"version\": {},\n  \"profile\": {},\n  \"components\": ", head.version,
                  string(head.profile));
  if (head.components.empty()) {
    text += "{}";
  } else {
    text += "{";
    const char* separator = "\n";
    for (const auto& [name, present] : head.components) {
      fmt::format_to(std::back_inserter(text), "{}    {}: {}", separator, string(name),
                     present ? "true" : "false");
      separator = ",\n";
    }
    text += "\n  }";
  }
  text += ",\n  \"files\": ";
  if (files == 0) {
    text += "null\n}\n";
    return sink(text);
  }
  text += "[";
  for (std::size_t i = 0; i < files; ++i) {
    const ManifestFileRef f = file(i);
    fmt::format_to(
        std::back_inserter(text),
        "{}\n    {{\n      \"path\": {},\n      \"size\": {},\n      \"sha256\": {}\n    }}",
        i == 0 ? "" : ",", string(f.path), f.size, string(f.sha256));
    if (text.size() >= 64 * 1024) {
      LUMRIK_TRY(sink(text));
      text.clear();
    }
  }
  text += "\n  ]\n}\n";
  return sink(text);
}

base::Result<> CreateArchive(const std::string& userDataDir, const std::string& destination) {
  const fs::path profile = base::PathFromUTF8(userDataDir) / "Default";
  LUMRIK_TRY(guard(userDataDir, "validate browser user data directory"));
  LUMRIK_TRY(guard(profile.string(), "validate browser profile directory"));
  LUMRIK_TRY(guard(destination, "validate cache archive destination"));

  const fs::path destPath(base::PathFromUTF8(destination));
  const std::string destDir =
      destPath.parent_path().empty() ? "." : destPath.parent_path().string();
  if (auto r = base::file::CreateDirectories(destDir, 0700); !r)
    return base::Fail(base::Wrap(r.error(), "create cache archive directory"));
  LUMRIK_TRY(guard(destDir, "validate cache archive directory"));

  auto temp = base::file::CreateTemporaryFile(destDir, destPath.filename().string() + ".", ".tmp");
  if (!temp) return base::Fail(base::Wrap(temp.error(), "create cache archive"));
  base::file::File file = std::move(*temp);
  base::file::TemporaryName tempName(file);
  if (auto r = base::file::ProtectFile(file); !r)
    return base::Fail(base::Wrap(r.error(), "protect cache archive"));

  ArchiveManifest head;
  head.version = kArchiveVersion;
  head.profile = "Default";
  archiveWalk walk;
  for (const auto& component : kStorageComponents) {
    const fs::path folder = profile / base::PathFromUTF8(component.Directory);
    const std::string folderText = folder.string();
    LUMRIK_TRY(guard(folderText, fmt::format("validate {}", component.Directory)));
    auto info = base::file::InspectEntry(folderText);
    if (!info) return base::Fail(base::WrapF(info.error(), "inspect {}", component.Directory));
    if (!*info) {
      head.components[std::string(component.Name)] = false;
      continue;
    }
    if ((*info)->kind != base::file::EntryKind::Directory)
      return base::Failf("{} is not a regular directory", component.Directory);
    head.components[std::string(component.Name)] = true;
    LUMRIK_TRY(guard(folderText, "validate cache component path"));
    LUMRIK_TRY(addArchiveDirectory(
        walk, fmt::format("{}{}", kArchiveEntryRoot, component.Directory), folder, ""));
  }

  // The duplicate checks are done: their index goes before the entries' records grow.
  walk.reserved.seen = {};
  ZipWriter zip(file, archiveCompressionLevel);
  std::deque<digestBytes> digests;
  {
    std::vector<char> buffer(copyBufferSize);
    for (std::size_t i = 0; i < walk.names.size(); ++i)
      digests.push_back(
          LUMRIK_TRY(archiveFile(zip, profile, walk.names[i], walk.planned[i], buffer)));
  }

  // The manifest lists the files by path; it is written twice over, once to learn its
  // size for the entry's header, so that it is never held whole.
  std::vector<std::uint32_t> order(walk.names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return walk.names[a] < walk.names[b]; });
  std::string digestText;
  auto fileAt = [&](std::size_t i) {
    digestText = hexDigest(digests[order[i]]);
    return ManifestFileRef{walk.names[order[i]], walk.planned[order[i]].size, digestText};
  };
  std::uint64_t manifestSize = 0;
  LUMRIK_TRY(WriteArchiveManifest(head, order.size(), fileAt, [&](std::string_view piece) {
    manifestSize += piece.size();
    return base::Result<>{};
  }));
  if (manifestSize > static_cast<std::uint64_t>(kMaximumManifestSize))
    return base::Fail(base::Error("cache archive manifest exceeds the supported size"));
  auto manifestFailure = [](base::Error e) {
    return base::Fail(base::Wrap(std::move(e), "write cache archive manifest"));
  };
  if (auto r = zip.Begin(kArchiveManifestName, manifestSize, DosTimestamp{}); !r)
    return manifestFailure(r.error());
  if (auto r = WriteArchiveManifest(head, order.size(), fileAt,
                                    [&](std::string_view piece) { return zip.Write(piece); });
      !r)
    return manifestFailure(r.error());
  if (auto r = zip.End(); !r) return manifestFailure(r.error());
  if (auto r = zip.Finish(); !r) return base::Fail(base::Wrap(r.error(), "finish cache archive"));

  if (auto r = file.Flush(); !r) return base::Fail(base::Wrap(r.error(), "flush cache archive"));
  auto info = file.Info();
  if (!info) return base::Fail(base::Wrap(info.error(), "inspect cache archive"));
  if (info->size > kMaximumArchiveSize)
    return base::Fail(base::Error("cache archive is larger than supported"));
  if (auto r = file.Close(); !r) return base::Fail(base::Wrap(r.error(), "close cache archive"));
  if (auto r = atomicfile::Replace(file.Path(), destination); !r)
    return base::Fail(base::Wrap(r.error(), "publish cache archive"));
  return {};
}

// ===== reading ==========================================================================

namespace {

enum class entryKind { plain, directory, link, other };

entryKind kindOfEntry(const ZipEntryInfo& entry) {
  if (!entry.name.empty() && entry.name.back() == '/') return entryKind::directory;
  const std::uint32_t attributes = entry.externalAttributes;
  if ((entry.madeBy >> 8) == kSystemUnix) {
    switch ((attributes >> 16) & kUnixTypeMask) {
      case 0:
      case kUnixRegular:
        break;
      case kUnixDirectory:
        return entryKind::directory;
      case kUnixLink:
        return entryKind::link;
      default:
        return entryKind::other;
    }
  }
  if (attributes & 0x10) return entryKind::directory;  // MS-DOS directory attribute
  return entryKind::plain;
}

// A size beyond int64 can only be refused; clamped so that the limits see it as too big.
std::int64_t entrySize(const ZipEntryInfo& entry) {
  return entry.size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(entry.size);
}

// An entry's data as a stream for the JSON parser; a read error ends the stream and is
// kept for the caller.
class entryStreambuf : public std::streambuf {
 public:
  explicit entryStreambuf(ZipEntryReader& entry) : entry_(entry) {}
  const std::optional<base::Error>& failure() const { return failure_; }

 protected:
  int_type underflow() override {
    if (failure_) return traits_type::eof();
    auto got = entry_.Read(buffer_, sizeof buffer_);
    if (!got) {
      failure_ = got.error();
      return traits_type::eof();
    }
    if (*got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + *got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  ZipEntryReader& entry_;
  std::optional<base::Error> failure_;
  char buffer_[64 * 1024];
};

// ---- the manifest, read compactly ------------------------------------------------

// A file record of the manifest; path and digest text live in the manifest's arena.
struct manifestRecord {
  std::string_view path;
  std::string_view sha256;
  std::int64_t size = 0;
  bool matched = false;  // an entry has been checked against it
};

// The manifest with its file records kept in a few dozen bytes each besides their text:
// the strict decoder's document and record vector would cost about 1 KiB per file.
struct compactManifest {
  ArchiveManifest head;  // without files
  NameArena text;
  std::deque<manifestRecord> records;

  void Add(std::string_view path, std::int64_t size, std::string_view sha256) {
    records.push_back({text.Keep(path), text.Keep(sha256), size});
  }
};

// Reads the manifest's plain form straight into a compactManifest: the exact member names
// each once, integers and strings where they belong. Anything else (names in other case,
// repeated members, other number forms, text that is not UTF-8, syntax errors) makes it
// give up, and the strict decoder decides on the text; so both accept the same documents.
class manifestReader {
 public:
  explicit manifestReader(compactManifest& out) : out_(out) {}

  bool null() {
    if (state_ != state::top || member_ != member::files) return false;
    return value();
  }
  bool boolean(bool v) {
    if (state_ != state::components) return false;
    out_.head.components[componentKey_] = v;
    return true;
  }
  bool number_integer(std::int64_t v) { return integer(v); }
  bool number_unsigned(std::uint64_t v) {
    return v <= static_cast<std::uint64_t>(INT64_MAX) && integer(static_cast<std::int64_t>(v));
  }
  bool number_float(double, const std::string&) { return false; }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool string(std::string& v) {
    if (state_ == state::top && member_ == member::profile) {
      out_.head.profile = std::move(v);
      return value();
    }
    if (state_ == state::file && fileMember_ == fileField::path) {
      path_ = std::move(v);
      return true;
    }
    if (state_ == state::file && fileMember_ == fileField::sha256) {
      sha256_ = std::move(v);
      return true;
    }
    return false;
  }
  bool start_object(std::size_t) {
    switch (state_) {
      case state::start:
        state_ = state::top;
        return true;
      case state::top:
        if (member_ != member::components) return false;
        state_ = state::components;
        return true;
      case state::files:
        state_ = state::file;
        fileSeen_ = 0;
        return true;
      default:
        return false;
    }
  }
  bool key(std::string& k) {
    if (state_ == state::top) {
      static constexpr std::pair<std::string_view, member> names[] = {
          {"version", member::version},
          {"profile", member::profile},
          {"components", member::components},
          {"files", member::files}};
      for (const auto& [name, m] : names)
        if (k == name && !(seen_ & bit(m))) {
          member_ = m;
          seen_ |= bit(m);
          return true;
        }
      return false;
    }
    if (state_ == state::components) {
      if (out_.head.components.contains(k)) return false;
      componentKey_ = std::move(k);
      return true;
    }
    if (state_ == state::file) {
      static constexpr std::pair<std::string_view, fileField> names[] = {
          {"path", fileField::path}, {"size", fileField::size}, {"sha256", fileField::sha256}};
      for (const auto& [name, f] : names)
        if (k == name && !(fileSeen_ & bit(f))) {
          fileMember_ = f;
          fileSeen_ |= bit(f);
          return true;
        }
    }
    return false;
  }
  bool end_object() {
    if (state_ == state::components) {
      state_ = state::top;
      return value();
    }
    if (state_ == state::file) {
      if (fileSeen_ != 0b111) return false;
      out_.Add(path_, size_, sha256_);
      state_ = state::files;
      return true;
    }
    if (state_ == state::top && seen_ == 0b1111) {
      state_ = state::done;
      return true;
    }
    return false;
  }
  bool start_array(std::size_t) {
    if (state_ != state::top || member_ != member::files) return false;
    state_ = state::files;
    return true;
  }
  bool end_array() {
    if (state_ != state::files) return false;
    state_ = state::top;
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
  bool done() const { return state_ == state::done; }

 private:
  enum class state { start, top, components, files, file, done };
  enum class member { none, version, profile, components, files };
  enum class fileField { none, path, size, sha256 };
  template <class E>
  static unsigned bit(E e) {
    return 1u << (static_cast<unsigned>(e) - 1);
  }
  bool value() {
    member_ = member::none;
    return true;
  }
  bool integer(std::int64_t v) {
    if (state_ == state::top && member_ == member::version) {
      out_.head.version = v;
      return value();
    }
    if (state_ == state::file && fileMember_ == fileField::size) {
      size_ = v;
      return true;
    }
    return false;
  }

  compactManifest& out_;
  state state_ = state::start;
  member member_ = member::none;
  unsigned seen_ = 0;
  std::string componentKey_;
  fileField fileMember_ = fileField::none;
  unsigned fileSeen_ = 0;
  std::string path_;
  std::string sha256_;
  std::int64_t size_ = 0;
};

// The plain form straight from the entry, without holding its text; other forms, and
// errors, from the whole text through the strict decoder.
base::Result<> decodeManifest(const ZipReader& zip, const ZipEntryInfo& entry,
                              compactManifest& out) {
  auto openManifest = [&]() -> base::Result<std::unique_ptr<ZipEntryReader>> {
    auto opened = zip.OpenEntry(entry);
    if (!opened) return base::Fail(base::Wrap(opened.error(), "open cache archive manifest"));
    return opened;
  };
  {
    auto data = LUMRIK_TRY(openManifest());
    entryStreambuf stream(*data);
    // The strict decoder refuses a byte order mark, which nlohmann's parser would skip.
    bool ok = stream.sgetc() != 0xEF;
    if (ok) {
      std::istream in(&stream);
      manifestReader reader(out);
      try {
        ok = nlohmann::json::sax_parse(in, &reader) && reader.done();
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (ok && stream.failure())
      return base::Fail(base::Wrap(*stream.failure(), "parse cache archive manifest"));
    if (ok) return {};
  }
  out = compactManifest{};
  auto data = LUMRIK_TRY(openManifest());
  std::string text;
  const std::size_t limit = static_cast<std::size_t>(kMaximumManifestSize) + 1;
  char buf[65536];
  while (text.size() < limit) {
    auto n = data->Read(buf, std::min(sizeof buf, limit - text.size()));
    if (!n) return base::Fail(base::Wrap(n.error(), "parse cache archive manifest"));
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() > static_cast<std::size_t>(kMaximumManifestSize))
    return base::Fail(
        base::Error("parse cache archive manifest: manifest exceeds the supported size"));
  auto decoded = base::json::DecodeStrict<ArchiveManifest>(text, {.require_utf8 = false});
  if (!decoded) {
    // One value, then only white space: anything else after it is trailing data.
    if (const auto* syntax = decoded.error().As<base::json::SyntaxError>();
        syntax && syntax->trailing)
      return base::Fail(base::Error("cache archive manifest has trailing data"));
    return base::Fail(base::Wrap(decoded.error(), "parse cache archive manifest"));
  }
  if (decoded->files)
    for (const auto& f : *decoded->files) out.Add(f.path, f.size, f.sha256);
  decoded->files.reset();
  out.head = std::move(*decoded);
  return {};
}

base::Result<> readArchiveManifest(ZipReader& zip, compactManifest& out) {
  std::optional<ZipEntryInfo> manifestEntry;
  zip.Rewind();
  while (true) {
    auto next = LUMRIK_TRY_WRAP(zip.Next(), "open cache archive");
    if (!next) break;
    if (!base::text::EqualFoldASCII(next->name, kArchiveManifestName) &&
        LowerArchivePath(next->name) != kArchiveManifestName)
      continue;
    if (next->name != kArchiveManifestName || manifestEntry)
      return base::Fail(base::Error("cache archive has an invalid or duplicate manifest"));
    manifestEntry = std::move(*next);
  }
  if (!manifestEntry) return base::Fail(base::Error("cache archive is missing manifest.json"));
  if (entrySize(*manifestEntry) > kMaximumManifestSize ||
      kindOfEntry(*manifestEntry) == entryKind::link)
    return base::Fail(base::Error("cache archive manifest is invalid"));
  LUMRIK_TRY(decodeManifest(zip, *manifestEntry, out));
  const ArchiveManifest& manifest = out.head;
  if ((manifest.version != kArchiveVersion && manifest.version != kLegacyArchiveVersion) ||
      manifest.profile != "Default")
    return base::Fail(base::Error("cache archive version or profile is unsupported"));
  const std::size_t expected = manifest.version == kArchiveVersion ? kStorageComponents.size()
                                                                   : kLegacyArchiveComponentCount;
  if (manifest.components.size() != expected)
    return base::Fail(base::Error("cache archive component set is invalid"));
  for (std::size_t i = 0; i < expected; ++i)
    if (!manifest.components.contains(std::string(kStorageComponents[i].Name)))
      return base::Fail(
          base::Errorf("cache archive is missing component {}", kStorageComponents[i].Name));
  return {};
}

base::Result<> extractAndVerifyFile(const ZipReader& zip, const ZipEntryInfo& entry,
                                    const std::string& staging, const manifestRecord& record) {
  const std::string& name = entry.name;
  auto data = zip.OpenEntry(entry);
  if (!data) return base::Failf("open cache archive entry {}: {}", name, data.error().Text());

  const fs::path stagedRoot = base::PathFromUTF8(staging) / "Default";
  const fs::path target = stagedRoot / base::PathFromUTF8(name.substr(kArchiveEntryRoot.size()));
  LUMRIK_TRY(EnsurePathWithin(stagedRoot.string(), target.string()));
  if (auto r = base::file::CreateDirectories(target.parent_path().string(), 0700); !r)
    return base::Fail(base::Wrap(r.error(), "create staged cache directory"));
  const std::string targetText = target.string();
  auto created = base::file::CreateNewFile(targetText);
  if (!created) return base::Fail(base::Wrap(created.error(), "create staged cache file"));
  base::file::File out = std::move(*created);

  Sha256 digest;
  std::int64_t count = 0;
  const std::int64_t limit = record.size + 1;
  std::vector<char> buf(copyBufferSize);
  auto extractError = [&](base::Error cause) {
    return base::Fail(base::WrapF(std::move(cause), "extract cache archive entry {}", name));
  };
  while (count < limit) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - count));
    auto n = (*data)->Read(buf.data(), want);
    if (!n) return extractError(n.error());
    if (*n == 0) break;
    digest.Add(buf.data(), *n);
    if (auto r = out.Write(std::string_view(buf.data(), *n)); !r) return extractError(r.error());
    count += static_cast<std::int64_t>(*n);
  }
  if (auto r = out.Close(); !r) return extractError(r.error());
  if (count != record.size || digest.Hex() != base::text::ToLowerASCII(record.sha256))
    return base::Failf("cache archive entry {} failed integrity validation", name);
  return {};
}

// The manifest's records by case-insensitive path: a hash match is confirmed on the
// paths, so that each record costs one hash node beside itself.
class recordIndex {
 public:
  explicit recordIndex(std::deque<manifestRecord>& records) : records_(records) {}
  // The record whose path equals lowered without regard to case, or null.
  manifestRecord* Find(const std::string& lowered) {
    for (auto [it, end] = index_.equal_range(std::hash<std::string_view>{}(lowered)); it != end;
         ++it)
      if (LowerArchivePath(records_[it->second].path) == lowered) return &records_[it->second];
    return nullptr;
  }
  bool Add(std::size_t i) {
    const std::string lowered = LowerArchivePath(records_[i].path);
    if (Find(lowered)) return false;
    index_.emplace(std::hash<std::string_view>{}(lowered), static_cast<std::uint32_t>(i));
    return true;
  }

 private:
  std::deque<manifestRecord>& records_;
  std::unordered_multimap<std::size_t, std::uint32_t> index_;
};

base::Result<> extractArchive(ZipReader& zip, compactManifest& compact,
                              const std::string& staging) {
  const ArchiveManifest& manifest = compact.head;
  recordIndex records(compact.records);
  for (std::size_t i = 0; i < compact.records.size(); ++i) {
    const manifestRecord& record = compact.records[i];
    if (!ValidArchivePath(record.path) || record.path == kArchiveManifestName || record.size < 0 ||
        record.sha256.size() != 64)
      return base::Failf("invalid file record {} in cache archive manifest", quote(record.path));
    if (!records.Add(i))
      return base::Failf("duplicate file record {} in cache archive manifest", quote(record.path));
  }

  // Every entry that passes matches a record of its own; so an entry whose path, without
  // regard to case, names a record already matched repeats an earlier entry.
  std::int64_t total = 0;
  std::size_t matched = 0;
  zip.Rewind();
  while (true) {
    auto next = LUMRIK_TRY_WRAP(zip.Next(), "open cache archive");
    if (!next) break;
    const ZipEntryInfo& entry = *next;
    const std::string& name = entry.name;
    const std::int64_t size = entrySize(entry);
    if (name == kArchiveManifestName) continue;
    if (kindOfEntry(entry) != entryKind::plain || entry.Encrypted() ||
        (entry.method != kMethodStore && entry.method != kMethodDeflate))
      return base::Failf("cache archive contains unsupported entry {}", quote(name));
    auto component = ArchiveComponentForPath(name);
    if (!component) return base::Failf("cache archive contains unexpected path {}", quote(name));
    if (!manifest.Has(component->Name))
      return base::Failf("cache archive contains data for absent component {}", component->Name);
    manifestRecord* record = records.Find(LowerArchivePath(name));
    if (record && record->matched)
      return base::Failf("duplicate cache archive path {}", quote(name));
    if (static_cast<std::int64_t>(matched) >= kMaximumArchiveFiles)
      return base::Fail(base::Error("cache archive contains too many files"));
    if (size > kMaximumArchiveFileSize || total > kMaximumArchiveContentSize - size)
      return base::Fail(base::Error("cache archive exceeds the supported size"));
    total += size;
    if (!record || record->path != name || record->size != size)
      return base::Failf("cache archive entry {} does not match its manifest", quote(name));
    record->matched = true;
    LUMRIK_TRY(extractAndVerifyFile(zip, entry, staging, *record));
    ++matched;
  }
  if (matched < compact.records.size())
    return base::Fail(base::Error("cache archive files do not match its manifest"));

  for (const auto& component : kStorageComponents) {
    if (!manifest.Has(component.Name)) continue;
    const std::string folder =
        (base::PathFromUTF8(staging) / "Default" / base::PathFromUTF8(component.Directory))
            .string();
    if (auto r = base::file::CreateDirectories(folder, 0700); !r)
      return base::Fail(base::WrapF(r.error(), "create empty staged component {}", component.Name));
  }
  return {};
}

// Removes the staging directory unless the stage succeeded.
struct stagingCleanup {
  std::string path;
  ~stagingCleanup() {
    if (!path.empty()) (void)base::file::RemoveTree(path);
  }
};

}  // namespace

base::Result<StagedArchive> StageArchive(const std::string& userDataDir,
                                         const std::string& archivePath) {
  LUMRIK_TRY(guard(archivePath, "validate cache archive path"));
  auto info = base::file::InspectEntry(archivePath);
  if (!info) return base::Fail(base::Wrap(info.error(), "inspect cache archive"));
  if (!*info)
    return base::Fail(base::Wrap(NotFoundError("lstat", archivePath), "inspect cache archive"));
  if (!(*info)->Regular()) return base::Fail(base::Error("cache archive is not a regular file"));
  if ((*info)->size > kMaximumArchiveSize)
    return base::Fail(base::Error("cache archive is larger than supported"));
  LUMRIK_TRY(ValidateArchiveRestoreTargets(userDataDir));

  auto opened = base::file::OpenNoFollow(archivePath);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open cache archive"));
  auto reader = ZipReader::Open(*opened);
  if (!reader) return base::Fail(base::Wrap(reader.error(), "open cache archive"));

  compactManifest manifest;
  LUMRIK_TRY(readArchiveManifest(*reader, manifest));

  const std::string parent = ParentDirectory(userDataDir);
  auto staging =
      CreateSiblingDirectory(parent, EnvironmentSiblingPrefix(kCacheRestorePrefix, userDataDir));
  if (!staging)
    return base::Fail(base::Wrap(staging.error(), "create cache restore staging directory"));
  stagingCleanup cleanup{*staging};
  LUMRIK_TRY(guard(*staging, "validate cache restore staging directory"));
  LUMRIK_TRY(extractArchive(*reader, manifest, *staging));
  cleanup.path.clear();
  return StagedArchive{*staging, std::move(manifest.head)};
}

}  // namespace lumrik::profilesync
