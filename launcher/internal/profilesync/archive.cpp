// Writing and reading the cache archive with libzip. Both directions stream: a file goes
// from disk through the compressor and the digest at once, an entry from the
// decompressor into its staged file and the digest at once; only the manifest is held.
#include "launcher/internal/profilesync/archive.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>  // ENOENT tells libzip there is no archive to read back
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/profilesync/archivefile.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

// zlib's level 6 is what "zip -6" and most writers use; archives stay comparable in size.
constexpr int archiveCompressionLevel = 6;
constexpr std::size_t copyBufferSize = 256 * 1024;
constexpr std::size_t writeBufferSize = 1024 * 1024;

// Unix file types in the high half of a ZIP entry's external attributes, as the format
// fixes them whatever the platform reading it.
constexpr zip_uint32_t unixTypeMask = 0170000;
constexpr zip_uint32_t unixRegular = 0100000;
constexpr zip_uint32_t unixDirectory = 0040000;
constexpr zip_uint32_t unixLink = 0120000;

std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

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

bool validArchivePath(std::string_view name) {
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

std::string lowerArchivePath(std::string_view name) {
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

base::Result<> reserveArchiveEntry(std::string_view name, std::int64_t size,
                                   archiveReservations& reserved) {
  if (!validArchivePath(name)) return base::Failf("invalid cache archive path {}", quote(name));
  std::string lowered = lowerArchivePath(name);
  if (reserved.seen.contains(lowered))
    return base::Failf("duplicate cache archive path {}", quote(name));
  if (static_cast<std::int64_t>(reserved.seen.size()) >= kMaximumArchiveFiles)
    return base::Fail(base::Error("cache archive contains too many files"));
  if (size < 0 || size > kMaximumArchiveFileSize ||
      reserved.total > kMaximumArchiveContentSize - size)
    return base::Fail(base::Error("cache archive exceeds the supported size"));
  reserved.seen.insert(std::move(lowered));
  reserved.total += size;
  return {};
}

std::optional<storageComponent> archiveComponentForPath(std::string_view name) {
  if (!validArchivePath(name)) return std::nullopt;
  for (const auto& component : kStorageComponents) {
    std::string prefix = fmt::format("{}{}/", kArchiveEntryRoot, component.Directory);
    if (name.starts_with(prefix) && name.size() > prefix.size()) return component;
  }
  return std::nullopt;
}

base::Result<> ensurePathWithin(const std::string& root, const std::string& target) {
  fs::path rel = base::PathFromUTF8(target).lexically_normal().lexically_relative(
      base::PathFromUTF8(root).lexically_normal());
  std::string text = rel.generic_string();
  if (text.empty() || text == "." || text == ".." || rel.is_absolute() || text.starts_with("../"))
    return base::Fail(base::Error("cache archive path escapes its staging directory"));
  return {};
}

base::Result<> validateArchiveRestoreTargets(const std::string& userDataDir) {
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

std::string parentDirectory(const std::string& path) {
  fs::path p = base::PathFromUTF8(path).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.parent_path().string();
}

std::string environmentSiblingPrefix(std::string_view prefix, const std::string& userDataDir) {
  fs::path p = base::PathFromUTF8(userDataDir).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return std::string(prefix) + p.filename().string() + "-";
}

base::Result<std::string> createSiblingDirectory(const std::string& parent,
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

// Everything the libzip callbacks of one CreateArchive share: the first failure they
// met (libzip only reports that some callback failed) and the manifest being built.
struct archiveWriter {
  std::optional<base::Error> failure;
  archiveManifest manifest;
  std::size_t filesAdded = 0;
  std::size_t filesDone = 0;

  int Fail(zip_error_t* zerr, base::Error err) {
    if (!failure) failure = std::move(err);
    zip_error_set(zerr, ZIP_ER_INTERNAL, 0);
    return -1;
  }
};

// The archive's own destination: the open, protected temporary file, written through a
// buffer (libzip writes in small pieces and seeks back to patch local headers).
struct fdSink {
  base::file::File* file = nullptr;
  archiveWriter* writer = nullptr;
  zip_error_t error{};
  std::vector<char> buffer;
  std::uint64_t bufferStart = 0;  // file offset of buffer[0]

  bool Flush() {
    if (auto r = writeFileAt(*file, bufferStart, std::string_view(buffer.data(), buffer.size()));
        !r) {
      writer->Fail(&error, r.error());
      return false;
    }
    bufferStart += buffer.size();
    buffer.clear();
    return true;
  }
};

zip_int64_t sinkCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* sink = static_cast<fdSink*>(state);
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      // A new archive: libzip is told there is nothing to read back.
      zip_error_set(&sink->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
      if (auto r = truncateFile(*sink->file); !r)
        return sink->writer->Fail(&sink->error, r.error());
      sink->buffer.clear();
      sink->buffer.reserve(writeBufferSize);
      sink->bufferStart = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      if (sink->buffer.size() + len > writeBufferSize && !sink->Flush()) return -1;
      if (len >= writeBufferSize) {
        sink->buffer.assign(p, p + len);
        if (!sink->Flush()) return -1;
      } else {
        sink->buffer.insert(sink->buffer.end(), p, p + len);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(sink->bufferStart + sink->buffer.size());
    case ZIP_SOURCE_SEEK_WRITE: {
      if (!sink->Flush()) return -1;
      auto info = sink->file->Info();
      if (!info) return sink->writer->Fail(&sink->error, info.error());
      zip_int64_t offset = zip_source_seek_compute_offset(
          sink->bufferStart, static_cast<zip_uint64_t>(info->size), data, len, &sink->error);
      if (offset < 0) return -1;
      sink->bufferStart = static_cast<std::uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      return sink->Flush() ? 0 : -1;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      sink->buffer.clear();
      return 0;
    case ZIP_SOURCE_REMOVE:
      return 0;  // the temporary name is removed by CreateArchive itself
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ:
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The answers every read-only source of the writer gives alike.
zip_int64_t readSourceCommon(zip_error_t* error, void* data, zip_uint64_t len,
                             zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One profile file, opened by libzip when it writes the entry: read once into the
// compressor and the digest.
struct fileSource {
  archiveWriter* writer = nullptr;
  std::string path;       // on disk
  std::string relative;   // below the component folder, for messages
  std::string entry;      // entry name
  std::int64_t size = 0;  // as reserved
  time_t mtime = 0;
  base::file::File file;
  std::int64_t count = 0;
  // Only while libzip reads the file: tens of thousands of entries wait for their turn.
  std::unique_ptr<Sha256> digest;
  zip_error_t error{};
};

zip_int64_t fileCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<fileSource*>(state);
  archiveWriter* w = src->writer;
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      auto opened = base::file::OpenNoFollow(src->path);
      if (!opened)
        return w->Fail(&src->error,
                       base::WrapF(opened.error(), "open cache file {}", src->relative));
      src->file = std::move(*opened);
    }
      src->count = 0;
      src->digest = std::make_unique<Sha256>();
      return 0;
    case ZIP_SOURCE_READ: {
      auto got = readFileSome(src->file, static_cast<char*>(data), static_cast<std::size_t>(len));
      if (!got)
        return w->Fail(&src->error,
                       base::WrapF(got.error(), "archive cache file {}", src->relative));
      const auto n = static_cast<std::int64_t>(*got);
      src->count += n;
      if (src->count > src->size || (n == 0 && src->count != src->size))
        return w->Fail(&src->error,
                       base::Errorf("cache file changed while archiving: {}", src->path));
      src->digest->Add(data, static_cast<std::size_t>(n));
      return n;
    }
    case ZIP_SOURCE_CLOSE: {
      if (src->file.IsOpen())
        if (auto r = src->file.Close(); !r)
          return w->Fail(&src->error, base::WrapF(r.error(), "close cache file {}", src->relative));
      if (src->count != src->size)
        return w->Fail(&src->error,
                       base::Errorf("cache file changed while archiving: {}", src->path));
      if (!w->manifest.files) w->manifest.files.emplace();
      w->manifest.files->push_back({src->entry, src->count, src->digest->Hex()});
      src->digest.reset();
      ++w->filesDone;
      return 0;
    }
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(src->size);
      st->mtime = src->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete src;
      return 0;
    default:
      return readSourceCommon(&src->error, data, len, cmd);
  }
}

base::Result<std::string> encodeManifest(archiveManifest& manifest) {
  if (manifest.files)
    std::sort(
        manifest.files->begin(), manifest.files->end(),
        [](const archiveManifestFile& a, const archiveManifestFile& b) { return a.path < b.path; });
  auto text = base::json::EncodeChecked(base::json::ToJson(manifest), {.indent = "  "});
  if (!text) return base::Fail(base::Wrap(text.error(), "encode cache archive manifest"));
  *text += '\n';
  if (static_cast<std::int64_t>(text->size()) > kMaximumManifestSize)
    return base::Fail(base::Error("cache archive manifest exceeds the supported size"));
  return text;
}

// The manifest, made when libzip reaches it: every file entry before it has been read
// and digested by then.
struct manifestSource {
  archiveWriter* writer = nullptr;
  std::optional<std::string> text;
  std::size_t offset = 0;
  zip_error_t error{};

  bool Build() {
    if (text) return true;
    if (writer->filesDone != writer->filesAdded) {
      writer->Fail(&error,
                   base::Error("write cache archive manifest: file entries are incomplete"));
      return false;
    }
    auto encoded = encodeManifest(writer->manifest);
    if (!encoded) {
      writer->Fail(&error, encoded.error());
      return false;
    }
    text = std::move(*encoded);
    return true;
  }
};

zip_int64_t manifestCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<manifestSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (!src->Build()) return -1;
      src->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t n = std::min<std::size_t>(len, src->text->size() - src->offset);
      std::memcpy(data, src->text->data() + src->offset, n);
      src->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (!st || !src->Build()) return -1;
      zip_stat_init(st);
      st->size = src->text->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete src;
      return 0;
    default:
      return readSourceCommon(&src->error, data, len, cmd);
  }
}

constexpr zip_uint32_t plainFileAttributes = (unixRegular | 0600) << 16;

// Adds one entry whose data libzip pulls from `callback` when the archive is closed.
base::Result<> addEntry(zip_t* za, const std::string& name, zip_source_callback callback,
                        void* state, std::optional<time_t> mtime, std::string_view failurePhrase) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(callback, state, &zerr);
  if (!src) {
    callback(state, nullptr, 0, ZIP_SOURCE_FREE);
    std::string text = zipErrorText(&zerr);
    zip_error_fini(&zerr);
    return base::Fail(base::Error(fmt::format("{}: {}", failurePhrase, text)));
  }
  zip_error_fini(&zerr);
  zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return base::Fail(base::Error(fmt::format("{}: {}", failurePhrase, zip_strerror(za))));
  }
  auto idx = static_cast<zip_uint64_t>(index);
  bool ok =
      zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, archiveCompressionLevel) == 0 &&
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, plainFileAttributes) == 0 &&
      (mtime ? zip_file_set_mtime(za, idx, *mtime, 0)
             : zip_file_set_dostime(za, idx, 0, 0x21, 0)) == 0;
  if (!ok) return base::Fail(base::Error(fmt::format("{}: {}", failurePhrase, zip_strerror(za))));
  return {};
}

