// Windows: Launcher.exe as a process. It is a GUI-subsystem program, so these check what
// its starter sees on redirected standard streams.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/scratch_dir_test.hpp"
#include "base/win32_text.hpp"

namespace lumrik::launcher {
namespace {

struct LauncherRun {
  std::string out;
  int code = -1;
};

// Runs Launcher.exe with one argument; standard output is read in binary mode.
LauncherRun runLauncher(const std::wstring& arg) {
  const std::wstring exe = base::win32::Widen(LUMRIK_BIN_DIR "/Launcher.exe");
  const std::wstring command = L"\"\"" + exe + L"\" " + arg + L" 2>&1\"";
  LauncherRun run;
  FILE* pipe = _wpopen(command.c_str(), L"rb");
  if (!pipe) return run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  run.code = _pclose(pipe);
  return run;
}

TEST(LauncherWin32, BuildInfoEndsWithALineFeedAndShutdownWithoutLauncherSucceeds) {
  base::testsupport::ScratchDir root;
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", root.path.wstring().c_str()), 0);

  const LauncherRun info = runLauncher(L"--build-info");
  EXPECT_EQ(info.code, 0) << info.out;
  ASSERT_GE(info.out.size(), 2u);
  EXPECT_EQ(info.out.substr(info.out.size() - 2), "}\n") << "binary standard output: no CR";
  EXPECT_EQ(info.out.find('\r'), std::string::npos);

  const LauncherRun shutdown = runLauncher(L"--shutdown");
  EXPECT_EQ(shutdown.code, 0) << "no running launcher is no error: " << shutdown.out;
}

}  // namespace
}  // namespace lumrik::launcher
