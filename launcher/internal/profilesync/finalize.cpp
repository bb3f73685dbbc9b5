// Finalize: after the browser has exited, the cookies and storage go up to object storage
// under a new upload session, and a committed upload is recorded as the clean local state.
#include "launcher/internal/profilesync/finalize.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/perflog/perflog.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/leftovers.hpp"
#include "launcher/internal/profilesync/manager.hpp"
#include "launcher/internal/profilesync/prepare.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;
namespace stage = perflog::stage;

std::string q(std::string_view s) { return base::text::Quote(s); }

// Brings two spellings of a directory to one form for comparison: /a/./b/ becomes /a/b. It works
// on the text alone and does not resolve links, and the length test keeps a bare / from being
// emptied.
std::string cleanPath(const std::string& path) {
  std::string cleaned = base::PathFromUTF8(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// Closes the file before the error travels on, so it is no longer open when the caller's
// TemporaryName guard removes the name. An error from closing is joined to the cause instead of
// replacing it.
base::Error failCookieStep(base::file::File& file, std::string_view step, base::Error cause) {
  auto closed = file.Close();
  base::Error joined = closed ? std::move(cause) : *base::Join(std::move(cause), closed.error());
  return base::WrapF(std::move(joined), "{} Cookie temporary file", step);
}

}  // namespace

// Fills a temporary file completely and only then puts it in the place of path. The document is
// normalised before the disk is touched, so a malformed one leaves an earlier snapshot as it was.
base::Result<> WriteCookieSnapshot(const std::string& path, std::string_view document,
                                   std::chrono::system_clock::time_point now) {
  auto normalised =
      LUMRIK_TRY_WRAP(cookiedoc::NormalizeForWrite(document, now), "normalize Cookie snapshot");
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(path), "validate Cookie path");
  const std::string dir = base::PathFromUTF8(path).parent_path().string();
  LUMRIK_TRY_WRAP(base::file::CreateDirectories(dir, 0700), "create Cookie directory");
  // The first check ran when the directory might not have existed; this one covers the path as it
  // now stands.
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(path), "validate created Cookie path");

  // The temporary file sits beside the target, so publishing need not cross file systems. For
  // cookie.json its name starts with "cookie.json." and ends in ".tmp".
  auto file = LUMRIK_TRY_WRAP(base::file::CreateTemporaryFile(
                                  dir, base::PathFromUTF8(path).filename().string() + ".", ".tmp"),
                              "create Cookie temporary file");
  base::file::TemporaryName removeTemporary(file);
  const std::string temporary = file.Path();
  // Protection comes before the write, so the cookie values do not spend any time under the
  // permissions the file was created with.
  if (auto ok = base::file::ProtectFile(file); !ok)
    return base::Fail(failCookieStep(file, "protect", ok.error()));
  if (auto ok = file.Write(normalised); !ok)
    return base::Fail(failCookieStep(file, "write", ok.error()));
  if (auto ok = file.Flush(); !ok) return base::Fail(failCookieStep(file, "flush", ok.error()));
  LUMRIK_TRY_WRAP(file.Close(), "close Cookie temporary file");

  // Checks what reached the disk rather than the string in memory: a document above 16777216 bytes
  // is caught here, before it can replace the target. The helper reports a missing file as false
  // and not as an error, hence the separate branch.
  auto exists = RegularCacheSyncStateFileExists(temporary, kMaximumCookieSnapshotSize);
  if (!exists) return base::Fail(base::Wrap(exists.error(), "validate Cookie temporary file"));
  if (!*exists)
    return base::Fail(
        base::Wrap(base::Error("temporary file does not exist"), "validate Cookie temporary file"));
  // The target may have changed while the file was being written, so its path is checked again
  // directly before the replacement.
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(path), "revalidate Cookie target");
  LUMRIK_TRY_WRAP(atomicfile::Replace(temporary, path), "publish Cookie snapshot");
  return {};
}

// Has three outcomes: an error for an entry that cannot be used, false for a path without an
// entry, true for a plain file. The limit is inclusive: with maximumSize 16 a file of 16 bytes
// passes and one of 17 fails.
base::Result<bool> RegularCacheSyncStateFileExists(const std::string& path,
                                                   std::int64_t maximumSize) {
  LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
  auto info = LUMRIK_TRY(base::file::InspectEntry(path));
  if (!info) return false;
  if (LUMRIK_TRY(base::file::PathEntryIsReparsePoint(path, *info)) || !info->Regular())
    return base::Fail(base::Error("state path is not a regular file"));
  if (info->size < 0 || info->size > maximumSize)
    return base::Fail(base::Error("state file is larger than supported"));
  return true;
}

