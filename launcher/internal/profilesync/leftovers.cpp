/*
 * Protects profile data around a synchronisation and clears up after runs that were cut short.
 * Data that the cloud's copy is to replace goes into a kept folder, components by rename and
 * cookie database files by copy, and can be renamed back if the install fails. The time in a kept
 * folder's name is the only record of its age: CreateKeptFolder writes it, KeptSetTime reads it
 * back, and pruning sorts by it. Leftover imports and temporary entries are recognised by name,
 * then tested for shape and for protection or ownership before they are touched. Interrupted
 * installs are recovered before temporary entries are swept.
 */
#include "launcher/internal/profilesync/leftovers.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/finalize.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/manager.hpp"
#include "launcher/internal/profilesync/syncstate.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

// SQLite's database file with its write-ahead log, shared memory and rollback journal. They are
// kept together, since committed cookies may still be only in the log.
constexpr std::array<std::string_view, 4> cookieDatabaseFiles = {"Cookies", "Cookies-wal",
                                                                 "Cookies-shm", "Cookies-journal"};
// 64 KiB a read, so a large cookie database is never held whole in memory.
constexpr std::size_t copyChunk = 1 << 16;

// Folds ASCII letters only, which is enough to compare with the import file's fixed name.
std::string lower(std::string_view s) { return base::text::ToLowerASCII(s); }

// False for empty text, so a missing field never reads as zero.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither for digits nor for overflow: callers test the text with digits() first and pass
// at most six characters.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYYMMDDTHHMMSS.ffffffZ" in UTC, so that neither a time zone nor a change of daylight
// saving time reorders the sets.
std::string keptTimeText(Clock::time_point now) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the remainder after the day is never
  // negative.
  const auto micros = floor<microseconds>(now);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};
  // Every field is padded with zeros to a fixed width, so names sort by time as plain text: 5
  // March 2024, 07:08:09 and 123 microseconds gives "20240305T070809.000123Z".
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Keeps the newest sets of one kind, the new one whatever its time says.
base::Result<> pruneKeptSets(const std::string& environmentDir, std::string_view what,
                             const std::string& newSet) {
  auto names = LUMRIK_TRY(base::file::ListDirectoryNames(environmentDir));
  if (!names) return {};
  std::vector<std::pair<Clock::time_point, std::string>> sets;
  for (const auto& name : *names) {
    // The new set is left out here and counted as the "+ 1" below, so a clock that was set back
    // cannot make it the oldest and have it removed.
    auto created = KeptSetTime(name, what);
    if (!created || name == newSet) continue;
    auto info = LUMRIK_TRY(base::file::InspectEntry(
        (base::PathFromUTF8(environmentDir) / base::PathFromUTF8(name)).string()));
    // A plain file with a fitting name neither counts towards the limit nor is removed.
    if (info && info->kind == base::file::EntryKind::Directory) sets.emplace_back(*created, name);
  }
  // Oldest first; sets of the same time are ordered by name.
  std::sort(sets.begin(), sets.end());
  // With a limit of 3 and four older sets, 0 + 3 < 5 and 1 + 3 < 5 hold but 2 + 3 < 5 does not:
  // the two oldest go, and two stay beside the new one. Adding on the left avoids an unsigned
  // subtraction that would wrap when there are fewer sets than the limit.
  for (std::size_t i = 0; i + kKeptProfileDataLimit < sets.size() + 1; ++i)
    LUMRIK_TRY(base::file::RemoveTree(
        (base::PathFromUTF8(environmentDir) / base::PathFromUTF8(sets[i].second)).string()));
  return {};
}