struct archiveWalk {
  zip_t* za;
  archiveWriter* writer;
  archiveReservations reserved;
};

base::Result<> addArchiveDirectory(archiveWalk& walk, const fs::path& folder,
                                   const std::string& entryPrefix, const fs::path& dir,
                                   const std::string& relative) {
  auto names = base::file::ListDirectoryNames(dir.string());
  if (!names) return base::Fail(names.error());
  if (!*names) return base::Fail(notFoundError("open", dir.string()));
  std::sort((*names)->begin(), (*names)->end());
  for (const std::string& name : **names) {
    const fs::path full = dir / base::PathFromUTF8(name);
    const std::string fullText = full.string();
    if (auto r = base::file::RejectPathReparsePoints(fullText); !r)
      return base::Fail(base::Wrap(r.error(), "validate cache component path"));
    auto info = base::file::InspectEntry(fullText);
    if (!info) return base::Fail(info.error());
    if (!*info) return base::Fail(notFoundError("lstat", fullText));
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    switch ((*info)->kind) {
      case base::file::EntryKind::Link:
        return base::Failf("cache component contains symbolic link: {}", fullText);
      case base::file::EntryKind::Directory:
        LUMRIK_TRY(addArchiveDirectory(walk, folder, entryPrefix, full, rel));
        continue;
      case base::file::EntryKind::Other:
        return base::Failf("cache component contains non-regular file: {}", fullText);
      case base::file::EntryKind::Regular:
        break;
    }
    const std::string entry = entryPrefix + "/" + rel;
    LUMRIK_TRY(reserveArchiveEntry(entry, (*info)->size, walk.reserved));
    const auto mtime = static_cast<time_t>(modificationTime(fullText).value_or(0));
    auto* src = new fileSource;
    src->writer = walk.writer;
    src->path = fullText;
    src->relative = rel;
    src->entry = entry;
    src->size = (*info)->size;
    src->mtime = mtime;
    LUMRIK_TRY(addEntry(walk.za, entry, &fileCallback, src, mtime,
                        fmt::format("create cache archive entry {}", entry)));
    ++walk.writer->filesAdded;
  }
  return {};
}

