/*
 * Keeps a small JSON record in a browser user data directory and computes a SHA-256 over selected
 * parts of the profile beside it. Writing goes through a protected temporary file that replaces
 * the target, and reading turns unusable content into the zero record while path and I/O failures
 * stay errors. The fingerprint passes one digest through the helpers, which append a record for
 * each path they visit. The order of those records is part of the result, so changing it makes
 * recorded fingerprints stop matching.
 */
#include "launcher/internal/profilesync/syncstate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "base/file.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/profilesync/archive.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

// Hashed in this order, so reordering the names changes the fingerprint.
constexpr std::array<std::string_view, 4> cookieDatabaseFiles = {"Cookies", "Cookies-wal",
                                                                 "Cookies-shm", "Cookies-journal"};

std::string join(const std::string& a, std::string_view b) {
  return (base::PathFromUTF8(a) / base::PathFromUTF8(b)).string();
}

// Closes the file and drops the result of that, so the caller sees the failure that came first.
base::Error failWith(base::file::File& file, std::string_view doing, base::Error cause) {
  (void)file.Close();
  return base::Wrap(std::move(cause), doing);
}

// Eight bytes, most significant first, whatever the machine's own byte order: 258 becomes six zero
// bytes, then 01 02.
void appendBigEndian(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Depth first: a subdirectory's own record goes in before its contents. The record of dir itself
// must already have been added by the caller.
base::Result<> walkComponent(FingerprintDigest& digest, const std::string& root,
                             const std::string& dir) {
  auto names = LUMRIK_TRY(base::file::ListDirectoryNames(dir));
  // A directory that vanished after its record was added is an error, not an empty folder.
  if (!names)
    return base::Fail(base::Error(fmt::format("open {}: no such file or directory", dir)));
  // Directory listings come in no dependable order; sorting makes equal trees give equal digests.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string path = join(dir, name);
    auto info = LUMRIK_TRY(base::file::InspectEntry(path));
    // An entry that vanished since the listing also takes the file branch, which adds a "missing"
    // record. Other kinds that are not regular files are refused there.
    if (info && info->kind == base::file::EntryKind::Directory) {
      LUMRIK_TRY(FingerprintDirectory(digest, root, path));
      LUMRIK_TRY(walkComponent(digest, root, path));
    } else {
      LUMRIK_TRY(FingerprintFile(digest, root, path));
    }
  }
  return {};
}

}  // namespace

// ---- State file ------------------------------------------------------------------

base::Result<> WriteLocalSyncState(const std::string& userDataDir, const LocalSyncState& state) {
  // Checked before the disk is touched, so the zero record cannot overwrite a stored one.
  if (state.version != kLocalSyncStateVersion)
    return base::Fail(base::Error("local sync state version is unsupported"));
  auto encoded = base::json::EncodeChecked(base::json::ToJson(state));
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encode local sync state"));
  std::string bytes = *encoded + "\r\n";
  // The limit covers the closing CR LF too and is the one the reader applies, so a record that
  // passes here is not too large to read back.
  if (bytes.size() > kMaximumLocalSyncStateSize)
    return base::Fail(base::Error("local sync state exceeds the supported size"));

  const std::string target = join(userDataDir, kLocalSyncStateFileName);
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(target), "validate local sync state");
  LUMRIK_TRY_WRAP(base::file::CreateDirectories(userDataDir, 0700),
                  "create local sync state directory");
  // The first check may have run before the directory existed, so it is repeated once the
  // directory has been created.
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(target),
                  "validate created local sync state directory");
  auto info = LUMRIK_TRY_WRAP(base::file::InspectEntry(target), "inspect local sync state target");
  // A missing target is fine; a directory, for example, in its place is refused before a temporary
  // file is made.
  if (info && !info->Regular())
    return base::Fail(base::Error("local sync state target is not a regular file"));

  auto file = LUMRIK_TRY_WRAP(base::file::CreateTemporaryFile(
                                  userDataDir, std::string(kLocalSyncStateFileName) + ".", ".tmp"),
                              "create local sync state temporary file");
  base::file::TemporaryName removeTemporary(file);
  if (auto ok = base::file::ProtectFile(file); !ok)
    return base::Fail(failWith(file, "protect local sync state", ok.error()));
  if (auto ok = file.Write(bytes); !ok)
    return base::Fail(failWith(file, "write local sync state", ok.error()));
  // Content is flushed and the file closed before the move, so a write error shows up while the
  // old state is still in place.
  if (auto ok = file.Flush(); !ok)
    return base::Fail(failWith(file, "flush local sync state", ok.error()));
  LUMRIK_TRY_WRAP(file.Close(), "close local sync state");
  // Checked once more right before the move, since the path may have changed while the temporary
  // file was being written.
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(target),
                  "revalidate local sync state target");
  LUMRIK_TRY_WRAP(atomicfile::Replace(file.Path(), target), "publish local sync state");
  return {};
}