// Copies a file into dir under the same name, protected like every file synchronisation makes.
base::Result<> copyProtected(const std::string& source, const std::string& dir) {
  LUMRIK_TRY(base::file::RejectPathReparsePoints(source));
  auto in = LUMRIK_TRY(base::file::OpenNoFollow(source));
  const std::string name = base::PathFromUTF8(source).filename().string();
  // The temporary lies in the target directory, so the final replacement stays within one
  // directory and the real name never shows a half-written copy.
  auto out = LUMRIK_TRY(base::file::CreateTemporaryFile(dir, name + ".", ".tmp"));
  base::file::TemporaryName removeTemporary(out);
  // Protected while still empty, so cookie data is never written to a file with wider access.
  LUMRIK_TRY(base::file::ProtectFile(out));
  for (;;) {
    auto chunk = LUMRIK_TRY(in.ReadUpTo(copyChunk));
    if (chunk.empty()) break;
    LUMRIK_TRY(out.Write(chunk));
  }
  // Content is flushed before the name is given, so that a crash cannot leave the final name on
  // data that was not written out.
  LUMRIK_TRY(out.Flush());
  const std::string temporary = out.Path();
  // Closed before the move, since Windows can refuse to rename a file that is still open.
  LUMRIK_TRY(out.Close());
  LUMRIK_TRY(atomicfile::Replace(temporary,
                                 (base::PathFromUTF8(dir) / base::PathFromUTF8(name)).string()));
  return {};
}

// Written by this launcher: a protected plain file of ours whose content is exactly the
// shape of the import document the launcher writes.
base::Result<bool> provablyOurImport(const std::string& path) {
  LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
  if (!LUMRIK_TRY(FileProtectedForProcessUser(path))) return false;
  // A file that cannot be opened under the guard counts as not ours and is left in place, rather
  // than failing the run.
  auto opened = base::file::OpenGuardedFile(path, kMaximumCookieImportFileSize);
  if (!opened) return false;
  auto content =
      LUMRIK_TRY(opened->file.ReadUpTo(static_cast<std::size_t>(kMaximumCookieImportFileSize) + 1));
  (void)opened->file.Close();
  // The exact text, including key order and the absence of spaces, is tested before the costlier
  // parse: the same JSON laid out differently is not taken as ours.
  constexpr std::string_view prefix = R"({"version":1,"mode":"replace_all","cookies":)";
  if (!content.starts_with(prefix) || !content.ends_with('}')) return false;
  auto parsed = base::json::Parse(content);
  // Parsing catches what the two ends cannot: a document cut off after its first cookie still
  // starts right and ends in '}', but its array is never closed.
  return parsed && parsed->is_object() && (*parsed)["cookies"].is_array();
}

}  // namespace

base::Result<std::string> CreateKeptFolder(const std::string& userDataDir, std::string_view what,
                                           Clock::time_point now) {
  const fs::path dir = base::PathFromUTF8(userDataDir).lexically_normal();
  // A path with a trailing separator has an empty file name, so "envs/a/" takes the name from its
  // parent path and gives "a", just as "envs/a" does.
  const std::string environment =
      (dir.has_filename() ? dir : dir.parent_path()).filename().string();
  const std::string environmentDir =
      (base::PathFromUTF8(ParentDirectory(userDataDir)) /
       base::PathFromUTF8(kKeptProfileDataDirectory) / base::PathFromUTF8(environment))
          .string();
  // Checked before creation, so nothing is made through a link, and again afterwards, when the
  // directories that were missing can be checked too.
  LUMRIK_TRY(base::file::RejectPathReparsePoints(environmentDir));
  LUMRIK_TRY(base::file::CreateDirectories(environmentDir, 0700));
  LUMRIK_TRY(base::file::RejectPathReparsePoints(environmentDir));
  auto folder = LUMRIK_TRY(
      CreateSiblingDirectory(environmentDir, fmt::format("{}-{}-", keptTimeText(now), what)));
  // Pruning comes after the new folder exists and its failure is only logged: the caller still
  // gets its folder, and the surplus sets are tried again when the next set of this kind is made.
  if (auto pruned =
          pruneKeptSets(environmentDir, what, base::PathFromUTF8(folder).filename().string());
      !pruned)
    base::Logf("profile synchronization could not prune kept data path={} error={}",
               base::text::Quote(environmentDir), base::text::Quote(pruned.error().Text()));
  return folder;
}

