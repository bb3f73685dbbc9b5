// Runs the built launcher as a user would: its own install directory, a per-user root,
// and a logon session of its own so that parallel tests never share an instance event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "base/loopback_test.hpp"
#include "base/scratch_dir_test.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/shutdownsignal/shutdownsignal.hpp"
#include "launcher/launcher.hpp"
#include "launcher/sandbox_test.hpp"
#include "lumrik/build_values.hpp"

extern char** environ;

namespace lumrik::launcher {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using base::testsupport::HttpGet;

// The expected text has no line end, because the tests look for it both on stderr and inside a
// longer log line; each adds its own "\n".
std::string ChannelMismatch(std::string_view configured) {
  return fmt::format(
      "config channel \"{}\" does not match executable channel \"{}\"; reinstall the matching "
      "package",
      configured, build_values::kChannel);
}

TEST(LauncherProcessTest, BuildInfoPrintsOneSortedLineAndOpensNoLog) {
  Sandbox box;
  const Exit e = box.Run({"--build-info"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out, buildInfoLine().value());
  EXPECT_TRUE(e.out.starts_with("{\"build_time\":")) << e.out;
  EXPECT_EQ(e.err, "");
  // The sandbox creates the appdata folder but not the user root inside it, so the folder could
  // exist here only if the launcher had made it.
  EXPECT_FALSE(fs::exists(box.userRoot())) << "no log directory, no log file";
}

TEST(LauncherProcessTest, RunFailsOnConfigurationAndReleasesTheInstance) {
  Sandbox box;
  // No config.json: the defaults carry an empty channel. "--build-info" with a further
  // argument is the run command.
  const Exit first = box.Run({"--build-info", "extra"});
  // Exit code 1 and the bare message go to stderr, while the log gets the same message behind
  // "stopped with error command=run: ".
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.err, ChannelMismatch("") + "\n");
  const std::string log = box.log();
  // The back reference \1 demands that the process ID in the line's prefix equals the one after
  // "pid=". Braces are doubled because the pattern passes through fmt::format, and the dots of the
  // version are escaped so that they match only dots.
  const std::regex starting(fmt::format(
      R"(launcher\[(\d+)\] \d{{4}}/\d{{2}}/\d{{2}} \d{{2}}:\d{{2}}:\d{{2}}\.\d{{6}} starting pid=\1 command=run channel={} version={} commit={} dirty={} log="{}"\n)",
      build_values::kChannel,
      std::regex_replace(std::string(build_values::kVersion), std::regex(R"(\.)"), R"(\.)"),
      build_values::kCommit, build_values::kDirty, box.logFile().string()));
  EXPECT_TRUE(std::regex_search(log, starting)) << log;
  EXPECT_NE(log.find("stopped with error command=run: " + ChannelMismatch("") + "\n"),
            std::string::npos)
      << log;

  // The text "yes" where center_window is expected to be a boolean makes the parse fail, before
  // the channel is compared.
  box.WriteConfig(R"({"channel": "stable", "center_window": "yes"})");
  const Exit bad_json = box.Run({});
  EXPECT_EQ(bad_json.code, 1);
  EXPECT_TRUE(bad_json.err.starts_with("parse config.json: "))
      << bad_json.err
      << " (the first run released the instance, so this one got as far as the configuration)";

  box.WriteConfig(R"({"channel": "Stable"})");
  // One run checks two things: the channel comparison is case-sensitive, so "Stable" is refused
  // even by a stable build, and "--SHUTDOWN" reaches the configuration at all, which the real
  // shutdown command would not.
  const Exit wrong = box.Run({"--SHUTDOWN"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, ChannelMismatch("Stable") + "\n")
      << "--SHUTDOWN in capitals is the run command";
}

TEST(LauncherProcessTest, SecondInstanceLeavesAndShutdownStopsTheFirst) {
  Sandbox box;
  box.WriteValidConfig();
  Child first = box.Start({});
  // The log line proves that the first launcher holds the instance; starting the second any
  // earlier would leave open which of them came first.
  ASSERT_TRUE(box.WaitForLog("configuration loaded channel=")) << box.log();

  // Leaving as a second instance counts as success: exit code 0 and nothing on stderr, with the
  // reason only in the log.
  const Exit second = box.Run({});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "");

  const Exit shutdown = box.Run({"--shutdown"});
  EXPECT_EQ(shutdown.code, 0) << shutdown.err;
  // Run has already waited for the --shutdown process, but the first launcher may still be
  // stopping, so its end is awaited separately before the log is read.
  auto ended = first.Wait();
  ASSERT_TRUE(ended) << "the first launcher did not stop on --shutdown";
  EXPECT_EQ(ended->code, 0) << ended->err;

  const std::string log = box.log();
  EXPECT_NE(log.find(" another Launcher instance is already running; exiting\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" stopped normally command=shutdown\n"), std::string::npos) << log;
  const std::string pid = std::to_string(first.pid());
  EXPECT_NE(
      log.find(fmt::format(R"(runtime initializing executable="{}")", box.launcher().string())),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format(R"(runtime paths resolved install_dir="{}" user_root="{}")",
                                 box.install().string(), box.userRoot().string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("configuration loaded channel={} http_service_enabled=true",
                                 build_values::kChannel)),
            std::string::npos);
  // Three processes ran the run command or the shutdown command and each said so.
  EXPECT_EQ(Sandbox::Count(log, " stopped normally command=run\n"), 2u) << log;
  // Of these folders the sandbox makes only Launcher/Logs itself, inside WaitForLog; the others
  // have to come from the run.
  for (const char* dir : {"MainBrowser/UserData", "Accounts", "Launcher/Logs", "Gateway/Config",
                          "Gateway/Logs", "Gateway/Runtime", "Update"})
    EXPECT_TRUE(fs::is_directory(box.userRoot() / dir)) << dir;

  // The instance is free again once the first launcher has ended.
  Child again = box.Start({});
  // Both launchers append to the same file of the day, which already holds this line once. Waiting
  // for a single occurrence would succeed at once, before the new launcher is up.
  ASSERT_TRUE(box.WaitForLog("configuration loaded channel=", 2)) << box.log();
  EXPECT_EQ(box.Run({"--shutdown"}).code, 0);
  auto again_ended = again.Wait();
  ASSERT_TRUE(again_ended);
  EXPECT_EQ(again_ended->code, 0);
}

TEST(LauncherProcessTest, ShutdownWithoutLauncherAndInterrupt) {
  Sandbox box;
  // Asking for a shutdown when nobody runs is not an error. No config.json exists yet either, so
  // this also shows that the shutdown command works without one.
  const Exit nobody = box.Run({"--shutdown"});
  EXPECT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_NE(box.log().find(" stopped normally command=shutdown\n"), std::string::npos);

  box.WriteValidConfig();
  Child running = box.Start({});
  ASSERT_TRUE(box.WaitForLog("configuration loaded channel=")) << box.log();
  // The signal must lead to an orderly stop with code 0. Had it simply killed the process, Wait
  // would report 128 + 15 = 143.
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.Wait();
  ASSERT_TRUE(ended) << "SIGTERM did not stop the launcher";
  EXPECT_EQ(ended->code, 0) << ended->err;
  EXPECT_NE(box.log().find(" runtime stopping normally\n"), std::string::npos) << box.log();
}

TEST(LauncherProcessTest, AWholeRunServesBothServicesUntilShutdown) {
  Sandbox box;
  box.WriteValidConfig();
  // As the Updater relaunches an updated launcher: the launcher reads the variable, but no
  // child inherits it (a relaunch by one of them would skip the installation checks).
  const fs::path health_marker = box.userRoot() / "Update" / "health" / "marker";
  ::setenv("LUMRIK_UPDATE_HEALTH_FILE", health_marker.c_str(), 1);
  // Start copies this process's environment at the moment of the call, so the variable is set just
  // before it and removed right after. The later --shutdown run must not inherit it.
  Child launcher = box.Start({});
  ::unsetenv("LUMRIK_UPDATE_HEALTH_FILE");
  // The log is read once after this wait and then searched for both addresses, so the test relies
  // on the Local API line being written before the bridge line.
  ASSERT_TRUE(box.WaitForLog("frontend bridge listening address=")) << box.log();
  const std::string log = box.log();
  std::smatch local, bridge;
  ASSERT_TRUE(std::regex_search(log, local, std::regex(R"(Local API listening address=(\S+)\n)")));
  ASSERT_TRUE(
      std::regex_search(log, bridge, std::regex(R"(frontend bridge listening address=(\S+)\n)")));
  // The bridge must listen on the fixed address of the build's channel, whereas the Local API's
  // address is simply taken from the log.
  EXPECT_EQ(bridge[1].str(), buildinfo::ForChannel(buildinfo::Channel)->BridgeAddress);

  const auto health = HttpGet(bridge[1].str(), "/fe-bridge/health");
  EXPECT_EQ(health.first, 200);
  EXPECT_NE(health.second.find("\"service\":\"lumrik-pwa-launcher\""), std::string::npos)
      << health.second;
  // Comparing the pair checks status and body together, including the line end of the body.
  EXPECT_EQ(HttpGet(bridge[1].str(), "/elsewhere"),
            std::make_pair(404, std::string("404 page not found\n")));
  EXPECT_EQ(HttpGet(bridge[1].str(), "/fe-bridge/environments/status"),
            std::make_pair(200, std::string("[]\n")));
  const auto local_health = HttpGet(local[1].str(), "/health");
  EXPECT_EQ(local_health.first, 200);
  EXPECT_NE(local_health.second.find("\"base_url\":\"http://" + local[1].str() + "\""),
            std::string::npos)
      << local_health.second;

  EXPECT_EQ(box.Run({"--shutdown"}).code, 0);
  auto ended = launcher.Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << ended->err;
  // The log is read again only after the launcher has ended, since its last lines are written
  // while it stops.
  const std::string after = box.log();
  for (const char* line : {" Chromium runtime ready executable=", " Portvane started\n",
                           " main Chromium started\n", " runtime stopping normally\n"})
    EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
  // The control window ran on its own profile, with password saving switched off.
  std::ifstream prefs(box.userRoot() / "MainBrowser" / "UserData" / "Default" / "Preferences");
  // The empty braces are the end-of-stream iterator, so the whole file is read and compared byte
  // for byte. A missing file gives an empty text and fails the comparison.
  std::string text((std::istreambuf_iterator<char>(prefs)), {});
  EXPECT_EQ(text, "{\n  \"credentials_enable_service\": false\n}\n");
  // Only a build without the cookie value key says so, once.
  const auto unavailable = after.find(
      " cookie synchronization is unavailable: this launcher was built without the cookie value "
      "key (build setting LUMRIK_COOKIE_VALUE_KEY)\n");
  // This checks both directions: the line must be absent from a build with the key and present in
  // one without it.
  EXPECT_EQ(unavailable == std::string::npos, build_values::kCookieValueKeySet) << after;
  const std::string launches =
      ReadFile(box.userRoot() / "MainBrowser" / ".fake-chrome-launches.jsonl");
  // Finding the recorded environment first gives the check for LUMRIK_UPDATE_ below its meaning;
  // with an empty or missing record that check would pass by itself.
  EXPECT_NE(launches.find("\"env\":{"), std::string::npos) << launches;
  EXPECT_EQ(ReadFile(health_marker), std::string(build_values::kVersion) + "\n")
      << "the variable was read";
  EXPECT_EQ(launches.find("LUMRIK_UPDATE_"), std::string::npos) << launches;
}

TEST(LauncherProcessTest, MissingLocalAppData) {
  Sandbox box;
  // An empty string, unlike the default nullopt, makes Start pass "LOCALAPPDATA=" with no value,
  // which the launcher must treat like a missing variable.
  const Exit e = box.Run({}, std::string());
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("open launcher log: LOCALAPPDATA is required\n"), std::string::npos)
      << e.err;
  // Two messages are expected on stderr: the log could not be opened, and then, as the last line,
  // the error that ended the run.
  EXPECT_TRUE(e.err.ends_with("resolve runtime paths: LOCALAPPDATA is required\n")) << e.err;
}

// A process that stands for the browser which took the control window over: it holds
// the profile's singleton lock for as long as it runs.
class ProfileHolder {
 public:
  explicit ProfileHolder(const fs::path& user_data_dir) {
    // The sleep is long enough to outlast the test, yet ends by itself if the test process dies
    // before End can run.
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    fs::create_directories(user_data_dir);
    // On Linux, Chromium's lock is a symbolic link whose target names the holder as host and
    // process ID: host "box" and process 4242 give "box-4242". The target need not exist as a
    // file.
    fs::create_symlink(fmt::format("{}-{}", host, pid_), user_data_dir / "SingletonLock");
  }
  ~ProfileHolder() { End(); }
  void End() {
    // Makes a second call harmless, such as the destructor's after an explicit End. It also keeps
    // -1 away from kill, which would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process has been reaped by now, so its ID is really gone; a zombie would still occupy
    // it. The lock link stays behind, and the launcher has to notice that its holder no longer
    // exists.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(LauncherProcessTest, HandOffEndsOnceNoBrowserHoldsTheProfile) {
  Sandbox box;
  box.WriteValidConfig();
  // The lock has to be in place before the launcher starts, because the fake browser hands over at
  // once and the launcher then looks for a holder.
  ProfileHolder holder(box.userRoot() / "MainBrowser" / "UserData");
  ::setenv("LUMRIK_FAKE_CHROME_MODE", "handover", 1);  // the control window hands over at once
  Child first = box.Start({});
  ::unsetenv("LUMRIK_FAKE_CHROME_MODE");
  ASSERT_TRUE(box.WaitForLog(" main Chromium handed its window to a running browser\n"))
      << box.log();
  EXPECT_EQ(box.Run({}).code, 0) << "a second instance while the browser runs";
  // A limit of zero only asks for the present state: nullopt means that the process is still
  // running.
  EXPECT_EQ(first.Wait(0s), std::nullopt) << "ended while a browser holds the profile";

  holder.End();  // the user closes the browser that had the window
  auto ended = first.Wait();
  ASSERT_TRUE(ended) << "the run went on waiting with no window:\n" << box.log();
  EXPECT_EQ(ended->code, 0) << ended->err;
  const std::string log = box.log();
  EXPECT_NE(log.find(" no browser holds the control window's profile any more\n"),
            std::string::npos)
      << log;

  // The launcher opens again instead of leaving as a second instance.
  Child again = box.Start({});
  // The first run must have logged this line once before its hand-over, so the second occurrence
  // belongs to the new launcher. It runs without the handover mode and therefore keeps its window
  // until the shutdown.
  ASSERT_TRUE(box.WaitForLog(" main Chromium started\n", 2)) << box.log();
  EXPECT_EQ(box.Run({"--shutdown"}).code, 0);
  auto again_ended = again.Wait();
  ASSERT_TRUE(again_ended);
  EXPECT_EQ(again_ended->code, 0) << again_ended->err;
}

// Any local user can bind an abstract socket name. One who takes the launcher's instance
// event first must not make the real user's launcher leave silently as a second instance.
TEST(LauncherProcessTest, InstanceEventOfAnotherUserFailsClearly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Sandbox box;
  box.WriteValidConfig();
  // This must equal the name the launcher builds for itself. It carries the real user's ID and the
  // sandbox's session, not the ID of the other user who binds it; any difference and the two would
  // never collide.
  const std::string abstract =
      fmt::format("lumrik-event/{}/{}/{}", ::geteuid(), box.session(),
                  shutdownsignal::DefaultInstanceEventName(
                      buildinfo::ForChannel(buildinfo::Channel)->ProductID));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is taken by the leading NUL that marks an abstract name.
  ASSERT_LT(abstract.size() + 1, sizeof(addr.sun_path));
  std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
  // An abstract name has no terminator: every byte within the length belongs to it. Passing
  // sizeof(addr) would bind a different name, padded with zero bytes.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  constexpr uid_t kOther = 65534;
  // The child writes one byte here once the name is bound and listening, so the launcher cannot
  // start too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {  // only async-signal-safe calls from here on
    ::close(ready[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The group has to change first, because after giving up user ID 0 the process may no longer
    // change its groups.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    // The name exists only while the socket is open, so the child stays alive until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child fails, it exits without writing and the read returns 0. That works only because
  // the parent has closed its own write end; otherwise the read would block forever.
  const bool bound = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const Exit e = bound ? box.Run({}) : Exit{};
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  // Asserted only after the child is killed and reaped, since a failing ASSERT returns from the
  // test and would leave it running.
  ASSERT_TRUE(bound) << "the other user could not bind the name";
  EXPECT_EQ(e.code, 1) << e.err;
  EXPECT_NE(e.err.find("is held by another user (user ID 65534)"), std::string::npos) << e.err;
  EXPECT_EQ(box.log().find("another Launcher instance is already running"), std::string::npos);
}

// Only the exact "1" selects the probe, whose variables reach it although the launcher
// takes them out of its environment at start.
TEST(LauncherProcessTest, UpdateProbeSelectedByExactValue) {
  Sandbox box;
  box.WriteValidConfig();
  fs::remove(box.install() / "config.json");
  const fs::path marker = box.userRoot() / "Update" / "probe-health";
  for (const std::string value : {" 1", "true"}) {
    box.SetEnv({"LUMRIK_UPDATE_PROBE=" + value});
    const Exit normal = box.Run({});
    EXPECT_EQ(normal.code, 1) << value;
    EXPECT_EQ(normal.err, ChannelMismatch("") + "\n") << value << ": an ordinary run";
  }
  box.SetEnv({"LUMRIK_UPDATE_PROBE=1", "LUMRIK_UPDATE_HEALTH_FILE=" + marker.string(),
              "LUMRIK_UPDATE_BROWSER_VERSION=126.0.6478.127"});
  const Exit probe = box.Run({});
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_EQ(ReadFile(marker), std::string(build_values::kVersion) + "\n");
  box.SetEnv({"LUMRIK_UPDATE_PROBE=1", "LUMRIK_UPDATE_HEALTH_FILE=" + marker.string(),
              "LUMRIK_UPDATE_BROWSER_VERSION=1.0"});
  // The marker file is left over from the successful probe, so only the exit code and the message
  // tell the two apart.
  const Exit mismatch = box.Run({});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.err, "browser update version mismatch: got 126.0.6478.127, want 1.0\n");
}

}  // namespace
}  // namespace lumrik::launcher
