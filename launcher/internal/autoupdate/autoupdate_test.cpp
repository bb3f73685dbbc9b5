/*
 * Drives a Manager against a test release server with signed manifests and a zip bundle, then
 * checks the published status, the files below the update folder and the recorded Updater start.
 * UpdateTest publishes a valid release in SetUp; its tests change the manifest, the archive, the
 * faults or the stored files and look at the outcome. A new Manager over the same folder plays the
 * next launcher run, because task.json, the download and the staging folder outlive the object.
 * The ManagerConfig and Formats tests use no server: they cover refused options and the parsing
 * functions, in places down to the exact error text.
 */
#include "launcher/internal/autoupdate/autoupdate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/base64.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"
#include "launcher/internal/autoupdate/testsupport_test.hpp"
#include "testing/releaseserver/releaseserver.hpp"
#include "testing/releasesign/releasesign.hpp"

namespace lumrik::autoupdate {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using base::testsupport::ScratchDir;
using testing::releaseserver::Fault;
using testing::releaseserver::Server;
using testsupport::Check;
using testsupport::MakeZip;
using testsupport::Recorder;
using testsupport::RecordingStarter;

constexpr const char* kManifestPath = "/stable/latest.json";
constexpr const char* kArchivePath = "/stable/0.2.0/Lumrik-Core-Update-prod-0.2.0.zip";

std::string defaultBundle(const fs::path& dir) {
  // Some bulk, so a cut in the middle of the body is a real partial download.
  std::string launcher(300000, '\0');
  // The pattern is fixed, so a failure repeats. The shift drops the low three bits: i = 1 gives
  // 7919 >> 3 = 989, of which the low byte 221 is stored.
  for (std::size_t i = 0; i < launcher.size(); ++i) launcher[i] = char((i * 7919) >> 3);
  // One entry name uses a backslash on purpose; the first test expects it unpacked as
  // payload/Portvane.exe, so extraction has to take it as a folder separator.
  return MakeZip(dir, {{"Updater.exe", "updater"},
                       {"payload/Launcher.exe", launcher},
                       {"payload\\Portvane.exe", "portvane"}});
}

struct ManifestFields {
  std::string version = "0.2.0";
  std::string minimum;
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string url;  // the versioned relative path when empty
  std::int64_t size = 0;
  std::string sha256;
  std::string extra;  // raw members appended to the object
};

// Joins the members as raw text without escaping, so the values must already be valid inside JSON
// strings. The extra text goes in after the package object and has to bring its own leading comma.
std::string manifestJSON(const ManifestFields& f) {
  std::string out =
      R"({"schema":1,"version":")" + f.version + R"(","published_at":")" + f.published_at + R"(")";
  if (!f.minimum.empty()) out += R"(,"minimum_supported_version":")" + f.minimum + R"(")";
  out += R"(,"package":{"url":")" + f.url + R"(","size":)" + std::to_string(f.size) +
         R"(,"sha256":")" + f.sha256 + R"("})" + f.extra + "}";
  return out;
}

class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Publish reads the server, the keys and the bundle, so all three must be set before it runs.
    server = Server::Start().value();
    keys = testing::releasesign::Generate().value();
    bundle = defaultBundle(dir.path);
    Publish({});
  }

  // Serves a manifest (and its signature made with key, the release key by default).
  void Publish(ManifestFields f, std::optional<std::string> key = std::nullopt) {
    // Empty fields and a zero size are filled from the current bundle, so a test names only what
    // it wants to differ. A size of zero cannot be published this way; ManifestRefusals builds its
    // own documents for that.
    if (f.url.empty()) f.url = f.version + "/Lumrik-Core-Update-prod-" + f.version + ".zip";
    if (f.size == 0) f.size = std::int64_t(bundle.size());
    if (f.sha256.empty()) f.sha256 = base::Sha256Hex(bundle);
    const std::string doc = manifestJSON(f);
    server->Put(kManifestPath, doc);
    // The signature covers the exact bytes served as the manifest, so both must come from the same
    // doc string.
    server->Put(std::string(kManifestPath) + ".sig",
                base::base64::Encode(
                    testing::releasesign::Sign(key.value_or(keys.private_key), doc).value()));
    // The archive goes to the 0.2.0 address whatever version the manifest names. Manifests for
    // 0.3.0 or 0.1.0 therefore point at an address without an archive, and their tests must be
    // decided before any download.
    server->Put(kArchivePath, bundle);
  }

  Options Opts() {
    Options o;
    o.Enabled = true;
    o.BuildType = "stable";
    o.CurrentVersion = "0.1.0";
    o.ManifestURL = server->URL(kManifestPath);
    o.ManifestPublicKey = base::base64::Encode(keys.public_key);
    o.InstallDir = (dir.path / "install").string();
    // The update folder lies beside the install folder, since a Manager refuses either one inside
    // the other.
    o.UpdateDir = (dir.path / "update").string();
    o.HTTP = NewSystemHTTPClient(std::chrono::seconds(10));
    // Every Manager of a test shares this starter, so its recorded calls and its refuse flag carry
    // over from one simulated run to the next.
    o.StartProcess = starter;
    // Short enough for the stalled download to end quickly, while the hour below keeps a mandatory
    // apply from firing during a test.
    o.DownloadStallLimit = std::chrono::milliseconds(300);
    o.MandatoryApplyDelay = std::chrono::hours(1);
    return o;
  }

  fs::path Staging() const { return dir.path / "update" / "staging" / "0.2.0"; }
  fs::path Package() const {
    // The local name lacks the "prod" part that the served archive carries.
    return dir.path / "update" / "downloads" / "Lumrik-Core-Update-0.2.0.zip";
  }
  std::string TaskJSON() const { return ReadFile(dir.path / "update" / "task.json"); }

  ScratchDir dir{"autoupdate"};
  std::unique_ptr<Server> server;
  testing::releasesign::KeyPair keys;
  std::string bundle;
  std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
};

