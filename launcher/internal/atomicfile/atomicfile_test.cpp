/*
 * Checks the state-file functions on a real file system: the text they write, the moment the
 * target changes, the error of each failing step and what a killed writer leaves behind. The tests
 * work in a fresh TempDir, and comparing Snapshot maps shows changed, missing and extra files in
 * one step. The failure cases run from a table, some of them under reduced rights or limits. The
 * last test starts a separate writer program and uses its progress bytes to choose when to kill
 * it.
 */
#include "launcher/internal/atomicfile/atomicfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/child_test.hpp"
#include "base/process.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/atomicfile/killed_writer.hpp"
#ifdef _WIN32
#include "base/win32_text.hpp"
#endif

namespace lumrik::atomicfile {
namespace {
struct Sample {
  std::string name;
  std::vector<int> counts;
};
}  // namespace
}  // namespace lumrik::atomicfile

// A specialization must stand in a namespace that encloses its template, so the test's own
// namespaces are closed before it and reopened after it.
template <>
struct lumrik::base::json::Record<lumrik::atomicfile::Sample> {
  // The order here is the order in the output: "name" comes before "counts" in the text expected
  // for record.json.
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
  TempDir() : dir_("atomicfile") {
    // Others get read and search rights because RunUnprivileged may switch to user 65534, who
    // still has to reach the files in here.
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    // Back to writable, so that the scratch directory's removal can take everything.
    std::error_code ec;
    fs::permissions(path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The loop body runs before the iterator descends into e, so a directory gets its rights back
    // before its entries are read.
    for (auto& e : fs::recursive_directory_iterator(path(), ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::path operator/(std::string_view name) const { return path() / name; }
  const fs::path& path() const { return dir_.path; }
  // The UTF-8 text of path()/name, as the package's callers give paths.
  std::string Text(std::string_view name) const { return base::PathToUTF8(path() / name); }

 private:
  base::testsupport::ScratchDir dir_;
};

// The system's own texts, as the package gives them unwrapped.
#ifdef _WIN32
const std::string kNoSuchFile = base::win32::SystemMessage(ERROR_FILE_NOT_FOUND);
// Moving a file over a directory is reported as denied access on Windows, not with a text of its
// own.
const std::string kIsADirectory = base::win32::SystemMessage(ERROR_ACCESS_DENIED);
#define LUMRIK_EXE_SUFFIX ".exe"
#else
const std::string kNoSuchFile = "no such file or directory";
const std::string kIsADirectory = "is a directory";
#define LUMRIK_EXE_SUFFIX ""
#endif

void Put(const fs::path& path, std::string_view content) {
  // The unnamed stream closes at the end of the statement, so the content is in the file when Put
  // returns. Binary mode keeps "\n" a single byte on Windows.
  std::ofstream(path, std::ios::binary) << content;
}

// Every file of dir with its content, so a test can see both what changed and what appeared.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // Keys are relative and use forward slashes, so the expected maps read the same on every
  // platform. Directories are not recorded, only the files in them.
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[fs::relative(e.path(), dir).generic_string()] = ReadFile(e.path());
  return files;
}

TEST(AtomicFileTest, WriteJSONUsesTheStateFileFormat) {
  TempDir dir;
  const base::json::Json value = {{"name", "a<b>&c"},
                                  {"list", {1, 2.5, "x"}},
                                  {"empty_object", base::json::Json::object()},
                                  {"empty_list", base::json::Json::array()},
                                  {"nested", {{"on", true}, {"none", nullptr}}}};
  ASSERT_TRUE(WriteJSON(dir.Text("state.json"), value));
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
  // This call takes the template overload, which turns Sample into Json through its Record before
  // writing.
  ASSERT_TRUE(WriteJSON(dir.Text("record.json"), Sample{"s", {3}}));
  EXPECT_EQ(ReadFile(dir / "record.json"),
            "{\n  \"name\": \"s\",\n  \"counts\": [\n    3\n  ]\n}\n");
}

TEST(AtomicFileTest, WriteCreatesDirectoriesAndReplacesWithoutLeftovers) {
  TempDir dir;
  const fs::path target = dir / "nested/deeper/state.json";
  ASSERT_TRUE(WriteFile(target.string(), "first\n"));
  // The second write finds the directories already there and a target to replace; the first had
  // neither.
  ASSERT_TRUE(WriteFile(target.string(), "second\n"));
  EXPECT_EQ(Snapshot(dir.path()),
            (std::map<std::string, std::string>{{"nested/deeper/state.json", "second\n"}}));
#ifndef _WIN32  // Windows: the per-user folder's access list guards them
  // The moved temporary file becomes the target, so these are the permissions it was created with.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "state files may hold secrets: only their owner reads them";
#endif
}

TEST(AtomicFileTest, APendingWriteTakesEffectOnlyWhenCommitted) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  Put(target, "old\n");
  {
    // The inner scope destroys the uncommitted write, and the snapshot after it shows that its
    // temporary file went too.
    auto dropped = BeginWriteJSON(base::PathToUTF8(target), base::json::Json{{"n", 1}});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(ReadFile(target), "old\n");
  }
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"state.json", "old\n"}}));

  // A different number than in the dropped write, so the final content can only come from this
  // one.
  auto pending = BeginWriteJSON(base::PathToUTF8(target), base::json::Json{{"n", 2}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(ReadFile(target), "old\n");
  ASSERT_TRUE(pending->Commit());
  EXPECT_EQ(Snapshot(dir.path()),
            (std::map<std::string, std::string>{{"state.json", "{\n  \"n\": 2\n}\n"}}));
}

TEST(AtomicFileTest, ReplaceMovesOverTheTargetAndReportsTheSystemError) {
  TempDir dir;
  Put(dir / "new", "new");
  Put(dir / "old", "old");
  ASSERT_TRUE(Replace(dir.Text("new"), dir.Text("old")));
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"old", "new"}}));

  auto missing = Replace(dir.Text("absent"), dir.Text("old"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), kNoSuchFile) << "the system's error, unwrapped";
  // The explicit length keeps the NUL inside the string. A system call would stop at it and see
  // the name "a", so an error is expected instead of a search for that file.
  auto with_nul = Replace(std::string("a\0b", 3), dir.Text("old"));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().Text(), "invalid argument");
  EXPECT_EQ(ReadFile(dir / "old"), "new");
}

