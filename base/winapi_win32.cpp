/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into text and Error values. A
 * failed Widen reports through SystemError, which takes its message from ErrorText, which in turn
 * relies on Narrow.
 */
#include <windows.h>

#include <system_error>

#include "base/winapi.hpp"

namespace lumrik::base::winapi {

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return "";
  const int length = static_cast<int>(text.size());
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  // A failed measuring call returns 0, which yields an empty string here instead of an error.
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

Result<std::wstring> Widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return Fail(
        Error("invalid argument").WithDetail(std::make_error_code(std::errc::invalid_argument)));
  if (text.empty()) return std::wstring();
  // MB_ERR_INVALID_CHARS makes this measuring call fail on malformed input, so the error is
  // returned before anything is allocated.
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return Fail(SystemError(::GetLastError()));
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
  return out;
}

std::string ErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // When n is 0 there is no message, and code 5 would give "Winapi error #5".
  std::string text =
      n ? Narrow(std::wstring_view(buffer, n)) : "Winapi error #" + std::to_string(code);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The system category reads the value as a Windows error code, so callers can test the code
// without parsing the message.
Error SystemError(unsigned long code) {
  return Error(ErrorText(code))
      .WithDetail(std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace lumrik::base::winapi
