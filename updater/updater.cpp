/*
 * Installs a staged update as a journaled transaction that a later run can finish or undo. Run
 * parses the arguments, takes the installation lock, answers the handshake and waits for the old
 * launcher to end; then it either settles what an earlier run left behind or calls install. New
 * files are written beside their targets, swapped in by renames and, when a restart is asked for,
 * kept only if the new launcher proves healthy. The journal phase on disk decides the outcome:
 * recovery rolls back everything short of "committed" and finishes the rest.
 */
#include "updater/updater.hpp"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatepayload/updatepayload.hpp"
#include "updater/platform.hpp"

namespace lumrik::updater {

namespace fs = std::filesystem;
namespace ub = updatebootstrap;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A test build stops dead at a named step, as a crash or a forced end would.
void killPoint([[maybe_unused]] std::string_view name) {
#ifdef LUMRIK_UPDATER_KILL_KNOB
  // The whole step name must match, so "swapped-2" stops after the second swap and not at
  // "swapped".
  const char* at = std::getenv("LUMRIK_TEST_UPDATER_KILL_AT");
  if (at && name == at) platform::DieNow();
#endif
}

// The initial values stand when an argument is absent. After parseOptions succeeds, the three
// directories are absolute and both program names are plain file names.
struct Options {
  bool recover = false;
  int wait_pid = 0;
  std::string install_dir, staging_dir, update_dir, target_version, launcher_name, gateway_name;
  Clock::duration wait_timeout = 17min;
  Clock::duration health_timeout = 3min;
  bool restart = false;
  std::string handshake;
};

// "17m", "90s", "1h30m", "250ms".
base::Result<Clock::duration> parseDuration(std::string_view text) {
  Clock::duration total{};
  std::size_t i = 0;
  if (text.empty()) return base::Failf("invalid duration {}", base::text::Quote(text));
  // Each pass takes one number and its unit: "1h30m" adds 1 hour, moves i to 2, then adds 30
  // minutes, 90 in all. The unit is the whole run of non-digits, so "250ms" isn't read as minutes.
  // A bare "5" has an empty unit and is refused, as is a unit with no number before it.
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i) return base::Failf("invalid duration {}", base::text::Quote(text));
    const long long n = std::stoll(std::string(text.substr(i, j - i)));
    std::size_t k = j;
    while (k < text.size() && (text[k] < '0' || text[k] > '9')) ++k;
    const std::string_view unit = text.substr(j, k - j);
    if (unit == "h")
      total += std::chrono::hours(n);
    else if (unit == "m")
      total += std::chrono::minutes(n);
    else if (unit == "s")
      total += std::chrono::seconds(n);
    else if (unit == "ms")
      total += std::chrono::milliseconds(n);
    else
      return base::Failf("invalid duration {}", base::text::Quote(text));
    i = k;
  }
  return total;
}

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  o.handshake = LUMRIK_TRY(ub::OptionalArgument(args, "--startup-handshake"));
  o.recover = ub::HasArgument(args, "--recover");
  const std::string pid = LUMRIK_TRY(ub::UniqueArgument(args, "--wait-pid"));
  o.wait_pid = std::atoi(pid.c_str());
  o.install_dir = LUMRIK_TRY(ub::UniqueArgument(args, "--install-dir"));
  o.staging_dir = LUMRIK_TRY(ub::UniqueArgument(args, "--staging-dir"));
  o.update_dir = LUMRIK_TRY(ub::UniqueArgument(args, "--update-dir"));
  o.target_version = LUMRIK_TRY(ub::UniqueArgument(args, "--target-version"));
  o.launcher_name = LUMRIK_TRY(ub::OptionalArgument(args, "--launcher-name"));
  o.gateway_name = LUMRIK_TRY(ub::OptionalArgument(args, "--gateway-name"));
  if (o.launcher_name.empty()) o.launcher_name = platform::ProgramName("Launcher");
  if (o.gateway_name.empty()) o.gateway_name = platform::ProgramName("Portvane");
  // These names are joined to the installation directory, so a separator, a drive colon or a dot
  // name could make the target land somewhere else.
  for (const std::string* name : {&o.launcher_name, &o.gateway_name})
    if (name->find_first_of("/\\:") != std::string::npos || *name == "." || *name == "..")
      return base::Failf("invalid program name {}", base::text::Quote(*name));
  if (auto t = LUMRIK_TRY(ub::OptionalArgument(args, "--wait-timeout")); !t.empty())
    o.wait_timeout = LUMRIK_TRY(parseDuration(t));
  if (auto t = LUMRIK_TRY(ub::OptionalArgument(args, "--health-timeout")); !t.empty())
    o.health_timeout = LUMRIK_TRY(parseDuration(t));
  const std::string restart = LUMRIK_TRY(ub::OptionalArgument(args, "--restart"));
  if (restart != "" && restart != "true" && restart != "false")
    return base::Failf("invalid --restart value {}", base::text::Quote(restart));
  o.restart = restart == "true";
  // The directories are also stored in the recovery head, and a later run may have another working
  // directory, so a relative path could mean a different place then.
  if (!base::PathFromUTF8(o.install_dir).is_absolute() ||
      !base::PathFromUTF8(o.update_dir).is_absolute() ||
      !base::PathFromUTF8(o.staging_dir).is_absolute())
    return base::Failf("updater directories must be absolute");
  return o;
}