#ifndef _WIN32
// Runs fn in a child process whose user cannot write where root could (as root the
// permission bits alone do not stop a write); gives the child's result text.
std::string RunUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped first, since the process may no longer change it once it has given up
    // the root user. Exit code 3 leaves the pipe empty, so the caller gets an empty text.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    std::string text = fn();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so read reports the end as soon as the child exits.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading: a child blocked on a full pipe would never exit. The status is
  // collected only to reap the child.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

#endif

// Success gives "ok", which begins with none of the prefixes in the table below, so an unexpected
// success fails its case.
std::string ErrorText(const base::Result<>& r) { return r ? "ok" : r.error().Text(); }

TEST(AtomicFileTest, EveryFailureKeepsTheTargetAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> run;
    const char* error_prefix;
    std::string error_cause;
  };
  const base::json::Json empty = base::json::Json::object();
  // The paths refer to the tree that the loop below builds for each case. In the first case the
  // parent "file" is a plain file, so no directory can be made there.
  const Case cases[] = {
      {"directory cannot be created",
       [&](const TempDir& d) { return ErrorText(WriteJSON(d.Text("file/state.json"), empty)); },
       "create state directory: mkdir ", "not a directory"},
#ifndef _WIN32  // Wine keeps no access lists, and Windows has no file size limit to set
      {"directory is not writable",
       [&](const TempDir& d) {
         // Write permission is missing for both the owner and others, which covers a run as an
         // ordinary user and one as user 65534. Read and search stay, so the failure comes from
         // creating the file and not from reaching the directory.
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         return RunUnprivileged(
             [&] { return ErrorText(WriteJSON(d.Text("ro/state.json"), empty)); });
       },
       "create temporary state file: open ", "permission denied"},
      {"write fails",
       [&](const TempDir& d) {
         // A file size limit makes the write itself fail part way.
         struct rlimit saved {};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         // Passing the limit raises SIGXFSZ, which ends the process by default; when it is
         // ignored, write returns an error instead.
         auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = saved;
         // The empty object is written as "{}" and a line feed, three bytes, so a limit of one
         // byte cannot hold it. Only the soft limit is lowered, which lets the process raise it
         // again without special rights.
         small.rlim_cur = 1;
         ::setrlimit(RLIMIT_FSIZE, &small);
         // The limit holds for the whole process, so it and the signal handler are restored before
         // the result is turned into text.
         auto r = WriteJSON(d.Text("ro/state.json"), empty);
         ::setrlimit(RLIMIT_FSIZE, &saved);
         ::signal(SIGXFSZ, old_handler);
         return ErrorText(r);
       },
       "encode state: write ", "file too large"},
#endif
      {"value cannot be encoded",
       [&](const TempDir& d) {
         // Encoding happens after the temporary file is created, so this case also covers its
         // removal.
         base::json::Json value = {{"ratio", std::nan("")}};
         return ErrorText(WriteJSON(d.Text("ro/state.json"), value));
       },
       "encode state: json: unsupported value: NaN", ""},
      {"target is a directory",
       [&](const TempDir& d) { return ErrorText(WriteJSON(d.Text("ro/sub"), empty)); },
       "replace state: ", kIsADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Put(dir / "file", "a plain file");
    fs::create_directories(dir / "ro/sub");
    Put(dir / "ro/state.json", "previous\n");
    // Snapshot lists only files, so this one makes a lost or replaced "sub" visible.
    Put(dir / "ro/sub/kept", "kept");
    const auto before = Snapshot(dir.path());
    std::string error = c.run(dir);
    EXPECT_THAT(error, StartsWith(c.error_prefix));
    EXPECT_THAT(error, HasSubstr(c.error_cause));
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

TEST(AtomicFileTest, KilledWriterLeavesOldOrNewContentNeverATornFile) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(testing::WriteGeneration(dir.Text("state.json"), 0));
  // Matches generation 0 written above, the old content for the first round.
  std::uint64_t last_seen = 0;
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    base::testsupport::ChildPipe progress;
    base::ProcessOptions o;
    o.path = LUMRIK_BIN_DIR "/atomicfile_killed_writer" LUMRIK_EXE_SUFFIX;
    // Round 3 starts at generation 3000, so the number found in the file tells which round wrote
    // it, provided a writer makes fewer than 1000 replaces.
    o.args = {dir.Text("state.json"), std::to_string(round * 1000)};
    auto writer = base::Process::StartWithOutput(o, progress.WriteEnd(), -1);
    ASSERT_TRUE(writer) << writer.error().Text();
    progress.CloseWriteEnd();
    // Let it finish a varying number of replaces, so the kill lands at varied points of
    // the next one: while creating, writing, flushing, closing or moving.
    const int replaces = round % 5;
    for (int done = 0; done < replaces; ++done) {
      char byte;
      ASSERT_TRUE(progress.ReadByte(byte)) << "the writer stopped early";
    }
    // The two remainders shift against each other, so a pair repeats only after 35 rounds. Round
    // 12, for example, waits for 2 replaces and then yields 250 times.
    for (int yields = 0; yields < (round % 7) * 50; ++yields) std::this_thread::yield();
    ASSERT_TRUE((*writer)->Kill()) << "the writer ended on its own";
    auto status = (*writer)->Wait(base::Context::Background());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->Success());

    auto generation = testing::WholeGeneration(ReadFile(target));
    ASSERT_TRUE(generation) << "torn file after the kill";
    // If round 1 ended at 1001, round 2 accepts exactly 1001 or anything from 2000 up; another
    // number would mean content from the wrong write.
    const bool old_content = *generation == last_seen;
    const bool new_content = *generation >= static_cast<std::uint64_t>(round * 1000);
    EXPECT_TRUE(old_content || new_content) << *generation;
    // The writer sends its byte after the replace, so one byte read rules out the old content.
    // With no byte awaited, both outcomes are allowed.
    if (replaces > 0) {
      EXPECT_TRUE(new_content) << "a reported replace must be on disk";
    }
    last_seen = *generation;
  }

  // Temporary files of killed writers stay where they are; later writes pick new names.
  std::map<std::string, std::string> leftovers = Snapshot(dir.path());
  // The target is taken out because the next write changes it; what remains are the files the
  // killed writers left.
  leftovers.erase("state.json");
  // Generation 7 lies below every number the writers used, so finding it proves that this write
  // took effect.
  ASSERT_TRUE(testing::WriteGeneration(dir.Text("state.json"), 7));
  auto after = Snapshot(dir.path());
  EXPECT_EQ(testing::WholeGeneration(after["state.json"]), 7u);
  after.erase("state.json");
  // Equality means the last write neither touched the old temporary files nor left one of its own.
  EXPECT_EQ(after, leftovers);
}

}  // namespace
}  // namespace lumrik::atomicfile
