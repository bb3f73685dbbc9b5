#include "internal/updatebootstrap/updatebootstrap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"

namespace lumrik::updatebootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
std::string errorText(const base::Result<T>& r) {
  // Success becomes the empty string, so one comparison checks both the outcome and the message: a
  // row that wants "" fails with the actual error text when the call fails.
  return r ? "" : r.error().Text();
}

// Joined by the preprocessor, so LUMRIK_BIN_DIR must be defined as a quoted string literal.
const std::string kStandin = LUMRIK_BIN_DIR "/updater_standin";

TEST(Arguments, Rules) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string want_value;
    std::string want_error;
  };
  // Both spellings, "--name value" and "--name=value", are covered. A value of blanks counts as
  // missing, and one use of each spelling together counts as a duplicate.
  const Case cases[] = {
      {{"--update-dir", "/u"}, "/u", ""},
      {{"--update-dir=/u", "--x"}, "/u", ""},
      {{"--x"}, "", "updater argument --update-dir is required"},
      {{"--update-dir="}, "", "updater argument --update-dir requires a value"},
      {{"--update-dir=  "}, "", "updater argument --update-dir requires a value"},
      {{"--x", "--update-dir"}, "", "updater argument --update-dir requires a value"},
      {{"--update-dir", "/a", "--update-dir=/b"},
       "",
       "updater argument --update-dir is duplicated"},
  };
  for (const Case& c : cases) {
    auto r = UniqueArgument(c.args, "--update-dir");
    EXPECT_EQ(errorText(r), c.want_error);
    if (r) {
      EXPECT_EQ(*r, c.want_value);
    }
  }
  // A name matches only as a whole or up to its "=". The longer --startup-handshake-probe shares
  // the beginning and must not count.
  EXPECT_TRUE(HasArgument({"--startup-handshake=/x"}, "--startup-handshake"));
  EXPECT_FALSE(HasArgument({"--startup-handshake-probe"}, "--startup-handshake"));
}

// Each row starts the stand-in Updater for real with a behaviour and checks the outcome.
class Handshake : public ::testing::Test {
 protected:
  base::testsupport::ScratchDir dir;
  std::string update() { return dir.path.string(); }
  // The 10ms poll keeps the rows quick. The limit matters only for modes that never reach a
  // decision.
  base::Result<Started> start(const std::string& mode, Duration limit = 5s) {
    return StartWithHandshake(kStandin, {"--update-dir", update(), "--mode=" + mode}, update(),
                              limit, 10ms);
  }
  // Each comparison adds 0 or 1, so this counts the directory entries whose name begins with
  // ".startup-".
  int leftovers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
      n += e.path().filename().string().starts_with(".startup-");
    return n;
  }
};

TEST_F(Handshake, Table) {
  struct Case {
    std::string mode;
    Duration limit;
    std::string want;  // empty: approved
  };
  // The modes "never" and "locked" can end only by the time limit, so they get 300ms. The others
  // must be decided well within 5s, otherwise the timeout text would replace the wanted one.
  const Case cases[] = {
      {"approve", 5s, ""},
      {"partial", 5s, ""},
      {"refuse", 5s, "updater startup was rejected: disk full"},
      {"refuse-empty", 5s, "updater startup was rejected: startup approval failed"},
      {"approve-error", 5s, "approved updater startup handshake contains an error"},
      {"capital", 5s, "unsupported updater startup handshake status \"APPROVED\""},
      {"member", 5s, "read updater startup handshake: json: unknown field \"extra\""},
      {"big", 5s, "read updater startup handshake: updater startup handshake size is invalid"},
      {"trailing", 5s,
       "read updater startup handshake: updater startup handshake contains trailing data"},
      {"never", 300ms, "updater startup approval timed out"},
      {"locked", 300ms, "updater startup approval timed out"},
      {"exit0", 5s, "updater bootstrap exited before startup approval"},
      {"exit3", 5s, "updater bootstrap exited before startup approval: exit status 3"},
  };
  for (const Case& c : cases) {
    auto r = start(c.mode, c.limit);
    EXPECT_EQ(errorText(r), c.want) << c.mode;
    if (r) {
      EXPECT_TRUE(Alive(r->identity)) << c.mode << ": an approved Updater keeps running";
      // Destroying the handle would leave the process running. WaitFor is tested for holding a
      // value, not for the value itself: a killed child reports -1, which still passes, while
      // nullopt after 5s fails.
      r->process.Kill();
      EXPECT_TRUE(r->process.WaitFor(5s)) << c.mode;
    }
    EXPECT_EQ(leftovers(), 0) << c.mode << ": the handshake file is removed on every way out";
  }
  // The text carries the Updater's own reason after the colon, so callers recognise a refusal by
  // the error's identity; this checks that adding the reason keeps it.
  auto refused = start("refuse");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrStartupRejected));
}

