#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/sync.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "launcher/internal/autoupdate/testsupport_test.hpp"
#include "testing/releaseserver/releaseserver.hpp"
#include "testing/releasesign/releasesign.hpp"

namespace lumrik::autoupdate {
namespace {

namespace fs = std::filesystem;
namespace uw = updatewire;
using base::testsupport::ReadFile;
using base::testsupport::ScratchDir;
using testing::releaseserver::Fault;
using testing::releaseserver::Server;
using testsupport::Check;
using testsupport::MakeZip;

// The path is joined by literal concatenation, so LUMRIK_BIN_DIR has to be defined as a string
// literal.
const std::string kStandin = LUMRIK_BIN_DIR "/updater_standin";
const std::string kUpdater = LUMRIK_BIN_DIR "/Updater";
constexpr const char* kHost = "https://rel.test";
// The prod and stable segments have to agree with ServerEnvironment and ReleaseChannel in Opts, or
// the Manager reports invalid_subscription.
constexpr const char* kEnvelopePath = "/prod/stable/v2/latest.json";
// The 0.2.0 segment has to match the signed Version; a package URL under 0.1.9 is refused as
// manifest_invalid.
constexpr const char* kArchivePath = "/prod/packages/core/0.2.0/core.zip";

// The release host is HTTPS; the stand-in serves the same paths on loopback HTTP. Every
// request the Manager makes goes through the real client with only the origin swapped.
class LoopbackRelease final : public HTTPClient {
 public:
  LoopbackRelease(std::shared_ptr<HTTPClient> real, std::string origin)
      : real_(std::move(real)), origin_(std::move(origin)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx,
                                        const base::http::Request& request) override {
    base::http::Request r = request;
    if (r.url.starts_with(kHost)) r.url = origin_ + r.url.substr(std::string_view(kHost).size());
    return real_->Do(ctx, r);
  }