// The whole path: check, a download cut off and resumed, staging, restart with the staged
// update, and the Updater start with its argument list.
TEST_F(UpdateTest, CheckDownloadResumeStageAndApply) {
  // The second Check succeeds although nothing clears the fault, so the test relies on a fault
  // hitting one request only.
  server->SetFault(kArchivePath, Fault{.cut_after = std::int64_t(bundle.size() / 2)});
  {
    Manager m(Opts());
    Recorder rec;
    m.SetObserver(std::ref(rec));
    Status s = Check(m);
    EXPECT_EQ(s.state, "error");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, "download_failed");
    EXPECT_EQ(s.latest_version, "0.2.0");
    // The half that arrived stays on disk after the failure; the next Check continues from it.
    EXPECT_EQ(fs::file_size(Package()), bundle.size() / 2);

    s = Check(m);
    EXPECT_EQ(s.state, "ready");
    EXPECT_EQ(s.allowed_actions, std::vector<std::string>{"apply"});
    ASSERT_TRUE(s.progress);
    EXPECT_EQ(s.progress->percent, 100);
    EXPECT_EQ(ReadFile(Staging() / "payload" / "Portvane.exe"), "portvane");
#ifndef _WIN32
    // The staged programs are started as they are: the Updater by this manager.
    for (const char* program : {"Updater.exe", "payload/Launcher.exe", "payload/Portvane.exe"})
      EXPECT_NE(fs::status(Staging() / program).permissions() & fs::perms::owner_exec,
                fs::perms::none)
          << program;
#endif
    EXPECT_EQ(ReadFile(Package()), bundle);
    EXPECT_NE(TaskJSON().find(R"("phase": "ready")"), std::string::npos);

    // Every publication raised the revision by exactly one.
    const auto seen = rec.Seen();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].revision, i + 1);
    // Together with the loop this shows that no change bypassed the observer: revisions run 1, 2,
    // 3 and so on, and the last one seen is the current one.
    EXPECT_EQ(m.Snapshot().revision, seen.size());
  }
  std::vector<std::string> ranges;
  // The manifest and signature requests are left out, so that only the two archive requests are
  // compared.
  for (const auto& r : server->Requests())
    if (r.path == kArchivePath) ranges.push_back(r.range);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  // The range starts at the first byte not yet on disk and is open-ended: a bundle of 1001 bytes
  // is cut at 500 and continued with "bytes=500-".
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(bundle.size() / 2) + "-");

  Options o = Opts();
  o.LauncherPID = 77;
  Manager restarted(o);
  // No Check has run on this Manager, so "ready" can only come from what the earlier one left on
  // disk.
  EXPECT_EQ(restarted.Snapshot().state, "ready");
  EXPECT_TRUE(restarted.ShouldApplyAtStartup());
  ASSERT_TRUE(restarted.Apply(true, false));
  ASSERT_EQ(starter->calls.size(), 1u);
  const auto& call = starter->calls[0];
  EXPECT_EQ(call.executable, (Staging() / "Updater.exe").string());
  EXPECT_EQ(call.working_dir, Staging().string());
  // The whole vector is compared, so the order and spelling of the options are fixed. The value 77
  // is the LauncherPID set above, and the last entry follows from Apply's first argument.
  const std::vector<std::string> want = {"--wait-pid",       "77",
                                         "--install-dir",    o.InstallDir,
                                         "--staging-dir",    Staging().string(),
                                         "--update-dir",     o.UpdateDir,
                                         "--target-version", "0.2.0",
                                         "--launcher-name",  "Launcher.exe",
                                         "--gateway-name",   "Portvane.exe",
                                         "--wait-timeout",   "17m",
                                         "--restart=true"};
  EXPECT_EQ(call.args, want);
  EXPECT_EQ(restarted.Snapshot().state, "applying");
  EXPECT_TRUE(restarted.BlocksBusinessOperations());
  // The process ID given by the starter must reach task.json, because a later run restores an
  // unfinished apply from that record.
  EXPECT_NE(TaskJSON().find(R"("updater_pid": 4242)"), std::string::npos);
}