TEST_F(Handshake, StartRefusesArgumentsItMustAddItself) {
  auto r = StartWithHandshake(kStandin, {"--update-dir", update(), "--startup-handshake=/x"},
                              update(), 1s, 10ms);
  EXPECT_EQ(errorText(r), "updater startup handshake argument is already present");
  // HandshakeTimeout is 1020s, so 1021s is the first whole second above the limit and is refused
  // as an argument.
  EXPECT_EQ(
      errorText(StartWithHandshake(kStandin, {"--update-dir", update()}, update(), 1021s, 10ms)),
      "updater startup handshake timeout is invalid");
}

TEST_F(Handshake, UpdateVariablesStayWithTheLauncher) {
  ::setenv("LUMRIK_UPDATE_PROBE", "1", 1);
  ::setenv("LUMRIK_UPDATE_HEALTH_FILE", "/tmp/x", 1);
  auto r = start("env");
  ::unsetenv("LUMRIK_UPDATE_PROBE");
  ::unsetenv("LUMRIK_UPDATE_HEALTH_FILE");
  EXPECT_EQ(errorText(r), "");
  if (r) r->process.Kill();
}

TEST(Probe, ExitCodesAndTimeLimit) {
  struct Case {
    const char* probe;
    std::string want;
    Capability capability;
  };
  // Exit code 2 is a successful answer meaning legacy, whereas 1 is a failed probe. The kUnknown
  // in the failing rows is only a filler, since the capability is compared on success alone.
  const Case cases[] = {
      {"", "", Capability::kHandshake},
      {"2", "", Capability::kLegacy},
      {"1", "updater startup capability probe failed: exit status 1", Capability::kUnknown},
      {"slow", "updater startup capability probe timed out", Capability::kUnknown},
  };
  for (const Case& c : cases) {
    ::setenv("LUMRIK_STANDIN_PROBE", c.probe, 1);
    auto r = ProbeStartupCapability(kStandin, ".", 300ms);
    EXPECT_EQ(errorText(r), c.want) << c.probe;
    if (r) {
      EXPECT_EQ(*r, c.capability) << c.probe;
    }
  }
  ::unsetenv("LUMRIK_STANDIN_PROBE");
  // CapabilityTimeout is 2s; a longer limit is an invalid argument, which reads differently from a
  // probe that timed out.
  EXPECT_EQ(errorText(ProbeStartupCapability(kStandin, ".", 3s)),
            "updater startup capability probe timeout is invalid");
}

