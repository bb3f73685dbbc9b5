#include <windows.h>

#include <cstdlib>

#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::runtimepaths {

std::string LocalAppData() {
  const wchar_t* value = ::_wgetenv(L"LOCALAPPDATA");
  if (!value || !*value) return "";
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace lumrik::runtimepaths
