/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into UTF-8 messages. Both
 * conversions call the API twice, first to measure and then to fill a string of that size.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/format.h>
#include <windows.h>

#include "base/win32_text.hpp"

namespace lumrik::base::win32 {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The length is passed explicitly, so no terminator is counted and a NUL inside the text is
  // converted like any other character.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string SystemMessage(unsigned long code, void* module) {
  wchar_t* buf = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, since no arguments are supplied.
  // With a module, its table is searched before the system's.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out = n && buf ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = fmt::format("system error {}", code);
  return out;
}

}  // namespace lumrik::base::win32
