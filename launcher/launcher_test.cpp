/*
 * Tests the command switch, the build-info line, and the log session down to the report of a fatal
 * fault. Command tests pass in callbacks that note which one ran, so nothing of the real launcher
 * starts. Log tests point the session at scratch folders and read back the file it wrote. The last
 * test needs a process that dies: it forks on POSIX and starts this same program again on Windows,
 * and the parent then checks how the child ended and what its log holds.
 */
#include "launcher/launcher.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/child_test.hpp"
#include "base/process.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"

namespace lumrik::launcher {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;

int CurrentPid() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return ::getpid();
#endif
}

class TempDir {
 public:
  TempDir() : dir_("launcher_test") {
    fs::create_directories(dir_.path / "install");
    fs::create_directories(dir_.path / "appdata");
  }
  const fs::path& Root() const { return dir_.path; }
  fs::path Install() const { return dir_.path / "install"; }
  fs::path AppData() const { return dir_.path / "appdata"; }

 private:
  base::testsupport::ScratchDir dir_;
};

TEST(LauncherTest, CommandSwitchIsExact) {
  struct Case {
    Arguments args;
    std::string_view ran;
  };
  // A second argument, a repeated switch, other letter case and a single dash all fall through to
  // run, so a mistyped --shutdown takes the run path instead of stopping anything.
  const Case cases[] = {
      {{}, "run"},
      {{"--build-info"}, "build-info"},
      {{"--shutdown"}, "shutdown"},
      {{"--build-info", "x"}, "run"},
      {{"--shutdown", "--shutdown"}, "run"},
      {{"--SHUTDOWN"}, "run"},
      {{"--Build-Info"}, "run"},
      {{"-shutdown"}, "run"},
  };
  for (const auto& c : cases) {
    std::string ran, printed;
    auto result = runCommand(
        c.args,
        [&] {
          ran = "run";
          return base::Ok();
        },
        [&] {
          ran = "shutdown";
          return base::Ok();
        },
        [&](std::string_view text) {
          ran = "build-info";
          printed = text;
          return base::Ok();
        });
    EXPECT_TRUE(result);
    EXPECT_EQ(ran, c.ran) << fmt::format("{}", fmt::join(c.args, " "));
    if (ran == "build-info") {
      EXPECT_EQ(printed, buildInfoLine().value());
    }
  }
  EXPECT_EQ(commandName({"--shutdown"}), "shutdown");
  EXPECT_EQ(commandName({"--shutdown", "x"}), "run");

  auto failing = runCommand(
      {"--shutdown"}, [] { return base::Ok(); }, [] { return base::Failf("boom"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "boom");
  // Null operations show that the build-info path calls neither; calling an empty std::function
  // would throw.
  auto print_fails = runCommand({"--build-info"}, nullptr, nullptr,
                                [](std::string_view) { return base::Failf("closed"); });
  ASSERT_FALSE(print_fails);
  EXPECT_EQ(print_fails.error().Text(), "closed") << "a failed write is the command's error";
}

TEST(LauncherTest, BuildInfoLine) {
  const std::string line = buildInfoLine().value();
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // ordered_json keeps the keys as printed; plain nlohmann::json would sort them and hide a
  // changed order.
  const auto doc = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_time", "channel", "commit", "dirty",
                                            "product_id", "version"}));
  EXPECT_EQ(doc["channel"], std::string(buildinfo::Channel));
  EXPECT_EQ(doc["version"], std::string(buildinfo::Version));
  EXPECT_EQ(doc["dirty"], buildinfo::Dirty != "false");
  EXPECT_EQ(doc["product_id"], buildinfo::ForChannel(buildinfo::Channel)->ProductID);
}

TEST(LauncherTest, LogFileNameUsesTheLocalStartDate) {
  const auto now = std::chrono::system_clock::from_time_t(1767323045);  // 2026-01-02 03:04:05 UTC
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  // The day depends on the machine's zone: in UTC this is 260102, while at UTC-5 it is still 22:04
  // the day before, 260101. The year is 2026 in either, so "26" can be fixed.
  EXPECT_EQ(logFileName(now), fmt::format("26{:02}{:02}_launcher.log", tm.tm_mon + 1, tm.tm_mday));
}

TEST(LauncherTest, LogSessionWritesPrefixedLinesAppendsAndRestores) {
  TempDir tmp;
  class Capture final : public base::LogOutput {
   public:
    base::Result<> Write(std::string_view line) override {
      lines.emplace_back(line);
      return base::Ok();
    }
    std::vector<std::string> lines;
  };
  // The logger is process-wide, so its settings are kept here and put back at the end.
  const base::LoggerSettings saved = base::CurrentLoggerSettings();
  auto before = std::make_shared<Capture>();
  base::SetLogOutput(before);
  base::SetLogPrefix("");
  base::SetLogFlags(0);

  // One time for both sessions and the expected name, so midnight passing during the test cannot
  // select another file.
  const auto now = std::chrono::system_clock::now();
  // The second round reopens the same file; had it been truncated, rounds would be {"1"} instead
  // of {"0", "1"}.
  for (int round = 0; round < 2; ++round) {
    auto session = startLauncherLoggingFor(tmp.Install().string(), tmp.AppData().string(), now);
    ASSERT_TRUE(session) << session.error().Text();
    base::Logf("hello round={}", round);
    EXPECT_TRUE((*session)->CrashOutputEnabled());
    EXPECT_TRUE((*session)->Close());
    EXPECT_TRUE((*session)->Close()) << "a second close does nothing";
  }
  base::Log("after");
  const fs::path path = tmp.AppData() / buildinfo::ForChannel(buildinfo::Channel)->ProductID /
                        "Launcher" / "Logs" / logFileName(now);
  const std::string text = ReadFile(path);
  // Group 1 is the pid, group 2 the round. The pattern is searched for, so other lines in the file
  // do not matter.
  const std::regex line(
      R"(launcher\[(\d+)\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello round=(\d)\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), line);
  std::vector<std::string> rounds;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1], std::to_string(CurrentPid()));
    rounds.push_back((*it)[2]);
  }
  EXPECT_EQ(rounds, (std::vector<std::string>{"0", "1"})) << text;
  // Exactly one line, which also shows that the session's own lines did not reach the earlier
  // output.
  EXPECT_EQ(before->lines, std::vector<std::string>{"after\n"})
      << "the earlier output is back after Close";
  base::RestoreLoggerSettings(saved);
}