// A range request starting at the end of a complete file would ask for bytes that do not exist.
// The file goes straight to the digest check instead, so the archive address is never requested.
TEST_F(UpdateTest, CompleteDownloadIsNotResumedPastItsEnd) {
  fs::create_directories(Package().parent_path());
  std::ofstream(Package(), std::ios::binary) << bundle;
  Manager m(Opts());
  EXPECT_EQ(Check(m).state, "ready");
  for (const auto& r : server->Requests()) EXPECT_NE(r.path, kArchivePath);
}

// A partial file that the server will not continue, or that holds other bytes than the
// archive's start, still ends in a verified archive or a refusal, never in a mix.
TEST_F(UpdateTest, PartialFilesAreContinuedOnlyWhenTheyFit) {
  const std::string half = bundle.substr(0, bundle.size() / 2);
  struct Case {
    const char* name;
    std::string partial;
    bool ignore_range;
    std::string state;
  };
  // With the range ignored the server sends the whole body, which must replace the partial file
  // and not be appended to it. The foreign bytes have the right length, so the joined file has the
  // right size and only the digest shows the mix.
  const Case cases[] = {
      {"range ignored", half, true, "ready"},
      {"range honoured", half, false, "ready"},
      {"foreign bytes continued", std::string(half.size(), 'x'), false, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the task record and archive of the one before.
    fs::remove_all(dir.path / "update");
    fs::create_directories(Package().parent_path());
    std::ofstream(Package(), std::ios::binary) << c.partial;
    if (c.ignore_range) server->SetFault(kArchivePath, Fault{.ignore_range = true});
    Manager m(Opts());
    const Status s = Check(m);
    EXPECT_EQ(s.state, c.state);
    if (c.state == "ready") {
      EXPECT_EQ(ReadFile(Package()), bundle);
    } else {
      EXPECT_EQ(s.error->code, "hash_mismatch");
      // The mixed file must be gone, or it would be taken for a complete download next time.
      EXPECT_FALSE(fs::exists(Package()));
    }
  }
}

TEST_F(UpdateTest, StalledBodyEndsTheDownload) {
  // The body stops after 1000 bytes without ending, so only the 300 ms stall limit from Opts can
  // finish this check.
  server->SetFault(kArchivePath, Fault{.hold_after = 1000});
  Manager m(Opts());
  const Status s = Check(m);
  // Released before the first ASSERT, which could leave the test early with the answer still held.
  server->Release();
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "download_failed");
  // The next check is admitted and finishes the download.
  EXPECT_EQ(Check(m).state, "ready");
}

