/*
 * Checks browser manifests and holds archives and unpacked trees to them. Read feeds Parse, which
 * decodes the JSON and ends in Manifest::Validate; Extract and VerifyDirectory run Validate again,
 * so a manifest built by hand is held to the same rules. Extract compares the archive's entries
 * with the manifest before it writes the first file, then hashes the data while copying.
 * VerifyDirectory repeats the comparison from disk. Files are looked up by exact spelling, while
 * duplicates are found by lower-case name.
 */
#include "internal/updatepayload/updatepayload.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::updatepayload {

namespace fs = std::filesystem;
using base::text::Quote;

namespace {

std::string lower(std::string_view s) { return base::text::ToLowerASCII(s); }

// Compares what precedes the first dot, since Windows reserves device names with an extension too:
// "aux.tar.gz" has the stem AUX. COM0 fails the digit range and COM10 the length of 4, so both are
// ordinary names.
bool reservedName(std::string_view segment) {
  const std::string stem = base::text::ToUpperASCII(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The slash-separated clean form: no empty, "." or ".." segments, no trailing slash.
bool canonicalSlashPath(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// Applies Windows naming rules on every platform, so a manifest is judged alike everywhere. A
// colon could name a drive or a stream, and Windows drops trailing spaces and dots, which would
// let "a." and "a" reach the same file.
base::Result<> ValidatePath(std::string_view path) {
  const auto unsafe = [&] { return base::Failf("unsafe payload path: {}", Quote(path)); };
  if (path.empty() || path.find_first_of("\\:<>\"|?*") != std::string_view::npos ||
      path[0] == '/' || !canonicalSlashPath(path))
    return unsafe();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.back() == ' ' || seg.back() == '.')
      return unsafe();
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and count as control characters.
    if (std::any_of(seg.begin(), seg.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return unsafe();
    if (reservedName(seg)) return base::Failf("reserved payload path: {}", Quote(path));
    start = slash + 1;
  }
  return base::Ok();
}

// A missing component passes, so a path can be checked before it is created. The loop still goes
// on to the root and finds a link above the missing part.
base::Result<> CheckPlainPath(const std::string& path) {
  const auto components = LUMRIK_TRY(detail::ComponentsUpward(path));
  for (const std::string& component : components) {
    switch (LUMRIK_TRY(detail::LookupComponent(component))) {
      case detail::Kind::kLink:
        return base::Failf("payload path is a link: {}", component);
      case detail::Kind::kReparsePoint:
        return base::Failf("payload path is a reparse point: {}", component);
      case detail::Kind::kMissing:
      case detail::Kind::kPlain:
        break;
    }
  }
  return base::Ok();
}

base::Result<Manifest> Parse(std::string_view bytes) {
  if (bytes.size() > MaxManifestSize) return base::Failf("browser manifest is too large");
  Manifest m;
  auto decoded = base::json::DecodeLenient(bytes, m);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "parse browser manifest"));
  auto names = updatewire::CheckMemberNames(bytes, m);
  if (!names) return base::Fail(base::Wrap(names.error(), "parse browser manifest"));
  LUMRIK_TRY(m.Validate());
  return m;
}

base::Result<Manifest> Read(const std::string& path) {
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  if (!in) return base::Failf("open {}: no such file or directory", path);
  // One byte above the limit is enough for Parse to refuse an oversized file instead of seeing a
  // cut-off one.
  std::string data(MaxManifestSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets eofbit and failbit, not badbit, so reaching its end is no
  // error; gcount gives the real length.
  if (in.bad()) return base::Failf("read {}: input/output error", path);
  data.resize(static_cast<std::size_t>(in.gcount()));
  return Parse(data);
}

base::Result<> Manifest::Validate() const {
  static const std::regex browser_version(R"(^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$)");
  if (Schema != 1) return base::Failf("unsupported browser manifest schema");
  if (Channel != "test" && Channel != "stable")
    return base::Failf("invalid browser manifest channel");
  if (base::text::TrimSpace(ClientVersion).empty() ||
      !std::regex_match(Browser_.Version, browser_version))
    return base::Failf("browser manifest requires client and browser versions");
  if (Browser_.FingerprintIPCVersion != 1 || Browser_.CookieImportVersion != 1)
    return base::Failf("unsupported browser IPC or Cookie protocol");
  if (Files.empty() || Files.size() > MaxFiles)
    return base::Failf("invalid browser manifest file count");
  // Hash and size are optional only as a pair: a size of 5 without a hash compares true with false
  // and is refused.
  if (ArchiveSHA256.empty() != (ArchiveSize == 0) || ArchiveSize < 0 || ArchiveSize > MaxTotalSize)
    return base::Failf("invalid browser archive metadata");
  if (!ArchiveSHA256.empty() && !updatewire::ValidDigest(ArchiveSHA256))
    return base::Failf("invalid browser archive hash");
  // Holds lower-case keys, because names that differ only in case are normally one file on
  // Windows.
  std::set<std::string> seen;
  std::int64_t total = 0;
  for (const File& f : Files) {
    LUMRIK_TRY(ValidatePath(f.Path));
    if (!f.Path.starts_with("Chrome-bin/"))
      return base::Failf("browser file outside Chrome-bin: {}", Quote(f.Path));
    const std::string key = lower(f.Path);
    if (seen.contains(key)) return base::Failf("duplicate browser file: {}", Quote(f.Path));
    // Subtracting from the limit cannot overflow, as total never exceeds it. Four files of
    // 536870912 bytes reach 2147483648 exactly, leaving 0, so a fifth of 1 byte is refused.
    if (f.Size < 0 || f.Size > MaxFileSize || f.Size > MaxTotalSize - total ||
        !updatewire::ValidDigest(f.SHA256))
      return base::Failf("invalid browser file metadata: {}", Quote(f.Path));
    seen.insert(key);
    total += f.Size;
  }
  // A path listed as a file cannot also be a folder. For "chrome-bin/locales/en-us.pak" the inner
  // loop looks up "chrome-bin/locales" and then "chrome-bin". This needs the complete set, since
  // either entry may come first in the manifest.
  for (const std::string& path : seen) {
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (seen.contains(path.substr(0, slash)))
        return base::Failf("browser file overlaps directory: {}", Quote(path));
      if (slash == 0) break;
    }
  }
  if (!seen.contains("chrome-bin/chrome.exe"))
    return base::Failf("browser manifest is missing Chrome-bin/chrome.exe");
  return base::Ok();
}

// One leading v is dropped on both sides, so "v0.2.0" and "0.2.0" match; the channel must match
// exactly.
base::Result<> Manifest::ValidateIdentity(std::string_view channel,
                                          std::string_view version) const {
  LUMRIK_TRY(Validate());
  const auto strip = [](std::string_view v) { return v.starts_with("v") ? v.substr(1) : v; };
  if (Channel != channel || strip(ClientVersion) != strip(version))
    return base::Failf("browser payload channel or client version does not match update");
  return base::Ok();
}

namespace {

constexpr std::uint8_t kUnixHost = 3;  // ZIP_OPSYS_UNIX

// The file type bits a Unix-made archive records; 0 when the archive records none.
unsigned recordedType(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 ||
      opsys != kUnixHost)
    return 0;
  // The Unix mode sits in the upper 16 bits; a mode of 0120777 leaves 0120000, a symbolic link.
  return (attributes >> 16) & 0170000;
}

std::string zipError(zip_t* za) { return zip_strerror(za); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

// Works in two passes: the first compares names, types and sizes of the whole archive with the
// manifest, the second writes. A refusal in the first pass therefore leaves destination untouched.
// A failure in the second removes nothing, so files already written stay there.
base::Result<> Extract(const std::string& archive_path, const std::string& destination,
                       const Manifest& manifest) {
  LUMRIK_TRY(manifest.Validate());
  LUMRIK_TRY(CheckPlainPath(destination));
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::Failf("open browser archive: {}", text);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::size_t>(count) > MaxArchiveEntries)
    return base::Failf("too many browser archive entries");
  // The pointers refer into manifest.Files, which must not change while they are used.
  std::map<std::string, const File*> listed;
  for (const File& f : manifest.Files) listed[f.Path] = &f;
  std::set<std::string> seen;
  std::vector<std::pair<zip_uint64_t, const File*>> files;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), i, 0, &st) != 0)
      return base::Failf("read browser archive: {}", zipError(za.get()));
    const std::string name = st.name;
    const bool folder = name.ends_with("/");
    // ValidatePath refuses a trailing slash, so a folder entry loses its own one first.
    const std::string trimmed = folder ? name.substr(0, name.size() - 1) : name;
    LUMRIK_TRY(ValidatePath(trimmed));
    const unsigned type = recordedType(za.get(), i);
    // Tested before folders are skipped, so a folder entry recorded as a link is refused too.
    if (type == 0120000) return base::Failf("browser archive contains link: {}", Quote(name));
    if (folder) {
      if (trimmed != "Chrome-bin" && !trimmed.starts_with("Chrome-bin/"))
        return base::Failf("unexpected browser directory: {}", Quote(name));
      // Folder entries are neither created nor counted; directories come from the paths of the
      // files.
      continue;
    }
    auto it = listed.find(name);
    if (it == listed.end() || seen.contains(lower(name)) ||
        static_cast<std::int64_t>(st.size) != it->second->Size)
      return base::Failf("unexpected browser archive file or size: {}", Quote(name));
    // A type of 0 passes, since recordedType gives 0 for archives not made on Unix.
    if (type != 0 && type != 0100000)
      return base::Failf("browser archive file is not regular: {}", Quote(name));
    seen.insert(lower(name));
    files.emplace_back(i, it->second);
  }
  // Each accepted entry is a different listed file, so equal counts mean none is missing.
  if (files.size() != manifest.Files.size())
    return base::Failf("browser archive is missing required files");
  for (const auto& [index, file] : files) {
    const std::string target = detail::JoinRelative(destination, file->Path);
    // Must precede create_directories, which would follow a link to a directory.
    LUMRIK_TRY(CheckPlainPath(target));
    std::error_code ec;
    fs::create_directories(base::PathFromUTF8(target).parent_path(), ec);
    if (ec)
      return base::Failf("create {}: {}", base::PathFromUTF8(target).parent_path().string(),
                         ec.message());
    zip_file_t* entry = zip_fopen_index(za.get(), index, 0);
    if (!entry)
      return base::Failf("open browser archive entry {}: {}", file->Path, zipError(za.get()));
    auto out = base::file::CreateNewFile(target);
    if (!out) {
      zip_fclose(entry);
      return base::Fail(out.error());
    }
    base::Sha256 hash;
    std::int64_t copied = 0;
    std::optional<base::Error> failure;
    std::string buffer(1 << 16, '\0');
    while (copied <= file->Size) {
      // Asks for at most one byte beyond the listed size. With Size 7 the first request is 8
      // bytes; an eighth byte makes copied 8, ends the loop and fails the size check.
      const zip_uint64_t want =
          std::min<zip_uint64_t>(buffer.size(), static_cast<zip_uint64_t>(file->Size + 1 - copied));
      const zip_int64_t n = zip_fread(entry, buffer.data(), want);
      if (n < 0) {
        // Errors are kept rather than returned, so the entry and the output file are still closed
        // below.
        failure = base::Error(zip_file_strerror(entry));
        break;
      }
      if (n == 0) break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      hash.Update(chunk);
      if (auto w = out->Write(chunk); !w) {
        failure = w.error();
        break;
      }
      copied += n;
    }
    if (zip_fclose(entry) != 0)
      failure = base::Join(failure, base::Error("close browser archive entry"));
    failure = base::Join(failure, base::ErrorOf(out->Flush()));
    failure = base::Join(failure, base::ErrorOf(out->Close()));
    // Payload files are programs and their libraries.
    fs::permissions(base::PathFromUTF8(target),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    // Comes before the comparison, because a broken copy would otherwise be reported as a
    // mismatch.
    if (failure) return base::Fail(base::WrapF(*failure, "extract browser file {}", file->Path));
    if (copied != file->Size || !base::text::EqualFoldASCII(hash.HexDigest(), file->SHA256))
      return base::Failf("browser file hash or size mismatch: {}", file->Path);
  }
  return base::Ok();
}