std::optional<Clock::time_point> KeptSetTime(std::string_view name, std::string_view what) {
  // The time, then "-<what>-" and the 16 digits of the random part.
  const std::string tail = "-" + std::string(what) + "-";
  // The first match is the right one because a valid time holds no "-". The test then starts one
  // character later, so the name's remainder begins with the kind itself.
  const auto at = name.find(tail);
  if (at == std::string_view::npos ||
      !base::file::IsTemporaryName(name.substr(at + 1), std::string(what) + "-", ""))
    return std::nullopt;
  std::string_view t = name.substr(0, at);
  // Older sets have whole seconds: "YYYYMMDDTHHMMSSZ".
  if (t.size() < 16 || t[8] != 'T' || t.back() != 'Z' || !digits(t.substr(0, 8)) ||
      !digits(t.substr(9, 6)))
    return std::nullopt;
  std::chrono::microseconds fraction{0};
  // What lies between the 15 characters of date and time and the closing "Z": empty for a
  // 16-character time, ".000123" for one of 23 characters.
  const std::string_view rest = t.substr(15, t.size() - 16);
  if (!rest.empty()) {
    // Exactly six digits are required, so the number is already in microseconds and needs no
    // scaling.
    if (rest.size() != 7 || rest[0] != '.' || !digits(rest.substr(1))) return std::nullopt;
    fraction = std::chrono::microseconds(number(rest.substr(1)));
  }
  using namespace std::chrono;
  const year_month_day ymd{year(number(t.substr(0, 4))),
                           month(static_cast<unsigned>(number(t.substr(4, 2)))),
                           day(static_cast<unsigned>(number(t.substr(6, 2))))};
  const int h = number(t.substr(9, 2)), m = number(t.substr(11, 2)), s = number(t.substr(13, 2));
  // ok() refuses days the calendar lacks, such as 20240230. Second 60 is accepted and carries into
  // the next minute in the sum below.
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  return time_point_cast<Clock::duration>(sys_days(ymd) + hours(h) + minutes(m) + seconds(s) +
                                          fraction);
}

base::Result<KeptLocalCopy> KeptLocalCopy::SetAside(const std::string& userDataDir,
                                                    Clock::time_point now) {
  const fs::path profile = base::PathFromUTF8(userDataDir) / "Default";
  std::vector<std::string> components, databaseFiles;
  // Everything is inspected before anything changes, so a link or a failed inspection in these two
  // loops leaves the profile as it was and makes no folder.
  for (const auto& component : kStorageComponents) {
    const std::string path = (profile / base::PathFromUTF8(component.Directory)).string();
    LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
    if (LUMRIK_TRY(base::file::InspectEntry(path))) components.emplace_back(component.Directory);
  }
  for (std::string_view name : cookieDatabaseFiles) {
    const std::string path = (profile / "Network" / base::PathFromUTF8(name)).string();
    LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
    auto info = LUMRIK_TRY(base::file::InspectEntry(path));
    if (info && info->Regular()) databaseFiles.push_back(path);
  }
  KeptLocalCopy kept;
  if (components.empty() && databaseFiles.empty()) return kept;

  kept.folder_ = LUMRIK_TRY(CreateKeptFolder(userDataDir, kKeptReplacedLocalCopy, now));
  // Gives the error to return after moving back whatever has been moved so far; if that fails too,
  // both errors are joined so that neither hides the other.
  auto undo = [&](base::Error failure) -> base::Error {
    if (auto restored = kept.Restore(); !restored)
      return *base::Join(std::move(failure), restored.error());
    return failure;
  };
  const fs::path keptProfile = base::PathFromUTF8(kept.folder_) / "Default";
  // Copies come before the moves: if one fails, no component has left the profile yet and undo
  // only has to remove the folder.
  if (!databaseFiles.empty()) {
    const std::string network = (keptProfile / "Network").string();
    if (auto made = base::file::CreateDirectories(network, 0700); !made)
      return base::Fail(undo(made.error()));
    for (const auto& file : databaseFiles)
      if (auto copied = copyProtected(file, network); !copied)
        return base::Fail(undo(copied.error()));
  }
  // Needed when there were no database files, as the renames below want an existing parent
  // directory.
  if (auto made = base::file::CreateDirectories(keptProfile.string(), 0700); !made)
    return base::Fail(undo(made.error()));
  for (const auto& component : components) {
    const std::string from = (profile / base::PathFromUTF8(component)).string(),
                      to = (keptProfile / base::PathFromUTF8(component)).string();
    if (auto moved = base::file::RenamePath(from, to); !moved)
      return base::Fail(undo(moved.error()));
    // Recorded only after the rename succeeded, so Restore never looks for a component that is
    // still in the profile.
    kept.moved_.emplace_back(from, to);
  }
  return kept;
}

