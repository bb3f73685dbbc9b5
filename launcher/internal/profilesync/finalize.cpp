// Finalize: after the browser has exited, the cookies and storage go up to object storage
// under a new upload session, and a committed upload is recorded as the clean local state.
#include "launcher/internal/profilesync/finalize.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/pathguard.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

base::Error failCookieStep(SyncFile& file, std::string_view step, base::Error cause) {
  auto closed = file.Close();
  base::Error joined = closed ? std::move(cause) : *base::Join(std::move(cause), closed.error());
  return base::WrapF(std::move(joined), "{} Cookie temporary file", step);
}

}  // namespace

base::Result<> writeCookieSnapshot(const std::string& path, std::string_view document,
                                   std::chrono::system_clock::time_point now) {
  auto normalised = LUMRIK_TRY_WRAP(cookiedoc::NormalizeForWrite(document, now), "normalize Cookie snapshot");
  LUMRIK_TRY_WRAP(rejectPathReparsePoints(path), "validate Cookie path");
  const std::string dir = fs::path(path).parent_path().string();
  LUMRIK_TRY_WRAP(createDirectories(dir, 0700), "create Cookie directory");
  LUMRIK_TRY_WRAP(rejectPathReparsePoints(path), "validate created Cookie path");

  auto file = LUMRIK_TRY_WRAP(createTemporaryFile(dir, fs::path(path).filename().string() + ".", ".tmp"),
                              "create Cookie temporary file");
  TemporaryName removeTemporary(file);
  const std::string temporary = file.Path();
  if (auto ok = protectProfileSyncFile(file); !ok) return base::Fail(failCookieStep(file, "protect", ok.error()));
  if (auto ok = file.Write(normalised); !ok) return base::Fail(failCookieStep(file, "write", ok.error()));
  if (auto ok = file.Flush(); !ok) return base::Fail(failCookieStep(file, "flush", ok.error()));
  LUMRIK_TRY_WRAP(file.Close(), "close Cookie temporary file");

  auto exists = regularCacheSyncStateFileExists(temporary, maximumCookieSnapshotSize);
  if (!exists) return base::Fail(base::Wrap(exists.error(), "validate Cookie temporary file"));
  if (!*exists)
    return base::Fail(base::Wrap(base::Error("temporary file does not exist"), "validate Cookie temporary file"));
  LUMRIK_TRY_WRAP(rejectPathReparsePoints(path), "revalidate Cookie target");
  LUMRIK_TRY_WRAP(atomicfile::Replace(temporary, path), "publish Cookie snapshot");
  return {};
}

base::Result<bool> regularCacheSyncStateFileExists(const std::string& path, std::int64_t maximumSize) {
  LUMRIK_TRY(rejectPathReparsePoints(path));
  auto info = LUMRIK_TRY(inspectEntry(path));
  if (!info) return false;
  if (LUMRIK_TRY(pathEntryIsReparsePoint(path, *info)) || !info->Regular())
    return base::Fail(base::Error("state path is not a regular file"));
  if (info->size < 0 || info->size > maximumSize) return base::Fail(base::Error("state file is larger than supported"));
  return true;
}

}  // namespace lumrik::profilesync