TEST(StartUpdater, RunsOnlyTheVerifiedExecutable) {
  base::testsupport::ScratchDir dir;
  const std::string exe = (dir.path / "Updater").string();
  fs::copy_file(kStandin, exe);
  std::ifstream in(exe, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  StartOptions o;
  o.executable = exe;
  // Taken from the copy itself, so the unchanged options describe exactly the file that will be
  // started.
  o.expected = {static_cast<std::int64_t>(bytes.str().size()), base::Sha256Hex(bytes.str())};
  o.args = {"--update-dir", dir.path.string(), "--mode=approve"};
  o.working_dir = dir.path.string();
  o.probe_limit = 2s;
  o.handshake_limit = 5s;
  o.poll = 10ms;

  StartOptions tampered = o;
  // Changes one digit to another valid one, so length and alphabet stay right and only the
  // comparison of digests can fail.
  tampered.expected.sha256[0] = tampered.expected.sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(errorText(StartUpdater(tampered)), "verify staged Updater: file SHA256 mismatch");
  // Starting again from the good options restores the digest, leaving the size, one byte too
  // large, as the sole difference.
  tampered = o;
  tampered.expected.size += 1;
  EXPECT_EQ(errorText(StartUpdater(tampered)), "verify staged Updater: file size or type mismatch");

  ::setenv("LUMRIK_STANDIN_PROBE", "2", 1);
  EXPECT_EQ(errorText(StartUpdater(o)),
            "cached Updater does not support secure startup approval; remove the cached update and "
            "download it again");
  // The recovery flag does not let a legacy Updater through; it only selects another message.
  StartOptions recovery = o;
  recovery.recovery = true;
  EXPECT_TRUE(
      errorText(StartUpdater(recovery)).starts_with("interrupted update uses a legacy Updater"));
  ::unsetenv("LUMRIK_STANDIN_PROBE");

  // The same options that were refused above now succeed, which shows that the probe's answer
  // alone caused that refusal.
  auto started = StartUpdater(o);
  ASSERT_TRUE(started) << started.error().Text();
  started->process.Kill();
}

TEST(Identity, ReusedIDIsNotTheSameProcess) {
  auto self = Identify(::getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(Alive(*self));
  ProcessIdentity reused = *self;
  // Same process ID with another creation stamp, as a later process that got the ID would have.
  reused.created += 1;
  EXPECT_FALSE(Alive(reused));
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-4));
  EXPECT_TRUE(ProcessExists(::getpid()));
}

TEST(Frames, LengthLimitsAndStrictReplies) {
  std::stringstream s;
  updatewire::BootstrapReply reply;
  reply.Status = "ready";
  ASSERT_EQ(errorText(WriteFrame(s, reply)), "");
  updatewire::BootstrapReply back;
  EXPECT_EQ(errorText(ReadFrame(s, back)), "");
  EXPECT_EQ(back.Status, "ready");

  // Puts a four-byte length, highest byte first, before the body without checking that they agree:
  // frame(10, "{}") gives 00 00 00 0A and then two bytes, eight short of the promise.
  auto frame = [](std::uint32_t n, std::string body) {
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
  };
  const std::string binding = base::json::EncodeRecord(updatewire::Binding{});
  // The MaxFrame + 1 row has no body, yet must report the limit and not an early end, so the
  // length is judged before any body is read. The last row cuts the length itself to two bytes.
  const std::pair<std::string, std::string> cases[] = {
      {frame(0, ""), "bootstrap frame exceeds limit"},
      {frame(MaxFrame + 1, ""), "bootstrap frame exceeds limit"},
      {frame(10, "{}"), "unexpected EOF"},
      {frame(0, "").substr(0, 2), "unexpected EOF"},
  };
  for (const auto& [bytes, want] : cases) {
    std::stringstream in(bytes);
    updatewire::BootstrapReply r;
    EXPECT_EQ(errorText(ReadFrame(in, r)), want);
  }
  const std::string elevated =
      R"({"binding":)" + binding + R"(,"status":"ready","needs_elevation":false})";
  // The length is correct here, so the refusal comes from the strict JSON reading and not from the
  // framing.
  std::stringstream in(frame(static_cast<std::uint32_t>(elevated.size()), elevated));
  updatewire::BootstrapReply r;
  EXPECT_EQ(errorText(ReadFrame(in, r)), "JSON field casing is invalid");
}

// The bootstrap session against the stand-in Updater, each row one way it can answer.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bytes = base::testsupport::ReadFile(kStandin);
    req.Bind = {1,
                std::string(32, 'a'),
                std::string(32, 'b'),
                "Lumrik",
                "uid:0",
                3,
                std::string(64, 'd'),
                base::Sha256Hex(bytes),
                std::int64_t(bytes.size())};
    req.Ident = {"Lumrik", "stable", "prod", "stable"};
    req.InstallDir = "/opt/lumrik";
    req.ParentPID = 1;
  }
  // Runs even when an ASSERT leaves the test early, so the mode cannot leak into the next test.
  void TearDown() override { ::unsetenv("LUMRIK_STANDIN_MODE"); }
  base::Result<Prepared> start(const std::string& mode, Duration limit = 10s) {
    ::setenv("LUMRIK_STANDIN_MODE", mode.c_str(), 1);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    return Start(ctx, kStandin, req);
  }
  updatewire::PrepareRequest req;
};

