// Prepare: before the browser starts, the environment's browser data is brought from the
// cloud (or the local copy kept when it provably equals the cloud's) and the cloud
// session moves to editing.
#include "launcher/internal/profilesync/prepare.hpp"

#include <filesystem>
#include <optional>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/credential/credential.hpp"
#include "launcher/internal/perflog/perflog.hpp"
#include "launcher/internal/profilesync/cookieexport.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/leftovers.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;
namespace stage = perflog::stage;
using SteadyClock = std::chrono::steady_clock;

std::string q(std::string_view s) { return base::text::Quote(s); }

// Accepts an id only if it is already in normal form and does not correct it. The id becomes a
// folder name and is compared with the recorded state, so a second spelling would split one user's
// data.
bool normalUserID(std::string_view userID) {
  const std::string normal = credential::NormalizeUserID(userID);
  return !normal.empty() && normal == userID;
}

// The part of the test shared by the reuse check and the lost-snapshot check. A change of user,
// policy, scope or state version makes the recorded state say nothing about the present session.
bool sameIdentity(const LocalSyncState& local, const Session& session) {
  return local.version == kLocalSyncStateVersion && local.environmentID == session.environmentID &&
         local.userID == session.userID && local.syncPolicy == session.syncPolicy &&
         local.scope == session.syncScope;
}

// What one Prepare leaves to clean up, whichever way it ends.
struct prepareRun {
  // Filled as soon as the cloud answers the start call; from then on its enabled flag tells
  // Prepare whether a failed run has a session to cancel.
  Session session;
  std::optional<CloudSnapshot> downloads;
  // Stays empty until staging has fully succeeded, and an empty path means there is nothing to
  // remove.
  std::string staging;
};

}  // namespace

// Builds the path by text alone and creates nothing: root /data, user u1 and environment e1 give
// /data/u1/BrowserEnvs/e1. The result must lie strictly below the root.
base::Result<std::string> CacheSyncUserDataDir(std::string_view userRoot, std::string_view userID,
                                               std::string_view environmentID) {
  if (!normalUserID(userID))
    return base::Fail(base::Error("cache synchronization received an invalid user id"));
  const std::string_view root = base::text::TrimSpace(userRoot);
  if (root.empty())
    return base::Fail(base::Error("cache synchronization user data root is required"));
  const std::string base = LUMRIK_TRY_WRAP(base::file::AbsolutePath(root),
                                           "resolve cache synchronization user data root");
  const fs::path target = (base::PathFromUTF8(base) / base::PathFromUTF8(userID) / "BrowserEnvs" /
                           base::PathFromUTF8(environmentID))
                              .lexically_normal();
  std::string cleaned = target.string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // The relative form exposes an id that climbs out. For root /data and user u1, the environment
  // id ../../.. normalises to /, which is ".." from the root and is refused; ../.. gives the root
  // itself, "." here, and is refused too.
  const std::string rel =
      base::PathFromUTF8(cleaned).lexically_relative(base::PathFromUTF8(base)).string();
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../"))
    return base::Fail(base::Error("cache synchronization user data dir escapes its root"));
  return cleaned;
}

// Copies what the start answer holds. The scope is not part of that answer, so prepareSteps adds
// it afterwards, along with the directory once that has been worked out.
Session CacheSyncSession(std::string_view environmentID, std::string_view userID,
                         const profile::CacheSyncDownloadStart& start,
                         std::string_view userDataDir) {
  Session s;
  s.enabled = start.SyncEnabled;
  s.environmentID = environmentID;
  s.userID = userID;
  s.syncPolicy = start.SyncPolicy;
  s.token = start.SyncToken;
  s.userDataDir = userDataDir;
  return s;
}