TEST_F(UpdateTest, DownloadAndCheckRefusals) {
  struct Case {
    const char* name;
    std::function<void(UpdateTest&)> setup;
    const char* code;
  };
  // The code tells how far an update got: check_failed while the manifest is fetched and verified,
  // download_failed during the transfer, hash_mismatch on a complete file, package_prepare_failed
  // when the bundle is unpacked.
  const std::vector<Case> cases = {
      {"signed with another key",
       [](UpdateTest& t) { t.Publish({}, testing::releasesign::Generate()->private_key); },
       "check_failed"},
      {"unknown member", [](UpdateTest& t) { t.Publish({.extra = R"(,"channel":"x")"}); },
       "check_failed"},
      {"member in another case",
       [](UpdateTest& t) { t.Publish({.extra = R"(,"Version":"9.0.0")"}); }, "check_failed"},
      {"tampered archive",
       [](UpdateTest& t) {
         t.Publish({});
         std::string bad = t.bundle;
         // Flipping one bit keeps the size equal to the announced one, so the digest is the only
         // check that can fail.
         bad[bad.size() / 2] ^= 1;
         t.server->Put(kArchivePath, bad);
       },
       "hash_mismatch"},
      {"archive larger than announced",
       [](UpdateTest& t) { t.Publish({.size = std::int64_t(t.bundle.size()) - 10}); },
       "download_failed"},
      {"archive smaller than announced",
       [](UpdateTest& t) {
         // Ten bytes more are announced than served, so the body ends short and the case is
         // decided by size, before any digest.
         t.Publish({.size = std::int64_t(t.bundle.size()) + 10,
                    .sha256 = base::Sha256Hex(t.bundle + std::string(10, 'x'))});
       },
       "download_failed"},
      {"bundle missing the Updater",
       [](UpdateTest& t) {
         // The bundle is replaced before Publish, so size and digest match and the failure comes
         // only from the missing Updater.
         t.bundle =
             MakeZip(t.dir.path, {{"payload/Launcher.exe", "l"}, {"payload/Portvane.exe", "p"}});
         t.Publish({});
       },
       "package_prepare_failed"},
      {"server error on the manifest",
       [](UpdateTest& t) { t.server->SetFault(kManifestPath, Fault{.status = 500}); },
       "check_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path / "update");
    // Undoes the previous case: one of them replaces the bundle and others change the served
    // manifest or archive.
    bundle = defaultBundle(dir.path);
    Publish({});
    c.setup(*this);
    Manager m(Opts());
    const Status s = Check(m);
    EXPECT_EQ(s.state, "error");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, c.code);
    // Whatever the stage of the refusal, nothing may be left where a later run would look for a
    // staged update.
    EXPECT_FALSE(fs::exists(Staging()));
    if (std::string_view(c.code) == "hash_mismatch") {
      EXPECT_FALSE(fs::exists(Package()));
    }
  }
}

TEST_F(UpdateTest, RedirectsStayInTheReleaseOrigin) {
  auto other = Server::Start().value();
  other->Put("/elsewhere.zip", bundle);
  server->Put("/moved.zip", bundle);
  {
    server->Redirect(kArchivePath, "/moved.zip");
    Manager m(Opts());
    EXPECT_EQ(Check(m).state, "ready");
  }
  // The first part left a complete archive, and with it in place the second part would never ask
  // for the redirected address.
  fs::remove_all(dir.path / "update");
  {
    server->Redirect(kArchivePath, other->URL("/elsewhere.zip"));
    Manager m(Opts());
    const Status s = Check(m);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, "download_failed");
    // The refusal must come before the foreign address is contacted, not after its answer.
    EXPECT_TRUE(other->Requests().empty());
  }
  {
    // Nine redirects are followed, a tenth is refused.
    for (int i = 0; i < 10; ++i)
      server->Redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1));
    server->Put("/hop9", "x");
    auto owned = NewSystemHTTPClient(std::chrono::seconds(5));
    HTTPClient& client = *owned;
    base::http::Request r;
    r.url = server->URL("/hop1");
    EXPECT_TRUE(DoFollowing(client, base::Context::Background(), r, server->Origin()));
    r.url = server->URL("/hop0");
    auto refused = DoFollowing(client, base::Context::Background(), r, server->Origin());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "too many update redirects");
  }
}

