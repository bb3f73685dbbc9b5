// Helpers for code that calls the Windows API directly (only *_win32.cpp files): UTF-8 and
// UTF-16 conversions and the system's text for an error code.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::base::winapi {

// UTF-16 to UTF-8.
std::string Narrow(std::wstring_view text);
// UTF-8 to UTF-16; invalid UTF-8 and a NUL inside the text are refused.
Result<std::wstring> Widen(std::string_view text);

// The system's message for a Windows error code, without its line end.
std::string ErrorText(unsigned long code);
// ErrorText as an Error, with the code attached as a std::error_code detail.
Error SystemError(unsigned long code);

}  // namespace lumrik::base::winapi
