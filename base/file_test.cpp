/*
 * Tests the file layer against real files in a scratch directory: the path guard, temporary names,
 * system errors, exclusive creation, whole-file reads, file protection and guarded opening. Many
 * tests run a table of paths or names against an expected text or code, so error messages are part
 * of what is pinned down. Platform branches cover places where Windows, Wine and POSIX report the
 * same situation differently. Links, FIFOs and swapped files are set up on disk first, and the
 * tests then check both the refusal and that nothing else was touched.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/scratch_dir_test.hpp"
#include "base/utf8path.hpp"
#include "base/wine_test.hpp"
#ifdef _WIN32
#include "base/file_win32.hpp"
#include "base/win32_text.hpp"
#endif

namespace lumrik::base::file {
namespace {

namespace fs = std::filesystem;

// The canonical form, so that expected messages match what the guard reports.
struct TempDir {
  // Must stay declared before canonical, whose initialiser reads scratch.path.
  testsupport::ScratchDir scratch{"file"};
  fs::path canonical = fs::canonical(scratch.path);
  const fs::path& path() const { return canonical; }
  // Gives UTF-8 text with the platform's own separators, so "real/a" can be written with a slash
  // and still match a Windows message. It only builds the name and does not create or require the
  // file.
  std::string operator/(const std::string& rel) const {
    return PathToUTF8((canonical / PathFromUTF8(rel)).make_preferred());
  }
};

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Folds success and failure into one string, so a table needs a single expected column.
std::string guard(const std::string& path) {
  auto r = RejectPathReparsePoints(path);
  return r ? "ok" : r.error().Text();
}

// The guard names the first offending component: "link/a/b" is reported as "link". Components that
// do not exist yet are accepted, and a plain file is accepted as the last component but not as an
// ancestor.
TEST(PathGuard, RefusesLinksOnEveryComponentAndFileAncestors) {
  TempDir t;
  fs::create_directories(t.path() / "real/a");
  writeFile(t.path() / "real/file", "x");
  ASSERT_TRUE(testsupport::MakeDirectoryLink(t.path() / "real", t.path() / "link"));
  // "nowhere" is never created, so this link has no target.
  ASSERT_TRUE(testsupport::MakeDirectoryLink(t.path() / "nowhere", t.path() / "real/dangling"));
  const std::string reparse = "cache synchronization path contains a reparse point: ";

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {t / "real/a/not/yet/there", "ok"},
      {t / "real/file", "ok"},
      {t / "real/a/", "ok"},
      {t / "link/a/b", reparse + (t / "link")},
      {t / "link", reparse + (t / "link")},
      {t / "real/dangling/x",
       testsupport::UnderWine() ? "ok"  // Wine shows no link whose target is missing
                                : reparse + (t / "real/dangling")},
      {t / "real/file/x",
       "cache synchronization path ancestor is not a directory: " + (t / "real/file")},
      {" \t", "cache synchronization path is empty"},
      {"", "cache synchronization path is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(guard(c.path), c.want) << c.path;
  // A relative path is judged by its absolute form against the current directory.
  const fs::path cwd = fs::current_path();
  // The current directory belongs to the whole process, so it is put back below. The check between
  // uses EXPECT, which does not leave the test before that happens. From "real", "../link/a" leads
  // to "link" in the scratch directory.
  fs::current_path(t.path() / "real");
  EXPECT_EQ(guard(PathToUTF8(fs::path("..") / "link" / "a")), reparse + (t / "link"));
  fs::current_path(cwd);

  auto refused = RejectPathReparsePoints(t / "link/a");
  ASSERT_FALSE(refused);
  // Callers can tell this refusal by its kind, without comparing texts.
  EXPECT_TRUE(refused.error().Is(ErrReparsePoint));
}

// The cases are plain text and need no such files. The UNC marker is matched in either case and
// becomes two backslashes, "a\.." cancels out, and a trailing separator is dropped. Paths without
// the prefix get the same tidying.
TEST(PathGuard, FinalWindowsPathsLoseTheirExtendedPrefix) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(\\?\C:\Users\A\Profile)", R"(C:\Users\A\Profile)"},
      {R"(\\?\unc\server\share\dir\)", R"(\\server\share\dir)"},
      {R"(\\?\UNC\server\share\a\..\b)", R"(\\server\share\b)"},
      {R"(C:\a\\.\b\)", R"(C:\a\b)"},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeFinalWindowsPath(c.in), c.want) << c.in;
}

TEST(TemporaryNames, OnlyTheMadeShapeCounts) {
  // Clean-ups remove what matches, so a near miss must never match.
  const std::string made = TemporaryFileName("dl-", ".part");
  EXPECT_TRUE(IsTemporaryName(made, "dl-", ".part")) << made;
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {"dl-0123456789abcdef.part", true},   {"dl-0123456789ABCDEF.part", false},  // upper case
      {"dl-0123456789abcde.part", false},                                         // 15 digits
      {"dl-0123456789abcdef0.part", false},                                       // 17 digits
      {"dl-0123456789abcdeg.part", false},                                        // not hexadecimal
      {"dl-0123456789abcdef.partx", false},                                       // other suffix
      {"xdl-0123456789abcdef.part", false},                                       // other prefix
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name, "dl-", ".part"), c.want) << c.name;
}

// A path below a plain file counts as not found, just like a missing name, although the system
// reports a different code for it. A refused link does not count as not found.
TEST(SystemErrors, CarryTheCallThePathAndTheCode) {
  TempDir t;
  writeFile(t.path() / "file", "x");
  const struct {
    std::string path;
    int code;
    bool notFound;
  } cases[] = {
#ifdef _WIN32
      {t / "missing", ERROR_FILE_NOT_FOUND, true},
      {t / "file/below", ERROR_PATH_NOT_FOUND, true},
#else
      {t / "missing", ENOENT, true},
      {t / "file/below", ENOTDIR, true},
      {t / "link", ELOOP, false},  // never followed
#endif
  };
#ifndef _WIN32  // Windows opens a reparse point itself rather than refusing it
  // The table above holds only path texts, so making the link after it is early enough.
  fs::create_symlink(t.path() / "file", t.path() / "link");
#endif
  for (const auto& c : cases) {
    auto opened = OpenNoFollow(c.path);
    ASSERT_FALSE(opened) << c.path;
    const SystemError* sys = opened.error().As<SystemError>();
    ASSERT_NE(sys, nullptr) << c.path;
    EXPECT_EQ(sys->code, std::error_code(c.code, std::system_category())) << c.path;
    EXPECT_EQ(sys->call, "open");
    EXPECT_EQ(sys->path, c.path);
    // The added context must not hide the system error from IsNotFound.
    EXPECT_EQ(IsNotFound(base::Wrap(opened.error(), "read state")), c.notFound) << c.path;
  }
}

// Exclusive creation has to refuse a plain file, a link to a file and a link to nothing alike, and
// leave whatever was there unchanged.
TEST(NewFile, CreatedOnlyUnderAFreeNameAndNeverThroughALink) {
  TempDir t;
  auto content = [](const fs::path& p) { return ReadOptionalFile(p).value().value_or("<none>"); };
  auto made = CreateNewFile(t / "fresh");
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->Write("data"));
  ASSERT_TRUE(made->Close());
  EXPECT_EQ(content(t.path() / "fresh"), "data");
#ifndef _WIN32
  struct stat st {};
  // lstat looks at the name itself, and the mask 07777 also covers the set-id and sticky bits, so
  // the mode must be exactly 0600.
  ASSERT_EQ(::lstat((t.path() / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

  writeFile(t.path() / "taken", "old");
#ifndef _WIN32
  fs::create_symlink(t.path() / "taken", t.path() / "to-file");
  fs::create_symlink(t.path() / "nowhere", t.path() / "dangling");
#endif
  for (const char* name : {"taken", "to-file", "dangling"}) {
    // exists follows links and so calls the dangling one absent; is_symlink keeps it in the run.
    // On Windows neither link was made, so both names are skipped.
    if (!fs::is_symlink(t.path() / name) && !fs::exists(t.path() / name)) continue;
    auto again = CreateNewFile(t / name);
    ASSERT_FALSE(again) << name;
    const SystemError* sys = again.error().As<SystemError>();
    ASSERT_NE(sys, nullptr) << name;
#ifdef _WIN32
    EXPECT_EQ(sys->code, std::error_code(ERROR_FILE_EXISTS, std::system_category())) << name;
#else
    EXPECT_EQ(sys->code, std::error_code(EEXIST, std::system_category())) << name;
#endif
  }
  EXPECT_EQ(content(t.path() / "taken"), "old");
  // Creation through the dangling link would have produced this file.
  EXPECT_FALSE(fs::exists(t.path() / "nowhere"));

#ifndef _WIN32
  // Only the name before the NUL would reach the system.
  EXPECT_FALSE(CreateNewFile(t / "cut" + std::string(1, '\0') + "tail"));
  EXPECT_FALSE(fs::exists(t.path() / "cut"));
#endif
}

TEST(WholeFile, ContentNothingForAMissingFileAndSystemErrorsOtherwise) {
  TempDir t;
  const std::string big(40000, 'b');  // more than one read
  writeFile(t.path() / "big", big);
  writeFile(t.path() / "empty", "");
  fs::create_directory(t.path() / "dir");
  auto got = ReadOptionalFile(t.path() / "big");
  // There are two layers to check: the result says whether reading worked, the optional inside it
  // whether the file was there. An empty file gives a present, empty string.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);
  got = ReadOptionalFile(t.path() / "empty");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "");
  got = ReadOptionalFile(t.path() / "missing");
  // A missing file is a success that holds nothing.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // A directory exists, so it must come back as an error rather than as nothing.
  got = ReadOptionalFile(t.path() / "dir");
  ASSERT_FALSE(got);
  const SystemError* sys = got.error().As<SystemError>();
  ASSERT_NE(sys, nullptr);
#ifdef _WIN32  // the runtime cannot open a directory as a file
  EXPECT_EQ(got.error().Text(), "open " + (t / "dir") + ": permission denied");
  EXPECT_EQ(sys->code, std::errc::permission_denied);
  EXPECT_FALSE(IsNotFound(got.error()));
#else
  // POSIX lets a directory be opened for reading and fails at the first read, so the message names
  // "read", not "open".
  EXPECT_EQ(got.error().Text(), "read " + (t / "dir") + ": is a directory");
  EXPECT_EQ(sys->code, std::errc::is_a_directory);
  EXPECT_EQ(sys->call, "read");
#endif
}

#ifdef _WIN32
// The file's access list in SDDL.
std::string AccessList(const std::string& path) {
  // A descriptor larger than this buffer makes the call fail. The empty text returned then lacks
  // the entry the test looks for, so the failure is noticed.
  BYTE sd[4096];
  DWORD needed = 0;
  if (!GetFileSecurityW(base::win32::Widen(path).c_str(), DACL_SECURITY_INFORMATION, sd, sizeof sd,
                        &needed))
    return "";
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "";
  std::string out = base::win32::Narrow(text);
  // The conversion allocated this text with LocalAlloc, and it has been copied by now.
  LocalFree(text);
  return out;
}

std::string UserSID() {
  auto sid = win32::ProcessUserSID();
  LPWSTR text = nullptr;
  // The "?" cannot be part of a real SID, so a failed lookup makes the comparison fail instead of
  // passing by chance.
  if (!sid || !ConvertSidToStringSidW(reinterpret_cast<PSID>(sid->data()), &text)) return "?";
  std::string out = base::win32::Narrow(text);
  LocalFree(text);
  return out;
}
#endif

TEST(ProtectedFile, AppliesOwnerOnlyModeAndChecksIdentity) {
  TempDir t;
  auto file = CreateTemporaryFile(t.path().string(), "state.", ".tmp");
  ASSERT_TRUE(file) << file.error().Text();
#ifdef _WIN32
  ASSERT_TRUE(ProtectFile(*file));
  // Wine keeps no access list set on an existing file: there only the call is shown.
  const std::string acl = AccessList(file->Path());
  // In SDDL this entry allows (A) full access (FA) to the current user. WD below stands for
  // Everyone, who must have no entry.
  EXPECT_NE(acl.find("(A;;FA;;;" + UserSID() + ")"), std::string::npos) << acl;
  if (!testsupport::UnderWine()) {
    EXPECT_EQ(acl.find(";WD)"), std::string::npos) << acl;
  }
#else
  // The mode is widened first, so that the 0600 found afterwards can only come from ProtectFile.
  ASSERT_EQ(::fchmod(file->Handle(), 0666), 0);
  ASSERT_TRUE(ProtectFile(*file));
  struct stat st {};
  ASSERT_EQ(::lstat(file->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

#ifndef _WIN32  // Windows: the name of a file held open here cannot be moved away
  // The name now leads to another file: the protection must not go to the wrong one.
  auto moved = CreateTemporaryFile(t.path().string(), "other.", ".tmp");
  ASSERT_TRUE(moved);
  // The open handle follows the file to "aside", while the old name is then given to a newly
  // written file.
  fs::rename(moved->Path(), t.path() / "aside");
  writeFile(moved->Path(), "planted");
  auto r = ProtectFile(*moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "profile sync file identity changed");

  // A link planted at the name is not followed.
  auto linked = CreateTemporaryFile(t.path().string(), "linked.", ".tmp");
  ASSERT_TRUE(linked);
  fs::remove(linked->Path());
  // The link leads to an existing plain file, so the refusal cannot be put down to a missing
  // target.
  fs::create_symlink(t.path() / "aside", linked->Path());
  r = ProtectFile(*linked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "profile sync file identity changed");
#endif

  // A default File has nothing open, which is reported as its own error rather than as a changed
  // identity.
  File closed;
  EXPECT_EQ(ProtectFile(closed).error().Text(), "profile sync file is unavailable");
}

// With a limit of 8, sizes 1 to 8 are accepted: the cases 0, 8 and 9 sit on the edges. An empty
// file is refused with the same text as one that is too large.
TEST(StateFileOpener, AcceptsOnlyPlainFilesWithinTheSizeRange) {
  TempDir t;
  writeFile(t.path() / "empty", "");
  writeFile(t.path() / "exact", std::string(8, 'x'));
  writeFile(t.path() / "over", std::string(9, 'x'));
  fs::create_directory(t.path() / "dir");
#ifndef _WIN32  // no FIFOs; Wine shows a link to a file as that file
  // The target would be accepted under its own name, so only the link can cause the refusal.
  fs::create_symlink(t.path() / "exact", t.path() / "link");
  ::mkfifo((t / "fifo").c_str(), 0600);
#endif

  auto open = [](const std::string& p) {
    auto r = OpenGuardedFile(p, 8);
    return r ? "ok" : r.error().Text();
  };
  EXPECT_EQ(open(t / "exact"), "ok");
  EXPECT_EQ(open(t / "empty"), "state file is not a supported regular file");
  EXPECT_EQ(open(t / "over"), "state file is not a supported regular file");
#ifdef _WIN32  // a directory cannot be opened as a file
  EXPECT_EQ(open(t / "dir"),
            "open " + (t / "dir") + ": " + base::win32::SystemMessage(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(open(t / "dir"), "state path is not a regular file");
  // Nothing ever opens the other end of the FIFO, so an opener that waited for a writer would hang
  // here.
  EXPECT_EQ(open(t / "fifo"), "state file is not a supported regular file");
  EXPECT_EQ(open(t / "link"),
            "cache synchronization path contains a reparse point: " + (t / "link"));
#endif
  // A missing file must stay distinguishable from one that is present but refused.
  EXPECT_TRUE(IsNotFound(OpenGuardedFile(t / "missing", 8).error()));

  auto opened = OpenGuardedFile(t / "exact", 8);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.size, 8);
  // Asking for 100 bytes returns the 8 there are, which also shows that the opener hands the file
  // over positioned at its start.
  EXPECT_EQ(*opened->file.ReadUpTo(100), std::string(8, 'x'));
}

}  // namespace
}  // namespace lumrik::base::file
