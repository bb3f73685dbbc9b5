/*
 * The tests work on real files: the fixture lays out an installation in a scratch directory, then
 * a test damages one thing and compares the error text, with an empty string standing for success.
 * The fixture keeps the same record in the install and user directories, so a change to its
 * in-memory copy reaches the disk only through writeRecords. Table cases pair a mutation with the
 * error it must cause. Path and pin tests use a bare scratch directory and move or replace entries
 * while a pin is held. Reading a record needs a directory owned by uid 0, so tests that expect
 * this to succeed must run as root.
 */
#include "internal/installstate/installstate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/scratch_dir_test.hpp"
#include "base/sha256.hpp"

namespace lumrik::installstate {
namespace {

namespace fs = std::filesystem;

// Success and an error with an empty text give the same result here, so an expected "" means
// success.
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next check reads the full content.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// An installed product: program files, a protected shared record, the user's runtime and
// the per-user record, all consistent.
class Installation : public ::testing::Test {
 public:
  base::testsupport::ScratchDir scratch;
  std::string install, appdata, user_root;
  User user;
  Record shared;

  void SetUp() override {
    install = (scratch.path / "Lumrik").string();
    appdata = (scratch.path / "appdata").string();
    user_root = appdata + "/Lumrik";
    // The SID has the "uid:N" form that CurrentUser builds from the effective uid. It goes into
    // the record below as well, so record and user agree.
    user = User{"uid:" + std::to_string(::geteuid()), 1, appdata};
    write(install + "/Launcher", "launcher");
    write(install + "/Portvane", "gateway");
    write(user_root + "/Chrome-bin/chrome.exe", "browser");
    shared.Schema = 1;
    shared.InstallationID = "0123456789ABCDEF0123456789abcdef";
    shared.ProductID = "Lumrik";
    shared.BuildType = "stable";
    shared.InstallDir = install;
    shared.ReleaseVersion = "1.2";
    shared.BootstrapProtocol = 1;
    shared.UserSID = user.SID;
    shared.UpdatedAt = "2026-01-01T00:00:00Z";
    // The program components carry Windows names, launcher.EXE and Portvane.exe, while the files
    // on disk are Launcher and Portvane. The consistent case therefore also covers the step from
    // recorded name to platform file. Tests address these entries by index: 0 launcher, 1 gateway,
    // 2 browser.
    shared.Components = {
        component("launcher", "install", "launcher.EXE", "launcher"),
        component("gateway", "install", "Portvane.exe", "gateway"),
        component("browser", "user", "Chrome-bin/chrome.exe", "browser", "runtime")};
    writeRecords();
  }
  // Size and digest come from the same bytes that SetUp writes to the file, so record and disk
  // match until a test changes one of them.
  static Component component(std::string id, std::string root, std::string path,
                             std::string_view data, std::string owner = "program") {
    return Component{
        id, "1", root, path, static_cast<std::int64_t>(data.size()), base::Sha256Hex(data), owner};
  }
  void writeRecords() {
    // The mode is set explicitly because the umask can reduce the one used at creation, and the
    // protected directory check accepts exactly 0755 for this name.
    fs::create_directories(install + "/.lumrik-install");
    ::chmod((install + "/.lumrik-install").c_str(), 0755);
    write(RecordPath(install), base::json::EncodeRecord(shared));
    write(UserRecordPath(user_root), base::json::EncodeRecord(shared));
  }
};

TEST_F(Installation, ConsistentInstallationPassesTheStartCheck) {
  auto record = ReadRecord(install, "Lumrik");
  ASSERT_TRUE(record) << record.error().Text();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->ReleaseVersion, "1.2");
  EXPECT_EQ(errorText(ValidateRuntime(install, "Lumrik", user, *record)), "");
  // With no record in hand the check must still pass, so callers need not read one first.
  EXPECT_EQ(errorText(ValidateRuntime(install, "Lumrik", user, std::nullopt)), "");
}

TEST_F(Installation, MissingRecordIsNoError) {
  fs::remove(RecordPath(install));
  auto record = ReadRecord(install, "Lumrik");
  // Two layers are tested: the result holds no error, and the optional inside it is empty. A
  // caller must look at both before using the record.
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->has_value());
}

