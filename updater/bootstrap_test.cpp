// The bootstrap session with the real Updater on its standard streams: a prepare request
// is verified against the installation's own release key and bound to the archive and the
// Updater; only the prepared digest authorises the installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "testing/releasesign/releasesign.hpp"

// Handed to posix_spawn, so the Updater runs with the test's own environment.
extern char** environ;

namespace lumrik::updater {
namespace {

namespace fs = std::filesystem;
namespace uw = updatewire;

using base::testsupport::ReadFile;

// One Updater in bootstrap mode with pipes on its standard input and output.
class Session {
 public:
  // The child gets the pipes as descriptors 0 and 1. It must also drop its copies of the test's
  // ends: while it held the write end of its own input, it would never see that input close.
  explicit Session(const std::string& exe) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string arg = "--bootstrap-protocol=1";
    char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Only these two ends stay open in the test. With the child's ends closed here, read reports
    // end of file once the Updater has exited.
    to_ = in[1];
    from_ = out[0];
  }
  // The input is closed before waiting, so an Updater still reading for an apply request sees the
  // end and exits; the other way round, both sides would wait.
  ~Session() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Sends one framed request and reads until one whole reply has arrived. Bytes are not kept
  // between calls, which works because the Updater sends one reply for each request.
  template <class T>
  uw::BootstrapReply exchange(const T& request) {
    std::ostringstream frame;
    EXPECT_TRUE(updatebootstrap::WriteFrame(frame, request));
    const std::string bytes = frame.str();
    EXPECT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    char buffer[4096];
    while (true) {
      if (got.size() >= 4) {
        const auto* u = reinterpret_cast<const unsigned char*>(got.data());
        // The header is a big-endian length: 0, 0, 2, 10 means 522 bytes, so reading goes on until
        // 526 have arrived. A pipe may deliver them in several parts.
        const std::size_t n = (std::size_t{u[0]} << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
        if (got.size() >= 4 + n) break;
      }
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      // An Updater that exits without replying ends the loop here, and ReadFrame then fails the
      // expectation below instead of the test hanging.
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream in(got);
    uw::BootstrapReply reply;
    auto read = updatebootstrap::ReadFrame(in, reply);
    EXPECT_TRUE(read) << (read ? "" : read.error().Text());
    return reply;
  }
  // Closes the input, waits for the end and returns the exit code, or -1 when the process did not
  // exit normally.
  int wait() {
    ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Builds a complete, valid update from 1 to 2.0.0 in a scratch directory. The members are public
// so that the table of tampered cases can alter them from its lambdas.
class Bootstrap : public ::testing::Test {
 public:
  base::testsupport::ScratchDir scratch;
  fs::path install, update, staging;
  testing::releasesign::KeyPair keys;
  uw::PrepareRequest prepare;
  std::string archive_bytes, updater_bytes;

  void SetUp() override {
    install = scratch.path / "Lumrik";
    update = scratch.path / "appdata" / "Lumrik" / "Update";
    staging = update / "staging" / "2.0.0";
    fs::create_directories(install);
    fs::create_directories(staging);
    // Short markers stand in for the programs; "v1" and "g1" turning into "v2" and "g2" shows that
    // the installation ran.
    std::ofstream(install / "Launcher") << "v1";
    std::ofstream(install / "Portvane") << "g1";
    // Each SetUp makes a new pair. The public half goes into config.json, where the Updater looks
    // for its release key, and the private half signs the envelope.
    keys = testing::releasesign::Generate().value();
    std::ofstream(install / "config.json") << R"({"update":{"manifest_public_key":")" +
                                                  base::base64::Encode(keys.public_key) + R"("}})";
    // The real executable has to run from here, because it takes its own directory as the staging
    // directory and checks its own bytes against the release.
    fs::copy_file(LUMRIK_BIN_DIR "/Updater", staging / "Updater");
    updater_bytes = ReadFile(staging / "Updater");

    const std::string archive = (update / "downloads" / "Lumrik-Core-Update-2.0.0.zip").string();
    fs::create_directories(update / "downloads");
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // libzip does not copy these buffers and reads them only in zip_close, so they must live until
    // then; updater_bytes is a member and does.
    static const std::string launcher = "v2", gateway = "g2";
    const zip_int64_t entry = zip_file_add(
        za, "Updater.exe", zip_source_buffer(za, updater_bytes.data(), updater_bytes.size(), 0), 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(entry), ZIP_CM_STORE,
                             0);  // quick to build
    zip_file_add(za, "payload/Launcher.exe",
                 zip_source_buffer(za, launcher.data(), launcher.size(), 0), 0);
    zip_file_add(za, "payload/Portvane.exe",
                 zip_source_buffer(za, gateway.data(), gateway.size(), 0), 0);
    // The archive is written to disk at this point, so its bytes can be read and hashed only
    // afterwards.
    ASSERT_EQ(zip_close(za), 0);
    archive_bytes = ReadFile(archive);

    uw::Payload p = testing::releasesign::StablePayload();
    p.Version = "2.0.0";
    p.Revision = 1;
    p.PublishedAt = "2026-12-01T00:00:00Z";
    // Size and digest come from the finished archive. All payload members have to be set before
    // the envelope is signed, since a later change would not be covered.
    p.Pkg = {"zip", "https://rel.example/prod/packages/core/2.0.0/core.zip",
             static_cast<std::int64_t>(archive_bytes.size()), base::Sha256Hex(archive_bytes)};
    p.Updater = {"Updater.exe", 1, static_cast<std::int64_t>(updater_bytes.size()),
                 base::Sha256Hex(updater_bytes)};
    const std::string envelope =
        testing::releasesign::SignEnvelope(keys.private_key, base::json::EncodeRecord(p)).value();

    // Filled by position, so the values must follow the order of Binding's members. The digests
    // and the size repeat those of the signed payload, as the binding check requires.
    prepare.Bind = {1,
                    installstate::NewID().value(),
                    "00112233445566778899aabbccddeeff",
                    "Lumrik",
                    installstate::CurrentUser().value().SID,
                    0,
                    p.Pkg.SHA256,
                    p.Updater.SHA256,
                    p.Updater.Size};
    // Must name the same product, build type, environment and channel as StablePayload.
    prepare.Ident = {"Lumrik", "stable", "prod", "stable"};
    prepare.InstallDir = install.string();
    prepare.UpdateDir = update.string();
    prepare.ArchivePath = archive;
    prepare.ManifestURL = "https://rel.example/prod/stable/v2/latest.json";
    prepare.Envelope = base::base64::Encode(envelope);
    prepare.ParentPID = 0;
  }
};

TEST_F(Bootstrap, PreparedDigestAuthorisesTheInstallation) {
  Session s((staging / "Updater").string());
  const uw::BootstrapReply ready = s.exchange(prepare);
  ASSERT_EQ(ready.Status, "ready") << ready.Error;
  EXPECT_TRUE(uw::ValidDigest(ready.PreparedSHA256));
  EXPECT_EQ(ready.Bind, prepare.Bind);
  uw::ApplyRequest apply;
  apply.Bind = prepare.Bind;
  apply.PreparedSHA256 = ready.PreparedSHA256;
  const uw::BootstrapReply approved = s.exchange(apply);
  EXPECT_EQ(approved.Status, "approved") << approved.Error;
  // Waiting closes the input and returns after the installation has finished, so the files below
  // are in their final state.
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(ReadFile(install / "Launcher"), "v2");
  EXPECT_EQ(ReadFile(install / "Portvane"), "g2");
}

TEST_F(Bootstrap, ApplyWithAnotherDigestIsRefused) {
  Session s((staging / "Updater").string());
  const uw::BootstrapReply ready = s.exchange(prepare);
  ASSERT_EQ(ready.Status, "ready") << ready.Error;
  uw::ApplyRequest apply;
  apply.Bind = prepare.Bind;
  // The same hex value in capitals: the authorisation compares text, not the number behind it.
  apply.PreparedSHA256 = base::text::ToUpperASCII(ready.PreparedSHA256);
  const uw::BootstrapReply refused = s.exchange(apply);
  EXPECT_EQ(refused.Status, "failed");
  EXPECT_EQ(refused.Code, "authorization");
  // Waits first, so that no running Updater could still change the file checked next.
  s.wait();
  EXPECT_EQ(ReadFile(install / "Launcher"), "v1");
}

TEST_F(Bootstrap, TamperedPreparationsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Bootstrap&)> change;
    std::string code, error;
  };
  // Each case spoils one thing in a valid setup, and the expected code names the check that must
  // catch it. One byte appended to the archive, for instance, makes its size differ from the
  // signed one.
  const Case cases[] = {
      {"signed by another key",
       [](Bootstrap& t) {
         auto other = testing::releasesign::Generate().value();
         // Takes the payload out of the envelope and signs the same bytes with a foreign key, so
         // the signature is the only thing wrong.
         const std::string env = base::base64::Decode(t.prepare.Envelope).value();
         auto parsed = base::json::DecodeStrict<uw::Envelope>(env).value();
         t.prepare.Envelope = base::base64::Encode(
             testing::releasesign::SignEnvelope(other.private_key,
                                                base::base64::Decode(parsed.PayloadBase64).value())
                 .value());
       },
       "envelope", "invalid v2 release signature"},
      {"archive replaced",
       [](Bootstrap& t) { std::ofstream(t.prepare.ArchivePath, std::ios::app) << "x"; }, "archive",
       "file size or type mismatch"},
      {"binding names another archive",
       [](Bootstrap& t) { t.prepare.Bind.ArchiveSHA256 = std::string(64, 'c'); }, "binding",
       "bootstrap binding does not match the signed release"},
      {"another user", [](Bootstrap& t) { t.prepare.Bind.UserSID = "uid:4242"; }, "identity",
       "bootstrap session belongs to another user"},
      {"another subscription", [](Bootstrap& t) { t.prepare.Ident.Channel = "beta"; }, "envelope",
       "release does not match the subscribed identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once per test, not per case, so the loop rebuilds everything itself.
    // SetUp assigns afresh every request field the cases change, and clearing the directory
    // removes an altered archive.
    TearDown();
    fs::remove_all(scratch.path);
    fs::create_directories(scratch.path);
    SetUp();
    c.change(*this);
    Session s((staging / "Updater").string());
    const uw::BootstrapReply reply = s.exchange(prepare);
    EXPECT_EQ(reply.Status, "failed");
    EXPECT_EQ(reply.Code, c.code);
    EXPECT_EQ(reply.Error, c.error);
    // A refusal echoes the binding as it was sent, altered or not.
    EXPECT_EQ(reply.Bind, prepare.Bind);
    s.wait();
  }
}

}  // namespace
}  // namespace lumrik::updater
