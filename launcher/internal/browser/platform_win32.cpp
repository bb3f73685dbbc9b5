// Windows: the environment block of this process, and exit codes as the system gives them
// (forced termination of the job already ends the process with exit code 1).
#include <windows.h>

#include "base/win32_text.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser::platform {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    if (*p == L'=') continue;  // the per-drive current directories ("=C:=C:\\...")
    out.push_back(base::win32::Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::optional<base::Error> exitOutcome(const std::optional<base::ExitStatus>& status, bool) {
  if (!status) return base::Error("chromium exit status unavailable");
  const auto code = static_cast<std::uint32_t>(status->code);
  if (code == 0) return std::nullopt;
  return base::Errorf("chromium exited with code {}", code);
}

}  // namespace lumrik::browser::platform