// Validate is called on a changed copy in memory, so these rules are checked apart from anything
// on disk.
TEST_F(Installation, RecordRules) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    const char* want;
  };
  // An empty expectation marks a variation that must be accepted. The fixture's version "1.2" is
  // valid, but a "v" prefix is not, nor is a suffix on a two-part version.
  const Case cases[] = {
      {"v prefix", [](Record& r) { r.ReleaseVersion = "v1.2.3"; },
       "invalid installation identity or record"},
      {"short pre-release", [](Record& r) { r.ReleaseVersion = "1.2-beta"; },
       "invalid installation identity or record"},
      {"other product", [](Record& r) { r.ProductID = "Lumrik-Test"; },
       "invalid installation identity or record"},
      {"short id", [](Record& r) { r.InstallationID = "0123"; },
       "invalid installation identity or record"},
      {"other dir", [](Record& r) { r.InstallDir = "/elsewhere"; },
       "invalid installation identity or record"},
      {"backslash path", [](Record& r) { r.Components[2].Path = "Chrome-bin\\chrome.exe"; },
       "unsafe payload path: \"Chrome-bin\\\\chrome.exe\""},
      {"case duplicate",
       [](Record& r) {
         // The copy differs from the browser entry in letter case only, so paths under one root
         // must be unique without regard to case, on POSIX as well.
         r.Components.push_back(r.Components[2]);
         r.Components.back().Path = "chrome-bin/CHROME.exe";
       },
       "invalid component ownership"},
      {"same path other root",
       [](Record& r) {
         // The same path under another root is a different file, so uniqueness is judged by root
         // and path together.
         r.Components.push_back(r.Components[2]);
         r.Components.back().Root = "install";
       },
       ""},
      {"bad root", [](Record& r) { r.Components[0].Root = "system"; }, "unknown component root"},
      {"bad owner", [](Record& r) { r.Components[0].Owner = "admin"; },
       "invalid component ownership"},
  };
  for (const Case& c : cases) {
    Record r = shared;
    c.change(r);
    EXPECT_EQ(errorText(r.Validate(install, "Lumrik")), c.want) << c.name;
  }
}