TEST_F(UpdateTest, OlderDescriptionIsRefusedAndWithdrawnStageIsDropped) {
  {
    // Verified once (the download fails, the publication time is kept with the task).
    server->SetFault(kArchivePath, Fault{.status = 404});
    Manager m(Opts());
    EXPECT_EQ(Check(m).error->code, "download_failed");
    // The version is higher, but the date is a month before the 2026-12-01 already verified. The
    // publication time decides, so the description is refused.
    Publish({.version = "0.3.0", .published_at = "2026-11-01T10:00:00Z"});
    EXPECT_EQ(Check(m).error->code, "check_failed");
  }
  {
    // A later run still knows the newest publication time.
    Manager m(Opts());
    EXPECT_EQ(Check(m).error->code, "check_failed");
    // With its offset this is 09:00 UTC on 2 December, later than the verified 10:00 UTC on 1
    // December, so it is accepted.
    Publish({.published_at = "2026-12-02T10:00:00+01:00"});
    EXPECT_EQ(Check(m).state, "ready");
  }
  // The release is withdrawn: the next description names the installed version.
  Publish({.version = "0.1.0", .published_at = "2026-12-03T00:00:00Z"});
  Manager m(Opts());
  // True at this point because the stage of the earlier run is restored; only the check begun by
  // Start learns of the withdrawal.
  EXPECT_TRUE(m.ShouldApplyAtStartup());
  m.Start(base::Context::Background());
  // The check runs on a thread of the Manager, so the state and the staging folder are settled
  // only after this wait.
  m.WaitIdle();
  EXPECT_EQ(m.Snapshot().state, "idle");
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_FALSE(m.ApplyOnExit());
  EXPECT_TRUE(starter->calls.empty());
  m.Shutdown();
}

// Each block is a separate launcher run, so the count of failed start-up applies has to survive in
// the task record. The first refusal leaves the update ready for another try, the second ends in
// "error", and a third run no longer tries.
TEST_F(UpdateTest, FailedStartupAppliesStopAfterTwo) {
  {
    Manager m(Opts());
    ASSERT_EQ(Check(m).state, "ready");
  }
  starter->refuse = true;
  {
    Manager m(Opts());
    ASSERT_TRUE(m.ShouldApplyAtStartup());
    EXPECT_FALSE(m.Apply(true, false));
    EXPECT_EQ(m.Snapshot().error->code, "apply_start_failed");
    EXPECT_EQ(m.Snapshot().state, "ready");
  }
  {
    Manager m(Opts());
    ASSERT_TRUE(m.ShouldApplyAtStartup());
    EXPECT_FALSE(m.Apply(true, false));
    const Status s = m.Snapshot();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.error->code, "apply_failed");
    // The final message must still carry the starter's own reason.
    EXPECT_NE(s.error->message.find("updater startup was rejected"), std::string::npos);
  }
  Manager m(Opts());
  EXPECT_FALSE(m.ShouldApplyAtStartup());
  EXPECT_NE(TaskJSON().find(R"("phase": "failed")"), std::string::npos);
}

TEST(ManagerConfig, RefusedConfigurations) {
  ScratchDir dir("autoupdate-config");
  // Only the length matters here, as no signature is checked: 32 bytes are accepted, while "AAAA"
  // in the cases below decodes to three.
  const std::string key = base::base64::Encode(std::string(32, 'k'));
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"update dir inside install dir", [&](Options& o) { o.UpdateDir = o.InstallDir + "/upd"; },
       "invalid_update_directory"},
      {"install dir inside update dir", [&](Options& o) { o.InstallDir = o.UpdateDir + "/inst"; },
       "invalid_update_directory"},
      {"manifest address with query",
       [](Options& o) { o.ManifestURL = "https://r.example/latest.json?x"; },
       "invalid_manifest_url"},
      {"short key", [](Options& o) { o.ManifestPublicKey = "AAAA"; }, "invalid_public_key"},
      {"bad version", [](Options& o) { o.CurrentVersion = "01.2.3"; }, "invalid_current_version"},
      {"protocol 3", [](Options& o) { o.Protocol = 3; }, "unsupported_update_protocol"},
      {"unknown product", [](Options& o) { o.BuildType = "beta"; }, "invalid_product"},
  };
  // Each case starts from fresh, acceptable options and changes one thing, so the code belongs to
  // that change alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Enabled = true;
    o.BuildType = "stable";
    o.ManifestURL = "https://r.example/stable/latest.json";
    o.ManifestPublicKey = key;
    o.InstallDir = (dir.path / "install").string();
    o.UpdateDir = (dir.path / "update").string();
    c.change(o);
    // The constructor does not throw on bad options; it reports them through the status, and the
    // Manager then starts no check.
    Manager m(o);
    const Status s = m.Snapshot();
    EXPECT_EQ(s.state, "error");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, c.code);
    EXPECT_TRUE(s.allowed_actions.empty());
    EXPECT_FALSE(m.CheckAsync().started);
  }
  // Default options have Enabled false, which is a refusal of its own and no configuration error.
  Manager disabled(Options{});
  EXPECT_TRUE(base::Is(disabled.CheckAsync().error, ErrDisabled));
  EXPECT_FALSE(disabled.BlocksBusinessOperations());
}