base::Result<> KeptLocalCopy::Restore() {
  if (folder_.empty()) return {};
  std::vector<std::optional<base::Error>> failures;
  // Goes on after a failure, so one component that cannot return does not hold back the others;
  // the errors are collected and reported together.
  for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
    auto present = base::file::InspectEntry(it->first);
    if (!present) {
      failures.push_back(present.error());
    } else if (*present) {
      // Data that has reappeared at the profile path is not overwritten.
      failures.push_back(base::Error(
          fmt::format("{} was recreated; the kept copy stays in {}", it->first, folder_)));
    } else if (auto moved = base::file::RenamePath(it->second, it->first); !moved) {
      failures.push_back(moved.error());
    }
  }
  moved_.clear();
  if (auto joined = base::Error::Join(std::move(failures)))
    return base::Fail(base::Wrap(*joined, "restore replaced local profile data"));
  // Reached only when no move failed, since the folder would otherwise still hold the sole copy of
  // a component.
  LUMRIK_TRY(base::file::RemoveTree(folder_));
  folder_.clear();
  return {};
}

base::Result<CookieImportState> SettleLeftoverCookieImport(const std::string& userDataDir,
                                                           std::string_view environmentID,
                                                           Clock::time_point now) {
  const std::string network = (base::PathFromUTF8(userDataDir) / "Default" / "Network").string();
  auto state = LUMRIK_TRY(InspectCookieImportState(network));
  if (state == CookieImportState::Consumed) return state;
  // A browser may be reading or renaming the import at this moment, so its files are left alone
  // and the state is given as first seen.
  if (LUMRIK_TRY(BrowserHoldsUserDataDir(userDataDir))) return state;

  const std::string base = lower(kCookieImportFileName);
  auto names = LUMRIK_TRY(base::file::ListDirectoryNames(network));
  std::string keptFolder;
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    const std::string n = lower(name);
    const std::string path = (base::PathFromUTF8(network) / base::PathFromUTF8(name)).string();
    if (n == base || n == base + ".processing") {
      // A file that fails the proof stays, and the final inspection still reports it.
      if (!LUMRIK_TRY(provablyOurImport(path))) continue;
      LUMRIK_TRY(base::file::RemoveFile(path));
      base::Logf(
          "profile synchronization withdrew a leftover Cookie import environment_id={} file={}",
          base::text::Quote(environmentID), base::text::Quote(name));
    } else if (n.starts_with(base + ".rejected.")) {
      LUMRIK_TRY(base::file::RejectPathReparsePoints(path));
      auto info = LUMRIK_TRY(base::file::InspectEntry(path));
      if (!info || !info->Regular()) continue;
      // Made at the first refused file and shared by the rest of this run: a run without one
      // creates no empty set, which would push an older set past the limit.
      if (keptFolder.empty())
        keptFolder = LUMRIK_TRY(CreateKeptFolder(userDataDir, kKeptRefusedCookieImport, now));
      const std::string kept = (base::PathFromUTF8(keptFolder) / base::PathFromUTF8(name)).string();
      LUMRIK_TRY(base::file::RenamePath(path, kept));
      base::Logf("profile synchronization kept a refused Cookie import environment_id={} path={}",
                 base::text::Quote(environmentID), base::text::Quote(kept));
    }
  }
  // Inspected afresh, because files may have been skipped above.
  return InspectCookieImportState(network);
}