TEST_F(Bootstrap, PrepareRefusals) {
  // The message has a place for a text and one in brackets, as "no room (disk)" shows. The first
  // two rows fill neither, hence the double space and the empty brackets.
  const std::pair<std::string, std::string> cases[] = {
      {"other-session", "Updater preparation failed:  ()"},
      {"short-digest", "Updater preparation failed:  ()"},
      {"refuse-prepare", "Updater preparation failed: no room (disk)"},
      {"extra-member", "json: unknown field \"extra\""},
      {"zero-frame", "bootstrap frame exceeds limit"},
  };
  for (const auto& [mode, want] : cases) {
    auto r = start(mode);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().Text(), want) << mode;
  }
  // An Updater that never answers is killed when the deadline passes.
  auto silent = start("silent", 300ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "context deadline exceeded");
  // Another file than the one the binding names is never started.
  req.Bind.UpdaterSize += 1;
  // The mode "ready" would otherwise succeed, so the size raised by one is what stops it. Each
  // test gets a fresh fixture, so the change ends here.
  auto other = start("ready");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Text().starts_with("verify staged Updater: ")) << other.error().Text();
}

TEST_F(Bootstrap, ApplyIsApprovedOnceAndTheUpdaterRunsOn) {
  auto prepared = start("ready");
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->reply.PreparedSHA256, std::string(64, 'c'));
  auto pid = prepared->client->Apply(base::Context::Background(), true);
  ASSERT_TRUE(pid) << pid.error().Text();
  // Taken while the Updater runs, so that the check after Close cannot be satisfied by another
  // process with the same ID.
  auto id = Identify(int(*pid));
  ASSERT_TRUE(id);
  EXPECT_EQ(prepared->client->Apply(base::Context::Background(), true).error().Text(),
            "bootstrap authorization was already consumed");
  prepared->client->Close();
  // The approved Updater is now the test's to end. The negative ID in the kill below addresses its
  // whole process group, which works because it was started in its own.
  EXPECT_TRUE(Alive(*id)) << "closing after the approval leaves the Updater running";
  ::kill(-int(*pid), SIGKILL);
}

TEST_F(Bootstrap, RefusedOrUnpreparedApply) {
  // Preparation succeeds in both modes and only the apply fails. Just the common beginning of the
  // message is compared, as the rest may differ by mode.
  for (const std::string mode : {"upper-digest", "refuse-apply"}) {
    auto prepared = start(mode);
    ASSERT_TRUE(prepared) << prepared.error().Text();
    auto r = prepared->client->Apply(base::Context::Background(), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Updater did not approve application: ")) << mode;
    prepared->client->Close();
  }
  // Closing before an apply kills the Updater, even one that outlives its input.
  base::testsupport::ScratchDir dir;
  const fs::path record = dir.path / "record";
  ::setenv("LUMRIK_STANDIN_RECORD", record.c_str(), 1);
  auto prepared = start("stubborn");
  ::unsetenv("LUMRIK_STANDIN_RECORD");
  ASSERT_TRUE(prepared);
  std::istringstream lines(base::testsupport::ReadFile(record));
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  // The record's last line is read as the process ID. An empty record gives 0, for which
  // ProcessExists is false, so the check below stops the test.
  const int pid = std::atoi(last.c_str());
  ASSERT_TRUE(ProcessExists(pid));
  prepared->client->Close();
  // Checked without any wait, so Close must have seen the process end before it returned.
  EXPECT_FALSE(ProcessExists(pid));
  // A closed session answers a later apply with an error.
  EXPECT_FALSE(prepared->client->Apply(base::Context::Background(), true));
}

}  // namespace
}  // namespace lumrik::updatebootstrap