TEST(Formats, VersionsAndAddresses) {
  // Spaces are trimmed and a "v" is put in front, but a missing patch number is not filled in.
  EXPECT_EQ(NormalizeVersion(" 1.2 ").value(), "v1.2");
  EXPECT_EQ(NormalizeVersion("1.2.3-rc.1+b7").value(), "v1.2.3-rc.1+b7");
  // A pre-release needs all three numbers, a number may not begin with a zero, and a fourth part
  // is not allowed.
  for (const char* bad : {"1.2-rc.1", "01.2.3", "1.2.3.4"}) {
    auto r = NormalizeVersion(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "\"" + std::string(bad) + "\" is not semantic versioning");
  }
  // Only the plus sign is replaced here; dots stay as they are.
  EXPECT_EQ(SafeVersion("1.2.3+build.5"), "1.2.3_build.5");
  // An empty query or a percent escape is enough for refusal. The ftp address further down has a
  // proper path and fails on its scheme, with a text of its own.
  for (const char* bad : {"https://r.example/latest.json?", "https://r.example/latest.json#f",
                          "https://r.example/latest.json/", "https://r.example/a%20b/latest.json",
                          "https://r.example/a/../latest.json", "https://r.example/latest.JSON",
                          "https://u@r.example/latest.json"}) {
    auto r = ParseManifestURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "manifest URL must be a canonical URL ending in latest.json");
  }
  EXPECT_EQ(ParseManifestURL("ftp://r.example/latest.json").error().Text(),
            "manifest URL must use HTTP or HTTPS");
  const std::string base = "https://r.example/stable/latest.json";
  // The package address is resolved against the manifest's folder. The version is passed with its
  // "v", while the path carries it without.
  EXPECT_EQ(ResolveArtifactURL(base, "0.2.0/Lumrik-Core-Update-prod-0.2.0.zip", "v0.2.0", "stable")
                .value(),
            "https://r.example/stable/0.2.0/Lumrik-Core-Update-prod-0.2.0.zip");
  // The first address would resolve to the accepted file by ordinary URL rules, yet it is refused
  // for its form.
  for (const char* bad : {"./0.2.0/Lumrik-Core-Update-prod-0.2.0.zip",
                          "/0.2.0/Lumrik-Core-Update-prod-0.2.0.zip", "ftp://x.example/a.zip"})
    EXPECT_FALSE(ResolveArtifactURL(base, bad, "v0.2.0", "stable")) << bad;
  // Ten o'clock at +01:00 is nine o'clock UTC, so both texts must give the same count of
  // nanoseconds.
  EXPECT_EQ(ParseRFC3339("2026-12-02T10:00:00+01:00").value(),
            ParseRFC3339("2026-12-02T09:00:00Z").value());
}

