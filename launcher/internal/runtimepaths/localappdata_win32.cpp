#include <windows.h>

#include <cstdlib>

#include "base/win32_text.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::runtimepaths {

std::string LocalAppData() {
  const wchar_t* value = ::_wgetenv(L"LOCALAPPDATA");
  if (!value) return "";
  return base::win32::Narrow(value);
}

}  // namespace lumrik::runtimepaths
