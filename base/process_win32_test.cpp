// The Windows side of child processes: the command line as the child's runtime reads it
// back, the job object that killing reaches everything through, and the kill-on-close job.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "base/child_test.hpp"
#include "base/process.hpp"
#include "base/scratch_dir_test.hpp"
#include "base/utf8path.hpp"

namespace lumrik::base {
namespace {

using namespace std::chrono_literals;

const std::string kTool = LUMRIK_BIN_DIR "/proctool.exe";

ProcessOptions Tool(std::vector<std::string> args) {
  ProcessOptions o;
  o.path = kTool;
  o.args = std::move(args);
  return o;
}

// An open handle on a process by id, so a test sees it end even when no Process owns it.
class Watched {
 public:
  explicit Watched(int pid)
      : h_(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(pid))) {}
  ~Watched() {
    if (h_) {
      ::TerminateProcess(h_, 9);
      ::CloseHandle(h_);
    }
  }
  bool opened() const { return h_ != nullptr; }
  // The exit code once it ended within the limit.
  std::optional<DWORD> EndedWithin(std::chrono::milliseconds limit) const {
    if (::WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(h_, &code);
    return code;
  }

 private:
  HANDLE h_;
};

TEST(ProcessWin32, RunPassesTheCommandLineEnvironmentDirectoryAndCapturesOutput) {
  testsupport::ScratchDir dir;
  // Spaces, quotes, trailing and inner backslashes and an empty argument: each must reach
  // the child's runtime as one argument, unchanged.
  auto o = Tool({"report", "3", "arg one", R"(say "hi")", R"(C:\dir\)", R"(a\\"b)", "", "x"});
  o.environment = std::vector<std::string>{"FOO=bar baz"};
  o.working_dir = PathToUTF8(dir.path);

  RunOutput out;
  ASSERT_TRUE(base::Run(Context::Background(), o, out));
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(Describe(out.status), "exit status 3");
  EXPECT_EQ(out.out, "out\n" + PathToUTF8(dir.path) + "\n" +
                         R"(bar baz|arg one|say "hi"|C:\dir\|a\\"b||x)" + "\n");
  EXPECT_EQ(out.err, "err\n");

  ASSERT_TRUE(base::Run(Context::Background(), o, out, /*combine_output=*/true));
  EXPECT_NE(out.out.find("err\n"), std::string::npos) << out.out;
  EXPECT_TRUE(out.err.empty());
}

TEST(ProcessWin32, MissingExecutableOrDirectoryFailsTheStart) {
  ProcessOptions o;
  o.path = "Z:/nonexistent/Portvane.exe";
  auto missing = Process::Start(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("exec Z:/nonexistent/Portvane.exe: "))
      << missing.error().Text();

  o = Tool({"wait"});
  o.working_dir = "Z:/nonexistent-dir";
  EXPECT_FALSE(Process::Start(o));
}

TEST(ProcessWin32, RunDeadlineKillsTheWholeJobAndKeepsPartialOutput) {
  // The grandchild is a plain child of the tool: only the job reaches it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  RunOutput out;
  auto r = base::Run(ctx, Tool({"tree"}), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  ASSERT_FALSE(out.out.empty()) << "the output before the deadline is kept";
  Watched grandchild(std::stoi(out.out));
  ASSERT_TRUE(grandchild.opened());
  EXPECT_EQ(grandchild.EndedWithin(10s), 1u) << "the job's termination code";
}

TEST(ProcessWin32, KillEndsTheJobAndLaterCallsReportTheExit) {
  auto p = Process::Start(Tool({"tree"}));
  ASSERT_TRUE(p);
  auto& child = **p;
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto early = child.Wait(short_ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(child.Status());

  // A close request reaches windows only; the tool has none and keeps running.
  ASSERT_TRUE(child.Terminate());
  auto [ctx, cancel2] = WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(child.Wait(ctx));

  ASSERT_TRUE(child.Kill());
  auto st = child.Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(Describe(*st), "exit status 1");
  EXPECT_TRUE(child.Kill().error().Is(ErrProcessDone));
  EXPECT_TRUE(child.Terminate().error().Is(ErrProcessDone));
}

TEST(ProcessWin32, DestroyingTheOwnerKillsTheChild) {
  std::optional<Watched> watched;
  {
    auto p = Process::Start(Tool({"wait"}));
    ASSERT_TRUE(p);
    watched.emplace((*p)->Pid());
    ASSERT_TRUE(watched->opened());
    EXPECT_FALSE(watched->EndedWithin(0ms));
  }
  EXPECT_EQ(watched->EndedWithin(10s), 1u);
}

// The tool starts a child and exits. The tool's own job (held here) is what the child
// then still belongs to, so it ends with that job's owner at the latest.
TEST(ProcessWin32, KillOnParentExitEndsTheChildWithItsParent) {
  for (bool kill_on_exit : {true, false}) {
    SCOPED_TRACE(kill_on_exit);
    testsupport::ChildPipe out;
    auto tool = Process::StartWithOutput(Tool({"spawn", kill_on_exit ? "1" : "0", kTool, "wait"}),
                                         out.WriteEnd(), -1);
    ASSERT_TRUE(tool);
    out.CloseWriteEnd();
    std::string pid;
    ASSERT_TRUE(out.ReadLine(pid));
    Watched grandchild(std::stoi(pid));
    ASSERT_TRUE(grandchild.opened());
    auto status = (*tool)->Wait(Context::Background());
    ASSERT_TRUE(status && status->Success());
    if (kill_on_exit) {
      EXPECT_TRUE(grandchild.EndedWithin(10s)) << "the child outlived its parent";
    } else {
      EXPECT_FALSE(grandchild.EndedWithin(300ms)) << "the child should still run";
      tool->reset();
      EXPECT_TRUE(grandchild.EndedWithin(10s)) << "left behind in the owner's job";
    }
  }
}

}  // namespace
}  // namespace lumrik::base
#endif  // _WIN32
