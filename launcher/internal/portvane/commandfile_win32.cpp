// Command files are created new with a protected access list that grants the user alone
// full access, the Windows form of mode 0600.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <filesystem>
#include <string>

#include "base/file_win32.hpp"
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

base::Result<std::string> CreateCommandFile(const std::string& dir, std::string_view content) {
  // Protected (no inherited entries), full access for the process user only. The user's
  // own SID rather than Owner Rights: a new file's owner may be a group (Administrators,
  // for an elevated token), and not every implementation applies Owner Rights (Wine
  // grants nothing by it, so the file could not even be removed).
  auto user = base::file::win32::ProcessUserSID();
  if (!user) return base::Fail(base::Wrap(user.error(), "create gateway api config"));
  LPWSTR user_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(user->data()), &user_text))
    return base::Fail(Sys("create gateway api config", GetLastError()));
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(user_text) + L")";
  LocalFree(user_text);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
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
           base::PathFromUTF8("api-" + LUMRIK_TRY(NewID()).substr(0, 12) + ".json");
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