namespace {

// Everything after the upload directory exists; failures here abandon the cloud session.
base::Result<> finalizeSteps(const Manager& m, perflog::Trace& trace, const base::Context& ctx,
                             const Session& session, const std::string& dir,
                             const std::string& uploadDir) {
  // Both snapshots go into the upload directory, which lies beside the profile and not inside it,
  // so the archive of dir cannot include itself.
  const std::string cookiePath = (base::PathFromUTF8(uploadDir) / "cookie.json").string();
  const std::string cachePath = (base::PathFromUTF8(uploadDir) / "cache.zip").string();

  trace.Stage(stage::kExportCookies);
  auto exported = LUMRIK_TRY_WRAP(ExportProfileCookies(m, session.environmentID, dir),
                                  "export Cookie snapshot");
  // "[]" from a database that is gone would replace the cloud's cookies with none.
  if (!exported.databaseFound && session.cookiesRestored)
    return base::Fail(base::Error(
        "export Cookie snapshot: the browser's cookie database is missing after a run that was "
        "given the environment's cookies; nothing is uploaded, so the cloud keeps its cookies"));
  LUMRIK_TRY(WriteCookieSnapshot(cookiePath, exported.document, m.CurrentTime()));

  trace.Stage(stage::kCreateArchive);
  LUMRIK_TRY_WRAP(CreateArchive(dir, cachePath), "create Cache snapshot");

  trace.Stage(stage::kRecordLocalFingerprint);
  // Taken before the upload, so that it describes the profile the archive was just made from. It
  // stays in memory until the upload has been committed.
  auto fingerprint = LUMRIK_TRY_WRAP(LocalProfileFingerprint(dir), "record local profile snapshot");

  trace.Stage(stage::kUploadAndCommit);
  auto etags = LUMRIK_TRY(m.UploadObjects(ctx, session, {cachePath, cookiePath}));

  trace.Stage(stage::kSaveCommittedState);
  LocalSyncState committed = SessionState(session, {true, NormalizeETag(etags.Cache)},
                                          {true, NormalizeETag(etags.Cookie)});
  committed.fingerprint = fingerprint;
  // Must stay after the upload: a clean state written earlier would outlive a failed commit and
  // claim that the cloud holds this profile. A failure here still makes Finalize fail, although
  // the objects are already committed.
  LUMRIK_TRY_WRAP(WriteLocalSyncState(dir, committed), "record committed profile synchronization");
  return {};
}

}  // namespace

// Refusals up to the path check leave the cloud session alone; from the creation of the upload
// directory on, a failure that ends the run also calls CancelBestEffort. Removal of the upload
// directory is attempted after success and failure alike.
base::Result<> Manager::Finalize(const base::Context& ctx, const Session& session,
                                 const std::string& userDataDir) {
  perflog::Trace trace = perflog::Start(session.environmentID, perflog::op::kProfileFinalize);
  trace.Stage(stage::kValidate);
  if (!session.enabled) {
    trace.End();
    return {};
  }
  // Common exit for failures: the text is logged and the trace closed while err is still intact,
  // and only then is it moved into the result.
  auto refuse = [&](base::Error err) -> base::Result<> {
    base::Logf("profile synchronization failed environment_id={} stage=upload error={}",
               q(session.environmentID), q(err.Text()));
    trace.End(err);
    return base::Fail(std::move(err));
  };
  if (!control) return refuse(base::Error("profile sync control service is unavailable"));
  const std::string dir = cleanPath(userDataDir);
  // The session belongs to the directory it was prepared for; another one would upload a different
  // profile under this environment. The empty path is tested separately because two empty paths
  // would compare equal.
  if (session.userDataDir.empty() || dir != cleanPath(session.userDataDir))
    return refuse(base::Error("profile sync session user data dir does not match"));
  if (auto guarded = base::file::RejectPathReparsePoints(dir); !guarded)
    return refuse(base::Wrap(guarded.error(), "validate profile sync session user data dir"));

  // Leftovers of a crashed run are cleared on the way; they never stop an upload.
  if (auto swept = SweepCrashLeftovers(dir, session.environmentID, LeftoverSweep::FilesOnly);
      !swept)
    base::Logf("profile synchronization cleanup failed environment_id={} error={}",
               q(session.environmentID), q(swept.error().Text()));
  auto uploadDir = CreateSiblingDirectory(ParentDirectory(dir),
                                          EnvironmentSiblingPrefix(kUploadDirectoryPrefix, dir));
  if (!uploadDir) {
    base::Error err = base::Wrap(uploadDir.error(), "create upload temporary directory");
    trace.FinishStage(err);
    CancelBestEffort(session);
    return refuse(std::move(err));
  }
  // The result is held instead of returned at once, because the cleanup below has to run in both
  // outcomes.
  auto result = finalizeSteps(*this, trace, ctx, session, dir, *uploadDir);
  const std::optional<base::Error> failure = base::ErrorOf(result);

  trace.FinishStage(failure);
  // Cleanup is measured by a trace of its own. If the directory cannot be removed, that is logged
  // and does not alter the outcome of the upload.
  perflog::Trace cleanup =
      perflog::Start(session.environmentID, perflog::op::kProfileUploadCleanup);
  auto removed = base::file::RemoveTree(*uploadDir);
  cleanup.End(removed);
  if (!removed)
    base::Logf("profile synchronization cleanup failed environment_id={} error={}",
               q(session.environmentID), q(removed.error().Text()));
  if (!failure) {
    trace.End();
    return {};
  }
  // The caller gets the error of the upload steps, whatever becomes of the cancel.
  CancelBestEffort(session);
  return refuse(*failure);
}

}  // namespace lumrik::profilesync
