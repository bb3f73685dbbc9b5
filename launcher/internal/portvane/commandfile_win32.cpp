// Command files are created new with a protected access list that grants the owner
// alone full access, the Windows form of mode 0600.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <filesystem>

#include "base/utf8path.hpp"
#include "base/win32_text.hpp"
#include "launcher/internal/portvane/commandfile.hpp"
#include "launcher/internal/portvane/internal.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::portvane {

namespace {
base::Error Sys(std::string_view doing, DWORD code) {
  return base::Wrap(base::Error(base::win32::SystemMessage(code)), doing);
}
}  // namespace

base::Result<std::string> createCommandFile(const std::string& dir, std::string_view content) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Protected (no inherited entries), full access for the owner only.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return base::Fail(Sys("create gateway api config", GetLastError()));
  struct FreeSD {
    PSECURITY_DESCRIPTOR sd;
    ~FreeSD() { LocalFree(sd); }
  } free_sd{sd};
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

  std::filesystem::path path;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    path = base::PathFromUTF8(dir) /
           base::PathFromUTF8("api-" + LUMRIK_TRY(newID()).substr(0, 12) + ".json");
    file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return base::Fail(Sys("create gateway api config", GetLastError()));
  }
  if (file == INVALID_HANDLE_VALUE)
    return base::Fail(Sys("create gateway api config", ERROR_FILE_EXISTS));
  auto fail = [&](std::string_view doing, DWORD code) {
    DeleteFileW(path.c_str());
    return base::Fail(Sys(doing, code));
  };
  DWORD written = 0;
  if (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size()) {
    DWORD e = GetLastError();
    CloseHandle(file);
    return fail("encode gateway api config", e);
  }
  if (!CloseHandle(file)) return fail("close gateway api config", GetLastError());
  return path.string();
}

}  // namespace lumrik::portvane