// Leaves dirty and fingerprint at their defaults. A state meant to allow reuse later needs its
// fingerprint filled in, since Matches and ReusePreconditions both refuse an empty one.
LocalSyncState SessionState(const Session& session, LocalSyncObject cache, LocalSyncObject cookie) {
  LocalSyncState s;
  s.version = kLocalSyncStateVersion;
  s.environmentID = session.environmentID;
  s.userID = session.userID;
  s.syncPolicy = session.syncPolicy;
  s.scope = session.syncScope;
  s.cache = std::move(cache);
  s.cookie = std::move(cookie);
  return s;
}

// Normalises the ETags so that two spellings of the same tag, such as with and without quotes, do
// not look like a changed object.
LocalSyncState LocalState(const Session& session, const CloudSnapshot& downloads) {
  return SessionState(session, {downloads.cache.exists, NormalizeETag(downloads.cache.etag)},
                      {downloads.cookie.exists, NormalizeETag(downloads.cookie.etag)});
}

// The two sides are not interchangeable: version, dirty mark and fingerprint are judged on the
// local state alone, because a state built from the cloud carries no fingerprint. prepareSteps
// only logs the result; the decision to reuse comes from ResolveCloudSnapshot.
bool Matches(const LocalSyncState& local, const LocalSyncState& remote) {
  return local.version == kLocalSyncStateVersion && !local.dirty && !local.fingerprint.empty() &&
         local.environmentID == remote.environmentID && local.userID == remote.userID &&
         local.syncPolicy == remote.syncPolicy && local.scope == remote.scope &&
         local.cache == remote.cache && local.cookie == remote.cookie;
}

// Needs nothing from the cloud objects, so it can run before they are resolved and spare the
// fingerprint when reuse is impossible anyway. Both objects must have been recorded with an ETag,
// or there would be nothing to compare with the cloud's.
bool ReusePreconditions(const LocalSyncState& local, const Session& session) {
  return sameIdentity(local, session) && !local.dirty && !local.fingerprint.empty() &&
         local.cache.exists && local.cookie.exists && !local.cache.etag.empty() &&
         !local.cookie.etag.empty();
}

// Deliberately weaker than ReusePreconditions: a dirty state without a fingerprint still counts.
// After an interrupted run the local files prove nothing, but the record that the cloud held both
// objects remains valid.
bool RecordsCloudSnapshot(const LocalSyncState& local, const Session& session) {
  return sameIdentity(local, session) && local.cache.exists && local.cookie.exists;
}

base::Result<CookieExport> ExportProfileCookies(const Manager& m, std::string_view environmentID,
                                                const std::string& userDataDir) {
  // The key source may be unset or may yield nothing; both arrive at the export as "no key".
  const std::optional<CookieValueKey> key =
      m.cookieValueKey ? m.cookieValueKey() : std::optional<CookieValueKey>();
  auto exported = LUMRIK_TRY(ExportCookieDatabase(
      (base::PathFromUTF8(userDataDir) / "Default").string(), m.CurrentTime(), key));
  // Dropped duplicates are only logged; the export still succeeds with the cookies that remain.
  if (exported.droppedDuplicates > 0)
    base::Logf(
        "profile synchronization dropped cookies that the cookie document cannot tell apart "
        "environment_id={} dropped={}",
        q(environmentID), exported.droppedDuplicates);
  return exported;
}