 private:
  std::shared_ptr<HTTPClient> real_;
  std::string origin_;
};

// Waits until a process that need not be our child has ended.
bool waitGone(int pid, std::chrono::seconds limit) {
  // waitpid works only on children, so a pidfd is used instead; it becomes readable when the
  // process ends. Failure to open one is taken to mean that the process has already gone.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // poll takes milliseconds, so a limit of 120 seconds becomes 120000. A timeout returns 0, which
  // the caller sees as false.
  const int ready = ::poll(&p, 1, int(std::chrono::milliseconds(limit).count()));
  ::close(fd);
  return ready == 1;
}

class Protocol2 : public ::testing::Test {
 public:
  void SetUp() override {
    server = Server::Start().value();
    keys = testing::releasesign::Generate().value();
    // Only the install folder is created here; nothing in the fixture creates the update folder.
    fs::create_directories(install());
    ::setenv("LOCALAPPDATA", (dir.path / "local").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("LUMRIK_STANDIN_MODE");
    ::unsetenv("LOCALAPPDATA");
  }

  fs::path install() const { return dir.path / "install"; }
  // Lies below the LOCALAPPDATA value that SetUp exports, and Opts passes the same path as
  // UpdateDir.
  fs::path update() const { return dir.path / "local" / "Lumrik" / "Update"; }
  fs::path package() const { return update() / "downloads" / "Lumrik-Core-Update-0.2.0.zip"; }
  std::string taskJSON() const { return ReadFile(update() / "task.json"); }

  // The archive with updater as its root "Updater.exe".
  void Archive(const std::string& updater_path, const std::string& launcher = "new launcher") {
    // The bytes are kept because Payload signs the Updater's own size and hash separately from
    // those of the whole archive.
    updater = ReadFile(updater_path);
    archive = MakeZip(dir.path,
                      {{"Updater.exe", updater},
                       {"payload/Launcher.exe", launcher},
                       {"payload/Portvane.exe", "new portvane"}},
                      true);
  }

  // Describes the current archive truthfully. Tests that need a mismatch alter the returned copy
  // before publishing it, so the served bytes and the signed figures differ in exactly one
  // respect.
  uw::Payload Payload() const {
    uw::Payload p = testing::releasesign::StablePayload();
    p.Version = "0.2.0";
    p.Revision = 5;
    p.PublishedAt = "2026-12-01T10:00:00Z";
    p.ReleaseNotes = "notes";
    p.Pkg = {"zip", std::string(kHost) + kArchivePath, std::int64_t(archive.size()),
             base::Sha256Hex(archive)};
    p.Updater = {"Updater.exe", 1, std::int64_t(updater.size()), base::Sha256Hex(updater)};
    return p;
  }

  // Signs with the fixture's private key unless another is given; Opts trusts only the matching
  // public key. The archive is served as it stands, whatever the payload claims about it.
  void Publish(const uw::Payload& p, std::optional<std::string> key = std::nullopt) {
    server->Put(kEnvelopePath, testing::releasesign::SignEnvelope(key.value_or(keys.private_key),
                                                                  base::json::EncodeRecord(p))
                                   .value());
    server->Put(kArchivePath, archive);
  }

  Options Opts() {
    Options o;
    o.Protocol = 2;
    o.Enabled = true;
    o.BuildType = "stable";
    o.ServerEnvironment = "prod";
    o.ReleaseChannel = "stable";
    o.CurrentVersion = "0.1.0";
    o.ManifestURL = std::string(kHost) + kEnvelopePath;
    o.ManifestPublicKey = base::base64::Encode(keys.public_key);
    o.InstallDir = install().string();
    o.UpdateDir = update().string();
    o.HTTP = std::make_shared<LoopbackRelease>(NewSystemHTTPClient(std::chrono::seconds(10)),
                                               server->Origin());
    o.DownloadStallLimit = std::chrono::milliseconds(500);
    o.MandatoryApplyDelay = std::chrono::hours(1);
    o.ApplyShutdownDelay = std::chrono::milliseconds(1);
    // Captures the fixture, which outlives the Manager because tests keep the Manager as a local
    // of the test body.
    o.OnApply = [this] { shutdown_requested.Set(); };
    return o;
  }

  // Declared first and so destroyed last, after the server.
  ScratchDir dir{"protocol2"};
  std::unique_ptr<Server> server;
  testing::releasesign::KeyPair keys;
  std::string updater, archive;
  base::Signal shutdown_requested;
};

TEST_F(Protocol2, PreparedOverTheSessionAndApprovedOverIt) {
  Archive(kStandin);
  Publish(Payload());
  ::setenv("LUMRIK_STANDIN_MODE", "ready", 1);
  Manager m(Opts());
  Status s = Check(m);
  ASSERT_EQ(s.state, "ready") << (s.error ? s.error->code : "");
  EXPECT_EQ(s.phase, "prepared");
  EXPECT_EQ(s.allowed_actions, std::vector<std::string>{"apply"});
  // Only the signed Updater came out of the archive.
  const fs::path staging = update() / "staging" / "0.2.0";
  EXPECT_EQ(ReadFile(staging / "Updater.exe"), updater);
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1);
  // A check while prepared keeps the session.
  ASSERT_TRUE(m.CheckAsync().status.state == "ready");
  {
    // Another run has no session: the task is prepared again after a check.
    Manager next(Opts());
    EXPECT_EQ(next.Snapshot().state, "available");
    // Approval depends on a live session, so a second Manager over the same update folder cannot
    // apply what the first one prepared.
    EXPECT_TRUE(base::Is(next.Apply(true, false).error(), ErrUpdateNotReady));
  }

