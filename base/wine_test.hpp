// Test helper: whether this Windows program runs under Wine, for the few checks whose
// Windows behaviour Wine does not model (each caller says which).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumrik::base::testsupport {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace lumrik::base::testsupport
