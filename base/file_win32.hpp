// Windows only: what the package's Win32 layers share.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::base::file::win32 {

// "op path: message", with the code kept as the error's SystemError detail.
base::Error SystemFailure(std::string_view op, const std::string& path, DWORD code);

struct HandleCloser {
  HANDLE h = INVALID_HANDLE_VALUE;
  HandleCloser() = default;
  explicit HandleCloser(HANDLE handle) : h(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};

// The process user's SID, copied out of the token.
base::Result<std::vector<unsigned char>> ProcessUserSID();

}  // namespace lumrik::base::file::win32