  ASSERT_TRUE(m.Apply(true, true));
  s = m.Snapshot();
  EXPECT_EQ(s.state, "applying");
  EXPECT_EQ(s.phase, "applying");
  EXPECT_TRUE(m.BlocksBusinessOperations());
  // The shutdown request may arrive after Apply has returned, hence a wait and not a plain check.
  EXPECT_TRUE(shutdown_requested.WaitFor(std::chrono::seconds(10)));
  EXPECT_NE(taskJSON().find(R"("phase": "applying")"), std::string::npos);
  const auto at = taskJSON().find(R"("updater_pid": )");
  ASSERT_NE(at, std::string::npos);
  // The searched text, with its quotes, colon and trailing space, is 15 characters long, so the
  // number starts at offset 15; atoi stops at the first character that is not a digit.
  const int pid = std::atoi(taskJSON().c_str() + at + 15);
  m.Shutdown();
  // Shutdown must not take the approved Updater down with it. The test then kills that process
  // itself so that it does not linger.
  EXPECT_TRUE(updatebootstrap::ProcessExists(pid)) << "the approved Updater runs on";
  ::kill(pid, SIGKILL);
}

TEST_F(Protocol2, RefusedAuthorisationLeavesTheClientRunning) {
  Archive(kStandin);
  Publish(Payload());
  ::setenv("LUMRIK_STANDIN_MODE", "refuse-apply", 1);
  Manager m(Opts());
  ASSERT_EQ(Check(m).state, "ready");
  auto r = m.Apply(true, true);
  ASSERT_FALSE(r);
  // The text has three layers: the Manager's step, the refusal, and the reason with its code as
  // sent by the Updater.
  EXPECT_EQ(r.error().Text(),
            "authorize prepared update: Updater did not approve application: disk full (io)");
  const Status s = m.Snapshot();
  EXPECT_EQ(s.state, "error");
  // The snapshot says prepare_failed while task.json stores the phase as failed, so the two are
  // checked separately.
  EXPECT_EQ(s.phase, "prepare_failed");
  EXPECT_EQ(s.error->code, "apply_start_failed");
  EXPECT_EQ(s.allowed_actions, std::vector<std::string>{"check"});
  // A refused approval must not ask the launcher to quit, since no Updater would then carry on the
  // work.
  EXPECT_FALSE(shutdown_requested.IsSet());
  EXPECT_NE(taskJSON().find(R"("phase": "failed")"), std::string::npos);
}

// Runs one table of bad releases through the same check. Each setup publishes both the envelope
// and the archive, so nothing served for an earlier case remains.
TEST_F(Protocol2, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Protocol2&)> setup;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"signed with another key",
       [](Protocol2& t) { t.Publish(t.Payload(), testing::releasesign::Generate()->private_key); },
       "manifest_invalid"},
      {"package outside the release path",
       [](Protocol2& t) {
         uw::Payload p = t.Payload();
         p.Pkg.URL = std::string(kHost) + "/prod/packages/core/0.1.9/core.zip";
         t.Publish(p);
       },
       "manifest_invalid"},
      {"another subscription",
       [](Protocol2& t) {
         uw::Payload p = t.Payload();
         p.Channel = "beta";
         t.Publish(p);
       },
       "manifest_invalid"},
      {"tampered archive",
       [](Protocol2& t) {
         t.Publish(t.Payload());
         std::string bad = t.archive;
         // Flipping one bit keeps the length equal to the signed size, so only the hash can reveal
         // the change.
         bad[bad.size() / 2] ^= 1;
         t.server->Put(kArchivePath, bad);
       },
       "hash_mismatch"},
      {"archive larger than signed",
       [](Protocol2& t) {
         uw::Payload p = t.Payload();
         // Only the signed size changes, so the served archive is 10 bytes longer than promised;
         // the next case is the reverse.
         p.Pkg.Size -= 10;
         t.Publish(p);
       },
       "download_failed"},
      {"archive smaller than signed",
       [](Protocol2& t) {
         uw::Payload p = t.Payload();
         p.Pkg.Size += 10;
         t.Publish(p);
       },
       "download_failed"},
      {"Updater other than the signed one",
       [](Protocol2& t) {
         uw::Payload p = t.Payload();
         // Has the 64-character length of a real SHA-256 in hex but does not match the packed
         // Updater. The archive hash still holds, so the refusal comes after the download.
         p.Updater.SHA256 = std::string(64, 'e');
         t.Publish(p);
       },
       "package_invalid"},
      {"Updater that refuses to prepare",
       [](Protocol2& t) {
         t.Publish(t.Payload());
         ::setenv("LUMRIK_STANDIN_MODE", "refuse-prepare", 1);
       },
       "prepare_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the downloads, staging and stored state of the previous case, which could otherwise
    // change this one's result.
    fs::remove_all(update());
    ::setenv("LUMRIK_STANDIN_MODE", "ready", 1);
    Archive(kStandin);
    // Runs after the mode is set to ready, so a setup can override it, as the refuse-prepare case
    // does.
    c.setup(*this);
    Manager m(Opts());
    const Status s = Check(m);
    EXPECT_EQ(s.state, "error");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, c.code);
    // A failed preparation leaves its staging folder for the next one, which clears it.
    if (std::string_view(c.code) != "prepare_failed") {
      EXPECT_FALSE(fs::exists(update() / "staging" / "0.2.0" / "Updater.exe"));
    }
  }
}

TEST_F(Protocol2, OlderRevisionIsRefused) {
  Archive(kStandin);
  ::setenv("LUMRIK_STANDIN_MODE", "refuse-prepare", 1);
  Publish(Payload());
  {
    // The scope ends this Manager before the next is built, so the later refusal cannot rest on
    // its members.
    Manager m(Opts());
    EXPECT_EQ(Check(m).error->code, "prepare_failed");  // verified; the revision is kept
  }
  uw::Payload older = Payload();
  older.Revision = 4;
  // Dated a day after the first release, so the refusal follows from revision 4 being below 5 and
  // not from the date.
  older.PublishedAt = "2026-12-02T10:00:00Z";
  Publish(older);
  Manager m(Opts());
  const Status s = Check(m);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "check_failed");
}

