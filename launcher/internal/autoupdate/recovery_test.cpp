#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "internal/installstate/installstate.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "launcher/internal/autoupdate/testsupport_test.hpp"

namespace lumrik::autoupdate {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using base::testsupport::ScratchDir;
using testsupport::RecordingStarter;

const std::string kStandin = LUMRIK_BIN_DIR "/updater_standin";

// The members are public because the setup functions of the case table receive the fixture by
// reference and call its helpers from outside the class.
class InterruptedApply : public ::testing::Test {
 public:
  fs::path install() const { return dir.path / "install"; }
  fs::path update() const { return dir.path / "update"; }
  // The last folder must equal the version that writeTask saves, since the manager derives its
  // staging path from the task's version.
  fs::path staging() const { return update() / "staging" / "0.2.0"; }
  fs::path protectedDir() const { return install() / ".lumrik-update"; }

  void SetUp() override {
    fs::create_directories(install());
    fs::create_directories(staging());
  }
  // Writes the task as compact JSON, without blanks after the colons. A pid of 0 stands for a task
  // with no recorded Updater.
  void writeTask(const std::string& phase, std::int64_t pid = 0) {
    std::ofstream(update() / "task.json")
        << R"({"version":"0.2.0","phase":")" << phase
        << R"(","mandatory":false,"package":{"url":"https://r.example/a.zip","size":5,"sha256":")"
        << std::string(64, 'a') << R"("},"updater_pid":)" << pid
        << R"(,"updated_at":"2026-01-01T00:00:00Z"})";
  }
  Options opts() {
    Options o;
    o.Enabled = true;
    o.BuildType = "stable";
    o.CurrentVersion = "0.1.0";
    o.ManifestURL = "https://r.example/stable/latest.json";
    o.ManifestPublicKey = base::base64::Encode(std::string(32, 'k'));
    o.InstallDir = install().string();
    o.UpdateDir = update().string();
    // Shared with the fixture, so the recorded calls can be read after the manager has used them.
    o.StartProcess = starter;
    // A fixed number instead of the real process ID makes the expected "--wait-pid" value known:
    // 77.
    o.LauncherPID = 77;
    return o;
  }
  // The full list in its exact order, the same for legacy and protected journals. Unlike the
  // hand-over before the configuration it holds no "--recover".
  std::vector<std::string> recoveryArgs() const {
    return {"--wait-pid",       "77",
            "--install-dir",    install().string(),
            "--staging-dir",    staging().string(),
            "--update-dir",     update().string(),
            "--target-version", "0.2.0",
            "--launcher-name",  "Launcher.exe",
            "--gateway-name",   "Portvane.exe",
            "--wait-timeout",   "17m",
            "--restart=true"};
  }

  ScratchDir dir{"recovery"};
  std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
};