TEST(Formats, ManifestRefusals) {
  const auto keys = testing::releasesign::Generate().value();
  const std::string url = "https://r.example/stable/latest.json";
  const std::string digest(64, 'a');
  struct Case {
    std::string doc;
    std::string error;
  };
  const std::string pkg = R"("package":{"url":"0.2.0/Lumrik-Core-Update-prod-0.2.0.zip","size":)";
  // The schema and size are inserted unquoted and so become JSON numbers; the tail follows the
  // closing brace, outside the object.
  const auto doc = [&](std::string schema, std::string published, std::string size, std::string sha,
                       std::string tail = "") {
    return R"({"schema":)" + schema + R"(,"version":"0.2.0","published_at":")" + published +
           R"(",)" + pkg + size + R"(,"sha256":")" + sha + R"("}})" + tail;
  };
  // The year 1 date counts as a missing one. The size 536870913 is one byte over 512 MiB, and the
  // shortened digest has 63 digits where 64 are needed.
  const std::vector<Case> cases = {
      {doc("2", "2026-01-01T00:00:00Z", "5", digest), "unsupported update manifest schema 2"},
      {doc("1", "0001-01-01T00:00:00Z", "5", digest), "manifest published_at is required"},
      {doc("1", "2026-01-01T00:00:00Z", "0", digest),
       "package size 0 is outside the supported range"},
      {doc("1", "2026-01-01T00:00:00Z", "536870913", digest),
       "package size 536870913 is outside the supported range"},
      {doc("1", "2026-01-01T00:00:00Z", "5", digest.substr(1)), "package sha256 is invalid"},
      {doc("1", "2026-01-01T00:00:00Z", "5", digest, " {}"),
       "update manifest contains trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each faulty document is properly signed, so the error must come from its content.
    const std::string sig = testing::releasesign::Sign(keys.private_key, c.doc).value();
    auto r = VerifyAndParseManifest(c.doc, sig, keys.public_key, url, "stable");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The signature is checked before any of the document is read.
  const std::string broken = "{not json";
  // A genuine signature, but of another text. Were the document parsed first, the error would be
  // about its JSON.
  const std::string sig = testing::releasesign::Sign(keys.private_key, "other").value();
  EXPECT_EQ(VerifyAndParseManifest(broken, sig, keys.public_key, url, "stable").error().Text(),
            "manifest signature is invalid");
  // The digest is given in capitals with spaces around it; it must come back trimmed and in lower
  // case, equal to the string of 64 "a" characters.
  const std::string good = doc("1", "2026-01-01T00:00:00Z", "5", " " + std::string(64, 'A') + " ");
  auto m = VerifyAndParseManifest(good, testing::releasesign::Sign(keys.private_key, good).value(),
                                  keys.public_key, url, "stable");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Package.SHA256, digest);
  EXPECT_EQ(m->Package.URL, "https://r.example/stable/0.2.0/Lumrik-Core-Update-prod-0.2.0.zip");
}

}  // namespace
}  // namespace lumrik::autoupdate

namespace lumrik::autoupdate {
namespace {

// A restored installation whose Updater ends without finishing must not hold business
// operations back for the rest of the run.
TEST_F(UpdateTest, RestoredApplyWhoseUpdaterEndsGoesToFailed) {
  // A real process is needed, because the Manager has to notice that the recorded process ID has
  // ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit if the program cannot be started, so it never runs the remaining
  // tests or the parent's exit handlers.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::create_directories(dir.path / "update");
  // The record is written by hand in the state an interrupted run would leave. No download
  // happens, so the size and digest only need a plausible form.
  std::ofstream(dir.path / "update" / "task.json")
      << R"({"version":"0.2.0","phase":"applying","mandatory":false,"package":{"url":")"
      << server->URL(kArchivePath) << R"(","size":5,"sha256":")" << std::string(64, 'a')
      << R"("},"updater_pid":)" << child << R"(,"updated_at":"2026-01-01T00:00:00Z"})";
  Manager m(Opts());
  Recorder rec;
  m.SetObserver(std::ref(rec));
  // The constructor restores this state from task.json, before Start is called.
  ASSERT_EQ(m.Snapshot().state, "applying");
  EXPECT_TRUE(m.ApplyInProgress());
  EXPECT_TRUE(m.BlocksBusinessOperations());
  // Started while the child is alive, so its end has to be noticed during the run. The child is
  // then killed and also reaped, since an unreaped process keeps its ID.
  m.Start(base::Context::Background());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The change is published from another thread, so the test waits for it through the observer.
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return s.state == "error"; }));
  const Status s = m.Snapshot();
  EXPECT_EQ(s.error->code, "apply_interrupted");
  // The offered action is now "recover" instead of "apply", and business operations are free again
  // although the installation did not finish.
  EXPECT_EQ(s.allowed_actions, std::vector<std::string>{"recover"});
  EXPECT_FALSE(m.BlocksBusinessOperations());
  EXPECT_NE(TaskJSON().find(R"("phase": "failed")"), std::string::npos);
  m.Shutdown();
}

}  // namespace
}  // namespace lumrik::autoupdate