base::Result<> guard(const std::string& path, std::string_view doing) {
  if (auto r = base::file::RejectPathReparsePoints(path); !r)
    return base::Fail(base::Wrap(r.error(), doing));
  return {};
}

// Discards an unfinished archive on every early return.
struct zipDiscard {
  zip_t* za = nullptr;
  ~zipDiscard() {
    if (za) zip_discard(za);
  }
};

}  // namespace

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

  archiveWriter writer;
  writer.manifest.version = kArchiveVersion;
  writer.manifest.profile = "Default";
  fdSink sink;
  sink.file = &file;
  sink.writer = &writer;
  zip_error_init(&sink.error);
  struct sinkErrorFini {
    zip_error_t* e;
    ~sinkErrorFini() { zip_error_fini(e); }
  } sinkFini{&sink.error};

  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* sinkSource = zip_source_function_create(&sinkCallback, &sink, &zerr);
  zipDiscard archive;
  if (sinkSource) {
    archive.za = zip_open_from_source(sinkSource, ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!archive.za) zip_source_free(sinkSource);
  }
  if (!archive.za) {
    std::string text = zipErrorText(&zerr);
    zip_error_fini(&zerr);
    return base::Fail(base::Error("create cache archive: " + text));
  }
  zip_error_fini(&zerr);

  archiveWalk walk{archive.za, &writer, {}};
  for (const auto& component : kStorageComponents) {
    const fs::path folder = profile / base::PathFromUTF8(component.Directory);
    const std::string folderText = folder.string();
    LUMRIK_TRY(guard(folderText, fmt::format("validate {}", component.Directory)));
    auto info = base::file::InspectEntry(folderText);
    if (!info) return base::Fail(base::WrapF(info.error(), "inspect {}", component.Directory));
    if (!*info) {
      writer.manifest.components[std::string(component.Name)] = false;
      continue;
    }
    if ((*info)->kind != base::file::EntryKind::Directory)
      return base::Failf("{} is not a regular directory", component.Directory);
    writer.manifest.components[std::string(component.Name)] = true;
    LUMRIK_TRY(guard(folderText, "validate cache component path"));
    LUMRIK_TRY(addArchiveDirectory(
        walk, folder, fmt::format("{}{}", kArchiveEntryRoot, component.Directory), folder, ""));
  }

  auto* manifestSrc = new manifestSource;
  manifestSrc->writer = &writer;
  LUMRIK_TRY(addEntry(archive.za, std::string(kArchiveManifestName), &manifestCallback, manifestSrc,
                      std::nullopt, "write cache archive manifest"));

  int closed = zip_close(archive.za);
  if (closed != 0) {
    if (writer.failure) return base::Fail(*writer.failure);
    return base::Fail(
        base::Error(fmt::format("finish cache archive: {}", zip_strerror(archive.za))));
  }
  archive.za = nullptr;
  if (writer.failure) return base::Fail(*writer.failure);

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