// ---- Files ----------------------------------------------------------------------

base::Result<> writeAtomic(const std::string& path, std::string_view bytes, fs::perms perms) {
  // The order matters: the bytes are synced and the permissions set while the file still has its
  // temporary name, so the target name is never given to half-written data.
  base::file::TempFile tmp = LUMRIK_TRY(base::file::TempFile::CreateBeside(path));
  LUMRIK_TRY(tmp.Write(bytes));
  LUMRIK_TRY(tmp.Sync());
  LUMRIK_TRY(tmp.Close());
  std::error_code ec;
  fs::permissions(base::PathFromUTF8(tmp.Path()), perms, ec);
  return tmp.ReplaceInto(path);
}

using detail::ReadAll;

constexpr fs::perms kProgram = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
constexpr fs::perms kData =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Streamed: browser libraries can be hundreds of megabytes.
base::Result<> copyFile(const std::string& from, const std::string& to, fs::perms perms) {
  LUMRIK_TRY(updatepayload::CheckPlainPath(from));
  std::ifstream in(base::PathFromUTF8(from), std::ios::binary);
  if (!in) return base::Failf("open {}: cannot read", from);
  base::file::TempFile tmp = LUMRIK_TRY(base::file::TempFile::CreateBeside(to));
  std::string buffer(1 << 20, '\0');
  // The last read usually comes up short and sets the stream's fail state, yet gcount still tells
  // how much arrived. A file of 2.5 MiB is written as 1, 1 and 0.5 MiB. Only bad(), tested after
  // the loop, marks a real read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0)
      LUMRIK_TRY(tmp.Write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()))));
  }
  if (in.bad()) return base::Failf("read {}: input/output error", from);
  LUMRIK_TRY(tmp.Sync());
  LUMRIK_TRY(tmp.Close());
  std::error_code ec;
  fs::permissions(base::PathFromUTF8(tmp.Path()), perms, ec);
  return tmp.ReplaceInto(to);
}

base::Result<> copyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(base::PathFromUTF8(to), ec);
  if (ec) return base::Failf("create {}: {}", to, ec.message());
  // An iteration error sets ec, which ends the loop and is reported after it. A directory is
  // visited before its contents, so the destination folder exists by the time a file is copied
  // into it.
  for (fs::recursive_directory_iterator it(base::PathFromUTF8(from), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(base::PathFromUTF8(from));
    const fs::path dest = base::PathFromUTF8(to) / rel;
    // symlink_status looks at the entry itself. A link is refused because following it could bring
    // in content from outside the payload.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      return base::Failf("staged payload contains a link: {}", it->path().string());
    if (fs::is_directory(status)) {
      fs::create_directories(dest, ec);
      if (ec) return base::Failf("create {}: {}", dest.string(), ec.message());
    } else {
      LUMRIK_TRY(copyFile(it->path().string(), dest.string(), kProgram));
    }
  }
  if (ec) return base::Failf("copy {}: {}", from, ec.message());
  return base::Ok();
}

// A link counts as existing even when its target is gone, because the link itself occupies the
// name. A lookup error counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(base::PathFromUTF8(path), ec).type() != fs::file_type::not_found && !ec;
}