// The URLs fail in turn on the channel, the scheme and the missing v2 segment. The error must be
// present right after construction, with no check made.
TEST(Protocol2Config, SubscriptionMustBindEnvironmentAndChannel) {
  ScratchDir dir("protocol2-config");
  for (const char* url :
       {"https://rel.test/prod/beta/v2/latest.json", "http://rel.test/prod/stable/v2/latest.json",
        "https://rel.test/prod/stable/latest.json"}) {
    SCOPED_TRACE(url);
    Options o;
    o.Protocol = 2;
    o.Enabled = true;
    o.BuildType = "stable";
    o.ServerEnvironment = "prod";
    o.ReleaseChannel = "stable";
    o.ManifestURL = url;
    o.ManifestPublicKey = base::base64::Encode(std::string(32, 'k'));
    o.InstallDir = (dir.path / "install").string();
    o.UpdateDir = (dir.path / "update").string();
    Manager m(o);
    ASSERT_TRUE(m.Snapshot().error);
    EXPECT_EQ(m.Snapshot().error->code, "invalid_subscription");
  }
}

// The whole update with our own Updater: the download cut and resumed, the preparation
// and approval over the session, the install once the launcher has gone, the restart of
// the new launcher with its health file, and result.json.
TEST_F(Protocol2, EndToEndWithTheUpdater) {
  // The new launcher reports healthy by creating the file it is given.
  const std::string script =
      "#!/bin/sh\necho \"$LUMRIK_UPDATE_HEALTH_FILE\" > \"$0.restarted\"\n"
      ": > \"$LUMRIK_UPDATE_HEALTH_FILE\"\n";
  Archive(kUpdater, script);
  Publish(Payload());
  // Cuts the first download after a third of the archive, leaving a partial file to resume.
  server->SetFault(kArchivePath, Fault{.cut_after = std::int64_t(archive.size() / 3)});
  std::ofstream(install() / "config.json") << R"({"update":{"manifest_public_key":")"
                                           << base::base64::Encode(keys.public_key) << R"("}})";
  // Old contents make the later comparisons prove that both files were really replaced.
  std::ofstream(install() / "Launcher") << "old launcher";
  std::ofstream(install() / "Portvane") << "old portvane";

  // The launcher whose end the Updater waits for.
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  // The child becomes a 600-second sleep, longer than the waits below. If exec fails it leaves
  // through _exit, so it never runs the rest of the test or the parent's exit handlers.
  if (launcher == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Options o = Opts();
  o.LauncherPID = launcher;
  Manager m(o);
  Status s = Check(m);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "download_failed");
  s = Check(m);
  ASSERT_EQ(s.state, "ready") << (s.error ? s.error->message : "");
  std::vector<std::string> ranges;
  for (const auto& r : server->Requests())
    if (r.path == kArchivePath) ranges.push_back(r.range);
  ASSERT_EQ(ranges.size(), 2u);
  // For an archive of 3000 bytes the second request would be bytes=1000-, which shows that the
  // first third was kept and not fetched again.
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(archive.size() / 3) + "-");

  ASSERT_TRUE(m.Apply(true, true));
  ASSERT_TRUE(shutdown_requested.WaitFor(std::chrono::seconds(10)));
  const auto at = taskJSON().find(R"("updater_pid": )");
  ASSERT_NE(at, std::string::npos);
  const int updater_pid = std::atoi(taskJSON().c_str() + at + 15);
  m.Shutdown();
  // The launcher exits; the Updater installs, restarts it and ends.
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  // The child was reaped just before, because a killed child that is not waited for keeps its pid
  // as a zombie. The files below are settled only once the Updater has ended.
  ASSERT_TRUE(waitGone(updater_pid, std::chrono::seconds(120)));

  EXPECT_EQ(ReadFile(update() / "result.json"), R"({"status":"success","version":"0.2.0"})");
  // The archive entry payload/Launcher.exe is installed here under the name Launcher.
  EXPECT_EQ(ReadFile(install() / "Launcher"), script);
  EXPECT_EQ(ReadFile(install() / "Portvane"), "new portvane");
  // The script writes to its own path plus .restarted, so this file exists only if the new
  // launcher ran. It holds the health file path followed by echo's newline, hence the prefix
  // comparison.
  const std::string health = ReadFile(install() / "Launcher.restarted");
  EXPECT_TRUE(health.starts_with(update().string() + "/.health-")) << health;
  // A finished install must leave neither its journal nor its recovery record behind.
  EXPECT_FALSE(fs::exists(install() / ".lumrik-update" / "apply-journal.json"));
  EXPECT_FALSE(fs::exists(install() / ".lumrik-update" / "recovery-head.json"));
}

}  // namespace
}  // namespace lumrik::autoupdate