base::Result<zip_t*> openZipReader(const base::file::File& file, int flags) {
  // libzip closes the descriptor it is given with the archive.
  int fd = LUMRIK_TRY(duplicateDescriptor(file));
  int code = 0;
  zip_t* za = zip_fdopen(fd, flags, &code);
  if (!za) {
    (void)base::file::CloseDescriptor(fd, file.Path());
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zipErrorText(&e);
    zip_error_fini(&e);
    return base::Fail(base::Error(text));
  }
  return za;
}

namespace {

struct openArchive {
  zip_t* za = nullptr;
  ~openArchive() {
    if (za) zip_discard(za);
  }
};

enum class entryKind { plain, directory, link, other };

entryKind kindOfEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && name.back() == '/') return entryKind::directory;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
    return entryKind::other;
  if (opsys == ZIP_OPSYS_UNIX) {
    zip_uint32_t mode = attributes >> 16;
    switch (mode & unixTypeMask) {
      case 0:
      case unixRegular:
        break;
      case unixDirectory:
        return entryKind::directory;
      case unixLink:
        return entryKind::link;
      default:
        return entryKind::other;
    }
  }
  if (attributes & 0x10) return entryKind::directory;  // MS-DOS directory attribute
  return entryKind::plain;
}

struct entryStat {
  std::string name;
  std::int64_t size = 0;
  zip_uint16_t method = 0;
  bool encrypted = false;
};