base::Result<> removeAll(const std::string& path) {
  std::error_code ec;
  // Removing a missing path is not an error, so recovery can repeat a clean-up that was cut short.
  fs::remove_all(base::PathFromUTF8(path), ec);  // never follows links
  if (ec) return base::Failf("remove {}: {}", path, ec.message());
  return base::Ok();
}

base::Result<> move(const std::string& from, const std::string& to) {
  return platform::RenameDurably(from, to);
}

// These siblings of a target share its directory, so each swap is a plain rename. For "Launcher",
// "Launcher.lumrik-new" holds the staged version, "Launcher.lumrik-old" the predecessor, and
// "Launcher.lumrik-discard" a new version taken out again during a roll-back.
std::string newPath(const std::string& t) { return t + ".lumrik-new"; }
std::string oldPath(const std::string& t) { return t + ".lumrik-old"; }
std::string discardPath(const std::string& t) { return t + ".lumrik-discard"; }

// ---- The transaction ---------------------------------------------------------------

struct Layout {
  // The journal lives with the installation, while the result goes to the update directory. The
  // user root is that directory's parent: an update_dir of "/data/app/updates" gives "/data/app".
  std::string protected_dir, journal, head, recovery_updater, result, user_root;
};

Layout layoutOf(const Options& o) {
  Layout l;
  l.protected_dir = (base::PathFromUTF8(o.install_dir) / ".lumrik-update").string();
  l.journal = (base::PathFromUTF8(l.protected_dir) / "apply-journal.json").string();
  l.head = installstate::RecoveryHeadPath(o.install_dir);
  l.recovery_updater = installstate::RecoveryUpdaterPath(o.install_dir);
  l.result = (base::PathFromUTF8(o.update_dir) / "result.json").string();
  l.user_root = base::PathFromUTF8(o.update_dir).parent_path().string();
  return l;
}

base::Result<> writeJournal(const Layout& l, const Journal& j) {
  return writeAtomic(l.journal, base::json::EncodeRecord(j), kData);
}

base::Result<> rollBackEntry(const JournalEntry& e) {
  const std::string& t = e.Target;
  // The files on disk, not the phase, tell how far this entry got. An old copy proves that the
  // predecessor was moved aside, so it goes back. The target is renamed away first because a
  // directory can't be renamed over a filled one. If a crash falls between the two moves, the next
  // run finds the old copy still there and carries on.
  if (exists(oldPath(t))) {
    if (exists(t)) LUMRIK_TRY(move(t, discardPath(t)));
    LUMRIK_TRY(move(oldPath(t), t));
  } else if (!e.Existed && exists(t) && !exists(newPath(t))) {
    LUMRIK_TRY(removeAll(t));  // it was swapped in and had no predecessor
  }
  LUMRIK_TRY(removeAll(newPath(t)));
  return removeAll(discardPath(t));
}

base::Result<> commitEntry(const JournalEntry& e) {
  // The target already holds the new version, so only its siblings go. This can be repeated after
  // a crash.
  LUMRIK_TRY(removeAll(oldPath(e.Target)));
  LUMRIK_TRY(removeAll(newPath(e.Target)));
  return removeAll(discardPath(e.Target));
}

// The journal goes before the head, so no step leaves a journal that no head names.
base::Result<> closeTransaction(const Layout& l) {
  LUMRIK_TRY(removeAll(l.journal));
  killPoint("journal-removed");
  return removeAll(l.head);
}

// Rolls back or finishes whatever the journal says; "success" when it was committed.
base::Result<std::string> recoverTransaction(const Layout& l) {
  // install writes the journal before it stages or moves a target, so a head on its own leaves no
  // file to put back.
  if (!exists(l.journal)) {
    LUMRIK_TRY(removeAll(l.head));
    return std::string("rolled_back");
  }
  Journal j;
  const std::string bytes = LUMRIK_TRY(ReadAll(l.journal));
  LUMRIK_TRY(updatewire::StrictJSON(bytes, j));
  // Every other phase rolls back, even "swapped", where the new files are all in place but the
  // update has not yet been accepted.
  const bool committed = j.Phase == "committed";
  // Last swapped first, so a directory is restored after what lies inside it.
  for (auto it = j.Entries.rbegin(); it != j.Entries.rend(); ++it)
    LUMRIK_TRY(committed ? commitEntry(*it) : rollBackEntry(*it));
  // Reached only when every entry was settled. An earlier error returns with the journal kept, so
  // another run can try again.
  LUMRIK_TRY(closeTransaction(l));
  return std::string(committed ? "success" : "rolled_back");
}

