/*
 * Creates a file that must not exist yet, writes the content and flushes it before closing; the
 * first failure is the one returned.
 */
#include <windows.h>

#include "base/win32_text.hpp"
#include "launcher/internal/app/run.hpp"

namespace lumrik::app::platform {

base::Result<> CreateNewFileDurably(const std::filesystem::path& path, std::string_view content) {
  auto sys = [&](std::string_view op) {
    return base::Errorf("{} {}: {}", op, path.string(), base::win32::SystemMessage(GetLastError()));
  };
  // CREATE_NEW fails on an existing path, and share mode 0 keeps others from opening the file
  // until it is closed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(sys("open"));
  std::optional<base::Error> failed;
  DWORD written = 0;
  if (!WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size())
    failed = sys("write");
  else if (!FlushFileBuffers(h))
    failed = sys("sync");
  // Closed after a failure too, but an earlier error wins.
  if (!CloseHandle(h) && !failed) failed = sys("close");
  return base::FromOptional(std::move(failed));
}

}  // namespace lumrik::app::platform
