// The POSIX side of child processes (groups, parent-death signal, descriptors).
#ifndef _WIN32
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/task_group.hpp"

namespace lumrik::base {
namespace {

using namespace std::chrono_literals;

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Set in the exit test's child: reports the threads left once every other static object is
// gone. This file's statics are made before the base library's, so this is destroyed
// after their exit joins.
std::atomic<bool> report_threads_at_exit{false};
struct ReportThreadsAtExit {
  ~ReportThreadsAtExit() {
    if (report_threads_at_exit) std::fprintf(stderr, "threads at exit: %zu\n", ThreadCount());
  }
} report_threads_at_exit_owner;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned grandchildren come to this process, so the tests can reap them and read
    // how they ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // How an adopted grandchild ended, or nullopt when it is still running after `limit`.
  static std::optional<int> ReapAdopted(pid_t pid, std::chrono::milliseconds limit) {
    auto fut = std::async(std::launch::async, [pid] {
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return st;
    });
    if (fut.wait_for(limit) == std::future_status::timeout) {
      kill(pid, SIGKILL);
      fut.wait();
      return std::nullopt;
    }
    return fut.get();
  }

  static ProcessOptions Shell(std::string script) {
    ProcessOptions o;
    o.path = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
  }
};

// Helpers start hidden unless asked; a program the user sees asks for a normal window.
TEST(ProcessOptionsTest, ShowCommandFollowsTheHiddenFlag) {
  ProcessOptions options;
  EXPECT_EQ(StartupShowCommand(options), 0) << "SW_HIDE by default";
  options.hidden_window = false;
  EXPECT_EQ(StartupShowCommand(options), 1) << "SW_SHOWNORMAL";
}

TEST_F(ProcessTest, RunPassesArgvEnvironmentDirectoryAndCapturesOutput) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto o = Shell("echo out; echo err >&2; pwd; echo \"$FOO|$HOME|$1\"; exit 3");
  o.args.push_back("sh");
  o.args.push_back("arg one");
  o.environment = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.working_dir = dir.string();