std::string nowRFC3339() {
  return fmt::format(
      "{:%Y-%m-%dT%H:%M:%SZ}",
      fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

// "v1.4.0" becomes "1.4.0"; text without the prefix is returned as it is.
std::string stripV(std::string v) { return v.starts_with("v") ? v.substr(1) : v; }

// One planned replacement. write is not called while planning: install calls it later with the
// staging path, not with target itself. kind goes into the journal entry.
struct Staged {
  std::string target;
  std::string kind;
  std::function<base::Result<>(const std::string& to)> write;
};

// The installation records follow the installed files, so the next start verifies them.
base::Result<std::string> updatedRecord(const std::string& path, const Options& o,
                                        const std::optional<updatepayload::Manifest>& browser) {
  installstate::Record r;
  const std::string bytes = LUMRIK_TRY(ReadAll(path));
  LUMRIK_TRY(base::json::DecodeLenient(bytes, r));
  r.ReleaseVersion = stripV(o.target_version);
  r.UpdatedAt = nowRFC3339();
  std::vector<installstate::Component> components;
  // Size and hash come from the payload because the record is built before anything is swapped.
  // The payload names are fixed, while the installed names can be set by arguments. Old runtime
  // files are dropped only when the payload brings a browser; otherwise their entries carry over.
  for (installstate::Component c : r.Components) {
    if (c.Root == "install" && (c.ID == "launcher" || c.ID == "gateway")) {
      const std::string src = (base::PathFromUTF8(o.staging_dir) / "payload" /
                               (c.ID == "launcher" ? "Launcher.exe" : "Portvane.exe"))
                                  .string();
      const std::string data = LUMRIK_TRY(ReadAll(src));
      c.Size = static_cast<std::int64_t>(data.size());
      c.SHA256 = base::Sha256Hex(data);
      c.Version = stripV(o.target_version);
    } else if (browser && c.Root == "user" && c.Owner == "runtime") {
      continue;  // replaced by the new browser's files below
    }
    components.push_back(std::move(c));
  }
  if (browser)
    for (const updatepayload::File& f : browser->Files)
      components.push_back({"browser", browser->Browser_.Version, "user", f.Path, f.Size,
                            base::text::ToLowerASCII(f.SHA256), "runtime"});
  r.Components = std::move(components);
  return base::json::EncodeRecord(r);
}

// Writes nothing, which lets Run call it as a check before approval and install call it again for
// real. The order of the plan is the order of staging and swapping: programs, then the browser,
// then the records.
base::Result<std::vector<Staged>> planInstall(const Options& o, const Layout& l) {
  const fs::path payload = base::PathFromUTF8(o.staging_dir) / "payload";
  std::vector<Staged> plan;
  for (const auto& [source, name] :
       {std::pair{"Launcher.exe", o.launcher_name}, std::pair{"Portvane.exe", o.gateway_name}}) {
    const std::string from = (payload / source).string();
    if (!exists(from)) return base::Failf("update package is missing payload/{}", source);
    plan.push_back({(base::PathFromUTF8(o.install_dir) / base::PathFromUTF8(name)).string(), "file",
                    [from](const std::string& to) { return copyFile(from, to, kProgram); }});
  }
  std::optional<updatepayload::Manifest> browser;
  const std::string manifest = (payload / "payload-manifest.json").string();
  if (exists(manifest)) {
    browser = LUMRIK_TRY(updatepayload::Read(manifest));
    // The directory is checked against its manifest before it joins the plan, so a mismatch stops
    // the update with no target touched.
    LUMRIK_TRY(updatepayload::VerifyDirectory(payload.string(), *browser));
    const std::string from = (payload / "Chrome-bin").string();
    plan.push_back({(base::PathFromUTF8(l.user_root) / "Chrome-bin").string(), "dir",
                    [from](const std::string& to) { return copyTree(from, to); }});
  }
  for (const std::string& record :
       {installstate::RecordPath(o.install_dir), installstate::UserRecordPath(l.user_root)}) {
    // A record that isn't there is left out, not created.
    if (!exists(record)) continue;
    const std::string content = LUMRIK_TRY(updatedRecord(record, o, browser));
    plan.push_back({record, "file",
                    [content](const std::string& to) { return writeAtomic(to, content, kData); }});
  }
  return plan;
}

base::Result<> writeHead(const Options& o, const Layout& l, const std::string& txn,
                         std::string_view phase) {
  const installstate::User user = LUMRIK_TRY(installstate::CurrentUser());
  installstate::RecoveryHead head;
  head.Schema = 1;
  std::string installation_id;
  // The user root's folder name is the fallback when the installation record is absent or can't be
  // decoded. The installation ID has no such fallback, so a new one is made if the record gives no
  // valid one.
  std::string product = base::PathFromUTF8(l.user_root).filename().string();
  if (exists(installstate::RecordPath(o.install_dir))) {
    installstate::Record r;
    const std::string bytes = LUMRIK_TRY(ReadAll(installstate::RecordPath(o.install_dir)));
    if (base::json::DecodeLenient(bytes, r)) {
      installation_id = r.InstallationID;
      product = r.ProductID;
    }
  }
  if (!installstate::ValidID(installation_id)) installation_id = LUMRIK_TRY(installstate::NewID());
  // The recovery copy of the Updater must already be in place, because the head records its size
  // and hash.
  const std::string updater = LUMRIK_TRY(ReadAll(l.recovery_updater));
  head.InstallationID = installation_id;
  head.ProductID = product;
  head.UserSID = user.SID;
  head.TransactionID = txn;
  head.InstallDir = o.install_dir;
  head.UpdateDir = o.update_dir;
  head.StagingDir = o.staging_dir;
  head.TargetVersion = o.target_version;
  head.Phase = std::string(phase);
  head.UpdaterSize = static_cast<std::int64_t>(updater.size());
  head.UpdaterSHA256 = base::Sha256Hex(updater);
  return writeAtomic(l.head, base::json::EncodeRecord(head), kData);
}

base::Result<> writeResult(const Layout& l, const Result& r) {
  std::error_code ec;
  fs::create_directories(base::PathFromUTF8(l.result).parent_path(), ec);
  return writeAtomic(l.result, base::json::EncodeRecord(r), kData);
}

base::Result<ub::Child> startLauncher(const Options& o, const std::string& health_file) {
  std::vector<std::string> env = ub::ChildEnvironment();
  // The variable is set only for the trial start after a swap. A plain restart passes an empty
  // path and the launcher gets no health file to create.
  if (!health_file.empty()) env.push_back("LUMRIK_UPDATE_HEALTH_FILE=" + health_file);
  return ub::Spawn(
      {(base::PathFromUTF8(o.install_dir) / base::PathFromUTF8(o.launcher_name)).string(),
       {},
       o.install_dir,
       env});
}

// Healthy: the launcher created the health file before the limit and before it ended.
bool waitHealthy(ub::Child& launcher, const std::string& health_file, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (exists(health_file)) return true;
    // This wait also paces the loop. If the launcher has ended, one last look catches a file it
    // made just before exiting; the check after the loop does the same for the time limit.
    if (launcher.WaitFor(50ms)) return exists(health_file);
  }
  return exists(health_file);
}

base::Result<> approve(const Options& o, std::optional<std::string> refusal) {
  // Without a handshake path there is nowhere to send an answer, and that counts as success.
  if (o.handshake.empty()) return base::Ok();
  ub::Handshake h;
  h.Status = refusal ? "failed" : "approved";
  h.Error = refusal.value_or("");
  return writeAtomic(o.handshake, base::json::EncodeRecord(h), kData);
}

// True once the launcher that started this run has ended. Its ID with its creation time
// names it, so a later process that reuses the ID is not waited for.
bool waitForLauncher(const std::optional<ub::ProcessIdentity>& launcher, Clock::duration limit) {
  if (!launcher) return true;
  const auto deadline = Clock::now() + limit;
  // Life is tested before the deadline, so a launcher that has already ended counts as gone even
  // with a limit of zero.
  while (ub::Alive(*launcher)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int finish(const Options& o, const Layout& l, Result result, bool restart) {
  // The result is written before the launcher is started, so it can be found at start-up. Failing
  // to write it or to restart is only printed: the exit code follows the update's status alone.
  if (auto w = writeResult(l, result); !w) std::cerr << "Updater: " << w.error().Text() << "\n";
  if (restart) {
    if (auto started = startLauncher(o, ""); !started)
      std::cerr << "Updater: restart launcher: " << started.error().Text() << "\n";
  }
  return result.Status == "success" ? 0 : 1;
}

int install(const Options& o, const Layout& l) {
  // Recovery works from the journal on disk, so this one path serves a failure at any later step.
  // The result carries the error that caused the failure, and its status is "failed" only if the
  // recovery itself didn't succeed.
  auto fail = [&](const base::Error& err) {
    std::cerr << "Updater: " << err.Text() << "\n";
    auto recovered = recoverTransaction(l);
    Result r{recovered ? "rolled_back" : "failed", stripV(o.target_version), err.Text()};
    return finish(o, l, r, o.restart);
  };
  auto txn = installstate::NewID();
  if (!txn) return fail(txn.error());
  auto plan = planInstall(o, l);
  // No head or journal has been written yet, so there is nothing to recover.
  if (!plan)
    return finish(o, l, {"failed", stripV(o.target_version), plan.error().Text()}, o.restart);

  std::error_code ec;
  fs::permissions(base::PathFromUTF8(l.protected_dir), kProgram, ec);
  auto self = platform::SelfPath();
  if (!self) return fail(self.error());
  // The copy must come before writeHead, which hashes it.
  if (auto copied = copyFile(*self, l.recovery_updater, kProgram); !copied)
    return fail(copied.error());
  // The head goes before the journal, the reverse of closeTransaction, so a journal on disk has a
  // head that names it at both ends of the transaction.
  if (auto head = writeHead(o, l, *txn, "prepared"); !head) return fail(head.error());
  killPoint("head-written");

  Journal j{1, *txn, "prepared", o.target_version, {}};
  // Existed has to be recorded before the first change. After a swap, the target's presence no
  // longer tells whether it had a predecessor.
  for (const Staged& s : *plan) j.Entries.push_back({s.target, s.kind, exists(s.target)});
  if (auto w = writeJournal(l, j); !w) return fail(w.error());
  killPoint("journal-written");

  // The slow copying is done while all targets are untouched, so a crash here costs only staged
  // copies. Leftovers under the same name are cleared first.
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const Staged& s = (*plan)[i];
    if (auto r = removeAll(newPath(s.target)); !r) return fail(r.error());
    if (auto r = s.write(newPath(s.target)); !r) return fail(r.error());
    killPoint(fmt::format("staged-{}", i + 1));
  }
  j.Phase = "swapping";
  if (auto w = writeJournal(l, j); !w) return fail(w.error());
  killPoint("swapping");

  // Entries were added in plan order, so both lists share the index. Between the two renames the
  // target is missing and its predecessor has the old name, a state that rollBackEntry recognises.
  // A target with no predecessor needs only the second rename.
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const std::string& t = (*plan)[i].target;
    if (j.Entries[i].Existed)
      if (auto r = move(t, oldPath(t)); !r) return fail(r.error());
    killPoint(fmt::format("moved-old-{}", i + 1));
    if (auto r = move(newPath(t), t); !r) return fail(r.error());
    killPoint(fmt::format("swapped-{}", i + 1));
  }
  j.Phase = "swapped";
  if (auto w = writeJournal(l, j); !w) return fail(w.error());
  killPoint("swapped");

  bool launcher_running = false;
  if (o.restart) {
    // The transaction ID in the name keeps a health file left by another run from vouching for
    // this launcher.
    const std::string health =
        (base::PathFromUTF8(o.update_dir) / base::PathFromUTF8(".health-" + *txn + ".json"))
            .string();
    auto launcher = startLauncher(o, health);
    if (!launcher) return fail(launcher.error());
    const bool healthy = waitHealthy(*launcher, health, o.health_timeout);
    (void)removeAll(health);
    if (!healthy) {
      // The new launcher has to end before the roll-back moves its files, because a running
      // program may keep them in use.
      launcher->Kill();
      (void)launcher->WaitFor(5s);
      return fail(base::Error("the updated launcher did not report healthy in time"));
    }
    launcher_running = true;
    killPoint("healthy");
  }

  // This write is the point of no return. The old copies may be deleted only once it is on disk,
  // since until then a roll-back needs them.
  j.Phase = "committed";
  if (auto w = writeJournal(l, j); !w) return fail(w.error());
  killPoint("committed");
  // The new version now stands, so a clean-up error is printed and doesn't change the result.
  for (const JournalEntry& e : j.Entries)
    if (auto r = commitEntry(e); !r) std::cerr << "Updater: " << r.error().Text() << "\n";
  killPoint("cleaned");
  if (auto r = closeTransaction(l); !r) std::cerr << "Updater: " << r.error().Text() << "\n";
  // A launcher that passed the health check is still running and isn't started a second time.
  return finish(o, l, {"success", stripV(o.target_version), ""}, o.restart && !launcher_running);
}

}  // namespace