base::Result<entryStat> statEntry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE))
    return base::Fail(base::Error(fmt::format("open cache archive: {}", zip_strerror(za))));
  entryStat out;
  out.name = st.name;
  // A size beyond int64 can only be refused; clamp so the reservation sees it as too big.
  out.size = st.size > static_cast<zip_uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(st.size);
  out.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
  out.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  return out;
}

struct openEntry {
  zip_file_t* file = nullptr;
  ~openEntry() {
    if (file) zip_fclose(file);
  }
};

base::Result<archiveManifest> readArchiveManifest(zip_t* za) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::optional<zip_uint64_t> manifestIndex;
  std::int64_t manifestSize = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto st = LUMRIK_TRY(statEntry(za, static_cast<zip_uint64_t>(i)));
    if (!base::text::EqualFoldASCII(st.name, kArchiveManifestName) &&
        lowerArchivePath(st.name) != kArchiveManifestName)
      continue;
    if (st.name != kArchiveManifestName || manifestIndex)
      return base::Fail(base::Error("cache archive has an invalid or duplicate manifest"));
    manifestIndex = static_cast<zip_uint64_t>(i);
    manifestSize = st.size;
  }
  if (!manifestIndex) return base::Fail(base::Error("cache archive is missing manifest.json"));
  if (manifestSize > kMaximumManifestSize ||
      kindOfEntry(za, *manifestIndex, kArchiveManifestName) == entryKind::link)
    return base::Fail(base::Error("cache archive manifest is invalid"));

  openEntry entry;
  entry.file = zip_fopen_index(za, *manifestIndex, 0);
  if (!entry.file)
    return base::Fail(
        base::Error(fmt::format("open cache archive manifest: {}", zip_strerror(za))));
  std::string text;
  const std::size_t limit = static_cast<std::size_t>(kMaximumManifestSize) + 1;
  char buf[65536];
  while (text.size() < limit) {
    zip_int64_t n = zip_fread(entry.file, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0)
      return base::Fail(base::Error(
          fmt::format("parse cache archive manifest: {}", zip_file_strerror(entry.file))));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > static_cast<std::size_t>(kMaximumManifestSize))
    return base::Fail(
        base::Error("parse cache archive manifest: manifest exceeds the supported size"));

  auto decoded = base::json::DecodeStrict<archiveManifest>(text, {.require_utf8 = false});
  if (!decoded) {
    // One value, then only white space: anything else after it is trailing data.
    if (const auto* syntax = decoded.error().As<base::json::SyntaxError>();
        syntax && syntax->trailing)
      return base::Fail(base::Error("cache archive manifest has trailing data"));
    return base::Fail(base::Wrap(decoded.error(), "parse cache archive manifest"));
  }
  archiveManifest manifest = std::move(*decoded);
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
  return manifest;
}

base::Result<> extractAndVerifyFile(zip_t* za, zip_uint64_t index, const std::string& name,
                                    const std::string& staging, const archiveManifestFile& record) {
  openEntry entry;
  entry.file = zip_fopen_index(za, index, 0);
  if (!entry.file) return base::Failf("open cache archive entry {}: {}", name, zip_strerror(za));

  const fs::path stagedRoot = base::PathFromUTF8(staging) / "Default";
  const fs::path target = stagedRoot / base::PathFromUTF8(name.substr(kArchiveEntryRoot.size()));
  LUMRIK_TRY(ensurePathWithin(stagedRoot.string(), target.string()));
  if (auto r = base::file::CreateDirectories(target.parent_path().string(), 0700); !r)
    return base::Fail(base::Wrap(r.error(), "create staged cache directory"));
  const std::string targetText = target.string();
  auto created = createNewFile(targetText);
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
    auto want = static_cast<zip_uint64_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - count));
    zip_int64_t n = zip_fread(entry.file, buf.data(), want);
    if (n < 0) return extractError(base::Error(zip_file_strerror(entry.file)));
    if (n == 0) break;
    digest.Add(buf.data(), static_cast<std::size_t>(n));
    if (auto r = out.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r)
      return extractError(r.error());
    count += n;
  }
  if (auto r = out.Close(); !r) return extractError(r.error());
  if (count != record.size || digest.Hex() != base::text::ToLowerASCII(record.sha256))
    return base::Failf("cache archive entry {} failed integrity validation", name);
  return {};
}

