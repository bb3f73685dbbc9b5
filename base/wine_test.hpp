// Test helpers for what Wine does not model like Windows (each caller says which): whether
// this Windows program runs under Wine, and directory links, which Wine cannot make but
// shows as reparse points when Linux has them.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>

#ifdef _WIN32
#include "base/win32_text.hpp"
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

// A symbolic link at link to the directory target: on POSIX and Windows the system's own;
// under Wine a Linux link made by ln(1), which Wine then reports as a reparse point (a
// dangling one Wine does not show at all).
inline bool MakeDirectoryLink(const std::filesystem::path& target,
                              const std::filesystem::path& link) {
#ifdef _WIN32
  if (UnderWine()) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) return false;
    auto unix_name = [&](const std::filesystem::path& p) {
      char* name = to_unix(p.c_str());
      std::string out = name ? name : "";
      if (name) HeapFree(GetProcessHeap(), 0, name);
      return out;
    };
    // A plain start: a Linux program cannot join a job or start suspended.
    std::wstring line = L"ln -s \"" + win32::Widen(unix_name(target)) + L"\" \"" +
                        win32::Widen(unix_name(link)) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
      return false;
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;  // Wine gives no exit code of a Linux program: the caller sees the link
  }
#endif
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}

}  // namespace lumrik::base::testsupport
