#include "launcher/internal/atomicfile/atomicfile.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/scratch_dir_test.hpp"
#include "launcher/internal/atomicfile/killed_writer.hpp"

extern char** environ;

namespace lumrik::atomicfile {
namespace {
struct Sample {
  std::string name;
  std::vector<int> counts;
};
}  // namespace
}  // namespace lumrik::atomicfile

template <>
struct lumrik::base::json::Record<lumrik::atomicfile::Sample> {
  static constexpr auto fields = std::tuple{Field("name", &lumrik::atomicfile::Sample::name),
                                            Field("counts", &lumrik::atomicfile::Sample::counts)};
};

namespace lumrik::atomicfile {
namespace {

namespace fs = std::filesystem;
using base::testsupport::ReadFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string pattern = fs::temp_directory_path() / "atomicfile-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void Put(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every file of dir with its content, so a test can see both what changed and what appeared.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  return files;
}

TEST(AtomicFileTest, WriteJSONUsesTheStateFileFormat) {
  TempDir dir;
  const base::json::Json value = {{"name", "a<b>&c"},
                                  {"list", {1, 2.5, "x"}},
                                  {"empty_object", base::json::Json::object()},
                                  {"empty_list", base::json::Json::array()},
                                  {"nested", {{"on", true}, {"none", nullptr}}}};
  ASSERT_TRUE(WriteJSON((dir / "state.json").string(), value));
  EXPECT_EQ(ReadFile(dir / "state.json"), R"({
  "name": "a\u003cb\u003e\u0026c",
  "list": [
    1,
    2.5,
    "x"
  ],
  "empty_object": {},
  "empty_list": [],
  "nested": {
    "on": true,
    "none": null
  }
}
)");
  ASSERT_TRUE(WriteJSON((dir / "record.json").string(), Sample{"s", {3}}));
  EXPECT_EQ(ReadFile(dir / "record.json"), "{\n  \"name\": \"s\",\n  \"counts\": [\n    3\n  ]\n}\n");
}

TEST(AtomicFileTest, WriteCreatesDirectoriesAndReplacesWithoutLeftovers) {
  TempDir dir;
  const fs::path target = dir / "nested/deeper/state.json";
  ASSERT_TRUE(WriteFile(target.string(), "first\n"));
  ASSERT_TRUE(WriteFile(target.string(), "second\n"));
  EXPECT_EQ(Snapshot(dir.path()),
            (std::map<std::string, std::string>{{"nested/deeper/state.json", "second\n"}}));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "state files may hold secrets: only their owner reads them";
}

TEST(AtomicFileTest, ReplaceMovesOverTheTargetAndReportsTheSystemError) {
  TempDir dir;
  Put(dir / "new", "new");
  Put(dir / "old", "old");
  ASSERT_TRUE(Replace((dir / "new").string(), (dir / "old").string()));
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"old", "new"}}));

  auto missing = Replace((dir / "absent").string(), (dir / "old").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such file or directory") << "the system's error, unwrapped";
  auto with_nul = Replace(std::string("a\0b", 3), (dir / "old").string());
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().Text(), "invalid argument");
  EXPECT_EQ(ReadFile(dir / "old"), "new");
}

// Runs fn in a child process whose user cannot write where root could (as root the
// permission bits alone do not stop a write); gives the child's result text.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    std::string text = fn();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

std::string ErrorText(const base::Result<>& r) { return r ? "ok" : r.error().Text(); }

TEST(AtomicFileTest, EveryFailureKeepsTheTargetAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> run;
    const char* error_prefix;
    const char* error_cause;
  };
  const base::json::Json empty = base::json::Json::object();
  const Case cases[] = {
      {"directory cannot be created",
       [&](const TempDir& d) {
         return ErrorText(WriteJSON((d / "file/state.json").string(), empty));
       },
       "create state directory: mkdir ", "not a directory"},
      {"directory is not writable",
       [&](const TempDir& d) {
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         return RunUnprivileged(
             [&] { return ErrorText(WriteJSON((d / "ro/state.json").string(), empty)); });
       },
       "create temporary state file: open ", "permission denied"},
      {"value cannot be encoded",
       [&](const TempDir& d) {
         base::json::Json value = {{"ratio", std::nan("")}};
         return ErrorText(WriteJSON((d / "ro/state.json").string(), value));
       },
       "encode state: json: unsupported value: NaN", ""},
      {"write fails",
       [&](const TempDir& d) {
         // A file size limit makes the write itself fail part way.
         struct rlimit saved {};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = saved;
         small.rlim_cur = 1;
         ::setrlimit(RLIMIT_FSIZE, &small);
         auto r = WriteJSON((d / "ro/state.json").string(), empty);
         ::setrlimit(RLIMIT_FSIZE, &saved);
         ::signal(SIGXFSZ, old_handler);
         return ErrorText(r);
       },
       "encode state: write ", "file too large"},
      {"target is a directory",
       [&](const TempDir& d) { return ErrorText(WriteJSON((d / "ro/sub").string(), empty)); },
       "replace state: ", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Put(dir / "file", "a plain file");
    fs::create_directories(dir / "ro/sub");
    Put(dir / "ro/state.json", "previous\n");
    Put(dir / "ro/sub/kept", "kept");
    const auto before = Snapshot(dir.path());
    std::string error = c.run(dir);
    EXPECT_THAT(error, StartsWith(c.error_prefix));
    EXPECT_THAT(error, HasSubstr(c.error_cause));
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// A file descriptor closed on every path out of the test.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(AtomicFileTest, KilledWriterLeavesOldOrNewContentNeverATornFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(testing::WriteGeneration(target.string(), 0));
  const std::string writer = std::string(LUMRIK_BIN_DIR) + "/atomicfile_killed_writer";
  std::uint64_t last_seen = 0;
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd progress{fds[0]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string first = std::to_string(round * 1000);
    const std::string target_arg = target.string();
    char* argv[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(target_arg.c_str()),
                    const_cast<char*>(first.c_str()), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, writer.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);
    // Let it finish a varying number of replaces, so the kill lands at varied points of
    // the next one: while creating, writing, flushing, closing or moving.
    const int replaces = round % 5;
    for (int done = 0; done < replaces;) {
      char byte;
      ssize_t n = ::read(progress.fd, &byte, 1);
      ASSERT_EQ(n, 1) << "the writer stopped early";
      ++done;
    }
    for (int yields = 0; yields < (round % 7) * 50; ++yields) ::sched_yield();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

    auto generation = testing::WholeGeneration(ReadFile(target));
    ASSERT_TRUE(generation) << "torn file after the kill";
    const bool old_content = *generation == last_seen;
    const bool new_content = *generation >= static_cast<std::uint64_t>(round * 1000);
    EXPECT_TRUE(old_content || new_content) << *generation;
    if (replaces > 0) {
      EXPECT_TRUE(new_content) << "a reported replace must be on disk";
    }
    last_seen = *generation;
  }

  // Temporary files of killed writers stay where they are; later writes pick new names.
  std::map<std::string, std::string> leftovers = Snapshot(dir.path());
  leftovers.erase("state.json");
  ASSERT_TRUE(testing::WriteGeneration(target.string(), 7));
  auto after = Snapshot(dir.path());
  EXPECT_EQ(testing::WholeGeneration(after["state.json"]), 7u);
  after.erase("state.json");
  EXPECT_EQ(after, leftovers);
}

}  // namespace
}  // namespace lumrik::atomicfile