base::Result<> extractArchive(zip_t* za, const archiveManifest& manifest,
                              const std::string& staging) {
  std::unordered_map<std::string, const archiveManifestFile*> records;
  if (manifest.files) {
    for (const auto& record : *manifest.files) {
      if (!validArchivePath(record.path) || record.path == kArchiveManifestName ||
          record.size < 0 || record.sha256.size() != 64)
        return base::Failf("invalid file record {} in cache archive manifest", quote(record.path));
      if (!records.emplace(lowerArchivePath(record.path), &record).second)
        return base::Failf("duplicate file record {} in cache archive manifest",
                           quote(record.path));
    }
  }

  archiveReservations reserved;
  std::size_t matched = 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    auto st = LUMRIK_TRY(statEntry(za, index));
    if (st.name == kArchiveManifestName) continue;
    if (kindOfEntry(za, index, st.name) != entryKind::plain || st.encrypted ||
        (st.method != ZIP_CM_STORE && st.method != ZIP_CM_DEFLATE))
      return base::Failf("cache archive contains unsupported entry {}", quote(st.name));
    auto component = archiveComponentForPath(st.name);
    if (!component) return base::Failf("cache archive contains unexpected path {}", quote(st.name));
    if (!manifest.Has(component->Name))
      return base::Failf("cache archive contains data for absent component {}", component->Name);
    LUMRIK_TRY(reserveArchiveEntry(st.name, st.size, reserved));
    auto it = records.find(lowerArchivePath(st.name));
    if (it == records.end() || it->second->path != st.name || it->second->size != st.size)
      return base::Failf("cache archive entry {} does not match its manifest", quote(st.name));
    LUMRIK_TRY(extractAndVerifyFile(za, index, st.name, staging, *it->second));
    ++matched;
  }
  if (matched < records.size())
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

base::Result<stagedArchive> stageArchive(const std::string& userDataDir,
                                         const std::string& archivePath) {
  LUMRIK_TRY(guard(archivePath, "validate cache archive path"));
  auto info = base::file::InspectEntry(archivePath);
  if (!info) return base::Fail(base::Wrap(info.error(), "inspect cache archive"));
  if (!*info)
    return base::Fail(base::Wrap(notFoundError("lstat", archivePath), "inspect cache archive"));
  if (!(*info)->Regular()) return base::Fail(base::Error("cache archive is not a regular file"));
  if ((*info)->size > kMaximumArchiveSize)
    return base::Fail(base::Error("cache archive is larger than supported"));
  LUMRIK_TRY(validateArchiveRestoreTargets(userDataDir));

  auto opened = base::file::OpenNoFollow(archivePath);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open cache archive"));
  auto reader = openZipReader(*opened, ZIP_RDONLY | ZIP_CHECKCONS);
  (void)opened->Close();
  if (!reader) return base::Fail(base::Wrap(reader.error(), "open cache archive"));
  openArchive archive;
  archive.za = *reader;

  auto manifest = LUMRIK_TRY(readArchiveManifest(archive.za));

  const std::string parent = parentDirectory(userDataDir);
  auto staging =
      createSiblingDirectory(parent, environmentSiblingPrefix(kCacheRestorePrefix, userDataDir));
  if (!staging)
    return base::Fail(base::Wrap(staging.error(), "create cache restore staging directory"));
  stagingCleanup cleanup{*staging};
  LUMRIK_TRY(guard(*staging, "validate cache restore staging directory"));
  LUMRIK_TRY(extractArchive(archive.za, manifest, *staging));
  cleanup.path.clear();
  return stagedArchive{*staging, std::move(manifest)};
}

}  // namespace lumrik::profilesync