// Runs the manager over one layout of files per case and compares the error, the result and the
// recorded start.
TEST_F(InterruptedApply, JournalsDecideWhatIsRestarted) {
  struct Case {
    const char* name;
    std::function<void(InterruptedApply&)> setup;
    // Compared when the call succeeds; in the cases that expect an error its value has no effect.
    bool handled;
    std::string error;       // empty: none
    std::string executable;  // the Updater started, empty: none
    // True when StartRecovery must have been used, which is the path for a journal in the update
    // directory.
    bool via_recovery = false;
  };
  // An empty object is enough, as the manager goes by the journal's presence and file type, not by
  // its content.
  const auto legacy = [](InterruptedApply& t) {
    std::ofstream(t.update() / "apply-journal.json") << "{}";
  };
  // One byte will do, because the recording starter does not run the file.
  const auto staged = [](InterruptedApply& t) {
    std::ofstream(t.staging() / "Updater.exe") << "u";
  };
  const std::vector<Case> cases = {
      {"no journal", [](InterruptedApply& t) { t.writeTask("ready"); }, false, "", ""},
      {"legacy journal without a task", legacy, true,
       "an interrupted update requires its task and staged Updater; preserve the update backup "
       "for recovery",
       ""},
      {"legacy journal that is a folder",
       [](InterruptedApply& t) {
         t.writeTask("ready");
         // A folder under the journal's name must give an error, not count as "no journal".
         fs::create_directories(t.update() / "apply-journal.json");
       },
       true,
       "inspect legacy update recovery journal: update recovery journal is not a regular file", ""},
      {"legacy journal that is a link",
       [](InterruptedApply& t) {
         t.writeTask("ready");
         // The link points to a regular file, so a check that followed links would accept it. The
         // expected error shows that the link itself is examined.
         std::ofstream(t.dir.path / "elsewhere") << "{}";
         fs::create_symlink(t.dir.path / "elsewhere", t.update() / "apply-journal.json");
       },
       true,
       "inspect legacy update recovery journal: update recovery journal is not a regular file", ""},
      {"protected folder that is a file",
       [](InterruptedApply& t) {
         t.writeTask("ready");
         // Creates a plain file where the protected folder belongs; the journal below it can then
         // not exist, yet the answer must be an error and not false.
         std::ofstream(t.protectedDir()) << "x";
       },
       true,
       "inspect protected update recovery journal: protected update transaction path is not a "
       "directory",
       ""},
      {"legacy journal without its staged Updater",
       [&](InterruptedApply& t) {
         // The staging folder is there but empty, so the check for the executable is the one that
         // stops the start.
         t.writeTask("applying");
         legacy(t);
       },
       true, "interrupted update's staged Updater is missing", ""},
      {"legacy journal restarts the staged Updater",
       [&](InterruptedApply& t) {
         t.writeTask("applying");
         legacy(t);
         staged(t);
       },
       true, "", "staging", true},
      {"protected journal restarts the trusted Updater beside it",
       [&](InterruptedApply& t) {
         // The phase "ready" shows that the journal, not the saved phase, decides whether a
         // recovery is restarted.
         t.writeTask("ready");
         legacy(t);  // the protected journal wins
         fs::create_directories(t.protectedDir());
         std::ofstream(t.protectedDir() / "apply-journal.json") << "{}";
         // Nothing is put in the staging folder here, so picking the staged Updater by mistake
         // would fail as missing.
         std::ofstream(installstate::RecoveryUpdaterPath(t.install().string())) << "u";
       },
       true, "", "protected"},
      {"Updater of the task still running",
       [&](InterruptedApply& t) {
         // The test's own process ID belongs to a process that is certain to be running, so the
         // manager must report the recovery as handled without starting anything.
         t.writeTask("applying", ::getpid());
         legacy(t);
         staged(t);
       },
       true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty staging folder and without a protected folder, so nothing
    // left by the case before can decide its outcome. The recorded calls are dropped for the same
    // reason.
    fs::remove_all(update());
    fs::remove_all(protectedDir());
    fs::create_directories(staging());
    starter->calls.clear();
    c.setup(*this);
    Manager m(opts());
    auto r = m.RecoverInterruptedApply();
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    if (r) {
      EXPECT_EQ(*r, c.handled);
    }
    // Covers the failures as well as the successes that start nothing, such as a running Updater.
    if (c.executable.empty()) {
      EXPECT_TRUE(starter->calls.empty());
      continue;
    }
    ASSERT_EQ(starter->calls.size(), 1u);
    const auto& call = starter->calls[0];
    const fs::path want = c.executable == "staging"
                              ? staging() / "Updater.exe"
                              : fs::path(installstate::RecoveryUpdaterPath(install().string()));
    EXPECT_EQ(call.executable, want.string());
    // The working directory is the staging folder in both cases, even when the executable lies in
    // the protected folder.
    EXPECT_EQ(call.working_dir, staging().string());
    EXPECT_EQ(call.args, recoveryArgs());
    EXPECT_EQ(call.recovery, c.via_recovery);
    EXPECT_EQ(m.Snapshot().state, "applying");
    // 4242 is the process ID that the recording starter returns. The blank after the colon also
    // shows that the manager rewrote the file, as writeTask puts none there.
    EXPECT_NE(ReadFile(update() / "task.json").find(R"("updater_pid": 4242)"), std::string::npos);
  }
}

// Both halves use the same files, a legacy journal with its staged Updater, so the different
// results come from the protocol and from the starter's refusal.
TEST_F(InterruptedApply, RefusedRestartIsShownAndProtocolTwoSkipsTheJournal) {
  writeTask("applying");
  std::ofstream(update() / "apply-journal.json") << "{}";
  std::ofstream(staging() / "Updater.exe") << "u";
  {
    // The inner block ends this manager before the next one is built over the same task file.
    Options o = opts();
    o.Protocol = 2;
    Manager m(o);
    auto r = m.RecoverInterruptedApply();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  starter->refuse = true;
  Manager m(opts());
  auto r = m.RecoverInterruptedApply();
  ASSERT_FALSE(r);
  // The starter's own message follows the step that failed, so the text tells both.
  EXPECT_EQ(r.error().Text(), "start update recovery: updater startup was rejected");
  const Status s = m.Snapshot();
  EXPECT_EQ(s.state, "error");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "recovery_start_failed");
  const std::string task = ReadFile(update() / "task.json");
  // The shown status is "error" while the saved task stays "applying" with the cause beside it,
  // which leaves the interrupted update open for another attempt.
  EXPECT_NE(task.find(R"("phase": "applying")"), std::string::npos);
  EXPECT_NE(task.find(R"("last_error": "updater startup was rejected")"), std::string::npos);
}

// The recovery before the configuration, with the stand-in as the trusted recovery Updater.
class BeforeConfig : public ::testing::Test {
 protected:
  // The variable points the per-user folder into the scratch directory. The user is read here so
  // that writeHead can store the same SID that RecoverBeforeConfig will look for.
  void SetUp() override {
    fs::create_directories(install);
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    user = installstate::CurrentUser().value();
  }
  // Variables belong to the whole test process, so they are removed again or they would reach
  // later tests.
  void TearDown() override {
    for (const char* v : {"LOCALAPPDATA", "LUMRIK_STANDIN_MODE", "LUMRIK_STANDIN_RECORD"})
      ::unsetenv(v);
  }
  // The mode is set explicitly because that of a new folder depends on the umask: with 002 it
  // would be 0775, here it is 0755 in any case.
  void protectFolder() {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
  }
  void writeHead() {
    protectFolder();
    fs::copy_file(kStandin, updaterPath());
    const std::string updater = ReadFile(updaterPath());
    installstate::RecoveryHead h;
    h.Schema = 1;
    h.InstallationID = std::string(32, 'a');
    h.ProductID = "Lumrik";
    h.UserSID = user.SID;
    h.TransactionID = std::string(32, 'b');
    h.InstallDir = install.string();
    h.UpdateDir = (local / "Lumrik" / "Update").string();
    h.StagingDir = (local / "Lumrik" / "Update" / "staging" / "0.2.0").string();
    h.TargetVersion = "0.2.0";
    h.Phase = "swapping";
    h.UpdaterSize = std::int64_t(updater.size());
    h.UpdaterSHA256 = base::Sha256Hex(updater);
    // The start's handshake file is placed in this folder, so it has to exist before the
    // hand-over.
    fs::create_directories(h.UpdateDir);
    std::ofstream(folder / "recovery-head.json") << base::json::EncodeRecord(h);
  }
  fs::path updaterPath() const { return installstate::RecoveryUpdaterPath(install.string()); }
  // The stand-in's recorded lines: its arguments, its working directory, its process ID.
  std::vector<std::string> recorded() {
    std::istringstream in(ReadFile(record));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Members are initialised in the order of declaration, so this must stay before the paths built
  // from it, and install before folder.
  ScratchDir dir{"before-config"};
  fs::path install = dir.path / "install";
  fs::path local = dir.path / "local";
  fs::path folder = install / ".lumrik-update";
  fs::path record = dir.path / "record";
  installstate::User user;
  // The process ID is fixed so that it can be found in the recorded arguments; the other limits
  // keep their defaults.
  RecoveryLimits limits{.launcher_pid = 4321};
};

TEST_F(BeforeConfig, NothingToRecoverOrAnOlderJournal) {
  auto none = RecoverBeforeConfig(install.string(), "stable", limits);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The build type is checked before anything on disk, so this fails although there is nothing to
  // recover.
  EXPECT_EQ(RecoverBeforeConfig(install.string(), "beta", limits).error().Text(),
            "unknown product build type");
  // The journal is tried as a file and as a folder: without a head its mere presence must stop the
  // start, with the same message both times.
  for (bool as_folder : {false, true}) {
    fs::remove_all(folder);
    protectFolder();
    if (as_folder)
      fs::create_directories(folder / "apply-journal.json");
    else
      std::ofstream(folder / "apply-journal.json") << "{}";
    auto r = RecoverBeforeConfig(install.string(), "stable", limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "旧版更新事务尚未恢复；请保留恢复目录，使用该事务原始 Updater 恢复后再启动");
  }
}

TEST_F(BeforeConfig, HeadHandsOverToTheTrustedRecoveryUpdater) {
  writeHead();
  ::setenv("LUMRIK_STANDIN_MODE", "approve", 1);
  ::setenv("LUMRIK_STANDIN_RECORD", record.c_str(), 1);
  auto r = RecoverBeforeConfig(install.string(), "stable", limits);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  auto lines = recorded();
  ASSERT_EQ(lines.size(), 15u);
  ::kill(std::atoi(lines[14].c_str()), SIGKILL);
  const std::string update = (local / "Lumrik" / "Update").string();
  const std::vector<std::string> want = {"--recover",
                                         "--wait-pid",
                                         "4321",
                                         "--install-dir",
                                         install.string(),
                                         "--staging-dir",
                                         update + "/staging/0.2.0",
                                         "--update-dir",
                                         update,
                                         "--target-version",
                                         "0.2.0",
                                         "--restart=true"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 12), want);
  // The end of the handshake file's name differs between runs, so the comparison stops at its
  // fixed beginning.
  EXPECT_TRUE(lines[12].starts_with("--startup-handshake=" + update + "/.startup-"));
  EXPECT_EQ(lines[13], folder.string());

  ::setenv("LUMRIK_STANDIN_MODE", "refuse", 1);
  auto refused = RecoverBeforeConfig(install.string(), "stable", limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Text(),
      "启动可信更新恢复失败，请保留日志及备份后重试: updater startup was rejected: disk full");

  // A recovery Updater that differs from the head is never started.
  // Replaced, not written in place: the killed stand-in may still hold its image open.
  const fs::path changed = folder / "changed";
  // One extra byte changes both the size and the hash. The temporary stream closes at the end of
  // this statement, so the file is complete before it is renamed.
  std::ofstream(changed, std::ios::binary) << ReadFile(updaterPath()) << "x";
  fs::rename(changed, updaterPath());
  // Earlier runs used the same record, so it is removed first; if it exists afterwards, the
  // changed Updater was run.
  fs::remove(record);
  EXPECT_FALSE(RecoverBeforeConfig(install.string(), "stable", limits));
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace lumrik::autoupdate
