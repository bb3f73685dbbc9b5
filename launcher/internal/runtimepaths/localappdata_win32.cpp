#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "base/win32_text.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::runtimepaths {

// LOCALAPPDATA when it is set (even to an empty value), else the user's known folder.
std::string LocalAppData() {
  if (const wchar_t* value = ::_wgetenv(L"LOCALAPPDATA")) return base::win32::Narrow(value);
  PWSTR folder = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)))
    out = base::win32::Narrow(folder);
  CoTaskMemFree(folder);
  return out;
}

}  // namespace lumrik::runtimepaths
