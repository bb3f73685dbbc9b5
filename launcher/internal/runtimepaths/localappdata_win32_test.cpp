// Windows: the local application data folder is LOCALAPPDATA, else the known folder.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/win32_text.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::runtimepaths {
namespace {

TEST(LocalAppDataWin32, VariableFirstThenTheKnownFolder) {
  const wchar_t* saved = _wgetenv(L"LOCALAPPDATA");
  const std::wstring restore = saved ? saved : L"";

  // Non-ASCII letters come back as UTF-8, whatever the ANSI code page.
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", L"D:\\Daten\\B\u00fccher"), 0);
  EXPECT_EQ(LocalAppData(), "D:\\Daten\\B\xc3\xbc" "cher");

  // An empty value removes the variable from the C runtime's environment.
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", L""), 0);
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)));
  const std::string expected = base::win32::Narrow(known);
  CoTaskMemFree(known);
  const std::string fallback = LocalAppData();
  EXPECT_EQ(fallback, expected);
  EXPECT_FALSE(fallback.empty());
  EXPECT_TRUE(std::filesystem::is_directory(base::win32::Widen(fallback)));

  if (!restore.empty()) _wputenv_s(L"LOCALAPPDATA", restore.c_str());
}

}  // namespace
}  // namespace lumrik::runtimepaths