TEST(LauncherTest, LogSessionFailures) {
  TempDir tmp;
  auto no_appdata =
      startLauncherLoggingFor(tmp.Install().string(), "  ", std::chrono::system_clock::now());
  ASSERT_FALSE(no_appdata);
  EXPECT_EQ(no_appdata.error().Text(), "LOCALAPPDATA is required");

  // A file where the log directory belongs.
  const std::string product = buildinfo::ForChannel(buildinfo::Channel)->ProductID;
  fs::create_directories(tmp.AppData() / product);
  // The temporary stream closes at the end of the statement, so the file exists before the session
  // tries to create a directory at that place.
  std::ofstream(tmp.AppData() / product / "Launcher") << "x";
  auto blocked = startLauncherLoggingFor(tmp.Install().string(), tmp.AppData().string(),
                                         std::chrono::system_clock::now());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("mkdir ")) << blocked.error().Text();
}

// What the faulting process does: logs, parks two more tasks whose stacks the report
// must show too, and faults.
[[noreturn]] void LogAndFault(const fs::path& root, std::chrono::system_clock::time_point now) {
  auto session = startLauncherLoggingFor(base::PathToUTF8(root / "install"),
                                         base::PathToUTF8(root / "appdata"), now);
  // _Exit skips exit handlers, and a plain code 3 cannot be taken for the expected fault by the
  // parent.
  if (!session) std::_Exit(3);
  // Detached, because destroying a joinable std::thread would terminate the process.
  for (int i = 0; i < 2; ++i)
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
#ifdef _WIN32
  // A thread is listed once its creation returned; the runtime may add threads of its own.
  base::Log("about to fail");
  *static_cast<volatile int*>(nullptr) = 1;  // an access violation reaches the filter
#else
  // The main thread plus two parked ones make 3. Waiting for them keeps the fault from coming
  // before a task exists, which would leave its stack out of the report.
  while (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()) < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::Log("about to fail");
#endif
  // This is the fault itself on POSIX; on Windows the access violation above ends the process
  // before it.
  std::abort();
}

#ifdef _WIN32
// Names the scratch root of the faulting start of this test program.
constexpr char kFaultingChild[] = "LUMRIK_TEST_FAULTING_CHILD";
#endif

TEST(LauncherTest, FatalFaultIsReportedInTheLog) {
  const auto now = std::chrono::system_clock::now();
#ifdef _WIN32
  // In the child the same test body takes this branch and does not return; the parent has no such
  // variable and goes on.
  if (const char* root = std::getenv(kFaultingChild); root && *root)
    LogAndFault(base::PathFromUTF8(root), now);
  TempDir tmp;
  // The fault runs in a second start of this program: there is no fork.
  base::testsupport::SetEnv(kFaultingChild, base::PathToUTF8(tmp.Root()));
  base::ProcessOptions o;
  o.path = base::PathToUTF8(base::testsupport::SelfPath());
  // Runs just this test, and keeps GoogleTest from catching the access violation and reporting it
  // as a failed test, so that it reaches the process-wide filter.
  o.args = {"--gtest_filter=LauncherTest.FatalFaultIsReportedInTheLog",
            "--gtest_catch_exceptions=0"};
  base::RunOutput out;
  auto ran = base::Run(base::Context::Background(), o, out);
  // Removed before the first assertion can leave the test, so this process is not taken for the
  // child if the test is repeated.
  base::testsupport::UnsetEnv(kFaultingChild);
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(static_cast<unsigned>(out.status.code), 0xC0000005u)
      << "the fault still ends the process as before: " << out.out << out.err;
  EXPECT_NE(out.err.find("fatal error: exception 0xc0000005 at "), std::string::npos)
      << "and the report reaches standard error too: " << out.err;
  const std::string fault_line = "fatal error: exception 0xc0000005 at ";
#else
  TempDir tmp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends inside this call, so only the parent reaches the wait.
  if (child == 0) LogAndFault(tmp.Root(), now);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT) << "the fault still ends the process as before";
  const std::string fault_line = "fatal error: signal 6 (SIGABRT)";
#endif
  const std::string product = buildinfo::ForChannel(buildinfo::Channel)->ProductID;
  const std::string text =
      ReadFile(tmp.AppData() / product / "Launcher" / "Logs" / logFileName(now));
  EXPECT_NE(text.find("about to fail\n"), std::string::npos) << text;
  EXPECT_NE(text.find(fault_line), std::string::npos) << text;
  EXPECT_NE(text.find("stack of the faulting task:"), std::string::npos) << text;
  // "stack of the faulting task:" does not match this search, so the count covers the other tasks,
  // here the two parked ones. Searching from at + 1 steps past the match just found.
  std::size_t others = 0;
  for (auto at = text.find("stack of task "); at != std::string::npos;
       at = text.find("stack of task ", at + 1))
    ++others;
  EXPECT_EQ(others, 2u) << text;
  EXPECT_EQ(text.find("(no answer)"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumrik::launcher