base::Result<LocalSyncState> ReadLocalSyncState(const std::string& userDataDir) {
  const std::string target = join(userDataDir, kLocalSyncStateFileName);
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(target), "validate local sync state");
  auto info = LUMRIK_TRY_WRAP(base::file::InspectEntry(target), "inspect local sync state");
  if (!info) return LocalSyncState{};
  if (!info->Regular()) return base::Fail(base::Error("local sync state is not a regular file"));
  // An empty or oversized file counts as no state rather than as a failure, and is not opened at
  // all.
  if (info->size <= 0 || info->size > static_cast<std::int64_t>(kMaximumLocalSyncStateSize))
    return LocalSyncState{};

  auto opened = LUMRIK_TRY_WRAP(base::file::OpenGuardedFile(target, kMaximumLocalSyncStateSize),
                                "open local sync state");
  // The file may have grown since it was inspected; the extra byte reveals that, and the size test
  // below then gives no state.
  auto content = opened.file.ReadUpTo(kMaximumLocalSyncStateSize + 1);
  auto closed = opened.file.Close();
  // At least one of the two failed, so the joined error exists.
  if (!content || !closed)
    return base::Fail(base::Wrap(*base::Join(base::ErrorOf(content), base::ErrorOf(closed)),
                                 "read local sync state"));
  if (content->size() > kMaximumLocalSyncStateSize) return LocalSyncState{};

  // Anything that is not a usable record falls back to no state, and a fresh download.
  auto doc = base::json::Parse(*content);
  if (!doc || !doc->is_object()) return LocalSyncState{};
  LocalSyncState state;
  // With another version the other fields of state may already be filled, so a fresh zero record
  // is returned in its place.
  if (!base::json::DecodeLenient(*content, state) || state.version != kLocalSyncStateVersion)
    return LocalSyncState{};
  return state;
}

// ---- Fingerprint -------------------------------------------------------------------

void FingerprintHeader(FingerprintDigest& digest, const std::string& root, const std::string& path,
                       FingerprintKind kind, std::uint64_t size) {
  // Normalises a path and strips trailing slashes, so a root of "/u/" and one of "/u" both turn
  // "/u/Default" into "Default".
  auto clean = [](const std::string& p) {
    std::string c = base::PathFromUTF8(p).lexically_normal().string();
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return base::PathFromUTF8(c);
  };
  std::string rel = clean(path).lexically_relative(clean(root)).generic_string();
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // A record is the kind byte, the path length, the content size and the path, with file content
  // following. The lengths mark where each part ends, so different trees cannot run together into
  // the same bytes. A missing "Default" gives 1 + 8 + 8 + 7 = 24 bytes.
  std::string header(1, static_cast<char>(kind));
  appendBigEndian(header, rel.size());
  appendBigEndian(header, size);
  digest.Add(header);
  digest.Add(rel);
}

base::Result<bool> FingerprintDirectory(FingerprintDigest& digest, const std::string& root,
                                        const std::string& path) {
  LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
  auto info = LUMRIK_TRY_WRAP(base::file::InspectEntry(path), "inspect local sync directory");
  if (!info) {
    FingerprintHeader(digest, root, path, FingerprintKind::Missing, 0);
    // False tells the caller not to walk the path; the record just added still sets a missing
    // folder apart from an empty one.
    return false;
  }
  if (info->kind != base::file::EntryKind::Directory)
    return base::Fail(base::Errorf("local sync directory is not a directory: {}", path));
  FingerprintHeader(digest, root, path, FingerprintKind::Directory, 0);
  return true;
}

base::Result<> FingerprintFile(FingerprintDigest& digest, const std::string& root,
                               const std::string& path) {
  LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
  auto info = LUMRIK_TRY_WRAP(base::file::InspectEntry(path), "inspect local sync file");
  if (!info) {
    FingerprintHeader(digest, root, path, FingerprintKind::Missing, 0);
    return {};
  }
  if (!info->Regular())
    return base::Fail(base::Errorf("local sync file is not a regular file: {}", path));
  auto file = LUMRIK_TRY_WRAP(base::file::OpenNoFollow(path), "open local sync file");
  auto opened = LUMRIK_TRY(file.Info());
  // The opened file must be the one inspected and of the same size, because the header that goes
  // in next states that size.
  if (!opened.SameFile(*info) || !opened.Regular() || opened.size != info->size)
    return base::Fail(base::Error("local sync file changed while opening"));

  const auto size = static_cast<std::uint64_t>(info->size);
  FingerprintHeader(digest, root, path, FingerprintKind::File, size);
  std::uint64_t total = 0;
  // Reads up to one byte past the expected size to notice growth. For 5 bytes the first request is
  // 6; after 5 arrive, a request for 1 must come back empty. A sixth byte ends the loop with total
  // 6, and the check below fails.
  while (total <= size) {
    auto chunk = file.ReadUpTo(std::min<std::uint64_t>(1 << 20, size + 1 - total));
    if (!chunk) return base::Fail(base::Wrap(chunk.error(), "fingerprint local sync file"));
    if (chunk->empty()) break;
    digest.Add(*chunk);
    total += chunk->size();
  }
  if (total != size) return base::Fail(base::Error("local sync file changed while reading"));
  return {};
}

base::Result<std::string> LocalProfileFingerprint(const std::string& userDataDir) {
  FingerprintDigest digest;
  const std::string profile = join(userDataDir, "Default");
  // The result is not needed: when "Default" is missing, the components and cookie files below are
  // still visited and recorded as missing.
  LUMRIK_TRY(FingerprintDirectory(digest, userDataDir, profile));
  for (const auto& table : kStorageComponents) {
    const std::string_view component = table.Directory;
    const std::string dir = join(profile, component);
    if (!LUMRIK_TRY(FingerprintDirectory(digest, userDataDir, dir))) continue;
    if (auto walked = walkComponent(digest, userDataDir, dir); !walked)
      return base::Fail(base::WrapF(walked.error(), "fingerprint {}", component));
  }
  // For this folder just its own record and the four cookie files count; other files in it do not
  // affect the fingerprint.
  const std::string network = join(profile, "Network");
  LUMRIK_TRY(FingerprintDirectory(digest, userDataDir, network));
  for (std::string_view name : cookieDatabaseFiles)
    LUMRIK_TRY(FingerprintFile(digest, userDataDir, join(network, name)));
  return digest.HexSum();
}

}  // namespace lumrik::profilesync
