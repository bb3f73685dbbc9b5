#include <windows.h>

#include <cstdlib>

#include "base/winapi.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::runtimepaths {

std::string LocalAppData() {
  const wchar_t* value = ::_wgetenv(L"LOCALAPPDATA");
  if (!value) return "";
  return base::winapi::Narrow(value);
}

}  // namespace lumrik::runtimepaths