  RunOutput out;
  ASSERT_TRUE(base::Run(Context::Background(), o, out));
  EXPECT_EQ(out.status.code, 3);
  EXPECT_FALSE(out.status.Success());
  EXPECT_EQ(out.out, "out\n" + dir.string() + "\nbar||arg one\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(Describe(out.status), "exit status 3");

  ASSERT_TRUE(base::Run(Context::Background(), o, out, /*combine_output=*/true));
  EXPECT_NE(out.out.find("err\n"), std::string::npos);
  EXPECT_TRUE(out.err.empty());
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, OnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor without close-on-exec, as libraries leave them (a listening socket
  // would otherwise stay bound in the child).
  int leaked = dup(1);
  ASSERT_GE(leaked, 3);
  for (bool pdeath : {false, true}) {
    SCOPED_TRACE(pdeath);
    auto o = Shell("ls /proc/self/fd");
    o.kill_on_parent_exit = pdeath;
    RunOutput out;
    ASSERT_TRUE(base::Run(Context::Background(), o, out));
    // 0, 1, 2 and the descriptor ls opens for the listing.
    EXPECT_EQ(out.out, "0\n1\n2\n3\n");
  }
  close(leaked);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsNoneBlockedAndInItsDirectory) {
  // A handler and an ignored signal in the parent, and a blocked one on this thread
  // (the parent-death path starts from another thread, whose mask must not leak either).
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction old_usr1 {
  }, old_pipe{};
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &old_usr1), 0);
  void (*old_usr2)(int) = signal(SIGUSR2, SIG_IGN);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignored, &old_pipe), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  for (bool pdeath : {false, true}) {
    SCOPED_TRACE(pdeath);
    ProcessOptions o;
    o.path = "/bin/grep";
    o.args = {"-E", "^(SigBlk|SigIgn|SigCgt)", "/proc/self/status"};
    o.kill_on_parent_exit = pdeath;
    RunOutput out;
    ASSERT_TRUE(base::Run(Context::Background(), o, out));
    // Masks by line; grep catches SIGSEGV of its own, and the C library keeps its
    // internal signals, so only the parent's signals are looked at.
    std::map<std::string, unsigned long long> masks;
    std::istringstream lines(out.out);
    for (std::string name, hex; lines >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_EQ(masks["SigBlk:"], 0u) << out.out;
    EXPECT_EQ(masks["SigIgn:"] & (bit(SIGUSR2) | bit(SIGPIPE)), 0u) << out.out;
    EXPECT_EQ(masks["SigCgt:"] & bit(SIGUSR1), 0u) << out.out;
    EXPECT_EQ(masks.size(), 3u) << out.out;
    // The directory is the one asked for, and the child leads a group of its own.
    o.path = "/bin/sh";
    o.args = {"-c", "pwd; cut -d' ' -f5 /proc/$$/stat; echo $$"};
    o.working_dir = "/usr";
    ASSERT_TRUE(base::Run(Context::Background(), o, out));
    const auto pwd_end = out.out.find('\n');
    ASSERT_NE(pwd_end, std::string::npos) << out.out;
    EXPECT_EQ(out.out.substr(0, pwd_end), "/usr");
    const auto rest = out.out.substr(pwd_end + 1);
    const auto mid = rest.find('\n');
    EXPECT_EQ(rest.substr(0, mid), rest.substr(mid + 1, rest.size() - mid - 2)) << out.out;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  signal(SIGUSR2, old_usr2);
  sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST_F(ProcessTest, MissingExecutableOrDirectoryIsAnErrorOnBothStartPaths) {
  for (bool pdeath : {false, true}) {
    SCOPED_TRACE(pdeath);
    ProcessOptions o;
    o.path = "/nonexistent/Portvane";
    o.kill_on_parent_exit = pdeath;
    auto p = Process::Start(o);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "exec /nonexistent/Portvane: no such file or directory");

    o.path = "/bin/true";
    o.working_dir = "/nonexistent-dir";
    EXPECT_FALSE(Process::Start(o));
  }
}

TEST_F(ProcessTest, RunDeadlineKillsTheWholeGroupAndKeepsPartialOutput) {
  // The background sleep holds the output pipe open: only killing the group ends it.
  auto o = Shell("sleep 100 & echo $!; wait");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  RunOutput out;
  auto r = base::Run(ctx, o, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  ASSERT_FALSE(out.out.empty());
  pid_t grandchild = std::stoi(out.out);
  auto st = ReapAdopted(grandchild, 10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
}

TEST_F(ProcessTest, TerminateWaitAndSignalsAfterExit) {
  ProcessOptions o;
  o.path = "/bin/sleep";
  o.args = {"100"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  auto& child = **p;

  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto early = child.Wait(short_ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(child.Status());

  ASSERT_TRUE(child.Terminate());
  auto st = child.Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(Describe(*st), "signal: terminated");
  EXPECT_TRUE(child.Kill().error().Is(ErrProcessDone));
  EXPECT_TRUE(child.Terminate().error().Is(ErrProcessDone));
}

TEST_F(ProcessTest, DestroyingTheOwnerKillsTheChild) {
  ProcessOptions o;
  o.path = "/bin/sleep";
  o.args = {"100"};
  pid_t pid;
  {
    auto p = Process::Start(o);
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
  }
  int rc = kill(pid, 0);
  int err = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ESRCH);
}

TEST_F(ProcessTest, ParentDeathSignalEndsTheChildWhenItsParentEnds) {
  const std::string tool = std::string(LUMRIK_BIN_DIR) + "/proctool";
  for (bool pdeath : {true, false}) {
    SCOPED_TRACE(pdeath);
    ProcessOptions o;
    o.path = tool;
    o.args = {"spawn", pdeath ? "1" : "0", "/bin/sleep", "100"};
    RunOutput out;
    ASSERT_TRUE(base::Run(Context::Background(), o, out)) << out.err;
    ASSERT_TRUE(out.status.Success()) << out.err;
    pid_t grandchild = std::stoi(out.out);
    if (pdeath) {
      auto st = ReapAdopted(grandchild, 10s);
      ASSERT_TRUE(st) << "child outlived its parent";
      EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
    } else {
      int st = 0;
      EXPECT_EQ(waitpid(grandchild, &st, WNOHANG), 0) << "child should still run";
      ASSERT_EQ(kill(grandchild, SIGKILL), 0);
      ReapAdopted(grandchild, 10s);
    }
  }
}

TEST_F(ProcessTest, ChildStartedFromAShortLivedThreadSurvivesThatThread) {
  // The parent-death signal follows the forking thread; a restart that runs on a
  // waiter thread must not lose its child when that thread ends.
  std::unique_ptr<Process> child;
  std::thread([&] {
    ProcessOptions o;
    o.path = "/bin/sleep";
    o.args = {"100"};
    o.kill_on_parent_exit = true;
    auto p = Process::Start(o);
    ASSERT_TRUE(p);
    child = std::move(*p);
  }).join();
  ASSERT_TRUE(child);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  EXPECT_FALSE(child->Wait(ctx)) << "child died with the thread that started it";
  ASSERT_TRUE(child->Kill());
  EXPECT_EQ(child->Wait(Context::Background())->signal, SIGKILL);
}

ProcessOptions Sleeper() {
  ProcessOptions o;
  o.path = "/bin/sleep";
  o.args = {"100"};
  return o;
}

// Starts a child whose exit callback lets go of its own subscription and then of the
// child, on the child's reaper thread (as an exit watcher that owns the process does),
// and waits until that has happened.
void DestroyFromOwnExitCallback() {
  auto started = Process::Start(Sleeper());
  ASSERT_TRUE(started);
  std::unique_ptr<Process> child = std::move(*started);
  Signal destroyed;
  Signal::Subscription sub;
  sub = child->Exited().OnSet([&] {
    sub.Reset();
    child.reset();
    destroyed.Set();
  });
  ASSERT_TRUE(child->Kill());
  destroyed.Wait();
}

TEST_F(ProcessTest, DestroyedFromItsOwnExitCallbackLeavesNoThread) {
  const std::size_t before = ThreadCount();
  for (int i = 0; i < 3; ++i) DestroyFromOwnExitCallback();
  JoinHandedOverThreads();
  EXPECT_EQ(ThreadCount(), before);
}

// Starts every process-wide thread, then exits.
[[noreturn]] void ExitWithProcessWideThreads() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);  // the timer thread
  auto o = Sleeper();
  o.kill_on_parent_exit = true;  // the spawner
  if (!Process::Start(o)) std::abort();
  DestroyFromOwnExitCallback();  // a handed-over reaper
  report_threads_at_exit = true;
  std::exit(0);
}

// Those threads are joined at exit, after the destructors of everything made later, and
// exit does not wait on them.
TEST_F(ProcessTest, ThreadsAtExitAreJoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork
  EXPECT_EXIT(ExitWithProcessWideThreads(), ::testing::ExitedWithCode(0), "threads at exit: 1\n");
}

}  // namespace
}  // namespace lumrik::base
#endif  // _WIN32