base::Result<std::string> detail::ReadAll(const std::string& path) {
  // Binary mode keeps the bytes exact, which the sizes and hashes taken from them depend on.
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  if (!in) return base::Failf("open {}: cannot read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Run(const std::vector<std::string>& args) {
  // The probe is answered before any parsing or file access, and only when it is the sole
  // argument.
  if (args.size() == 1 && args[0] == "--startup-handshake-probe") return 0;
  if (ub::HasArgument(args, "--bootstrap-protocol")) return RunBootstrap(args);
  auto parsed = parseOptions(args);
  if (!parsed) {
    std::cerr << "Updater: " << parsed.error().Text() << "\n";
    // Parsing failed, so there are no Options to use. The handshake path is looked up on its own
    // so that a refusal can still be delivered.
    auto handshake = ub::OptionalArgument(args, "--startup-handshake");
    if (handshake && !handshake->empty()) {
      Options o;
      o.handshake = *handshake;
      (void)approve(o, parsed.error().Text());
    }
    return 2;
  }
  const Options& o = *parsed;
  const Layout l = layoutOf(o);
  std::optional<ub::ProcessIdentity> launcher;
  // The launcher is identified before approval, since it may exit once approved and its process ID
  // could then belong to another program.
  if (auto id = ub::Identify(o.wait_pid)) launcher = *id;
  std::error_code ec;
  fs::create_directories(base::PathFromUTF8(l.protected_dir), ec);
  // The lock file sits in the protected directory, which therefore has to be created first. The
  // lock is a local of Run, so it covers recovery or installation right to the end.
  auto lock = platform::InstallLock::Acquire(
      (base::PathFromUTF8(l.protected_dir) / "updater.lock").string());
  if (!lock) {
    (void)approve(o, lock.error().Text());
    return 1;
  }
  // Checked under the lock, so these files can't belong to another Updater still at work.
  // Leftovers turn this run into a recovery even without --recover, and the staged update is then
  // not installed.
  const bool pending = exists(l.journal) || exists(l.head);
  if (!o.recover && !pending) {
    // The plan is thrown away: this only finds out whether the package is usable while the old
    // launcher can still be told no.
    if (auto plan = planInstall(o, l); !plan) {
      (void)approve(o, plan.error().Text());
      return 1;
    }
  }
  // The answer goes out before the wait below, so a launcher that stays open for it can read it
  // and exit.
  if (auto a = approve(o, std::nullopt); !a) {
    std::cerr << "Updater: " << a.error().Text() << "\n";
    return 1;
  }
  killPoint("approved");
  // Nothing has been changed yet, and the old launcher is still running, so none is started.
  if (!waitForLauncher(launcher, o.wait_timeout))
    return finish(o, l, {"failed", stripV(o.target_version), "the launcher did not exit in time"},
                  false);
  if (o.recover || pending) {
    auto status = recoverTransaction(l);
    if (!status)
      return finish(o, l, {"failed", stripV(o.target_version), status.error().Text()}, false);
    // A clean roll-back is what recovery is for.
    const int code = finish(o, l, {*status, stripV(o.target_version), ""}, o.restart);
    // finish returns 1 for "rolled_back", which is right for a failed install but not for a
    // recovery that did its work.
    return *status == "rolled_back" ? 0 : code;
  }
  return install(o, l);
}

}  // namespace lumrik::updater