// Builds the new profile in a directory beside the live one and leaves the live files alone. The
// caller owns the returned staging directory and must remove it.
base::Result<StagedSnapshot> StageCloudSnapshot(std::string_view environmentID,
                                                const std::string& userDataDir,
                                                const CloudSnapshot& downloads,
                                                std::chrono::system_clock::time_point now) {
  // The empty list stands when the cloud has no cache, so an import file is published on that path
  // as well.
  std::string cookies = "[]";
  StagedSnapshot staged;
  if (downloads.cache.exists) {
    auto opened = base::file::OpenGuardedFile(downloads.cookie.path, kMaximumCookieObjectSize);
    if (!opened) return base::Fail(base::Wrap(opened.error(), "read downloaded Cookie snapshot"));
    // Reads one byte past the limit: a read capped at exactly the maximum could not tell a file of
    // that size from a longer one.
    auto document = opened->file.ReadUpTo(static_cast<std::size_t>(kMaximumCookieObjectSize) + 1);
    // Closed before either result is looked at, so a failed read does not leave the file open; if
    // both fail, both errors are reported.
    auto closed = opened->file.Close();
    if (!document || !closed)
      return base::Fail(base::Wrap(*base::Join(base::ErrorOf(document), base::ErrorOf(closed)),
                                   "read downloaded Cookie snapshot"));
    // The cookies are checked before the archive is unpacked, so a bad document costs no
    // extraction and leaves no staging directory behind.
    cookies = LUMRIK_TRY_WRAP(cookiedoc::NormalizeForRead(*document, now),
                              "validate downloaded Cookie snapshot");
    auto started = SteadyClock::now();
    auto archive = StageArchive(userDataDir, downloads.cache.path);
    base::Logf(
        "performance environment_id={} operation=profile_extract elapsed_ms={} ok={}",
        q(environmentID),
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count(),
        archive.has_value());
    if (!archive) return base::Fail(archive.error());
    staged.staging = archive->staging;
    staged.manifest = std::move(archive->manifest);
  } else {
    staged.staging = LUMRIK_TRY(CreateSiblingDirectory(
        ParentDirectory(userDataDir), EnvironmentSiblingPrefix(kCacheRestorePrefix, userDataDir)));
  }
  auto info = PublishCookieImportFile(staged.staging, cookies, now, &staged.holdsCookies);
  // The caller learns the staging path only on success, so on this failure nobody else could
  // remove the directory.
  if (!info) {
    (void)base::file::RemoveTree(staged.staging);
    return base::Fail(info.error());
  }
  staged.importInfo = *info;
  return staged;
}