namespace {

// One kind of leftover: where it lies, how it is named and what it must be.
struct leftoverKind {
  std::string dir;
  std::string prefix;
  // A view, not a copy: the text must outlive the kind, as a string literal does.
  std::string_view suffix;
  base::file::EntryKind kind;
};

// The entries of dir that have the kind's name and shape and belong to the process user.
std::vector<std::string> leftoversOf(const leftoverKind& k) {
  std::vector<std::string> out;
  auto names = base::file::ListDirectoryNames(k.dir);
  if (!names || !*names) return out;
  for (const auto& name : **names) {
    if (!base::file::IsTemporaryName(name, k.prefix, k.suffix)) continue;
    const std::string path = (base::PathFromUTF8(k.dir) / base::PathFromUTF8(name)).string();
    // From here on a failed check drops the entry just as a negative answer does, so only one that
    // passes every test is given to the caller for recovery or removal.
    if (!base::file::RejectPathReparsePoints(path)) continue;
    auto info = base::file::InspectEntry(path);
    if (!info || !*info || (*info)->kind != k.kind) continue;
    auto owned = base::file::EntryOwnedByProcessUser(path);
    if (owned && *owned) out.push_back(path);
  }
  return out;
}

}  // namespace

base::Result<> SweepCrashLeftovers(const std::string& userDataDir, std::string_view environmentID,
                                   LeftoverSweep mode) {
  const std::string parent = ParentDirectory(userDataDir);
  const std::string q = base::text::Quote(environmentID);
  // Recovery precedes the sweep and returns on failure, so the temporary entries then stay for a
  // later run.
  if (mode == LeftoverSweep::RecoverInstalls) {
    const leftoverKind backups{parent, EnvironmentSiblingPrefix(kCacheBackupPrefix, userDataDir),
                               "", base::file::EntryKind::Directory};
    for (const auto& backup : leftoversOf(backups)) {
      // A backup holds the profile's previous data: it is put back, never just deleted.
      if (LUMRIK_TRY(BrowserHoldsUserDataDir(userDataDir)))
        return base::Fail(base::Errorf(
            "an interrupted profile install awaits recovery from {} while a browser holds the "
            "profile",
            backup));
      const bool restored = LUMRIK_TRY_WRAP(RecoverInterruptedInstall(userDataDir, backup),
                                            "recover interrupted profile install " + backup);
      if (restored)
        base::Logf(
            "profile synchronization put back the local data of an interrupted install "
            "environment_id={} backup={}",
            q, base::text::Quote(backup));
    }
  }
  const fs::path profile = base::PathFromUTF8(userDataDir) / "Default";
  // Install backups are deliberately absent from this list: they may hold the only copy of the
  // profile's data and go through recovery alone.
  const std::vector<leftoverKind> kinds = {
      {parent, EnvironmentSiblingPrefix(kCacheRestorePrefix, userDataDir), "",
       base::file::EntryKind::Directory},
      {parent, EnvironmentSiblingPrefix(kUploadDirectoryPrefix, userDataDir), "",
       base::file::EntryKind::Directory},
      {parent, EnvironmentSiblingPrefix(kDownloadFilePrefix, userDataDir), kDownloadFileSuffix,
       base::file::EntryKind::Regular},
      {userDataDir, std::string(kLocalSyncStateFileName) + ".", ".tmp",
       base::file::EntryKind::Regular},
      {(profile / "Network").string(), std::string(kCookieImportFileName) + ".", ".tmp",
       base::file::EntryKind::Regular},
      {profile.string(), std::string(kSessionPreferencesPrefix), "",
       base::file::EntryKind::Regular},
  };
  for (const auto& kind : kinds)
    for (const auto& path : leftoversOf(kind)) {
      // RemoveTree serves files and directories alike. A failure is logged and the next entry
      // tried, since one stuck leftover need not stop the synchronisation.
      if (auto removed = base::file::RemoveTree(path); !removed) {
        base::Logf("profile synchronization cleanup failed environment_id={} error={}", q,
                   base::text::Quote(removed.error().Text()));
        continue;
      }
      base::Logf(
          "profile synchronization removed what an interrupted run left environment_id={} path={}",
          q, base::text::Quote(path));
    }
  return {};
}

}  // namespace lumrik::profilesync
