// The Updater installs for real: a staged update over an installed product, stopped dead at
// each step by the test build's kill knob, then recovered by the trusted recovery copy the
// way the launcher starts it. Afterwards exactly the old or the new installation is in
// place, its records verify, and nothing half-copied is left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "internal/updatepayload/updatepayload.hpp"

namespace lumrik::updater {
namespace {

namespace fs = std::filesystem;
namespace ub = updatebootstrap;
using namespace std::chrono_literals;

using base::testsupport::ReadFile;
// Writes a file with exactly the given mode, creating missing parent directories so tests can name
// nested paths directly. Any previous content is replaced, which lets a test overwrite what SetUp
// laid down.
void put(const fs::path& p, std::string_view data,
         fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // mode changes and no write handle is left open when a script is executed later.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}
// Mode 0755, used for scripts, binaries and the record directory; files written without it get
// 0600.
constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

// Builds a version 1.0.0 installation and a staged 2.0.0 update in a scratch directory, then
// drives a real Updater process over them. Tests judge the outcome from disk alone, through
// version(), leftovers() and runtimeCheck(), plus the log that the fake launchers append to.
class Install : public ::testing::Test {
 protected:
  base::testsupport::ScratchDir scratch;
  // All of these lie below scratch.path and are assigned in SetUp. launcherScript() embeds the log
  // path, so log must be set before any script is generated.
  fs::path install, appdata, user_root, update, staging, log;

  // A shell script standing in for the launcher. Each start appends one line: "v2 health" when the
  // health variable is set, or "v1 " with a trailing space when it is not. A healthy script also
  // creates the file the variable names; an unhealthy one only logs and exits 0. The text is
  // deterministic, so version() can regenerate it and compare.
  std::string launcherScript(std::string_view version, bool healthy = true) {
    return fmt::format(
        "#!/bin/sh\necho \"{} ${{LUMRIK_UPDATE_HEALTH_FILE:+health}}\" >> '{}'\n{}exit 0\n",
        version, log.string(),
        healthy ? "[ -n \"$LUMRIK_UPDATE_HEALTH_FILE\" ] && : > \"$LUMRIK_UPDATE_HEALTH_FILE\"\n"
                : "");
  }
  // Size and hash are computed from the same bytes that SetUp writes, so the record matches the
  // installed files from the start.
  installstate::Component component(std::string id, std::string root, std::string path,
                                    std::string_view data, std::string owner = "program") {
    return {
        id,   "1.0.0", root, path, static_cast<std::int64_t>(data.size()), base::Sha256Hex(data),
        owner};
  }

  void SetUp() override {
    install = scratch.path / "Lumrik";
    appdata = scratch.path / "appdata";
    user_root = appdata / "Lumrik";
    update = user_root / "Update";
    staging = update / "staging" / "2.0.0";
    log = scratch.path / "launches.log";
    // On disk the programs carry no suffix, while the records and the payload say Launcher.exe and
    // Portvane.exe; applyArgs() passes the bare names to the Updater.
    put(install / "Launcher", launcherScript("v1"), kExec);
    put(install / "Portvane", "gateway-v1", kExec);
    put(user_root / "Chrome-bin" / "chrome.exe", "chrome-v1", kExec);
    // Absent from the staged payload, so it must vanish after an update and be back after a
    // rollback. This exposes an update that merges into Chrome-bin instead of replacing it.
    put(user_root / "Chrome-bin" / "old.dll", "only-in-v1", kExec);
    installstate::Record r;
    r.Schema = 1;
    r.InstallationID = "00112233445566778899aabbccddeeff";
    r.ProductID = "Lumrik";
    r.BuildType = "stable";
    r.InstallDir = install.string();
    r.ReleaseVersion = "1.0.0";
    r.BootstrapProtocol = 1;
    // Must be the same identity that runtimeCheck() builds, for example "uid:1000" for user 1000.
    r.UserSID = "uid:" + std::to_string(::geteuid());
    r.UpdatedAt = "2026-01-01T00:00:00Z";
    r.Components = {component("launcher", "install", "Launcher.exe", launcherScript("v1")),
                    component("gateway", "install", "Portvane.exe", "gateway-v1"),
                    component("browser", "user", "Chrome-bin/chrome.exe", "chrome-v1", "runtime"),
                    component("browser", "user", "Chrome-bin/old.dll", "only-in-v1", "runtime")};
    // The same record is stored twice, in the installation and in the user's data, and an update
    // has to keep both usable.
    put(install / ".lumrik-install" / "installation.json", base::json::EncodeRecord(r));
    fs::permissions(install / ".lumrik-install", kExec);
    put(user_root / "installation.json", base::json::EncodeRecord(r));

    fs::create_directories(staging);
    // This build honours the kill knob. The copy keeps its execute permission, and the directory
    // has to exist first because copy_file does not create parents.
    fs::copy_file(LUMRIK_BIN_DIR "/updater_killable", staging / "Updater");
    put(staging / "payload" / "Launcher.exe", launcherScript("v2"), kExec);
    put(staging / "payload" / "Portvane.exe", "gateway-v2", kExec);
    put(staging / "payload" / "Chrome-bin" / "chrome.exe", "chrome-v2", kExec);
    // Lists only the browser file, with size 9 for the nine bytes of "chrome-v2". The launcher is
    // not listed, so a test can swap the staged launcher script without touching the manifest.
    put(staging / "payload" / "payload-manifest.json",
        R"({"schema":1,"channel":"stable","client_version":"2.0.0","browser":{"version":"120.0.1.2",)"
        R"("fingerprint_ipc_version":1,"cookie_import_version":1},"files":[{"path":"Chrome-bin/chrome.exe","size":9,"sha256":")" +
            base::Sha256Hex("chrome-v2") + R"("}]})");
  }

  // The process id directly follows --wait-pid: index 1 normally, index 2 when --recover comes
  // first. run() relies on these positions to put in its own id.
  std::vector<std::string> applyArgs(int wait_pid, bool recover = false) {
    std::vector<std::string> a;
    if (recover) a.push_back("--recover");
    for (const std::string& s :
         {std::string("--wait-pid"), std::to_string(wait_pid), std::string("--install-dir"),
          install.string(), std::string("--staging-dir"), staging.string(),
          std::string("--update-dir"), update.string(), std::string("--target-version"),
          std::string("2.0.0"), std::string("--launcher-name"), std::string("Launcher"),
          std::string("--gateway-name"), std::string("Portvane"), std::string("--wait-timeout"),
          std::string("17m"), std::string("--health-timeout"), std::string("20s"),
          std::string("--restart=true")})
      a.push_back(s);
    return a;
  }

  // Runs an Updater through the launcher's own start (probe, approval) to its end.
  std::optional<int> run(const std::string& exe, std::vector<std::string> args,
                         const std::string& dir) {
    // A sleeping process plays the launcher that the Updater must wait for.
    auto waiting = ub::Spawn({"/bin/sleep", {"30"}, "/", ub::ChildEnvironment()});
    EXPECT_TRUE(waiting);
    // Replaces the placeholder id from applyArgs(), so callers can pass 0.
    args[args[0] == "--recover" ? 2 : 1] = std::to_string(waiting->Pid());
    auto started =
        ub::StartUpdater({exe, expectedOf(exe), args, dir, args[0] == "--recover", 2s, 20s, 10ms});
    waiting->Kill();  // the launcher shuts down once its Updater approved
    (void)waiting->WaitFor(5s);
    if (!started) {
      // Stopped right after approving: the start may see the end before the approval,
      // which then does not count.
      if (started.error().Text() ==
          "updater bootstrap exited before startup approval: signal: killed")
        return -9;
      ADD_FAILURE() << started.error().Text();
      return std::nullopt;
    }
    // A process ended by SIGKILL is reported as -9, the same value returned above when the kill
    // wins the race against the approval.
    return started->process.WaitFor(60s);
  }
  // Describes the executable as it is on disk now, so the start's size and hash check passes for
  // both the staged Updater and the recovery copy.
  static ub::Expected expectedOf(const std::string& exe) {
    const std::string bytes = ReadFile(exe);
    return {static_cast<std::int64_t>(bytes.size()), base::Sha256Hex(bytes)};
  }

  // What the launcher does at its next start: a recovery head means the trusted copy recovers.
  void recoverLikeTheLauncher() {
    const fs::path head = install / ".lumrik-update" / "recovery-head.json";
    // Without a head there is nothing to recover, and the installation is left as the stopped
    // Updater left it.
    if (!fs::exists(head)) return;
    const fs::path trusted = install / ".lumrik-update" / "Updater";
    const auto code =
        run(trusted.string(), applyArgs(0, true), (install / ".lumrik-update").string());
    // Recovery must exit with 0 whether it rolled back or finished a committed update.
    EXPECT_EQ(code, std::optional<int>(0));
  }

  // Answers "new" or "old" only when launcher, gateway and browser all agree, including the
  // presence of old.dll; one file out of step gives "mixed".
  std::string version() {
    const std::string launcher = ReadFile(install / "Launcher");
    if (launcher == launcherScript("v2") && ReadFile(install / "Portvane") == "gateway-v2" &&
        ReadFile(user_root / "Chrome-bin" / "chrome.exe") == "chrome-v2" &&
        !fs::exists(user_root / "Chrome-bin" / "old.dll"))
      return "new";
    if (launcher == launcherScript("v1") && ReadFile(install / "Portvane") == "gateway-v1" &&
        ReadFile(user_root / "Chrome-bin" / "chrome.exe") == "chrome-v1" &&
        fs::exists(user_root / "Chrome-bin" / "old.dll"))
      return "old";
    return "mixed";
  }
  // Searches the whole scratch tree, directories included, for staged, set-aside or temporary
  // names and for the journal and head. The recovery copy of the Updater is not counted, since it
  // is meant to stay.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(scratch.path)) {
      const std::string name = e.path().filename().string();
      if (name.find(".lumrik-new") != std::string::npos ||
          name.find(".lumrik-old") != std::string::npos ||
          name.find(".lumrik-discard") != std::string::npos || name.ends_with(".tmp") ||
          name == "apply-journal.json" || name == "recovery-head.json")
        out.push_back(e.path().string());
    }
    return out;
  }
  // Returns an empty string on success and the error text otherwise, so a failed expectation
  // prints the reason.
  std::string runtimeCheck() {
    const installstate::User user{"uid:" + std::to_string(::geteuid()), 0, appdata.string()};
    auto record = installstate::ReadRecord(install.string(), "Lumrik");
    if (!record) return record.error().Text();
    auto checked = installstate::ValidateRuntime(install.string(), "Lumrik", user, *record);
    return checked ? "" : checked.error().Text();
  }
};