namespace {

// Runs in two halves. Up to the cancellation check the snapshot is fetched and staged beside the
// profile; after it the state is marked dirty, the cloud is told and the live data is replaced. It
// returns at the first failure and records in run what exists so far, so that Prepare can clean
// up.
base::Result<Session> prepareSteps(const Manager& m, prepareRun& run, perflog::Trace& trace,
                                   const base::Context& ctx, const std::string& environmentID,
                                   const std::string& userID, const std::string& userRoot) {
  trace.Stage(stage::kValidate);
  if (!m.control) return base::Fail(base::Error("profile sync control service is unavailable"));
  if (!normalUserID(userID))
    return base::Fail(base::Error("profile synchronization user id is invalid"));

  trace.Stage(stage::kStartDownloadAPI);
  auto start = LUMRIK_TRY_WRAP(m.StartDownload(ctx, environmentID), "start profile sync download");
  // Stored in run straight away, so that every failure from here on makes Prepare cancel an
  // enabled session.
  run.session = CacheSyncSession(environmentID, userID, start, "");
  run.session.syncScope = m.control->CacheSyncScope().value_or("");
  Session& session = run.session;
  // Without the key no cookie can be exported or checked: refuse before anything local
  // moves, instead of replacing the local data with the cloud's on every later open.
  if (session.enabled && !(m.cookieValueKey && m.cookieValueKey()))
    return base::Fail(ErrCookieSyncUnavailable);

  trace.Stage(stage::kLocalState);
  const std::string dir = LUMRIK_TRY(CacheSyncUserDataDir(userRoot, userID, environmentID));
  session.userDataDir = dir;
  // Checked before and after creating the folder: the first check keeps the creation from going
  // through an existing link, the second catches a link that appeared in the meantime.
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(dir),
                  "validate user browser environment data dir");
  LUMRIK_TRY_WRAP(base::file::CreateDirectories(dir, 0755),
                  "create user browser environment data dir");
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(dir),
                  "validate created user browser environment data dir");
  // Runs before the import file and the recorded state are read, so that both are judged as the
  // sweep leaves them.
  LUMRIK_TRY_WRAP(SweepCrashLeftovers(dir, environmentID, LeftoverSweep::RecoverInstalls),
                  "clear what an interrupted synchronization left");

  // A leftover of an earlier run that provably is ours is dealt with instead of blocking
  // every later open; anything else still stops the open.
  auto importState = LUMRIK_TRY(SettleLeftoverCookieImport(dir, environmentID, m.CurrentTime()));
  if (importState != CookieImportState::Consumed)
    return base::Fail(base::Error("previous Cookie import is not fully consumed"));

  auto local = LUMRIK_TRY_WRAP(ReadLocalSyncState(dir), "read profile synchronization state");

  // With synchronization off the browser works on the local data, and its changes do not reach the
  // cloud. The dirty mark keeps a later synchronized open from reusing these files as equal to the
  // cloud's. Version 0 means no state was recorded, so there is nothing to mark.
  if (!session.enabled) {
    if (local.version != 0 && !local.dirty) {
      local.dirty = true;
      LUMRIK_TRY(WriteLocalSyncState(dir, local));
    }
    return session;
  }
  // Looked at only after the disabled case has returned, so a snapshot problem does not stop an
  // environment that does not synchronize.
  if (start.SnapshotError) return base::Fail(*start.SnapshotError);
  if (!start.Cache || !start.Cookie)
    return base::Fail(
        base::Error("download profile snapshot: Cache or Cookie descriptor is missing"));

  // Only a proposal: the files still match what was recorded last time. Whether the cloud still
  // holds the same objects is settled by ResolveCloudSnapshot, which returns the final reuse flag.
  bool candidate = false;
  if (ReusePreconditions(local, session)) {
    trace.Stage(stage::kValidateLocalFingerprint);
    auto fingerprint =
        LUMRIK_TRY_WRAP(LocalProfileFingerprint(dir), "validate local profile snapshot");
    candidate = fingerprint == local.fingerprint;
  }

  trace.Stage(stage::kResolveCloudSnapshot);
  auto resolved =
      LUMRIK_TRY_WRAP(m.ResolveCloudSnapshot(ctx, environmentID, dir, start, local, candidate),
                      "prepare cloud profile snapshot");
  // Moved into run before anything else can fail, so that Prepare cleans the downloads up however
  // the run ends.
  run.downloads = resolved.snapshot;
  const CloudSnapshot& downloads = *run.downloads;
  const bool reuse = resolved.reuse;

  LocalSyncState remote = LocalState(session, downloads);
  base::Logf(
      "performance environment_id={} operation=profile_prepare reuse={} local_dirty={} "
      "metadata_match={} "
      "remote_exists={} cache_bytes={} cookie_bytes={}",
      q(environmentID), reuse, local.dirty, Matches(local, remote), downloads.cache.exists,
      downloads.cache.size, downloads.cookie.size);

  // Object storage that has lost what this profile recorded there must not make the
  // profile empty: that is a fault of the cloud, not a fresh environment.
  if (!downloads.cache.exists && !downloads.cookie.exists && RecordsCloudSnapshot(local, session))
    return base::Fail(
        base::Error("prepare cloud profile snapshot: object storage has no Cache and Cookie "
                    "although this profile recorded both "
                    "at its last synchronization"));

  std::string cookies;
  std::optional<StagedSnapshot> staged;
  if (reuse) {
    trace.Stage(stage::kExportReusedCookies);
    // Reused data goes through an import file too, so the cookies are exported now, while a
    // failure still leaves the recorded state untouched.
    cookies = LUMRIK_TRY_WRAP(ExportProfileCookies(m, environmentID, dir),
                              "prepare cached Cookie snapshot")
                  .document;
  } else {
    trace.Stage(stage::kDownloadAndStage);
    staged = LUMRIK_TRY_WRAP(StageCloudSnapshot(environmentID, dir, downloads, m.CurrentTime()),
                             "prepare cloud profile snapshot");
    run.staging = staged->staging;
  }

  // A caller that went away during the download is noticed here, before the recorded state is
  // overwritten.
  LUMRIK_TRY(ctx.Check());

  trace.Stage(stage::kMarkDirty);
  // Records the cloud's ETags but no fingerprint. If the run dies after this, the next open finds
  // a dirty state and cannot reuse the files, yet still knows whether the cloud held both objects.
  // The variable local keeps the earlier state, which is needed further down.
  LocalSyncState dirty = remote;
  dirty.dirty = true;
  LUMRIK_TRY_WRAP(WriteLocalSyncState(dir, dirty), "mark profile synchronization dirty");

  trace.Stage(stage::kFinishDownloadAPI);
  // Comes before the installation, so that a refusal by the cloud leaves the local data in place.
  LUMRIK_TRY_WRAP(m.control->FinishCacheSyncDownload(ctx, environmentID, start.SyncToken),
                  "finish profile sync download");

  trace.Stage(stage::kInstallSnapshot);
  // The local files are already the right ones; only the import file is added to the live folder.
  if (reuse) {
    session.cookieImportInfo = LUMRIK_TRY(
        PublishCookieImportFile(dir, cookies, m.CurrentTime(), &session.cookiesRestored));
    return session;
  }
  // A local copy whose last upload never completed still holds the user's latest data;
  // the cloud's copy wins, but what it replaces is kept beside the profile. Without a
  // usable state nothing proves the local data was uploaded, so it is kept as well.
  KeptLocalCopy kept;
  // Asks the state as read at the beginning; the file on disk was marked dirty above and would
  // always say yes. A clean state of the current version means the data had been uploaded, so
  // nothing is set aside.
  if (local.version != kLocalSyncStateVersion || local.dirty)
    kept = LUMRIK_TRY_WRAP(KeptLocalCopy::SetAside(dir, m.CurrentTime()),
                           "keep replaced local profile data");
  if (auto installed = InstallProfileSnapshot(dir, staged->staging, staged->manifest, true);
      !installed) {
    base::Error failure = base::Wrap(installed.error(), "install profile snapshot");
    // What was set aside goes back when the installation fails. If that fails as well, both errors
    // are reported, since the user's data may then be only in the kept folder.
    if (auto restored = kept.Restore(); !restored)
      failure = *base::Join(std::move(failure), restored.error());
    return base::Fail(std::move(failure));
  }
  if (!kept.Folder().empty())
    base::Logf("profile synchronization kept replaced local data environment_id={} path={}",
               q(environmentID), q(kept.Folder()));
  session.cookieImportInfo = staged->importInfo;
  session.cookiesRestored = staged->holdsCookies;
  return session;
}

}  // namespace