// Each case damages a fresh installation, and the start check must name the first problem a user
// has to repair. The localized texts are compared literally, so rewording a message means changing
// it here too.
TEST_F(Installation, StartCheckFailures) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"upper-case digest verifies",
       [](Installation& t) {
         // Digests are compared without regard to letter case, so this record still matches the
         // file.
         for (char& ch : t.shared.Components[0].SHA256) ch = static_cast<char>(std::toupper(ch));
         t.writeRecords();
       },
       ""},
      {"changed launcher", [](Installation& t) { write(t.install + "/Launcher", "launcheR"); },
       "安装组件校验失败 launcher.EXE，请修复安装后启动: file SHA256 mismatch"},
      {"grown runtime",
       [](Installation& t) { write(t.user_root + "/Chrome-bin/chrome.exe", "browser!"); },
       "安装组件校验失败 Chrome-bin/chrome.exe，请修复安装后启动: file size or type mismatch"},
      {"core path",
       [](Installation& t) {
         // The record is rewritten in both places, so the two copies agree and the path itself is
         // what gets refused.
         t.shared.Components[0].Path = "bin/Launcher.exe";
         t.writeRecords();
       },
       "invalid core component path"},
      {"no gateway",
       [](Installation& t) {
         // Entry 1 is the gateway. Without it the record is still well formed but lacks a required
         // component.
         t.shared.Components.erase(t.shared.Components.begin() + 1);
         t.writeRecords();
       },
       "安装记录缺少必需组件，请修复安装后启动"},
      {"user record of another user",
       [](Installation& t) {
         // Only the user's copy changes. The shared record stays valid, so the failure comes from
         // comparing the two.
         Record mine = t.shared;
         mine.UserSID = "uid:99999";
         write(UserRecordPath(t.user_root), base::json::EncodeRecord(mine));
       },
       "当前用户运行时与共享程序版本不一致，请使用相同版本安装包修复后启动"},
      {"no user record", [](Installation& t) { fs::remove(UserRecordPath(t.user_root)); },
       "当前用户运行时尚未匹配这份安装，请用相同版本安装包修复: open " + std::string("X")},
      {"linked runtime",
       [](Installation& t) {
         // The real directory is kept and reached through a link, so the file content is still
         // right and only the link can cause the refusal.
         fs::rename(t.user_root + "/Chrome-bin", t.user_root + "/real-bin");
         fs::create_directory_symlink(t.user_root + "/real-bin", t.user_root + "/Chrome-bin");
       },
       "安装组件校验失败 Chrome-bin/chrome.exe，请修复安装后启动: payload path is a link: X"},
  };
  for (const Case& c : cases) {
    // SetUp has already run once for this test, so the tree is wiped and built anew for each case.
    // Otherwise the damage of one case would leak into the next. SetUp also resets the record in
    // memory.
    TearDown();
    fs::remove_all(scratch.path);
    fs::create_directories(scratch.path);
    SetUp();
    c.change(*this);
    const std::string got = errorText(ValidateRuntime(install, "Lumrik", user, shared));
    const std::string want = c.want;
    // A final X stands for text that depends on the system or the scratch path. Only the part
    // before the first X is compared, so such an expectation must not contain another capital X
    // earlier.
    if (const auto x = want.find('X'); x != std::string::npos && want.back() == 'X')
      EXPECT_EQ(got.substr(0, x), want.substr(0, x)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(Installation, RecordSizeLimitAndProtection) {
  std::string body = base::json::EncodeRecord(shared);
  // Trailing spaces leave the JSON valid, so the size alone is tested. The padding brings the file
  // to exactly MaxRecordSize, which is still accepted; one more byte below is refused.
  write(RecordPath(install), body + std::string(MaxRecordSize - body.size(), ' '));
  EXPECT_EQ(errorText(ReadRecord(install, "Lumrik")), "");
  write(RecordPath(install), body + std::string(MaxRecordSize - body.size() + 1, ' '));
  EXPECT_EQ(errorText(ReadRecord(install, "Lumrik")), "invalid record file");
  // The small record is restored first, so the error that follows can only come from the
  // directory's mode.
  write(RecordPath(install), body);
  ::chmod((install + "/.lumrik-install").c_str(), 0775);
  EXPECT_EQ(errorText(ReadRecord(install, "Lumrik")),
            "protected update directory ACL is not trusted: mode 0775, want 0755");
  ::chmod((install + "/.lumrik-install").c_str(), 0755);
  // The mode is back at 0755, so the owner is the only thing wrong. Changing the owner to another
  // uid needs root.
  ASSERT_EQ(::chown((install + "/.lumrik-install").c_str(), 1000, 1000), 0);
  EXPECT_EQ(errorText(ReadRecord(install, "Lumrik")),
            "protected update directory owner is not Builtin Administrators");
}

// The refusals differ in reach: system trees are closed at any depth, while shared roots are
// closed only as the directory itself.
TEST_F(Installation, RootsThatOverlapUserDataOrSystemFoldersAreRefused) {
  EXPECT_EQ(errorText(ValidateRoots(install, appdata, "Lumrik")), "");
  EXPECT_EQ(errorText(ValidateRoots("/", appdata, "Lumrik")),
            "maintenance requires absolute non-root directories");
  // The product asked for is Lumrik, yet a directory below Lumrik-Test is refused too, so the user
  // data of sibling variants is covered as well.
  EXPECT_EQ(errorText(ValidateRoots(appdata + "/Lumrik-Test/app", appdata, "Lumrik")),
            "installation overlaps product user data");
  EXPECT_EQ(errorText(ValidateRoots("/usr/lib/lumrik", appdata, "Lumrik")),
            "Windows directories cannot be product installations");
  EXPECT_EQ(errorText(ValidateRoots("/opt", appdata, "Lumrik")),
            "a shared system/user root cannot be an installation directory");
  // /opt itself is refused above, but a directory of its own below it is a normal place to
  // install.
  EXPECT_EQ(errorText(ValidateRoots("/opt/lumrik", appdata, "Lumrik")), "");
}

TEST_F(Installation, RecoveryHead) {
  const std::string updater = "updater program";
  fs::create_directories(install + "/.lumrik-update");
  ::chmod((install + "/.lumrik-update").c_str(), 0750);  // secured for the user
  write(RecoveryUpdaterPath(install), updater);
  // The fields are given by position, so their order must match the struct. Size and digest
  // describe the updater file just written.
  RecoveryHead head{1,
                    shared.InstallationID,
                    "Lumrik",
                    user.SID,
                    "fedcba98765432100123456789abcdef",
                    install,
                    user_root + "/Update",
                    user_root + "/Update/staging/1.3.0",
                    "1.3.0",
                    "swapping",
                    static_cast<std::int64_t>(updater.size()),
                    base::Sha256Hex(updater)};
  // The head file is rewritten on each call, so a later call with the good head undoes an earlier
  // bad one.
  auto read = [&](const RecoveryHead& h) {
    write(RecoveryHeadPath(install), base::json::EncodeRecord(h));
    return errorText(ReadRecovery(install, "Lumrik", user));
  };
  EXPECT_EQ(read(head), "");
  RecoveryHead bad = head;
  // The staging directory must be the one for the head's version, .../staging/1.3.0; its parent is
  // not enough.
  bad.StagingDir = user_root + "/Update/staging";
  EXPECT_EQ(read(bad), "recovery identity does not match this installation and user");
  bad = head;
  bad.UserSID = "uid:4242";
  EXPECT_EQ(read(bad), "recovery identity does not match this installation and user");
  // The new text has the same 15 bytes as the old one, so the size check passes and the digest has
  // to catch the change.
  write(RecoveryUpdaterPath(install), "updater progran");
  EXPECT_EQ(read(head), "untrusted recovery Updater: file SHA256 mismatch");
  fs::remove(RecoveryHeadPath(install));
  auto none = ReadRecovery(install, "Lumrik", user);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(PathIdentity, SameAndChild) {
  base::testsupport::ScratchDir scratch;
  const std::string root = scratch.path.string();
  fs::create_directories(root + "/a/b");
  fs::create_directory_symlink(root + "/a", root + "/link");
  // Same compares where the paths lead, so a link in the middle makes no difference.
  EXPECT_TRUE(Same(root + "/a/b", root + "/link/b"));
  // Neither tail exists. The existing part is resolved and the missing names are added back, so
  // both sides end in a/missing/more.
  EXPECT_TRUE(Same(root + "/a/missing/more", root + "/link/missing/more"));
  EXPECT_FALSE(Same(root + "/a", root + "/a/b"));
  // A directory is not its own child, and /x/yz shares only a string prefix with /x/y. /x/y/../z
  // is cleaned to /x/z first and so lies outside.
  const std::pair<const char*, bool> children[] = {
      {"/x/y/z", true}, {"/x/y", false}, {"/x", false}, {"/x/yz", false}, {"/x/y/../z", false},
  };
  for (const auto& [child, want] : children) EXPECT_EQ(Child("/x/y", child), want) << child;
}

#ifndef _WIN32
// A POSIX pin does not keep its directory at its path: a directory renamed away and
// replaced by another (or by a link) must be noticed before the path is used again.
TEST(Pins, RecheckFindsAReplacedDirectory) {
  base::testsupport::ScratchDir scratch;
  const std::string root = scratch.path.string();
  // Neither a nor b exists yet, so the call has to create both before it can pin them.
  auto chain = PinAncestors(root + "/a/b", root + "/a", true, 0755);
  ASSERT_TRUE(chain) << chain.error().Text();
  auto single = PinDirectory(root + "/a/b");
  ASSERT_TRUE(single);
  EXPECT_EQ(errorText(chain->Recheck()), "");
  EXPECT_EQ(errorText(single->Recheck()), "");

  // The new link leads to the very directory that is pinned. Following it would find the same
  // inode, so the check has to look at the link itself.
  fs::rename(root + "/a/b", root + "/moved");
  fs::create_directory_symlink(root + "/moved", root + "/a/b");
  EXPECT_EQ(errorText(single->Recheck()), "pinned directory " + root + "/a/b was replaced");
  EXPECT_EQ(errorText(chain->Recheck()), "pinned directory " + root + "/a/b was replaced");
  fs::remove(root + "/a/b");
  // The pinned directory still exists as moved, so the new one cannot have its inode number and is
  // told apart even though it is a plain directory.
  fs::create_directory(root + "/a/b");
  EXPECT_EQ(errorText(single->Recheck()), "pinned directory " + root + "/a/b was replaced");
  // After release, Recheck must report that the pin is gone rather than compare through a closed
  // descriptor.
  single->Run();
  EXPECT_EQ(errorText(single->Recheck()), "directory pin was released");
}
#endif

TEST(Pins, ChainsGuardsAndFiles) {
  base::testsupport::ScratchDir scratch;
  const std::string root = scratch.path.string();
  const std::string deep = root + "/a/b";
  auto chain = PinAncestors(deep, root + "/a", true, 0755);
  ASSERT_TRUE(chain) << chain.error().Text();
  // Guard files are counted by name prefix, since the rest of the name is not fixed here.
  auto guards = [](const std::string& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      n += e.path().filename().string().starts_with(".lumrik-directory-guard-");
    return n;
  };
  // Guards appear from the given start, a, down to b. The directory above the start gets none.
  EXPECT_EQ(guards(root + "/a"), 1);
  EXPECT_EQ(guards(deep), 1);
  EXPECT_EQ(guards(root), 0);
  chain->Run();
  // A second release must do nothing, since descriptors and names may have been reused by then.
  chain->Run();
  EXPECT_EQ(guards(root + "/a") + guards(deep), 0);

  fs::create_directory_symlink(deep, root + "/dirlink");
  EXPECT_EQ(errorText(PinDirectory(root + "/dirlink")),
            "cannot pin a reparse point or nondirectory");
  write(root + "/file", "x");
  EXPECT_EQ(errorText(PinDirectory(root + "/file")), "cannot pin a reparse point or nondirectory");
  fs::create_symlink(root + "/file", root + "/filelink");
  EXPECT_EQ(errorText(PinFile(root + "/filelink")), "invalid pinned executable");
  EXPECT_EQ(errorText(PinFile(deep)), "invalid pinned executable");

  auto pin = PinFile(root + "/file");
  ASSERT_TRUE(pin);
  EXPECT_EQ(errorText(pin->Verify(1, base::Sha256Hex("x"))), "");
  EXPECT_EQ(errorText(pin->StillAt(root + "/file")), "");
  // Renaming over the name puts another inode there, while the pin keeps the old file open.
  // StillAt must therefore fail and Verify must still pass on the old byte "x".
  write(root + "/other", "y");
  fs::rename(root + "/other", root + "/file");
  EXPECT_EQ(errorText(pin->StillAt(root + "/file")), "pinned file " + root + "/file was replaced");
  EXPECT_EQ(errorText(pin->Verify(1, base::Sha256Hex("x"))), "")
      << "the pinned content is what was checked";
}

}  // namespace
}  // namespace lumrik::installstate