TEST_F(Install, UpdatesAndRestartsTheHealthyLauncher) {
  EXPECT_EQ(run((staging / "Updater").string(), applyArgs(0), staging.string()),
            std::optional<int>(0));
  EXPECT_EQ(version(), "new");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(runtimeCheck(), "") << "the records follow the installed files";
  // Exactly one line proves the new launcher was started once, with the health variable set.
  EXPECT_EQ(ReadFile(log), "v2 health\n");
  EXPECT_EQ(ReadFile(update / "result.json"), R"({"status":"success","version":"2.0.0"})");
  EXPECT_EQ(expectedOf((install / ".lumrik-update" / "Updater").string()).sha256,
            expectedOf((staging / "Updater").string()).sha256)
      << "the trusted recovery copy is the Updater that installed";
}

TEST_F(Install, RollsBackWhenTheNewLauncherIsNotHealthy) {
  put(staging / "payload" / "Launcher.exe", launcherScript("v2", false), kExec);
  EXPECT_EQ(run((staging / "Updater").string(), applyArgs(0), staging.string()),
            std::optional<int>(1));
  EXPECT_EQ(version(), "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(runtimeCheck(), "");
  const std::string result = ReadFile(update / "result.json");
  EXPECT_TRUE(result.starts_with(R"({"status":"rolled_back")")) << result;
  // The old launcher comes back once the Updater has ended.
  for (int i = 0; i < 200 && ReadFile(log) != "v2 health\nv1 \n"; ++i)
    std::this_thread::sleep_for(25ms);
  // The trailing space after v1 shows that the old launcher was restarted without a health file to
  // report to.
  EXPECT_EQ(ReadFile(log), "v2 health\nv1 \n");
}

TEST_F(Install, RefusesAnIncompleteStagingBeforeTouchingAnything) {
  fs::remove(staging / "payload" / "Portvane.exe");
  // Calls the handshake directly instead of run(), because the rejection text is what matters here
  // and run() would record it as a test failure.
  auto started = ub::StartWithHandshake((staging / "Updater").string(), applyArgs(0),
                                        staging.string(), 20s, 10ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "updater startup was rejected: update package is missing payload/Portvane.exe");
  EXPECT_EQ(version(), "old");
}

TEST_F(Install, KilledAtEachStepLeavesTheOldOrTheNewInstallation) {
  // Each kill point is paired with the installation expected after recovery. The outcome turns at
  // "committed": at "healthy" the new launcher has already reported, yet the journal is not
  // committed, so recovery still rolls back.
  const std::pair<const char*, const char*> points[] = {
      {"approved", "old"},    {"head-written", "old"}, {"journal-written", "old"},
      {"staged-1", "old"},    {"staged-3", "old"},     {"swapping", "old"},
      {"moved-old-1", "old"}, {"swapped-1", "old"},    {"moved-old-3", "old"},
      {"swapped-4", "old"},   {"swapped", "old"},      {"healthy", "old"},
      {"committed", "new"},   {"cleaned", "new"},      {"journal-removed", "new"},
  };
  for (const auto& [point, want] : points) {
    SCOPED_TRACE(point);
    // Every point needs an untouched installation, so the tree is wiped and rebuilt at the same
    // path, also on the first pass, where the framework has already run SetUp.
    TearDown();
    fs::remove_all(scratch.path);
    fs::create_directories(scratch.path);
    SetUp();
    ::setenv("LUMRIK_TEST_UPDATER_KILL_AT", point, 1);
    // The knob is set only around this run. The recovery copy is the same killable binary and
    // would otherwise be stopped as well.
    const auto code = run((staging / "Updater").string(), applyArgs(0), staging.string());
    ::unsetenv("LUMRIK_TEST_UPDATER_KILL_AT");
    EXPECT_EQ(code, std::optional<int>(-9)) << "the knob stops the Updater dead";
    recoverLikeTheLauncher();
    EXPECT_EQ(version(), want);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(runtimeCheck(), "");
  }
}

}  // namespace
}  // namespace lumrik::updater