// Runs the steps, then cleans up in a fixed order whatever the outcome: staging, downloads and, on
// failure, the cloud session. The caller gets the error of the steps, not one from the clean-up.
base::Result<Session> Manager::Prepare(const base::Context& ctx, const std::string& environmentID,
                                       const std::string& userID, const std::string& userRoot) {
  perflog::Trace trace = perflog::Start(environmentID, perflog::op::kProfilePrepare);
  prepareRun run;
  auto result = prepareSteps(*this, run, trace, ctx, environmentID, userID, userRoot);
  const std::optional<base::Error> failure = base::ErrorOf(result);

  // Applies to success as well. A failed removal is recorded in the clean-up's own trace and does
  // not turn a finished preparation into an error.
  if (!run.staging.empty()) {
    trace.FinishStage(failure);
    perflog::Trace cleanup = perflog::Start(environmentID, perflog::op::kProfilePrepareCleanup);
    cleanup.End(base::file::RemoveTree(run.staging));
  }
  if (run.downloads) run.downloads->Cleanup();
  if (!failure) {
    trace.End();
    return result;
  }
  // False when the run failed before the cloud answered or when synchronization is off; in both
  // cases there is no editing session to release.
  if (run.session.enabled) {
    trace.FinishStage(failure);
    CancelBestEffort(run.session);
  }
  base::Logf("profile synchronization failed environment_id={} stage=prepare error={}",
             q(environmentID), q(failure->Text()));
  trace.End(failure);
  return base::Fail(*failure);
}

}  // namespace lumrik::profilesync
