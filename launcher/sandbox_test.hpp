// A launcher run as a user would start it: its own install directory, a per-user root,
// and a logon session of its own so that parallel tests never share an instance event.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/launcher.hpp"
#include "lumrik/build_values.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace lumrik::launcher {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 60s;  // generous for sanitizer builds; reached only on failure

// The code -1 stands for a run whose end was not seen; no real exit produces it.
struct Exit {
  int code = -1;
  std::string out, err;
};

// Owns one started process and its pidfd. Declaring the move constructor rules out copies, so a
// single object kills and reaps the process.
class Child {
 public:
  Child(pid_t pid, int pidfd, fs::path out, fs::path err)
      : pid_(pid), pidfd_(pidfd), out_(out), err_(err) {}
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        pidfd_(std::exchange(o.pidfd_, -1)),
        out_(o.out_),
        err_(o.err_) {}
  ~Child() {
    // Kills and reaps a process that Wait has not collected, so a test that fails early leaves
    // nothing running.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const { return pid_; }

  // The exit, or nullopt when the process is still running at the limit.
  std::optional<Exit> Wait(Clock::duration limit = kLimit) {
    // A pidfd becomes readable when its process ends, which gives a wait with a time limit and
    // without a SIGCHLD handler.
    pollfd p{pidfd_, POLLIN, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // The ID may be reused once reaped, so the destructor must not signal it. An exit can be
    // collected only once.
    pid_ = -1;
    Exit e;
    // Follows the shell's convention for signals: SIGKILL, number 9, gives 137.
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    e.out = ReadFile(out_);
    e.err = ReadFile(err_);
    return e;
  }

 private:
  pid_t pid_;
  int pidfd_;
  fs::path out_, err_;
};

class Sandbox {
 public:
  // The name, for example "MissingLocalAppData-4242-0", separates tests, test processes and
  // several sandboxes within one test. It serves as folder name and as session ID.
  Sandbox() {
    static std::atomic<int> counter{0};
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unique_ = fmt::format("{}-{}-{}", test, ::getpid(), counter++);
    root_ = fs::path(LUMRIK_BIN_DIR).parent_path() / "test-roots" / unique_;
    fs::remove_all(root_);
    fs::create_directories(install());
    fs::create_directories(appdata());
    // The install directory is where the executable lies, so each sandbox needs its own.
    std::error_code ec;
    // A hard link, unlike a symbolic one, has no other path to resolve to. It can fail, for
    // instance across file systems, and a copy is made then.
    fs::create_hard_link(fs::path(LUMRIK_BIN_DIR) / "Launcher", launcher(), ec);
    if (ec) fs::copy_file(fs::path(LUMRIK_BIN_DIR) / "Launcher", launcher());
  }
  ~Sandbox() { fs::remove_all(root_); }

  fs::path install() const { return root_ / "install"; }
  fs::path appdata() const { return root_ / "appdata"; }
  fs::path launcher() const { return install() / "Launcher"; }
  fs::path userRoot() const {
    return appdata() / buildinfo::ForChannel(buildinfo::Channel)->ProductID;
  }
  fs::path logDir() const { return userRoot() / "Launcher" / "Logs"; }
  const std::string& session() const { return unique_; }
  // Uses the launcher's own naming function, so both sides agree on the file of the day.
  fs::path logFile() const { return logDir() / logFileName(std::chrono::system_clock::now()); }
  std::string log() const { return ReadFile(logFile()); }

  void WriteConfig(std::string_view text) const {
    // Replaces any earlier text. The temporary stream closes at the end of the statement, so the
    // file is complete before a launcher starts.
    std::ofstream(install() / "config.json") << text;
  }
  // A configuration that passes every check of the build's channel, and the stand-ins of
  // the programs a run then starts: Portvane beside the launcher, the Chromium build with
  // its version file in the per-user runtime folder.
  void WriteValidConfig() const {
    // Errors are ignored because on a second call the links already exist.
    std::error_code ec;
    fs::create_symlink(fs::path(LUMRIK_BIN_DIR) / "Portvane", install() / "Portvane", ec);
    const fs::path chrome_bin = userRoot() / "Chrome-bin";
    fs::create_directories(chrome_bin);
    fs::create_symlink(fs::path(LUMRIK_BIN_DIR) / "chrome", chrome_bin / "chrome", ec);
    fs::copy_file(fs::path(LUMRIK_BIN_DIR) / "chrome.version", chrome_bin / "chrome.version",
                  fs::copy_options::overwrite_existing, ec);
    // The launcher refuses a channel other than its build's. Only the stable text passes through
    // fmt::format, hence its doubled braces.
    if (std::string_view(build_values::kChannel) == "stable") {
      WriteConfig(fmt::format(
          R"({{"channel":"stable","app_name":"Lumrik","app_url":"https://{}","http_service_address":"127.0.0.1:18765",)"
          R"("update":{{"enabled":true,"manifest_url":"https://updates.lumrik.example/stable/latest.json",)"
          R"("manifest_public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}}})",
          build_values::kProductionHost));
    } else {
      WriteConfig(
          R"({"channel":"test","app_name":"Lumrik Test","app_url":"https://staging.lumrik.example",)"
          R"("http_service_address":"127.0.0.1:18766"})");
    }
  }

  // "NAME=value" entries added to the environment of the next starts.
  void SetEnv(std::vector<std::string> entries) { extra_env_ = std::move(entries); }

  Child Start(const std::vector<std::string>& args,
              std::optional<std::string> local_app_data = std::nullopt) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      // Drops inherited values, since a second entry of the same name would leave it unclear which
      // one the launcher sees.
      if (kv.starts_with("LOCALAPPDATA=") || kv.starts_with("XDG_SESSION_ID=") ||
          kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("IPDATA_API_KEY="))
        continue;
      env.emplace_back(kv);
    }
    env.push_back("LOCALAPPDATA=" + local_app_data.value_or(appdata().string()));
    env.push_back("XDG_SESSION_ID=" + unique_);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    std::vector<std::string> argv{launcher().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Gives each start its own output files, out0 and err0, then out1 and err1, because several
    // launchers of one sandbox can run at once.
    const int n = runs_++;
    const fs::path out = root_ / fmt::format("out{}", n), err = root_ / fmt::format("err{}", n);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers lead into the strings of v, so v is taken by reference and must stay unchanged
    // until the spawn. The closing null ends the list.
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argp = ptrs(argv), envp = ptrs(env);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno.
    const int rc =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    // Even if the process has already ended, its ID cannot be reused before it is reaped, so the
    // pidfd refers to the right one.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(pidfd, 0);
    return Child(pid, pidfd, out, err);
  }

  Exit Run(const std::vector<std::string>& args,
           std::optional<std::string> local_app_data = std::nullopt) {
    // The Child is a temporary: after a timeout it is destroyed here, which kills the launcher,
    // and the caller gets code -1.
    auto exit = Start(args, local_app_data).Wait();
    EXPECT_TRUE(exit) << "launcher did not end";
    return exit.value_or(Exit{});
  }

  // Waits, on file change notifications, until the day's log holds needle.
  static std::size_t Count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // Counts matches that do not overlap. The needle must not be empty, or the position would
    // never advance.
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
      ++n;
    return n;
  }

  bool WaitForLog(std::string_view needle, std::size_t occurrences = 1,
                  Clock::duration limit = kLimit) const {
    // Non-blocking, so that the loop emptying the queue below stops when no event is left.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    // A watch needs an existing folder, and the launcher may not have made it yet.
    fs::create_directories(logDir());
    ::inotify_add_watch(fd, logDir().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = Clock::now() + limit;
    bool found = false;
    // The watch is set before the first look at the log, so a line written between a look and the
    // poll still wakes it. The log is checked before the clock, which gives it a last look after
    // the time is up.
    while (!(found = Count(log(), needle) >= occurrences) && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The deadline can pass between the two clock readings, and a negative timeout would make
      // poll wait without limit.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) > 0) {
        char buf[4096];
        // The events' content does not matter, as the whole log is read again, but unread ones
        // would make the next poll return at once.
        while (::read(fd, buf, sizeof(buf)) > 0) {
        }
      }
    }
    ::close(fd);
    return found;
  }

 private:
  std::string unique_;
  fs::path root_;
  int runs_ = 0;
  std::vector<std::string> extra_env_;
};

}  // namespace lumrik::launcher