// Walks Chrome-bin under payload_dir and requires the files there to be exactly those listed, with
// the same content. Folders need only be plain.
base::Result<> VerifyDirectory(const std::string& payload_dir, const Manifest& manifest) {
  LUMRIK_TRY(manifest.Validate());
  LUMRIK_TRY(CheckPlainPath(payload_dir));
  std::map<std::string, const File*> listed;
  for (const File& f : manifest.Files) listed[f.Path] = &f;
  const fs::path root = base::PathFromUTF8(payload_dir) / "Chrome-bin";
  std::vector<fs::path> entries{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return base::Failf("walk {}: {}", root.string(), ec.message());
  // Sorting makes the first reported problem independent of directory order.
  std::sort(entries.begin(), entries.end());
  std::size_t count = 0;
  for (const fs::path& entry : entries) {
    LUMRIK_TRY(CheckPlainPath(entry.string()));
    const auto status = fs::symlink_status(entry, ec);
    if (ec) return base::Failf("stat {}: {}", entry.string(), ec.message());
    if (fs::is_directory(status)) continue;
    // Manifest paths use "/" and start with Chrome-bin, so the key is relative to payload_dir in
    // generic form; shown is only for messages.
    std::string rel = entry.lexically_relative(base::PathFromUTF8(payload_dir)).generic_string();
    std::string shown = rel;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    auto it = listed.find(rel);
    if (it == listed.end()) return base::Failf("unexpected staged browser file: {}", shown);
    if (!fs::is_regular_file(status) ||
        static_cast<std::int64_t>(fs::file_size(entry, ec)) != it->second->Size || ec)
      return base::Failf("invalid staged browser file: {}", shown);
    std::ifstream in(entry, std::ios::binary);
    base::Sha256 hash;
    std::int64_t read = 0;
    std::string buffer(1 << 16, '\0');
    while (in && read <= it->second->Size) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto n = in.gcount();
      if (n <= 0) break;
      hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      read += n;
    }
    if (read != it->second->Size ||
        !base::text::EqualFoldASCII(hash.HexDigest(), it->second->SHA256))
      return base::Failf("staged browser hash mismatch: {}", shown);
    ++count;
  }
  // The walk yields each path once and each counted file was listed, so equal counts mean the tree
  // is complete.
  if (count != manifest.Files.size()) return base::Failf("staged browser files are incomplete");
  return base::Ok();
}

}  // namespace lumrik::updatepayload
