// Windows only: UTF-8 and UTF-16 conversions and system error messages, shared by the
// Win32 layers.
#pragma once

#include <string>
#include <string_view>

namespace lumrik::base::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's message for an error code, from `module`'s message table when given
// (WinHTTP keeps its own), trimmed; "system error N" when there is none.
std::string SystemMessage(unsigned long code, void* module = nullptr);

}  // namespace lumrik::base::win32
